// The catalogue rows: names, prices and capacities as the tables publish them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "catalogue/gpu_catalogue.hpp"

namespace {

using tarnwick::catalogue::kGpuTypes;

TEST(GpuCatalogue, RowsInPublishedOrder) {
    struct Row {
        const char* name;
        double hourly_usd;
        long capacity_gb;
    };
    const Row expected[] = {
        {"RTX 3090", 0.34, 24}, {"RTX 4090", 0.69, 24},   {"RTX A4000", 0.39, 16}, {"RTX A5000", 0.79, 24},
        {"RTX A6000", 1.2, 48}, {"V100", 1.6, 32},        {"T4", 0.5, 16},         {"A10", 0.95, 24},
        {"A40", 1.5, 48},       {"A100 40GB", 1.99, 40},  {"A100 80GB", 2.49, 80}, {"H100 80GB", 4.5, 80},
        {"H100 SXM", 5.5, 80},  {"MI210", 1.5, 64},       {"MI250", 2.0, 128},     {"MI300X", 4.0, 192},
    };
    ASSERT_EQ(kGpuTypes.size(), std::size(expected));
    for (std::size_t row = 0; row < kGpuTypes.size(); ++row) {
        SCOPED_TRACE(expected[row].name);
        EXPECT_EQ(kGpuTypes[row].name, expected[row].name);
        EXPECT_EQ(kGpuTypes[row].hourly_usd, expected[row].hourly_usd);
        EXPECT_EQ(kGpuTypes[row].capacity_gb, expected[row].capacity_gb);
    }
}

TEST(GpuCatalogue, NamesAreUniqueAndCapacitiesPositive) {
    std::set<std::string> names;
    for (const auto& gpu : kGpuTypes) {
        EXPECT_TRUE(names.emplace(gpu.name).second) << gpu.name;
        EXPECT_GT(gpu.capacity_gb, 0) << gpu.name;
    }
}

TEST(GpuCatalogue, DefaultTypeIsListed) {
    bool listed = false;
    for (const auto& gpu : kGpuTypes) {
        listed = listed || gpu.name == tarnwick::catalogue::kDefaultGpuType;
    }
    EXPECT_TRUE(listed);
}

}  // namespace
