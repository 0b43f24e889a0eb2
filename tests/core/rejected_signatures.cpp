// Tables and bodies the compiler must refuse. CMake compiles this file once
// per case, with that case's macro defined, and expects the compiler to stop
// on the fault the case names; WELL_FORMED must compile.
#include <array>
#include <string_view>

#include "binding/callables.hpp"

namespace tarnwick {
namespace {

// The names and defaults the cases may use; "rate" and 0.5 are left out.
constexpr auto kTexts =
    std::to_array<std::string_view>({"self", "gb", "custom_hourly_rate", "gpu_type", "baseline_gpu_type", "num_gpus",
                                     "oom_risk", "a", "b", "count", "x"});
constexpr auto kDefaults = std::to_array<DefaultValue>(
    {kDefaultNone, kDefaultFalse, default_integer(1), default_real(1.0), default_real(2.0), default_text("A100 40GB")});
constexpr const Vocabulary& names = vocabulary_of<kTexts, kDefaults>;

[[maybe_unused]] OwnedRef takes_real(double /*gb*/) { return OwnedRef(); }

#if defined(WELL_FORMED)
constexpr SignatureTable table(names, "f",
                               {{"self", ParamClass::Any},
                                {"gb", ParamClass::Real},
                                {"custom_hourly_rate", ParamClass::OptionalReal, default_real(2.0)},
                                {"gpu_type", ParamClass::Text, default_text("A100 40GB")},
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
constexpr SignatureTable table(names, "f", {{"a", ParamClass::Real, default_real(1.0)}, {"b", ParamClass::Real}});
#elif defined(DEFAULT_OF_ANOTHER_CLASS)
constexpr SignatureTable table(names, "f", {{"count", ParamClass::Integer, default_real(1.0)}});
#elif defined(FLAG_DEFAULT_NONE)
constexpr SignatureTable table(names, "f", {{"oom_risk", ParamClass::Flag, kDefaultNone}});
#elif defined(TEXT_DEFAULT_NULL)
constexpr SignatureTable table(names, "f", {{"gpu_type", ParamClass::Text, default_text(nullptr)}});
#elif defined(DUPLICATE_NAME)
constexpr SignatureTable table(names, "f", {{"gb", ParamClass::Real}, {"gb", ParamClass::Real}});
#elif defined(EMPTY_PARAMETER_NAME)
constexpr SignatureTable table(names, "f", {{"", ParamClass::Any}});
#elif defined(EMPTY_MESSAGE_NAME)
constexpr SignatureTable table(names, "", {{"x", ParamClass::Any}});
#elif defined(BODY_TOO_SHORT)
constexpr SignatureTable table(names, "f", {{"gb", ParamClass::Real}, {"oom_risk", ParamClass::Flag, kDefaultFalse}});
PyMethodDef definition = builtin_definition<table, takes_real>();
#elif defined(BODY_OF_ANOTHER_CLASS)
constexpr SignatureTable table(names, "f", {{"gpu_type", ParamClass::Text}});
PyMethodDef definition = builtin_definition<table, takes_real>();
#elif defined(BODY_OF_A_FOREIGN_TYPE)
constexpr SignatureTable table(names, "f", {{"num_gpus", ParamClass::Integer}});
OwnedRef body(long /*num_gpus*/) { return OwnedRef(); }
MemberCallable member = member_callable<table, body>();
#elif defined(BODY_RETURNING_A_BORROWED_OBJECT)
constexpr SignatureTable table(names, "f", {{"x", ParamClass::Any}});
PyObject* body(PyObject* x) { return x; }
PyMethodDef definition = builtin_definition<table, body>();
#elif defined(UNLISTED_PARAMETER_NAME)
// Every parameter name is made once at set-up, from its vocabulary's texts.
constexpr SignatureTable table(names, "f", {{"rate", ParamClass::Real}});
PyMethodDef definition = builtin_definition<table, takes_real>();
#elif defined(UNLISTED_DEFAULT)
constexpr SignatureTable table(names, "f", {{"gb", ParamClass::Real, default_real(0.5)}});
PyMethodDef definition = builtin_definition<table, takes_real>();
#elif defined(TEXT_LISTED_TWICE)
constexpr auto kTwice = std::to_array<std::string_view>({"gb", "gb"});
constexpr const Vocabulary& twice = vocabulary_of<kTwice>;
#endif

}  // namespace
}  // namespace tarnwick
