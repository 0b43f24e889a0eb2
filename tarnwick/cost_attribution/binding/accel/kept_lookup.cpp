// Versions of the module namespace for kept lookups.
#include "kept_lookup.hpp"

namespace tarnwick::accel {
namespace {

#if TARNWICK_ACCEL_ENABLED && PY_VERSION_HEX >= 0x030C0000
// From 3.12 the dictionary's version tag is deprecated: a watcher on the
// namespace counts its changes instead.
int namespace_watcher = -1;
bool namespace_watched = false;
std::uint64_t namespace_changes = 0;

int count_namespace_change(PyDict_WatchEvent /*event*/, PyObject* /*dict*/, PyObject* /*key*/,
                           PyObject* /*new_value*/) noexcept {
    ++namespace_changes;
    return 0;
}

void start_counting(PyObject* namespace_dict) noexcept {
    ++namespace_changes;  // another dictionary: nothing kept for the last one holds
    namespace_watched = false;
    if (namespace_dict == nullptr) {
        return;
    }
    if (namespace_watcher < 0) {
        namespace_watcher = PyDict_AddWatcher(count_namespace_change);
    }
    namespace_watched = namespace_watcher >= 0 && PyDict_Watch(namespace_watcher, namespace_dict) == 0;
    if (!namespace_watched) {
        PyErr_Clear();
    }
}

// Moves on at every change of the namespace; 0 while changes go uncounted.
std::uint64_t namespace_version(PyObject* /*namespace_dict*/) noexcept {
    return namespace_watched ? namespace_changes : 0;
}
#elif TARNWICK_ACCEL_ENABLED
void start_counting(PyObject* /*namespace_dict*/) noexcept {}

std::uint64_t namespace_version(PyObject* namespace_dict) noexcept {
    return reinterpret_cast<PyDictObject*>(namespace_dict)->ma_version_tag;
}
#else
void start_counting(PyObject* /*namespace_dict*/) noexcept {}

std::uint64_t namespace_version(PyObject* /*namespace_dict*/) noexcept { return 0; }
#endif

}  // namespace

void watch_namespace(PyObject* namespace_dict) noexcept { start_counting(namespace_dict); }

PyObject* KeptLookup::recall(PyObject* namespace_dict) const noexcept {
    return version_ != 0 && namespace_version(namespace_dict) == version_ ? value_ : nullptr;
}

void KeptLookup::keep(PyObject* namespace_dict, PyObject* value) noexcept {
    version_ = value != nullptr ? namespace_version(namespace_dict) : 0;
    value_ = value;
}

}  // namespace tarnwick::accel
