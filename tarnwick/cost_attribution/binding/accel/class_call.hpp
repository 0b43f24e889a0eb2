// Calling a class the module makes without the argument tuple and keyword
// dictionary type.__call__ builds, while the class stays an ordinary one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../owned_ref.hpp"
#include "accel.h"

namespace tarnwick::accel {

// cls(*args, **dict(zip(kwnames, args[nargs:]))) as type.__call__ would make
// it, for the vectorcall layout of `args`, while `cls` is an ordinary class
// (metaclass type, object.__new__, an __init__ that takes the fast calling
// form); an empty handle, declining, otherwise. `args[-1]` must be writable:
// it receives the new instance while __init__ is called directly.
// `positional_init`, when given, is an __init__ known to take the keywords as
// its parameters in this order: when the class still has it, the values are
// passed by position, which it binds faster. Returns a new reference; throws
// HostError.
OwnedRef construct_ordinary(PyObject* cls, PyObject** args, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject* positional_init);

// The calling entry (tp_vectorcall) that does the same for the class it is
// given to; a class that has changed goes to type.__call__ again.
PyObject* ordinary_class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

// Gives `cls` a calling entry: ordinary_class_vectorcall, or one of the
// class's own that declines to it. Subclasses do not inherit it. Does
// nothing when the shortcuts are off.
void speed_up_calls(PyObject* cls, vectorcallfunc entry = ordinary_class_vectorcall) noexcept;

// A class as it stood when recorded: the same object, of metaclass type, with
// the same version tag, which any change to the class or its bases moves on.
// While it holds, what the class's attributes resolve to is what it was.
class ClassSnapshot {
public:
    // Records `cls` as it stands now; records nothing when the shortcuts are
    // off or the class cannot have a version tag.
    void record(PyObject* cls) noexcept;
    // Whether `cls` is the recorded class, unchanged; false, declining, otherwise.
    bool unchanged(PyObject* cls) const noexcept {
        return kEnabled && cls == cls_ && version_ != 0 && Py_TYPE(cls) == &PyType_Type &&
               reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag == version_;
    }

private:
    PyObject* cls_ = nullptr;  // not owned: compared, never used
    unsigned int version_ = 0;
};

}  // namespace tarnwick::accel
