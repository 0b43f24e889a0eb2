// A host str appended to the report's UTF-32 text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "utf.hpp"

namespace tarnwick::report {

// Appends a host str, whatever its storage width; lone surrogates included.
inline void append_text(std::u32string& out, PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            append_widened(out, static_cast<const Py_UCS1*>(data), static_cast<const Py_UCS1*>(data) + length);
            break;
        case PyUnicode_2BYTE_KIND:
            append_widened(out, static_cast<const Py_UCS2*>(data), static_cast<const Py_UCS2*>(data) + length);
            break;
        default:
            append_widened(out, static_cast<const Py_UCS4*>(data), static_cast<const Py_UCS4*>(data) + length);
            break;
    }
}

}  // namespace tarnwick::report
