// Texts the binding passes to the host again and again (attribute and keyword
// names, fixed pieces of messages), each made into an interned str once at set-up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarnwick {

class InternedName {
public:
    // Declare at namespace scope only: the name registers itself for set-up.
    explicit InternedName(const char* text) noexcept;
    InternedName(const InternedName&) = delete;
    InternedName& operator=(const InternedName&) = delete;

    // Borrowed; valid from set-up until the process ends.
    PyObject* get() const noexcept { return object_; }
    const char* text() const noexcept { return text_; }

    // Interns every declared name; false with an exception set on failure.
    static bool intern_all() noexcept;

private:
    const char* text_;
    PyObject* object_ = nullptr;
    InternedName* next_;
};

}  // namespace tarnwick
