// The catalogue as the host sees it: the two tables and _min_sufficient_gpu.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <string_view>

#include "../binding/feature.hpp"
#include "../binding/module_namespace.hpp"
#include "../binding/owned_ref.hpp"

namespace tarnwick {

// The texts the catalogue's host side interns.
inline constexpr auto kCatalogueTexts = std::to_array<std::string_view>({
    "GPU_HOURLY_COSTS",   // the two tables' module-level names
    "GPU_VRAM_CAPACITY",  //
    "sort",               // the method _min_sufficient_gpu calls
    "key",                //
    "required_vram_gb",   // parameter names
    "x",                  //
});
inline constexpr const Vocabulary& catalogue_vocabulary = vocabulary_of<kCatalogueTexts>;

// The module-level names of the two tables, which readers look up at each use.
extern ModuleGlobal price_table;     // GPU_HOURLY_COSTS
extern ModuleGlobal capacity_table;  // GPU_VRAM_CAPACITY

// GPU_HOURLY_COSTS as one operation reads it: looked up in the module
// namespace when the first rate is asked for, then kept for that operation.
class PriceTable {
public:
    // The rate listed for `gpu_type`, or an empty handle when the table lacks it.
    OwnedRef rate_of(PyObject* gpu_type);
    // The table itself, borrowed: kept for the operation from now on.
    PyObject* table();

private:
    OwnedRef table_;
};

// Builds GPU_HOURLY_COSTS, then GPU_VRAM_CAPACITY, each bound only once full.
void publish_gpu_tables();

// The body of _min_sufficient_gpu: the cheapest catalogue GPU type that holds
// `required_vram_gb`, or None. Returns a new reference.
OwnedRef min_sufficient_gpu(double required_vram_gb);

// Whether `function` is known to be this module's _min_sufficient_gpu, which
// a caller may then run without going through the call protocol.
bool is_own_min_sufficient_gpu(PyObject* function) noexcept;

// Binds the built-in function _min_sufficient_gpu.
void publish_min_sufficient_gpu();
void release_min_sufficient_gpu() noexcept;

// The tables, then _min_sufficient_gpu.
inline void publish_catalogue() {
    publish_gpu_tables();
    publish_min_sufficient_gpu();
}

// The catalogue imports nothing.
inline constexpr Feature catalogue_feature{catalogue_vocabulary, {}, publish_catalogue, release_min_sufficient_gpu};

}  // namespace tarnwick
