// How a host error crosses C++ code: a failed C API call throws HostError, which
// means "a Python exception is already set", and every entry point the host can
// call catches it in one place (guard_entry).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>

#include "owned_ref.hpp"

namespace tarnwick {

struct HostError {};

[[noreturn]] inline void throw_host_error() { throw HostError{}; }

// A new reference from the C API, or throw when it reports failure.
inline OwnedRef steal_or_throw(PyObject* result) {
    if (result == nullptr) {
        throw_host_error();
    }
    return OwnedRef::steal(result);
}

// A borrowed result, or throw when it reports failure.
inline PyObject* require(PyObject* result) {
    if (result == nullptr) {
        throw_host_error();
    }
    return result;
}

// An int status from the C API (-1 on failure), passed through otherwise.
inline int require_status(int status) {
    if (status < 0) {
        throw_host_error();
    }
    return status;
}

// Number conversions report failure as -1 with an exception set.
inline double require_double(double value) {
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
        throw_host_error();
    }
    return value;
}

[[noreturn]] inline void raise(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw_host_error();
}

template <typename... Args>
[[noreturn]] void raise_format(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw_host_error();
}

// Runs `body`; false with a host exception set when it failed. No C++
// exception may reach the interpreter, which would abort the process.
template <typename Body>
bool run_guarded(Body&& body) noexcept {
    try {
        body();
        return true;
    } catch (const HostError&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "tarnwick.cost_attribution: unexpected C++ exception");
    }
    return false;
}

// Runs a body for the host: its owned result, or null with an exception set.
template <typename Body>
PyObject* guard_entry(Body&& body) noexcept {
    PyObject* result = nullptr;
    run_guarded([&] { result = body().release(); });
    return result;
}

}  // namespace tarnwick
