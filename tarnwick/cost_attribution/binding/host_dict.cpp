// The host's own steps for mappings that are not exact dicts.
#include "host_dict.hpp"

namespace tarnwick {

std::pair<OwnedRef, OwnedRef> unpack_pair(PyObject* entry) {
    OwnedRef iterator = steal_or_throw(PyObject_GetIter(entry));
    OwnedRef values[2];
    for (Py_ssize_t count = 0; count < 2; ++count) {
        values[count] = OwnedRef::steal(PyIter_Next(iterator.get()));
        if (!values[count]) {
            if (PyErr_Occurred() == nullptr) {
                raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, count == 1 ? "" : "s");
            }
            throw_host_error();
        }
    }
    OwnedRef surplus = OwnedRef::steal(PyIter_Next(iterator.get()));
    if (surplus) {
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    }
    if (PyErr_Occurred() != nullptr) {
        throw_host_error();
    }
    return {std::move(values[0]), std::move(values[1])};
}

}  // namespace tarnwick
