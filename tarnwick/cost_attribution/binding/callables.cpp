// The member function type: vectorcall, a method descriptor, and the
// introspection attributes, weak references and pickling of a Python function.
#include "callables.hpp"

#include <structmember.h>

#include <cstddef>

#include "host_error.hpp"
#include "module_namespace.hpp"
#include "module_state.hpp"

namespace tarnwick {
namespace {

struct MemberFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    const Signature* signature;
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* module;       // str
    PyObject* defaults;     // tuple, or None when every parameter is required
    PyObject* annotations;  // dict of annotation texts; the host may change it
    PyObject* weakrefs;     // the weak references to this function, or null
};

MemberFunction* as_member(PyObject* object) { return reinterpret_cast<MemberFunction*>(object); }

// Read through an instance: a bound method; through the class: the function itself.
PyObject* member_descr_get(PyObject* function, PyObject* instance, PyObject* /*owner*/) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(function);
    }
    return PyMethod_New(function, instance);
}

PyObject* member_repr(PyObject* function) {
    return PyUnicode_FromFormat("<function %U at %p>", as_member(function)->qualname, function);
}

int member_traverse(PyObject* object, visitproc visit, void* arg) {
    MemberFunction* function = as_member(object);
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->defaults);
    Py_VISIT(function->annotations);
    Py_VISIT(Py_TYPE(object));
    return 0;
}

int member_clear(PyObject* object) {
    MemberFunction* function = as_member(object);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->module);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->annotations);
    return 0;
}

void member_dealloc(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    if (as_member(object)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(object);
    }
    member_clear(object);
    type->tp_free(object);
    Py_DECREF(type);
}

// inspect.signature() reads this: the parameters with their annotation texts
// and defaults, built when asked for, since only introspection needs it.
PyObject* member_signature(PyObject* object, void* /*closure*/) {
    return guard_entry([&] {
        const Signature& signature = *as_member(object)->signature;
        OwnedRef inspect = steal_or_throw(PyImport_ImportModule("inspect"));
        OwnedRef parameter_class = steal_or_throw(PyObject_GetAttrString(inspect.get(), "Parameter"));
        OwnedRef kind = steal_or_throw(PyObject_GetAttrString(parameter_class.get(), "POSITIONAL_OR_KEYWORD"));
        OwnedRef parameters = steal_or_throw(PyList_New(0));
        for (std::size_t index = 0; index < signature.size(); ++index) {
            OwnedRef keywords = steal_or_throw(PyDict_New());
            if (PyObject* fallback = signature.default_object(index)) {
                require_status(PyDict_SetItemString(keywords.get(), "default", fallback));
            }
            if (const char* annotation = annotation_text(signature.param(index).param_class)) {
                OwnedRef text = steal_or_throw(PyUnicode_FromString(annotation));
                require_status(PyDict_SetItemString(keywords.get(), "annotation", text.get()));
            }
            OwnedRef positional = steal_or_throw(PyTuple_Pack(2, signature.interned_name(index), kind.get()));
            OwnedRef parameter = steal_or_throw(PyObject_Call(parameter_class.get(), positional.get(), keywords.get()));
            require_status(PyList_Append(parameters.get(), parameter.get()));
        }
        OwnedRef keywords = steal_or_throw(PyDict_New());
        if (const char* annotation = signature.return_annotation()) {
            OwnedRef text = steal_or_throw(PyUnicode_FromString(annotation));
            require_status(PyDict_SetItemString(keywords.get(), "return_annotation", text.get()));
        }
        OwnedRef signature_class = steal_or_throw(PyObject_GetAttrString(inspect.get(), "Signature"));
        OwnedRef positional = steal_or_throw(PyTuple_Pack(1, parameters.get()));
        return steal_or_throw(PyObject_Call(signature_class.get(), positional.get(), keywords.get()));
    });
}

// Pickled by reference, as a Python function is: the qualified name, which
// pickle looks up in the module named by __module__.
PyObject* member_reduce(PyObject* function, PyObject* /*unused*/) { return Py_NewRef(as_member(function)->qualname); }

PyMethodDef member_methods[] = {
    {"__reduce__", member_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef member_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MemberFunction, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(MemberFunction, weakrefs), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(MemberFunction, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(MemberFunction, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(MemberFunction, module), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(MemberFunction, defaults), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(MemberFunction, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef member_getsets[] = {
    {"__signature__", member_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot member_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(member_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(member_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(member_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(member_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(member_repr)},
    {Py_tp_methods, member_methods},
    {Py_tp_members, member_members},
    {Py_tp_getset, member_getsets},
    {0, nullptr},
};

PyType_Spec member_spec = {
    "tarnwick.cost_attribution.function",  // name
    sizeof(MemberFunction),                // basicsize
    0,                                     // itemsize
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,  // flags
    member_slots,                                                      // slots
};

OwnedRef make_defaults(const Signature& signature) {
    const std::size_t optional_count = signature.size() - signature.required_count();
    if (optional_count == 0) {
        return OwnedRef::borrow(Py_None);
    }
    OwnedRef defaults = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(optional_count)));
    for (std::size_t index = signature.required_count(); index < signature.size(); ++index) {
        PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(index - signature.required_count()),
                         Py_NewRef(signature.default_object(index)));
    }
    return defaults;
}

OwnedRef make_annotations(const Signature& signature) {
    OwnedRef annotations = steal_or_throw(PyDict_New());
    for (std::size_t index = 0; index < signature.size(); ++index) {
        if (const char* annotation = annotation_text(signature.param(index).param_class)) {
            OwnedRef text = steal_or_throw(PyUnicode_FromString(annotation));
            require_status(PyDict_SetItem(annotations.get(), signature.interned_name(index), text.get()));
        }
    }
    if (const char* annotation = signature.return_annotation()) {
        OwnedRef text = steal_or_throw(PyUnicode_FromString(annotation));
        require_status(PyDict_SetItemString(annotations.get(), "return", text.get()));
    }
    return annotations;
}

}  // namespace

void make_member_function_type() {
    module_state()->member_function_type = steal_or_throw(PyType_FromSpec(&member_spec));
}

OwnedRef make_member_function(const MemberCallable& callable, const char* qualname) {
    const Signature& signature = callable.signature;
    OwnedRef name = steal_or_throw(PyUnicode_FromString(signature.message_name()));
    OwnedRef qualified = steal_or_throw(PyUnicode_FromString(qualname));
    OwnedRef module = steal_or_throw(PyUnicode_FromString(module_state()->qualified_name));
    OwnedRef defaults = make_defaults(signature);
    OwnedRef annotations = make_annotations(signature);
    OwnedRef object = steal_or_throw(reinterpret_cast<PyObject*>(
        PyObject_GC_New(MemberFunction, reinterpret_cast<PyTypeObject*>(module_state()->member_function_type.get()))));
    MemberFunction* function = as_member(object.get());
    function->vectorcall = callable.entry;
    function->signature = &signature;
    function->name = name.release();
    function->qualname = qualified.release();
    function->module = module.release();
    function->defaults = defaults.release();
    function->annotations = annotations.release();
    function->weakrefs = nullptr;
    PyObject_GC_Track(object.get());
    return object;
}

bool is_member_function(PyObject* object) noexcept {
    const ModuleState* state = module_state();
    return state != nullptr && Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(state->member_function_type.get());
}

OwnedRef make_builtin_function(PyMethodDef& definition) {
    OwnedRef module_name = steal_or_throw(PyUnicode_FromString(module_state()->qualified_name));
    return steal_or_throw(PyCFunction_NewEx(&definition, module_object(), module_name.get()));
}

}  // namespace tarnwick
