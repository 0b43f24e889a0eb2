// The one owning handle for host references.
//
// Rules of use:
//   1. A new reference is wrapped at once with steal(); a borrowed one that must
//      outlive its source is taken with borrow(), which adds a reference.
//   2. The handle is move-only; it never converts to PyObject* implicitly.
//   3. Returning to the host hands the reference over with release().
//   4. Plain borrowed arguments stay PyObject*: only ownership gets a type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tarnwick {

class OwnedRef {
public:
    OwnedRef() noexcept = default;
    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        OwnedRef gone(std::move(*this));
        object_ = std::exchange(other.object_, nullptr);
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(object_); }

    // Takes over a new reference (which may be null).
    [[nodiscard]] static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Adds a reference to a borrowed object (which may be null).
    [[nodiscard]] static OwnedRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    PyObject* get() const noexcept { return object_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace tarnwick
