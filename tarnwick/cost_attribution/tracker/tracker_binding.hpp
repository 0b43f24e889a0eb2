// CostTracker as the host sees it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../binding/binder.hpp"
#include "../binding/interned_name.hpp"
#include "../binding/owned_ref.hpp"

namespace tarnwick {

// The tracker's attributes, read and written through the host's attribute
// protocol so that assigned values and subclasses are honoured.
namespace tracker_attribute {
extern InternedName gpu_type;
extern InternedName num_gpus;
extern InternedName gpu_hourly_rate;
extern InternedName baseline_gpu_type;
extern InternedName baseline_gpu_hourly_rate;
extern InternedName start_time;
extern InternedName end_time;
extern InternedName baseline_vram_gb;
extern InternedName tarnwick_vram_gb;
extern InternedName throughput_overhead_pct;
extern InternedName oom_risk;
extern InternedName training_hours;
}  // namespace tracker_attribute

// The body of CostTracker.report: a new CostReport priced from the tracker.
OwnedRef tracker_report(PyObject* tracker);

// Builds the class CostTracker and binds it.
void publish_cost_tracker();

}  // namespace tarnwick
