// A host str appended to the report's UTF-32 text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "report_layout.hpp"

namespace tarnwick::report {

// Appends a host str, whatever its storage width; lone surrogates included.
inline void append_text(ReportText& out, PyObject* text) {
    out.append_units(PyUnicode_DATA(text), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)),
                     static_cast<std::size_t>(PyUnicode_KIND(text)));
}

}  // namespace tarnwick::report
