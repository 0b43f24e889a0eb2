// The answer of a module-level name lookup, kept while the namespace is
// unchanged: a version that every change moves on (the dictionary's version
// tag on 3.11, a dictionary watcher's count from 3.12), so that a rebinding by
// the host is seen at once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "accel.h"

namespace tarnwick::accel {

// Starts counting the changes of a newly recorded module namespace (null: no
// module); whatever was kept for an earlier one is void. Without a watcher
// (the host has a few per interpreter) nothing is kept. Never fails.
void watch_namespace(PyObject* namespace_dict) noexcept;

namespace detail {
// Counted by the watcher (kept_lookup.cpp); 0 while changes go uncounted.
extern std::uint64_t namespace_changes;

// Moves on at every change of the namespace; 0 when nothing may be kept.
inline std::uint64_t namespace_version([[maybe_unused]] PyObject* namespace_dict) noexcept {
#if TARNWICK_ACCEL_ENABLED && PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject*>(namespace_dict)->ma_version_tag;
#else
    return namespace_changes;
#endif
}
}  // namespace detail

class KeptLookup {
public:
    // The value kept for `namespace_dict` as it stands now, borrowed from it;
    // null, declining, when it has changed or nothing is kept.
    PyObject* recall(PyObject* namespace_dict) const noexcept {
        return version_ != 0 && detail::namespace_version(namespace_dict) == version_ ? value_ : nullptr;
    }
    // Keeps `value`, just read from `namespace_dict`, or forgets (null).
    void keep(PyObject* namespace_dict, PyObject* value) noexcept {
        version_ = value != nullptr ? detail::namespace_version(namespace_dict) : 0;
        value_ = value;
    }

private:
    std::uint64_t version_ = 0;  // 0 while nothing is kept
    PyObject* value_ = nullptr;  // borrowed from the namespace while version_ holds
};

}  // namespace tarnwick::accel
