// A traceback entry for an exception that native code raises, as the host
// adds one for a failed module set-up, made from the host's public calls.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <frameobject.h>

#include "owned_ref.hpp"

namespace tarnwick {

// The exception being raised, taken out of the thread state so that host code
// which must not run with an exception set can run; raise_again() puts it back.
class SetAsideException {
public:
    SetAsideException() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exception_ = OwnedRef::steal(PyErr_GetRaisedException());
#else
        // 3.11 keeps type, value and traceback apart; once normalised, the
        // value carries all three, as every exception does from 3.12 on.
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        OwnedRef owned_type = OwnedRef::steal(type);
        OwnedRef owned_traceback = OwnedRef::steal(traceback);
        exception_ = OwnedRef::steal(value);
        if (traceback != nullptr) {
            // Cannot fail: the thread state holds only tracebacks here.
            PyException_SetTraceback(value, traceback);
        }
#endif
    }
    SetAsideException(const SetAsideException&) = delete;
    SetAsideException& operator=(const SetAsideException&) = delete;

    // Raises it again. An exception raised while it was set aside is raised
    // instead, with it as its context.
    void raise_again() noexcept {
        if (!exception_) {
            return;
        }
        if (PyErr_Occurred() != nullptr) {
            SetAsideException failure;
            PyException_SetContext(failure.exception_.get(), exception_.release());
            failure.raise_again();
            return;
        }
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exception_.release());
#else
        PyObject* value = exception_.release();
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
    }

private:
    OwnedRef exception_;  // null when none was being raised
};

// A frame of an empty code object named `function` in `file`, or null with
// an exception set.
inline OwnedRef empty_frame(const char* function, const char* file) noexcept {
    OwnedRef globals = OwnedRef::steal(PyDict_New());
    if (!globals) {
        return {};
    }
    OwnedRef code = OwnedRef::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, 0)));
    if (!code) {
        return {};
    }
    return OwnedRef::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
}

// Adds an entry for `function` in `file` to the traceback of the exception
// being raised; when the entry cannot be made, the failure is raised instead,
// with that exception as its context.
inline void add_traceback_entry(const char* function, const char* file) noexcept {
    SetAsideException raised;
    OwnedRef frame = empty_frame(function, file);
    raised.raise_again();
    if (frame) {
        // On failure the host raises its own error, chained in the same way.
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace tarnwick
