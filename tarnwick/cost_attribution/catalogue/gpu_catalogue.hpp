// The GPU catalogue: hourly price and memory capacity of each GPU type the
// module knows, in the order that breaks ties between equal prices.
#pragma once

#include <array>
#include <string_view>

namespace tarnwick::catalogue {

struct GpuType {
    std::string_view name;  // the maker's model name, matched exactly
    double hourly_usd;      // price of one GPU for one hour
    long capacity_gb;       // memory of one GPU
};

inline constexpr std::array<GpuType, 16> kGpuTypes{{
    {"RTX 3090", 0.34, 24},
    {"RTX 4090", 0.69, 24},
    {"RTX A4000", 0.39, 16},
    {"RTX A5000", 0.79, 24},
    {"RTX A6000", 1.2, 48},
    {"V100", 1.6, 32},
    {"T4", 0.5, 16},
    {"A10", 0.95, 24},
    {"A40", 1.5, 48},
    {"A100 40GB", 1.99, 40},
    {"A100 80GB", 2.49, 80},
    {"H100 80GB", 4.5, 80},
    {"H100 SXM", 5.5, 80},
    {"MI210", 1.5, 64},
    {"MI250", 2.0, 128},
    {"MI300X", 4.0, 192},
}};

// The GPU type a tracker or an estimate uses when the caller names none.
inline constexpr std::string_view kDefaultGpuType = "A100 40GB";

}  // namespace tarnwick::catalogue
