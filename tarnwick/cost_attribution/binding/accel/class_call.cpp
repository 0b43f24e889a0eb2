// The interpreter calls a class with keywords by building a keyword dictionary
// for __new__ and __init__, which __init__ then unpacks again; even without
// keywords it packs the arguments into a tuple for __init__. For a plain
// class that is most of the cost of making a small instance. Where the class
// is an ordinary one the same steps run here without either.
#include "class_call.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "../callables.hpp"
#include "../host_error.hpp"
#include "../interned_name.hpp"
#include "../module_state.hpp"

namespace tarnwick::accel {
namespace {

constexpr InternedName init_name(shared_vocabulary, "__init__");

// A Python function or one of the module's own members: both take the
// instance as their first argument in the fast calling form.
bool takes_fast_calls(PyObject* function) { return PyFunction_Check(function) || is_member_function(function); }

// The answers for the last few classes, each for one version tag: a tag
// names one state of one class, so a class that has changed since misses.
struct KnownInit {
    unsigned int type_version = 0;  // 0: empty
    PyObject* init = nullptr;       // borrowed from the class while the tag holds
};
std::array<KnownInit, 4> known_inits;

// The __init__ of an ordinary class (borrowed from its MRO), or null when
// type.__call__'s own steps are needed.
PyObject* ordinary_init(PyObject* cls) {
    if (!kEnabled || Py_TYPE(cls) != &PyType_Type) {
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    KnownInit& known = known_inits[type->tp_version_tag % known_inits.size()];
    if (type->tp_version_tag != 0 && known.type_version == type->tp_version_tag) {
        return known.init;
    }
    PyObject* init = _PyType_Lookup(type, init_name.get());
    if (type->tp_new != PyBaseObject_Type.tp_new || init == nullptr || !takes_fast_calls(init)) {
        return nullptr;
    }
    if (type->tp_version_tag != 0) {
        known_inits[type->tp_version_tag % known_inits.size()] = {type->tp_version_tag, init};
    }
    return init;
}

// object.__new__, then `init` called directly with the instance in args[-1].
OwnedRef construct_with(PyObject* cls, PyObject* init, PyObject** args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject* positional_init) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // object.__new__ ignores the arguments when __init__ is overridden.
    OwnedRef held_init = OwnedRef::borrow(init);
    OwnedRef no_args = steal_or_throw(PyTuple_New(0));
    OwnedRef instance = steal_or_throw(type->tp_new(type, no_args.get(), nullptr));
    PyObject* displaced = args[-1];
    args[-1] = instance.get();
    const bool by_position = init == positional_init && kwnames != nullptr;
    const Py_ssize_t positional = by_position ? nargs + PyTuple_GET_SIZE(kwnames) : nargs;
    PyObject* const* init_args = args - 1;
    const auto init_nargs = static_cast<size_t>(positional) + 1;
    PyObject* init_kwnames = by_position ? nullptr : kwnames;
    // The module's own member enters its binder straight away: it sets an
    // exception exactly when it returns null, which is all the host's
    // vectorcall would check on the way.
    PyObject* result = !PyFunction_Check(init) && is_member_function(init)
                           ? PyVectorcall_Function(init)(init, init_args, init_nargs, init_kwnames)
                           : PyObject_Vectorcall(init, init_args, init_nargs, init_kwnames);
    args[-1] = displaced;
    OwnedRef init_result = steal_or_throw(result);
    if (init_result.get() != Py_None) {
        raise_format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
    }
    return instance;
}

// What the host does for a class without a calling entry of its own: the
// metaclass's tp_call (type.__call__) with an argument tuple and, when there
// are keywords, a keyword dictionary.
OwnedRef call_metaclass(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    OwnedRef positional = steal_or_throw(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    }
    OwnedRef keywords;
    const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (keyword_count > 0) {
        keywords = steal_or_throw(PyDict_New());
        for (Py_ssize_t i = 0; i < keyword_count; ++i) {
            require_status(PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]));
        }
    }
    require_status(Py_EnterRecursiveCall(" while calling a Python object"));
    PyObject* result = Py_TYPE(cls)->tp_call(cls, positional.get(), keywords.get());
    Py_LeaveRecursiveCall();
    return steal_or_throw(result);
}

}  // namespace

PyObject* ordinary_class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    return guard_entry([&] {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        PyObject* init = ordinary_init(cls);
        if (init == nullptr) {
            // A changed class: type.__call__ does the work, as it would without this entry.
            return call_metaclass(cls, args, nargs, kwnames);
        }
        if ((nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0) {
            // The caller lends args[-1].
            return construct_with(cls, init, const_cast<PyObject**>(args), nargs, kwnames, nullptr);
        }
        const Py_ssize_t total = nargs + (kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames));
        std::vector<PyObject*> slots(static_cast<std::size_t>(total) + 1);
        std::copy(args, args + total, slots.begin() + 1);
        return construct_with(cls, init, slots.data() + 1, nargs, kwnames, nullptr);
    });
}

OwnedRef construct_ordinary(PyObject* cls, PyObject** args, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject* positional_init) {
    if (PyObject* init = ordinary_init(cls)) {
        return construct_with(cls, init, args, nargs, kwnames, positional_init);
    }
    return {};
}

void ClassSnapshot::record(PyObject* cls) noexcept {
    cls_ = nullptr;
    version_ = 0;
    if (!kEnabled || Py_TYPE(cls) != &PyType_Type) {
        return;
    }
    // A lookup gives the class a version tag where it can have one.
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    _PyType_Lookup(type, init_name.get());
    cls_ = cls;
    version_ = type->tp_version_tag;
}

void speed_up_calls(PyObject* cls, vectorcallfunc entry) noexcept {
    if (kEnabled) {
        reinterpret_cast<PyTypeObject*>(cls)->tp_vectorcall = entry;
    }
}

}  // namespace tarnwick::accel
