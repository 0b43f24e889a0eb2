// Counting the changes of the module namespace for kept lookups.
#include "kept_lookup.hpp"

namespace tarnwick::accel {

// Stays 0 where versions come from elsewhere or the shortcuts are off.
std::uint64_t detail::namespace_changes = 0;

#if TARNWICK_ACCEL_ENABLED && PY_VERSION_HEX >= 0x030C0000
namespace {
// From 3.12 the dictionary's version tag is deprecated: a watcher on the
// namespace counts its changes instead. The count is 0 while no namespace is
// watched, and otherwise never 0 again.
int namespace_watcher = -1;
bool namespace_watched = false;
std::uint64_t counted_changes = 0;

int count_namespace_change(PyDict_WatchEvent /*event*/, PyObject* /*dict*/, PyObject* /*key*/,
                           PyObject* /*new_value*/) noexcept {
    ++counted_changes;
    if (namespace_watched) {
        detail::namespace_changes = counted_changes;
    }
    return 0;
}
}  // namespace

void watch_namespace(PyObject* namespace_dict) noexcept {
    ++counted_changes;  // another dictionary: nothing kept for the last one holds
    detail::namespace_changes = 0;
    namespace_watched = false;
    if (namespace_dict == nullptr) {
        return;
    }
    if (namespace_watcher < 0) {
        namespace_watcher = PyDict_AddWatcher(count_namespace_change);
    }
    namespace_watched = namespace_watcher >= 0 && PyDict_Watch(namespace_watcher, namespace_dict) == 0;
    if (namespace_watched) {
        detail::namespace_changes = counted_changes;
    } else {
        PyErr_Clear();
    }
}
#else
void watch_namespace(PyObject* /*namespace_dict*/) noexcept {}
#endif

}  // namespace tarnwick::accel
