// CostReport as the host sees it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "../binding/feature.hpp"
#include "report_fields.hpp"

namespace tarnwick {

// The texts the record's host side interns: the names it reads, its
// method's parameter, then the field names in field order.
inline constexpr std::array<std::string_view, 3> kReportOwnTexts{"dataclass", "__builtins__", "self"};
inline constexpr auto kReportTexts = [] {
    std::array<std::string_view, kReportOwnTexts.size() + report::kReportFields.size()> texts{};
    std::size_t at = 0;
    for (std::string_view text : kReportOwnTexts) {
        texts[at++] = text;
    }
    for (const report::ReportField& field : report::kReportFields) {
        texts[at++] = field.name;
    }
    return texts;
}();
inline constexpr const Vocabulary& report_vocabulary = vocabulary_of<kReportTexts>;

// The host names the record's class is made with: `dataclass`, and the
// typing names its annotations are written in ("Optional[str]"), which the
// namespace offers together.
inline constexpr auto kReportImports = std::to_array<HostImport>(
    {{"dataclasses", "dataclass"}, {"typing", "Dict"}, {"typing", "Optional"}, {"typing", "Tuple"}});

// The sixteen field names in field order, interned: the keyword names with
// which a tracker builds a record. Borrowed; valid after set-up.
PyObject* report_field_names() noexcept;

// The __init__ that dataclass generated for the record, whose parameters are
// the sixteen fields in field order, while it still runs its generated code;
// null otherwise. Borrowed; valid after set-up.
PyObject* generated_record_init() noexcept;

// Builds the record class, passes it through `dataclass` and binds the result.
void publish_cost_report();
void release_cost_report() noexcept;

inline constexpr Feature report_feature{report_vocabulary, kReportImports, publish_cost_report, release_cost_report};

}  // namespace tarnwick
