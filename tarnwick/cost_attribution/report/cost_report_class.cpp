// The CostReport record class and its text rendering for the host.
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "../binding/callables.hpp"
#include "../binding/class_builder.hpp"
#include "../binding/feature_state.hpp"
#include "../binding/host_values.hpp"
#include "../binding/interned_name.hpp"
#include "../binding/module_namespace.hpp"
#include "direct_text.hpp"
#include "host_text.hpp"
#include "report_binding.hpp"
#include "report_fields.hpp"
#include "report_layout.hpp"

namespace tarnwick {
namespace {

constexpr InternedName dataclass_name(report_vocabulary, "dataclass");
constexpr InternedName builtins_name(report_vocabulary, "__builtins__");

struct ReportObjects {
    OwnedRef field_names;  // the record's field names in field order, interned
    OwnedRef init;         // the __init__ dataclass generated for the record
    OwnedRef init_code;    // its code as generated, or null
};
FeatureState<ReportObjects> report_objects;

template <std::size_t... Index>
consteval std::array<AttributeName, sizeof...(Index)> make_field_names(std::index_sequence<Index...>) {
    return {AttributeName(report_vocabulary, report::kReportFields[Index].name)...};
}

// The field names in field order, interned at set-up and read from records
// again and again.
constexpr std::array<AttributeName, report::kReportFields.size()> field_names =
    make_field_names(std::make_index_sequence<report::kReportFields.size()>());

const AttributeName& field_attribute(report::Field field) noexcept { return field_names[report::field_index(field)]; }

// Appends format(value, spec) for a piece shown in `format`.
void append_piece(report::ReportText& out, PyObject* value, std::optional<report::FixedFormat> format) {
    if (report::append_directly(out, value, format)) {
        return;
    }
    const std::string_view spec = format ? report::format_spec(*format) : std::string_view{};
    OwnedRef spec_text = steal_or_throw(PyUnicode_FromStringAndSize(spec.data(), static_cast<Py_ssize_t>(spec.size())));
    OwnedRef formatted = steal_or_throw(PyObject_Format(value, spec_text.get()));
    report::append_text(out, formatted.get());
}

// Reads each field from the record when the text reaches it. A piece is
// the host's format(value, spec); a condition is the host's truth value.
class RecordFields final : public report::FieldSource {
public:
    explicit RecordFields(PyObject* record) : record_(record) {}

    void append(report::ReportText& out, report::Piece piece) override {
        OwnedRef value = get_attribute(record_, field_attribute(report::piece_field(piece)));
        append_piece(out, value.get(), report::piece_format(piece));
    }

    bool holds(report::Condition condition) override {
        OwnedRef value = get_attribute(record_, field_attribute(report::condition_field(condition)));
        return truth(value.get());
    }

private:
    PyObject* record_;
};

// The record's sixteen values read at once, where that is what reading each
// when the text reaches it would give: every value is one whose text and
// truth value the module makes without host code (exact floats, ints and
// str, True, False, None), so nothing can change the record meanwhile.
class SilentFields final : public report::FieldSource {
public:
    // Whether `record`'s values can be read at once.
    bool read(PyObject* record) noexcept {
        if (!peek_attributes(record, field_names, values_)) {
            return false;
        }
        for (std::size_t index = 0; index < values_.size(); ++index) {
            if (!is_silent(values_[index])) {
                return false;
            }
        }
        return true;
    }

    void append(report::ReportText& out, report::Piece piece) override {
        append_piece(out, values_[report::field_index(report::piece_field(piece))], report::piece_format(piece));
    }

    bool holds(report::Condition condition) override {
        return truth(values_[report::field_index(report::condition_field(condition))]);
    }

private:
    static bool is_silent(PyObject* value) noexcept {
        return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyUnicode_CheckExact(value) ||
               PyBool_Check(value) || value == Py_None;
    }

    std::array<PyObject*, report::kReportFields.size()> values_;
};

OwnedRef render_record(PyObject* record) {
    report::ReportText text;
    if (SilentFields silent; silent.read(record)) {
        report::render_report(silent, text);
    } else {
        RecordFields fields(record);
        report::render_report(fields, text);
    }
    // The money bag (U+1F4B0) on the savings line makes four bytes a character
    // the str's canonical storage, so the text is copied without a scan.
    OwnedRef result = steal_or_throw(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 0x10FFFF));
    static_assert(sizeof(Py_UCS4) == sizeof(char32_t));
    std::memcpy(PyUnicode_4BYTE_DATA(result.get()), text.data(), text.size() * sizeof(char32_t));
    return result;
}

constexpr SignatureTable str_signature(report_vocabulary, "__str__", {{"self", ParamClass::Any}}, "str");

OwnedRef make_field_name_tuple() {
    OwnedRef names = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(field_names.size())));
    for (std::size_t index = 0; index < field_names.size(); ++index) {
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(index), Py_NewRef(field_names[index].get()));
    }
    return names;
}

OwnedRef make_annotations() {
    OwnedRef annotations = steal_or_throw(PyDict_New());
    for (std::size_t index = 0; index < report::kReportFields.size(); ++index) {
        const std::string_view text = report::kReportFields[index].annotation;
        OwnedRef annotation =
            steal_or_throw(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        require_status(PyDict_SetItem(annotations.get(), field_names[index].get(), annotation.get()));
    }
    return annotations;
}

// dataclass compiles the record's methods in the module namespace, and that
// leaves a "__builtins__" entry behind; the functions keep their own built-ins,
// and the module binds nothing but its published names.
void forget_builtins_binding() {
    PyObject* module_dict = PyModule_GetDict(module_object());
    if (require_status(PyDict_Contains(module_dict, builtins_name.get())) == 1) {
        require_status(PyDict_DelItem(module_dict, builtins_name.get()));
    }
}

}  // namespace

PyObject* report_field_names() noexcept { return report_objects->field_names.get(); }

PyObject* generated_record_init() noexcept {
    // The host may give the function other code, whose parameters need not be
    // the fields in field order. Its defaults cannot matter while the code is
    // the generated one: every field is passed, and none is keyword-only.
    const ReportObjects& objects = *report_objects;
    if (!objects.init_code || PyFunction_GET_CODE(objects.init.get()) != objects.init_code.get()) {
        return nullptr;
    }
    return objects.init.get();
}

void publish_cost_report() {
    ReportObjects& objects = report_objects.make();
    objects.field_names = make_field_name_tuple();
    ClassBuilder builder("CostReport");
    OwnedRef annotations = make_annotations();
    builder.add("__annotations__", annotations.get());
    builder.add(field_attribute(report::Field::BaselineGpuType).get(), Py_None);
    builder.add(field_attribute(report::Field::BaselineGpuHourlyRate).get(), Py_None);
    builder.add(field_attribute(report::Field::GpuDowngraded).get(), Py_False);
    OwnedRef str_function = make_member_function(member_callable<str_signature, render_record>(), "CostReport.__str__");
    builder.add("__str__", str_function.get());
    OwnedRef plain_class = builder.build();
    OwnedRef dataclass = lookup_global(dataclass_name.get());
    OwnedRef record_class = steal_or_throw(PyObject_CallOneArg(dataclass.get(), plain_class.get()));
    forget_builtins_binding();
    OwnedRef init = steal_or_throw(PyObject_GetAttrString(record_class.get(), "__init__"));
    PyObject* code = PyFunction_Check(init.get()) ? PyFunction_GET_CODE(init.get()) : nullptr;
    objects.init_code = OwnedRef::borrow(code);
    objects.init = std::move(init);
    bind_global("CostReport", record_class.get());
}

void release_cost_report() noexcept { report_objects.release(); }

}  // namespace tarnwick
