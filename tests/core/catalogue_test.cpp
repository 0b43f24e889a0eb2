// What every catalogue row must be for the tables built from it to make sense.
// The rows themselves are checked once, as the module publishes them.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string_view>

#include "catalogue/gpu_catalogue.hpp"

namespace {

using tarnwick::catalogue::kDefaultGpuType;
using tarnwick::catalogue::kGpuTypes;

bool has_control_character(std::string_view name) {
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

TEST(GpuCatalogue, NamesAreUniqueAndPrintable) {
    std::set<std::string_view> names;
    for (const auto& gpu : kGpuTypes) {
        ASSERT_FALSE(gpu.name.empty());
        EXPECT_TRUE(names.insert(gpu.name).second) << gpu.name;
        EXPECT_FALSE(has_control_character(gpu.name)) << gpu.name;
        // Names match exactly, so a stray blank at either end would never match.
        EXPECT_NE(gpu.name.front(), ' ') << gpu.name;
        EXPECT_NE(gpu.name.back(), ' ') << gpu.name;
    }
}

TEST(GpuCatalogue, PricesAndCapacitiesArePositive) {
    for (const auto& gpu : kGpuTypes) {
        SCOPED_TRACE(gpu.name);
        EXPECT_TRUE(std::isfinite(gpu.hourly_usd));
        EXPECT_GT(gpu.hourly_usd, 0.0);
        EXPECT_GT(gpu.capacity_gb, 0);
    }
}

TEST(GpuCatalogue, DefaultTypeIsListed) {
    bool listed = false;
    for (const auto& gpu : kGpuTypes) {
        listed = listed || gpu.name == kDefaultGpuType;
    }
    EXPECT_TRUE(listed);
}

}  // namespace
