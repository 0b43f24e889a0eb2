// Tables and bodies the compiler must refuse. CMake compiles this file once
// per case, with that case's macro defined, and expects the compiler to stop
// on the fault the case names; WELL_FORMED must compile.
#include "binding/callables.hpp"

namespace tarnwick {
namespace {

[[maybe_unused]] OwnedRef takes_real(double /*gb*/) { return OwnedRef(); }

#if defined(WELL_FORMED)
constexpr SignatureTable table("f", {{"self", ParamClass::Any},
                                     {"gb", ParamClass::Real},
                                     {"custom_hourly_rate", ParamClass::OptionalReal, default_real(2.0)},
                                     {"gpu_type", ParamClass::Text, default_text(catalogue::kDefaultGpuType.data())},
                                     {"baseline_gpu_type", ParamClass::OptionalText, kDefaultNone},
                                     {"num_gpus", ParamClass::Integer, default_integer(1)},
                                     {"oom_risk", ParamClass::Flag, kDefaultFalse}});
OwnedRef body(PyObject* /*self*/, ExactFloat /*gb*/, FloatOrNone /*custom_hourly_rate*/, ExactStr /*gpu_type*/,
              StrOrNone /*baseline_gpu_type*/, ExactInt /*num_gpus*/, bool /*oom_risk*/) {
    return OwnedRef();
}
PyMethodDef definition = builtin_definition<table, body>();
MemberCallable member = member_callable<table, body>();
#elif defined(REQUIRED_AFTER_DEFAULT)
constexpr SignatureTable table("f", {{"a", ParamClass::Real, default_real(1.0)}, {"b", ParamClass::Real}});
#elif defined(DEFAULT_OF_ANOTHER_CLASS)
constexpr SignatureTable table("f", {{"count", ParamClass::Integer, default_real(1.0)}});
#elif defined(FLAG_DEFAULT_NONE)
constexpr SignatureTable table("f", {{"oom_risk", ParamClass::Flag, kDefaultNone}});
#elif defined(TEXT_DEFAULT_NULL)
constexpr SignatureTable table("f", {{"gpu_type", ParamClass::Text, default_text(nullptr)}});
#elif defined(DUPLICATE_NAME)
constexpr SignatureTable table("f", {{"gb", ParamClass::Real}, {"gb", ParamClass::Real}});
#elif defined(EMPTY_PARAMETER_NAME)
constexpr SignatureTable table("f", {{"", ParamClass::Any}});
#elif defined(EMPTY_MESSAGE_NAME)
constexpr SignatureTable table("", {{"x", ParamClass::Any}});
#elif defined(BODY_TOO_SHORT)
constexpr SignatureTable table("f", {{"gb", ParamClass::Real}, {"oom_risk", ParamClass::Flag, kDefaultFalse}});
PyMethodDef definition = builtin_definition<table, takes_real>();
#elif defined(BODY_OF_ANOTHER_CLASS)
constexpr SignatureTable table("f", {{"gpu_type", ParamClass::Text}});
PyMethodDef definition = builtin_definition<table, takes_real>();
#elif defined(BODY_OF_A_FOREIGN_TYPE)
constexpr SignatureTable table("f", {{"num_gpus", ParamClass::Integer}});
OwnedRef body(long /*num_gpus*/) { return OwnedRef(); }
MemberCallable member = member_callable<table, body>();
#elif defined(BODY_RETURNING_A_BORROWED_OBJECT)
constexpr SignatureTable table("f", {{"x", ParamClass::Any}});
PyObject* body(PyObject* x) { return x; }
PyMethodDef definition = builtin_definition<table, body>();
#elif defined(UNLISTED_PARAMETER_NAME)
// Every parameter name is made once at set-up, from the list of interned texts.
constexpr SignatureTable table("f", {{"rate", ParamClass::Real}});
PyMethodDef definition = builtin_definition<table, takes_real>();
#elif defined(UNLISTED_DEFAULT)
constexpr SignatureTable table("f", {{"gb", ParamClass::Real, default_real(1.0)}});
PyMethodDef definition = builtin_definition<table, takes_real>();
#endif

}  // namespace
}  // namespace tarnwick
