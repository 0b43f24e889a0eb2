// The two catalogue tables, made into fresh host dictionaries at set-up.
#include "../binding/host_dict.hpp"
#include "../binding/host_error.hpp"
#include "../binding/module_namespace.hpp"
#include "catalogue_binding.hpp"
#include "gpu_catalogue.hpp"

namespace tarnwick {

ModuleGlobal price_table(catalogue_vocabulary, "GPU_HOURLY_COSTS");
ModuleGlobal capacity_table(catalogue_vocabulary, "GPU_VRAM_CAPACITY");

namespace {

// The type names, interned and shared by both tables, so that looking a name
// from one table up in the other finds it by identity.
OwnedRef make_type_names() {
    return make_interned_tuple(catalogue::kGpuTypes, [](const catalogue::GpuType& gpu) { return gpu.name; });
}

template <typename MakeValue>
void publish_table(const ModuleGlobal& table_name, PyObject* type_names, MakeValue make_value) {
    OwnedRef table = steal_or_throw(PyDict_New());
    for (std::size_t row = 0; row < catalogue::kGpuTypes.size(); ++row) {
        OwnedRef value = steal_or_throw(make_value(catalogue::kGpuTypes[row]));
        require_status(
            PyDict_SetItem(table.get(), PyTuple_GET_ITEM(type_names, static_cast<Py_ssize_t>(row)), value.get()));
    }
    bind_global(table_name.text(), table.get());
}

}  // namespace

PyObject* PriceTable::table() {
    if (!table_) {
        table_ = price_table.get();
    }
    return table_.get();
}

OwnedRef PriceTable::rate_of(PyObject* gpu_type) { return listed_value(table(), gpu_type); }

void publish_gpu_tables() {
    OwnedRef type_names = make_type_names();
    publish_table(price_table, type_names.get(),
                  [](const catalogue::GpuType& gpu) { return PyFloat_FromDouble(gpu.hourly_usd); });
    publish_table(capacity_table, type_names.get(),
                  [](const catalogue::GpuType& gpu) { return PyLong_FromLong(gpu.capacity_gb); });
}

}  // namespace tarnwick
