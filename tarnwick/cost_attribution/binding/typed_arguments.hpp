// What a callable's body receives: one typed argument per parameter, made
// from the bound object by the conversion or test its parameter's class
// calls for. A body declares these as its parameter types:
//   Real          double, or ExactFloat where the body keeps the object
//   OptionalReal  FloatOrNone     Integer       ExactInt
//   Text          ExactStr        OptionalText  StrOrNone
//   Flag          bool            Any           PyObject*
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "owned_ref.hpp"
#include "signature_table.hpp"

namespace tarnwick {

// A borrowed object that holds what its parameter class promises (see
// ParamClass). Valid for the call.
template <ParamClass C>
class BoundObject {
    static_assert(C != ParamClass::Flag && C != ParamClass::Any, "a flag arrives as bool, an Any object as PyObject*");

public:
    explicit BoundObject(PyObject* object) noexcept : object_(object) {}
    PyObject* get() const noexcept { return object_; }

private:
    PyObject* object_;
};

// An exact float: the caller's own where it passed one.
using ExactFloat = BoundObject<ParamClass::Real>;
using FloatOrNone = BoundObject<ParamClass::OptionalReal>;
using ExactInt = BoundObject<ParamClass::Integer>;
using ExactStr = BoundObject<ParamClass::Text>;
using StrOrNone = BoundObject<ParamClass::OptionalText>;

// The conversions and tests past their fast paths, each false with the
// host's exception set on failure. `made` receives a new object where the
// value does not pass unchanged.
// A Real parameter's number, from a value that is not an exact float.
[[nodiscard]] bool convert_real(PyObject* value, double& real) noexcept;
// A Real parameter's float object, from a value that is not an exact float.
[[nodiscard]] bool convert_real(PyObject* value, OwnedRef& made) noexcept;
// From a value that is neither None nor an exact float.
[[nodiscard]] bool convert_optional_real(const Param& param, PyObject* value, OwnedRef& made) noexcept;
// From a value that is not an exact int.
[[nodiscard]] bool convert_integer(const Param& param, PyObject* value, OwnedRef& made) noexcept;
// From a value that is not True, False or None.
[[nodiscard]] bool convert_flag(PyObject* value, bool& flag) noexcept;
// Raises the incorrect-type error of a text parameter; always false.
[[nodiscard]] bool refuse_text(const Param& param, PyObject* value) noexcept;

// One parameter on its way from its bound object to a body argument of type
// T: `param_class` is the class it serves; convert() runs in the numbers and
// flags phase, check_text() in the text phase; get() gives the argument.
template <typename T>
class ArgumentSlot;

// What the slots share: the bound object, and phases that pass it unchanged
// where a slot's class has nothing to do in them.
class SlotBase {
public:
    explicit SlotBase(PyObject* object) noexcept : object_(object) {}
    bool convert(const Param& /*param*/) noexcept { return true; }
    bool check_text(const Param& /*param*/) const noexcept { return true; }

protected:
    PyObject* object_;
};

template <>
class ArgumentSlot<PyObject*> : public SlotBase {
public:
    static constexpr ParamClass param_class = ParamClass::Any;
    using SlotBase::SlotBase;
    PyObject* get() const noexcept { return object_; }
};

template <>
class ArgumentSlot<double> : public SlotBase {
public:
    static constexpr ParamClass param_class = ParamClass::Real;
    using SlotBase::SlotBase;
    bool convert(const Param& /*param*/) noexcept {
        // PyFloat_AsDouble's own first step, taken inline: not a shortcut.
        if (PyFloat_CheckExact(object_)) {
            real_ = PyFloat_AS_DOUBLE(object_);
            return true;
        }
        return convert_real(object_, real_);
    }
    double get() const noexcept { return real_; }

private:
    double real_ = 0.0;
};

template <>
class ArgumentSlot<bool> : public SlotBase {
public:
    static constexpr ParamClass param_class = ParamClass::Flag;
    using SlotBase::SlotBase;
    bool convert(const Param& /*param*/) noexcept {
        if (object_ == Py_True || object_ == Py_False || object_ == Py_None) {
            flag_ = object_ == Py_True;
            return true;
        }
        return convert_flag(object_, flag_);
    }
    bool get() const noexcept { return flag_; }

private:
    bool flag_ = false;
};

template <ParamClass C>
class ArgumentSlot<BoundObject<C>> : public SlotBase {
public:
    static constexpr ParamClass param_class = C;
    using SlotBase::SlotBase;

    bool convert(const Param& param) noexcept {
        if constexpr (C == ParamClass::Real) {
            return PyFloat_CheckExact(object_) || keep(convert_real(object_, made_));
        } else if constexpr (C == ParamClass::OptionalReal) {
            return object_ == Py_None || PyFloat_CheckExact(object_) ||
                   keep(convert_optional_real(param, object_, made_));
        } else if constexpr (C == ParamClass::Integer) {
            return PyLong_CheckExact(object_) || keep(convert_integer(param, object_, made_));
        } else {
            return true;
        }
    }

    // Exact str only: a subclass is refused too.
    bool check_text(const Param& param) const noexcept {
        if constexpr (C == ParamClass::Text) {
            return PyUnicode_CheckExact(object_) || refuse_text(param, object_);
        } else if constexpr (C == ParamClass::OptionalText) {
            return object_ == Py_None || PyUnicode_CheckExact(object_) || refuse_text(param, object_);
        } else {
            return true;
        }
    }

    BoundObject<C> get() const noexcept { return BoundObject<C>(object_); }

private:
    // A converted object replaces the caller's and lives as long as the slot.
    bool keep(bool converted) noexcept {
        if (made_) {
            object_ = made_.get();
        }
        return converted;
    }

    OwnedRef made_;
};

// A type a body may take as an argument.
template <typename T>
concept BodyArgument = requires {
    ArgumentSlot<T>::param_class;
};

}  // namespace tarnwick
