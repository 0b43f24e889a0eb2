// The CostTracker class: construction with rate resolution, the run's timing
// and the three measurements.
#include "../binding/callables.hpp"
#include "../binding/class_builder.hpp"
#include "../binding/construct.hpp"
#include "../binding/direct_values.hpp"
#include "../binding/feature_state.hpp"
#include "../binding/host_dict.hpp"
#include "../binding/host_values.hpp"
#include "../binding/module_namespace.hpp"
#include "../catalogue/catalogue_binding.hpp"
#include "../catalogue/gpu_catalogue.hpp"
#include "pricing.hpp"
#include "tracker_binding.hpp"

namespace tarnwick {

namespace {

namespace attr = tracker_attribute;

ModuleGlobal logger_global(tracker_vocabulary, "logger");
constexpr InternedName warning_name(tracker_vocabulary, "warning");
ModuleGlobal time_module(tracker_vocabulary, "time");
constexpr InternedName time_function(tracker_vocabulary, "time");

struct TrackerObjects {
    OwnedRef zero_measurement;  // 0.0, the measurement of every new tracker
    OwnedRef fallback_rate;     // 2.0, the rate of every unknown GPU type
    // CostTracker as set-up made it, for the callers that run its members' bodies directly.
    ClassSnapshot published_class;
};
FeatureState<TrackerObjects> tracker_objects;

// The rate of a GPU type the price table does not list.
constexpr double kFallbackHourlyUsd = 2.0;
using tracker::kSecondsPerHour;

// The fixed pieces around the GPU type in the two warnings.
constexpr InternedName unknown_type_lead(tracker_vocabulary, "Unknown GPU type '");
constexpr InternedName unknown_type_tail(tracker_vocabulary,
                                         "'. Using default $2.00/hr. Set custom_hourly_rate for accurate costs.");
constexpr InternedName unknown_baseline_lead(tracker_vocabulary, "Unknown baseline GPU type '");
constexpr InternedName unknown_baseline_tail(tracker_vocabulary, "'. Using same rate as actual GPU.");

// Logs lead + the GPU type's text, verbatim, + tail, as one finished message.
void log_unknown_type(const InternedName& lead, PyObject* gpu_type, const InternedName& tail) {
    OwnedRef type_text = steal_or_throw(PyObject_Str(gpu_type));
    OwnedRef message = join_texts({lead.get(), type_text.get(), tail.get()});
    OwnedRef logger = logger_global.get();
    OwnedRef ignored = steal_or_throw(PyObject_CallMethodOneArg(logger.get(), warning_name.get(), message.get()));
}

OwnedRef read_clock() {
    OwnedRef clock = time_module.get();
    return steal_or_throw(PyObject_CallMethodNoArgs(clock.get(), time_function.get()));
}

// The construction without a warning, in one step where nothing in it can
// run host code: the rates the caller gives, and each other one from one
// silent lookup (the baseline's is the run's own when it is the same type),
// and the nine remaining attributes stored together into the fresh
// instance. True when done; false, having stored nothing, when the generic
// steps must run; `looked_up` then holds the answer for the run's own type
// (its rate, or an empty handle for a type the table lacks) when it was
// looked up.
bool init_in_one_step(PyObject* tracker, PyObject* gpu_type, PyObject* custom_hourly_rate, PyObject* baseline_gpu_type,
                      PyObject* baseline_hourly_rate, PriceTable& prices, std::optional<OwnedRef>& looked_up) {
    OwnedRef gpu_rate = OwnedRef::borrow(custom_hourly_rate);
    if (custom_hourly_rate == Py_None) {
        looked_up = listed_silently(prices.table(), gpu_type);
        if (!looked_up || !*looked_up) {
            return false;
        }
        gpu_rate = OwnedRef::borrow(looked_up->get());
    }
    const bool baseline_named = baseline_gpu_type != Py_None && PyUnicode_GET_LENGTH(baseline_gpu_type) > 0;
    PyObject* baseline_type = baseline_named ? baseline_gpu_type : gpu_type;
    OwnedRef baseline_rate = OwnedRef::borrow(baseline_hourly_rate);
    if (baseline_hourly_rate == Py_None) {
        if (baseline_type == gpu_type && custom_hourly_rate == Py_None) {
            baseline_rate = OwnedRef::borrow(gpu_rate.get());
        } else {
            std::optional<OwnedRef> listed = listed_silently(prices.table(), baseline_type);
            if (!listed || !*listed) {
                return false;
            }
            baseline_rate = std::move(*listed);
        }
    }
    PyObject* zero_measurement = tracker_objects->zero_measurement.get();
    return store_in_fresh_instance<9>(
        tracker,
        {&attr::gpu_hourly_rate, &attr::baseline_gpu_type, &attr::baseline_gpu_hourly_rate, &attr::start_time,
         &attr::end_time, &attr::baseline_vram_gb, &attr::tarnwick_vram_gb, &attr::throughput_overhead_pct,
         &attr::oom_risk},
        {gpu_rate.get(), baseline_type, baseline_rate.get(), Py_None, Py_None, zero_measurement, zero_measurement,
         zero_measurement, Py_False});
}

// The body of __init__; `in_one_step` tells whether init_in_one_step did it.
void init_tracker(PyObject* tracker, ExactStr gpu_type, ExactInt num_gpus, FloatOrNone custom_hourly_rate,
                  StrOrNone baseline_gpu_type, FloatOrNone baseline_hourly_rate, bool& in_one_step) {
    set_attribute(tracker, attr::gpu_type, gpu_type.get());
    set_attribute(tracker, attr::num_gpus, num_gpus.get());

    // A rate the caller gives wins, 0.0 included; then the catalogue; then the fallback.
    PriceTable prices;
    std::optional<OwnedRef> looked_up;
    in_one_step = init_in_one_step(tracker, gpu_type.get(), custom_hourly_rate.get(), baseline_gpu_type.get(),
                                   baseline_hourly_rate.get(), prices, looked_up);
    if (in_one_step) {
        return;
    }
    OwnedRef gpu_rate = custom_hourly_rate.get() != Py_None ? OwnedRef::borrow(custom_hourly_rate.get())
                        : looked_up                         ? std::move(*looked_up)
                                                            : prices.rate_of(gpu_type.get());
    if (!gpu_rate) {
        log_unknown_type(unknown_type_lead, gpu_type.get(), unknown_type_tail);
        gpu_rate = OwnedRef::borrow(tracker_objects->fallback_rate.get());
    }
    set_attribute(tracker, attr::gpu_hourly_rate, gpu_rate.get());

    const bool baseline_named = baseline_gpu_type.get() != Py_None && PyUnicode_GET_LENGTH(baseline_gpu_type.get()) > 0;
    set_attribute(tracker, attr::baseline_gpu_type, baseline_named ? baseline_gpu_type.get() : gpu_type.get());

    OwnedRef baseline_rate;
    if (baseline_hourly_rate.get() != Py_None) {
        baseline_rate = OwnedRef::borrow(baseline_hourly_rate.get());
    } else {
        OwnedRef stored_baseline_type = get_attribute(tracker, attr::baseline_gpu_type);
        baseline_rate = prices.rate_of(stored_baseline_type.get());
        if (!baseline_rate) {
            log_unknown_type(unknown_baseline_lead, stored_baseline_type.get(), unknown_baseline_tail);
            // An unknown baseline costs what the GPU actually used costs.
            baseline_rate = get_attribute(tracker, attr::gpu_hourly_rate);
        }
    }
    set_attribute(tracker, attr::baseline_gpu_hourly_rate, baseline_rate.get());

    // The interval and measurements: nothing runs between these stores, so
    // a fresh instance takes them together.
    PyObject* zero_measurement = tracker_objects->zero_measurement.get();
    if (store_in_fresh_instance<6>(
            tracker,
            {&attr::start_time, &attr::end_time, &attr::baseline_vram_gb, &attr::tarnwick_vram_gb,
             &attr::throughput_overhead_pct, &attr::oom_risk},
            {Py_None, Py_None, zero_measurement, zero_measurement, zero_measurement, Py_False})) {
        return;
    }
    set_attribute(tracker, attr::start_time, Py_None);
    set_attribute(tracker, attr::end_time, Py_None);
    set_attribute(tracker, attr::baseline_vram_gb, zero_measurement);
    set_attribute(tracker, attr::tarnwick_vram_gb, zero_measurement);
    set_attribute(tracker, attr::throughput_overhead_pct, zero_measurement);
    set_attribute(tracker, attr::oom_risk, Py_False);
}

OwnedRef tracker_init(PyObject* tracker, ExactStr gpu_type, ExactInt num_gpus, FloatOrNone custom_hourly_rate,
                      StrOrNone baseline_gpu_type, FloatOrNone baseline_hourly_rate) {
    bool in_one_step = false;
    init_tracker(tracker, gpu_type, num_gpus, custom_hourly_rate, baseline_gpu_type, baseline_hourly_rate, in_one_step);
    return OwnedRef::borrow(Py_None);
}

OwnedRef record_clock_reading(PyObject* tracker, const AttributeName& name) {
    OwnedRef now = read_clock();
    set_attribute(tracker, name, now.get());
    return OwnedRef::borrow(Py_None);
}

OwnedRef start(PyObject* tracker) { return record_clock_reading(tracker, attr::start_time); }

OwnedRef stop(PyObject* tracker) { return record_clock_reading(tracker, attr::end_time); }

OwnedRef training_hours(PyObject* tracker) {
    // Both clock readings at once, where that reads what the protocol would.
    std::array<PyObject*, 2> interval;
    if (peek_attributes<2>(tracker, {&attr::start_time.slot(), &attr::end_time.slot()}, interval)) {
        if (const auto times = float_values<2>(interval)) {
            const auto [start_seconds, end_seconds] = *times;
            const double elapsed = end_seconds - start_seconds;
            return make_real(elapsed / kSecondsPerHour);
        }
    }
    OwnedRef start = get_attribute(tracker, attr::start_time);
    if (start.get() == Py_None) {
        return make_real(0.0);  // never started: the clock is not read
    }
    OwnedRef end = get_attribute(tracker, attr::end_time);
    if (end.get() == Py_None) {
        end = read_clock();
    }
    if (const auto times = float_values<2>({start.get(), end.get()})) {
        const auto [start_seconds, end_seconds] = *times;
        const double elapsed = end_seconds - start_seconds;
        return make_real(elapsed / kSecondsPerHour);
    }
    OwnedRef elapsed = steal_or_throw(PyNumber_Subtract(end.get(), start.get()));
    OwnedRef seconds_per_hour = make_real(kSecondsPerHour);
    return steal_or_throw(PyNumber_TrueDivide(elapsed.get(), seconds_per_hour.get()));
}

OwnedRef store_measurement(PyObject* tracker, const AttributeName& name, PyObject* value) {
    set_attribute(tracker, name, value);
    return OwnedRef::borrow(Py_None);
}

// The measurements are stored as float objects: the caller's own where it passed floats.
OwnedRef update_baseline_vram(PyObject* tracker, ExactFloat gb, bool oom_risk) {
    set_attribute(tracker, attr::baseline_vram_gb, gb.get());
    set_attribute(tracker, attr::oom_risk, oom_risk ? Py_True : Py_False);
    return OwnedRef::borrow(Py_None);
}

OwnedRef update_tarnwick_vram(PyObject* tracker, ExactFloat gb) {
    return store_measurement(tracker, attr::tarnwick_vram_gb, gb.get());
}

OwnedRef update_throughput_overhead(PyObject* tracker, ExactFloat percent) {
    return store_measurement(tracker, attr::throughput_overhead_pct, percent.get());
}

constexpr SignatureTable init_signature(tracker_vocabulary, "__init__",
                                        {{"self", ParamClass::Any},
                                         {"gpu_type", ParamClass::Text,
                                          default_text(catalogue::kDefaultGpuType.data())},
                                         {"num_gpus", ParamClass::Integer, default_integer(1)},
                                         {"custom_hourly_rate", ParamClass::OptionalReal, kDefaultNone},
                                         {"baseline_gpu_type", ParamClass::OptionalText, kDefaultNone},
                                         {"baseline_hourly_rate", ParamClass::OptionalReal, kDefaultNone}});
constexpr SignatureTable start_signature(tracker_vocabulary, "start", {{"self", ParamClass::Any}}, "None");
constexpr SignatureTable stop_signature(tracker_vocabulary, "stop", {{"self", ParamClass::Any}}, "None");
constexpr SignatureTable update_baseline_vram_signature(
    tracker_vocabulary, "update_baseline_vram",
    {{"self", ParamClass::Any}, {"gb", ParamClass::Real}, {"oom_risk", ParamClass::Flag, kDefaultFalse}}, "None");
constexpr SignatureTable update_tarnwick_vram_signature(tracker_vocabulary, "update_tarnwick_vram",
                                                        {{"self", ParamClass::Any}, {"gb", ParamClass::Real}}, "None");
constexpr SignatureTable update_throughput_overhead_signature(tracker_vocabulary, "update_throughput_overhead",
                                                              {{"self", ParamClass::Any},
                                                               {"percent", ParamClass::Real}},
                                                              "None");
constexpr SignatureTable training_hours_signature(tracker_vocabulary, "training_hours", {{"self", ParamClass::Any}},
                                                  "float");
constexpr SignatureTable report_signature(tracker_vocabulary, "report", {{"self", ParamClass::Any}}, "CostReport");

struct Member {
    MemberCallable callable;
    const char* qualname;
    bool is_property = false;  // published as a read-only property of this getter
};

const Member kMembers[] = {
    {member_callable<init_signature, tracker_init>(), "CostTracker.__init__"},
    {member_callable<start_signature, start>(), "CostTracker.start"},
    {member_callable<stop_signature, stop>(), "CostTracker.stop"},
    {member_callable<update_baseline_vram_signature, update_baseline_vram>(), "CostTracker.update_baseline_vram"},
    {member_callable<update_tarnwick_vram_signature, update_tarnwick_vram>(), "CostTracker.update_tarnwick_vram"},
    {member_callable<update_throughput_overhead_signature, update_throughput_overhead>(),
     "CostTracker.update_throughput_overhead"},
    {member_callable<training_hours_signature, training_hours>(), "CostTracker.training_hours", true},
    {member_callable<report_signature, tracker_report>(), "CostTracker.report"},
};

}  // namespace

namespace {

// The calling entry of CostTracker: CostTracker(gpu_type, num_gpus) or
// CostTracker(gpu_type) on the class as set-up made it runs the body of its
// __init__ (the module's own, while the class is unchanged) with these
// arguments, which its binder would pass unconverted and complete with the
// defaults. Any other call, or a changed class, takes the ordinary entry.
PyObject* tracker_class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames != nullptr || nargs < 1 || nargs > 2 || !PyUnicode_CheckExact(args[0]) ||
        (nargs == 2 && !PyLong_CheckExact(args[1])) || !tracker_objects->published_class.unchanged(cls)) {
        return call_class_as_host_does(cls, args, nargsf, kwnames);
    }
    return guard_entry([&] {
        PyObject* num_gpus = nargs == 2 ? args[1] : signature_of<init_signature>.default_object(2);
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        OwnedRef no_arguments = steal_or_throw(PyTuple_New(0));
        OwnedRef tracker = steal_or_throw(type->tp_new(type, no_arguments.get(), nullptr));
        bool in_one_step = false;
        init_tracker(tracker.get(), ExactStr(args[0]), ExactInt(num_gpus), FloatOrNone(Py_None), StrOrNone(Py_None),
                     FloatOrNone(Py_None), in_one_step);
        return tracker;
    });
}

}  // namespace

OwnedRef new_tracker_directly(PyObject* cls, PyObject* gpu_type, PyObject* num_gpus, PyObject* baseline_gpu_type,
                              bool& no_host_code) {
    no_host_code = false;
    if (!tracker_objects->published_class.unchanged(cls)) {
        return {};
    }
    // object.__new__, as type.__call__ runs it for the class; then the body
    // of its __init__, which these arguments reach unconverted.
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    OwnedRef no_arguments = steal_or_throw(PyTuple_New(0));
    OwnedRef tracker = steal_or_throw(type->tp_new(type, no_arguments.get(), nullptr));
    init_tracker(tracker.get(), ExactStr(gpu_type), ExactInt(num_gpus), FloatOrNone(Py_None),
                 StrOrNone(baseline_gpu_type), FloatOrNone(Py_None), no_host_code);
    return tracker;
}

void update_measurements_directly(PyObject* tracker, PyObject* baseline_vram_gb, bool oom_risk,
                                  PyObject* tarnwick_vram_gb, PyObject* overhead_pct) {
    update_baseline_vram(tracker, ExactFloat(baseline_vram_gb), oom_risk);
    update_tarnwick_vram(tracker, ExactFloat(tarnwick_vram_gb));
    update_throughput_overhead(tracker, ExactFloat(overhead_pct));
}

void publish_cost_tracker() {
    // One float each for all trackers.
    TrackerObjects& objects = tracker_objects.make();
    objects.zero_measurement = make_real(0.0);
    objects.fallback_rate = make_real(kFallbackHourlyUsd);
    ClassBuilder builder("CostTracker");
    for (const Member& member : kMembers) {
        OwnedRef function = make_member_function(member.callable, member.qualname);
        if (member.is_property) {
            // The built-in property of the getter alone: no setter, no deleter.
            function =
                steal_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), function.get()));
        }
        builder.add(member.callable.signature.message_name(), function.get());
    }
    OwnedRef tracker_class = builder.build();
    set_class_call_entry(tracker_class.get(), tracker_class_vectorcall);
    objects.published_class.record(tracker_class.get());
    bind_global("CostTracker", tracker_class.get());
}

void release_cost_tracker() noexcept { tracker_objects.release(); }

}  // namespace tarnwick
