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

class KeptLookup {
public:
    // The value kept for `namespace_dict` as it stands now, borrowed from it;
    // null, declining, when it has changed or nothing is kept.
    PyObject* recall(PyObject* namespace_dict) const noexcept;
    // Keeps `value`, just read from `namespace_dict`, or forgets (null).
    void keep(PyObject* namespace_dict, PyObject* value) noexcept;

private:
    std::uint64_t version_ = 0;  // 0 while nothing is kept
    PyObject* value_ = nullptr;  // borrowed from the namespace while version_ holds
};

}  // namespace tarnwick::accel
