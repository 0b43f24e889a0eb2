// estimate_savings: the savings of a run from numbers alone, priced by a real
// tracker whose interval is set instead of read from the clock.

#include "../binding/callables.hpp"
#include "../binding/construct.hpp"
#include "../binding/feature_state.hpp"
#include "../binding/host_dict.hpp"
#include "../binding/host_number.hpp"
#include "../binding/host_values.hpp"
#include "../binding/module_namespace.hpp"
#include "../catalogue/catalogue_binding.hpp"
#include "../catalogue/gpu_catalogue.hpp"
#include "../tracker/pricing.hpp"
#include "../tracker/tracker_binding.hpp"
#include "estimate_binding.hpp"

namespace tarnwick {
namespace {

namespace attr = tracker_attribute;

ModuleGlobal cheapest_sufficient_gpu(estimate_vocabulary, "_min_sufficient_gpu");
ModuleGlobal tracker_class_global(estimate_vocabulary, "CostTracker");
constexpr InternedName update_baseline_vram_name(estimate_vocabulary, "update_baseline_vram");
constexpr InternedName update_tarnwick_vram_name(estimate_vocabulary, "update_tarnwick_vram");
constexpr InternedName update_throughput_overhead_name(estimate_vocabulary, "update_throughput_overhead");
constexpr InternedName report_name(estimate_vocabulary, "report");
constexpr InternedName oom_risk_name(estimate_vocabulary, "oom_risk");

struct EstimateObjects {
    OwnedRef tracker_keywords;  // ("gpu_type", "num_gpus", "baseline_gpu_type")
    OwnedRef oom_risk_keyword;  // ("oom_risk",)
};
FeatureState<EstimateObjects> estimate_objects;

// The memory assumed for a GPU type the capacity table does not list.
constexpr long kFallbackCapacityGb = 40;
using tracker::kSecondsPerHour;

// The caller's baseline type, else the cheapest catalogue type that holds the
// baseline's memory, else the run's own type.
OwnedRef choose_baseline_gpu_type(PyObject* baseline_gpu_type, PyObject* baseline_vram, PyObject* gpu_type) {
    if (baseline_gpu_type != Py_None) {
        return OwnedRef::borrow(baseline_gpu_type);
    }
    OwnedRef finder = cheapest_sufficient_gpu.get();
    OwnedRef answer = is_own_min_sufficient_gpu(finder.get())
                          ? min_sufficient_gpu(PyFloat_AS_DOUBLE(baseline_vram))
                          : steal_or_throw(PyObject_CallOneArg(finder.get(), baseline_vram));
    if (!truth(answer.get())) {
        return OwnedRef::borrow(gpu_type);
    }
    require_text_or_none(answer.get());
    return answer;
}

// GPU_VRAM_CAPACITY.get(gpu_type, 40).
OwnedRef capacity_of(PyObject* gpu_type) {
    OwnedRef table = capacity_table.get();
    OwnedRef fallback = steal_or_throw(PyLong_FromLong(kFallbackCapacityGb));
    return dict_get(table.get(), gpu_type, fallback.get());
}

void call_method(PyObject* name, std::initializer_list<PyObject*> arguments, PyObject* keywords = nullptr) {
    const Py_ssize_t keyword_count = keywords == nullptr ? 0 : PyTuple_GET_SIZE(keywords);
    const auto positional = static_cast<std::size_t>(static_cast<Py_ssize_t>(arguments.size()) - keyword_count);
    OwnedRef ignored = steal_or_throw(PyObject_VectorcallMethod(name, arguments.begin(), positional, keywords));
}

// The three amounts arrive as float objects, the caller's own where it passed floats.
OwnedRef estimate_savings(ExactFloat baseline_vram, ExactFloat tarnwick_vram, double training_hours, ExactStr gpu_type,
                          ExactInt num_gpus, ExactFloat overhead, StrOrNone baseline_gpu_type) {
    OwnedRef baseline_type = choose_baseline_gpu_type(baseline_gpu_type.get(), baseline_vram.get(), gpu_type.get());
    OwnedRef capacity = capacity_of(gpu_type.get());
    PyObject* oom_risk = host_compare(baseline_vram.get(), Py_GT, capacity.get()) ? Py_True : Py_False;

    OwnedRef tracker_class = tracker_class_global.get();
    // The module's own class, unchanged, runs the body of its __init__ directly.
    bool no_host_code = false;
    OwnedRef tracker =
        new_tracker_directly(tracker_class.get(), gpu_type.get(), num_gpus.get(), baseline_type.get(), no_host_code);
    if (!tracker) {
        // The first slot is left free for construct().
        PyObject* tracker_slots[] = {nullptr, gpu_type.get(), num_gpus.get(), baseline_type.get()};
        tracker = construct(tracker_class.get(), tracker_slots + 1, 0, estimate_objects->tracker_keywords.get());
    }

    // The interval that makes the tracker's hours the given hours, without a clock.
    OwnedRef start = make_real(0.0);
    OwnedRef end = make_real(training_hours * kSecondsPerHour);
    set_attribute(tracker.get(), attr::start_time, start.get());
    set_attribute(tracker.get(), attr::end_time, end.get());

    if (no_host_code) {
        // Nothing has run that could change the class or shadow its methods
        // on the instance: the calls below would reach the module's own bodies.
        update_measurements_directly(tracker.get(), baseline_vram.get(), oom_risk == Py_True, tarnwick_vram.get(),
                                     overhead.get());
        return tracker_report(tracker.get());
    }
    call_method(update_baseline_vram_name.get(), {tracker.get(), baseline_vram.get(), oom_risk},
                estimate_objects->oom_risk_keyword.get());
    call_method(update_tarnwick_vram_name.get(), {tracker.get(), tarnwick_vram.get()});
    call_method(update_throughput_overhead_name.get(), {tracker.get(), overhead.get()});
    PyObject* report_arguments[] = {tracker.get()};
    return steal_or_throw(PyObject_VectorcallMethod(report_name.get(), report_arguments, 1, nullptr));
}

constexpr SignatureTable estimate_savings_signature(estimate_vocabulary, "estimate_savings",
                                                    {{"baseline_vram_gb", ParamClass::Real},
                                                     {"tarnwick_vram_gb", ParamClass::Real},
                                                     {"training_hours", ParamClass::Real},
                                                     {"gpu_type", ParamClass::Text,
                                                      default_text(catalogue::kDefaultGpuType.data())},
                                                     {"num_gpus", ParamClass::Integer, default_integer(1)},
                                                     {"overhead_pct", ParamClass::Real, default_real(2.0)},
                                                     {"baseline_gpu_type", ParamClass::OptionalText, kDefaultNone}});
PyMethodDef estimate_savings_definition = builtin_definition<estimate_savings_signature, estimate_savings>();

}  // namespace

void publish_estimate_savings() {
    EstimateObjects& objects = estimate_objects.make();
    objects.tracker_keywords =
        steal_or_throw(PyTuple_Pack(3, attr::gpu_type.get(), attr::num_gpus.get(), attr::baseline_gpu_type.get()));
    objects.oom_risk_keyword = steal_or_throw(PyTuple_Pack(1, oom_risk_name.get()));
    OwnedRef function = make_builtin_function(estimate_savings_definition);
    bind_global("estimate_savings", function.get());
}

void release_estimate_savings() noexcept { estimate_objects.release(); }

}  // namespace tarnwick
