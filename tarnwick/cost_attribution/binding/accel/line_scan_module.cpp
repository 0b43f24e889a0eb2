// tarnwick._line_scan: the results file reader's block scan, compiled. A
// module of its own, beside the cost module: the reader is plain Python and
// keeps its own scan, which this one must match line for line; it takes the
// compiled one when it answers and its own when it declines.
//
// last_lines(block, end, /) -> (count, [(run_id, index, start, stop, process), ...]) | None
//
// Declines (None) wherever some line of block[:end] lacks the writer's shape
// (scan/last_lines.hpp), and always when built without the speed-only
// shortcuts or for a host they do not know.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "binding/accel/accel.h"
#include "binding/owned_ref.hpp"
#include "scan/last_lines.hpp"

namespace tarnwick {
namespace {

constexpr const char* kModuleName = "tarnwick._line_scan";

// The least a thread of the scan is given: below it, starting one costs more
// than it saves.
constexpr Py_ssize_t kPartBytes = 1 << 18;

// Into how many parts, each scanned on a thread of its own, a block of `size` bytes is cut.
std::size_t parts_for(Py_ssize_t size) {
    static const std::size_t processors = std::max(1U, std::thread::hardware_concurrency());
    return std::clamp(static_cast<std::size_t>(size / kPartBytes), std::size_t{1}, processors);
}

// The host objects of a block's answer; null with the error set when one cannot be made.
OwnedRef answer(const scan::BlockLines& lines) {
    OwnedRef runs = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(lines.last.size())));
    if (!runs) {
        return {};
    }
    Py_ssize_t at = 0;
    for (const scan::LastLine& last : lines.last) {
        OwnedRef entry =
            OwnedRef::steal(Py_BuildValue("(y#nnnO)", last.run_id.data(), static_cast<Py_ssize_t>(last.run_id.size()),
                                          static_cast<Py_ssize_t>(last.index), static_cast<Py_ssize_t>(last.start),
                                          static_cast<Py_ssize_t>(last.stop), last.process ? Py_True : Py_False));
        if (!entry) {
            return {};
        }
        PyList_SET_ITEM(runs.get(), at++, entry.release());
    }
    return OwnedRef::steal(Py_BuildValue("(nN)", static_cast<Py_ssize_t>(lines.count), runs.release()));
}

PyObject* last_lines(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !PyBytes_Check(args[0]) || !PyLong_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "last_lines(block, end, /) takes bytes and an int");
        return nullptr;
    }
    const Py_ssize_t end = PyLong_AsSsize_t(args[1]);
    if (end == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (end < 0 || end > PyBytes_GET_SIZE(args[0])) {
        PyErr_SetString(PyExc_ValueError, "last_lines: end is outside the block");
        return nullptr;
    }
    if constexpr (!accel::kEnabled) {
        Py_RETURN_NONE;
    }
    const std::string_view block(PyBytes_AS_STRING(args[0]), static_cast<std::size_t>(end));
    std::optional<scan::BlockLines> lines;
    bool out_of_memory = false;
    // The bytes cannot change and the caller holds them: other threads run
    // while a block is scanned.
    PyThreadState* const host = PyEval_SaveThread();
    try {
        lines = scan::last_lines(block, parts_for(end));
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    PyEval_RestoreThread(host);
    if (out_of_memory) {
        return PyErr_NoMemory();
    }
    if (!lines) {
        Py_RETURN_NONE;
    }
    return answer(*lines).release();
}

PyMethodDef methods[] = {
    {"last_lines", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&last_lines)), METH_FASTCALL,
     "last_lines(block, end, /)\n--\n\n"
     "Each run's last line in block[:end] when every line there has the writer's\n"
     "shape: (lines, [(run_id, index, start, stop, process), ...]); None otherwise."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "The results file reader's block scan, compiled.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnwick

PyMODINIT_FUNC PyInit__line_scan() { return PyModuleDef_Init(&tarnwick::definition); }
