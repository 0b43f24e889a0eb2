// The two catalogue tables, made into fresh host dictionaries at set-up.
#include "../binding/host_error.hpp"
#include "../binding/module_namespace.hpp"
#include "catalogue_binding.hpp"
#include "gpu_catalogue.hpp"

namespace tarnwick {
namespace {

template <typename MakeValue>
void publish_table(const char* table_name, MakeValue make_value) {
    OwnedRef table = steal_or_throw(PyDict_New());
    for (const catalogue::GpuType& gpu : catalogue::kGpuTypes) {
        OwnedRef value = steal_or_throw(make_value(gpu));
        OwnedRef key = steal_or_throw(
            PyUnicode_FromStringAndSize(gpu.name.data(), static_cast<Py_ssize_t>(gpu.name.size())));
        require_status(PyDict_SetItem(table.get(), key.get(), value.get()));
    }
    bind_global(table_name, table.get());
}

}  // namespace

OwnedRef listed_value(PyObject* table, PyObject* key) {
    if (PyDict_CheckExact(table)) {
        if (require_status(PyDict_Contains(table, key)) == 0) {
            return {};
        }
        PyObject* value = PyDict_GetItemWithError(table, key);
        if (value == nullptr && PyErr_Occurred() == nullptr) {
            PyErr_SetObject(PyExc_KeyError, key);  // removed by a key's own comparison
        }
        return OwnedRef::borrow(require(value));
    }
    if (require_status(PySequence_Contains(table, key)) == 0) {
        return {};
    }
    return steal_or_throw(PyObject_GetItem(table, key));
}

void publish_gpu_tables() {
    publish_table("GPU_HOURLY_COSTS", [](const catalogue::GpuType& gpu) { return PyFloat_FromDouble(gpu.hourly_usd); });
    publish_table("GPU_VRAM_CAPACITY", [](const catalogue::GpuType& gpu) { return PyLong_FromLong(gpu.capacity_gb); });
}

}  // namespace tarnwick
