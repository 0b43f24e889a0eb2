// CostReport as the host sees it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarnwick {

// The sixteen field names in field order, interned: the keyword names with
// which a tracker builds a record. Borrowed; valid after set-up.
PyObject* report_field_names() noexcept;

// The __init__ that dataclass generated for the record, whose parameters are
// the sixteen fields in field order, while it still runs its generated code;
// null otherwise. Borrowed; valid after set-up.
PyObject* generated_record_init() noexcept;

// Builds the record class, passes it through `dataclass` and binds the result.
void publish_cost_report();

}  // namespace tarnwick
