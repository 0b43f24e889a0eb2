// CostTracker.report: prices the run and its baseline into a new CostReport.
#include <array>

#include "../binding/construct.hpp"
#include "../binding/direct_values.hpp"
#include "../binding/host_number.hpp"
#include "../binding/host_values.hpp"
#include "../binding/module_namespace.hpp"
#include "../report/report_binding.hpp"
#include "../report/report_fields.hpp"
#include "pricing.hpp"
#include "tracker_binding.hpp"

namespace tarnwick {
namespace {

namespace attr = tracker_attribute;

// Prices one run against its baseline and hands the result to the CostReport class as a new
// record. The tracker's attributes are read once into owned references, and both the pricing and
// the record work from that snapshot, so the costs always belong to the inputs reported beside
// them. Pricing is tried in plain doubles first and falls back to the host's arithmetic, with
// tracker::price_run supplying the formula for both. The record's fields are then placed by index
// and passed to the class found under its module name.
ModuleGlobal report_class_global(tracker_vocabulary, "CostReport");

// Owns a reference to each value until the record is built, because the argument array in
// tracker_report holds only bare pointers.
struct TrackerState {
    OwnedRef hours, num_gpus, gpu_type, gpu_hourly_rate, baseline_gpu_type, baseline_gpu_hourly_rate;
    OwnedRef oom_risk, overhead_pct, baseline_vram_gb, tarnwick_vram_gb;
};

TrackerState read_state(PyObject* tracker) {
    // The entries follow the member order of TrackerState, and a braced list is evaluated left to
    // right, so this is also the order of the reads. The property training_hours comes first; for
    // a tracker started but not stopped it reads the clock, so a second read could give other
    // hours than the ones priced.
    return {get_attribute(tracker, attr::training_hours),    get_attribute(tracker, attr::num_gpus),
            get_attribute(tracker, attr::gpu_type),          get_attribute(tracker, attr::gpu_hourly_rate),
            get_attribute(tracker, attr::baseline_gpu_type), get_attribute(tracker, attr::baseline_gpu_hourly_rate),
            get_attribute(tracker, attr::oom_risk),          get_attribute(tracker, attr::throughput_overhead_pct),
            get_attribute(tracker, attr::baseline_vram_gb),  get_attribute(tracker, attr::tarnwick_vram_gb)};
}

// The usual case: floats everywhere and an ordinary count, priced in doubles.
bool price_in_doubles(const TrackerState& state, bool gpu_downgraded, tracker::RunCosts<OwnedRef>& costs) {
    // The order here must match the names unpacked from *floats below; all six are doubles, so a
    // swap would compile and misprice the run.
    const auto floats =
        float_values<6>({state.hours.get(), state.gpu_hourly_rate.get(), state.baseline_gpu_hourly_rate.get(),
                         state.overhead_pct.get(), state.baseline_vram_gb.get(), state.tarnwick_vram_gb.get()});
    // The count is converted only once all six floats are there. Either failure leaves it empty
    // and returns before costs is touched, so the fallback starts from a clean result.
    const std::optional<double> count = floats ? exact_double(state.num_gpus.get()) : std::nullopt;
    if (!count) {
        return false;
    }
    const auto [hours, gpu_rate, baseline_rate, overhead_pct, baseline_vram_gb, tarnwick_vram_gb] = *floats;
    // The count is the fourth measure, between the rates and the overhead, although it is not
    // among the six floats.
    const tracker::RunMeasures<double> run{hours,        gpu_rate,         baseline_rate,   *count,
                                           overhead_pct, baseline_vram_gb, tarnwick_vram_gb};
    // The risk flag goes in as a callable, so its truth is tested only if and when price_run asks
    // for it.
    const auto priced = tracker::price_run(run, gpu_downgraded, [&] { return truth(state.oom_risk.get()); });
    costs.baseline_cost_usd = make_real(priced.baseline_cost_usd);
    costs.tarnwick_cost_usd = make_real(priced.tarnwick_cost_usd);
    costs.savings_usd = make_real(priced.savings_usd);
    // Left empty when the formula gives no percentage; tracker_report fills in the value the
    // record shows.
    if (priced.savings_pct) {
        costs.savings_pct = make_real(*priced.savings_pct);
    }
    costs.vram_savings_gb = make_real(priced.vram_savings_gb);
    return true;
}

// Any other objects: the same formula in the host's own arithmetic.
void price_in_host_numbers(const TrackerState& state, bool gpu_downgraded, tracker::RunCosts<OwnedRef>& costs) {
    // Each number gets a reference of its own, so the arithmetic leaves the handles in state
    // intact for the record.
    const auto number = [](const OwnedRef& value) { return HostNumber(OwnedRef::borrow(value.get())); };
    const tracker::RunMeasures<HostNumber> run{
        number(state.hours),           number(state.gpu_hourly_rate), number(state.baseline_gpu_hourly_rate),
        number(state.num_gpus),        number(state.overhead_pct),    number(state.baseline_vram_gb),
        number(state.tarnwick_vram_gb)};
    auto priced = tracker::price_run(run, gpu_downgraded, [&] { return truth(state.oom_risk.get()); });
    costs.baseline_cost_usd = priced.baseline_cost_usd.release();
    costs.tarnwick_cost_usd = priced.tarnwick_cost_usd.release();
    costs.savings_usd = priced.savings_usd.release();
    if (priced.savings_pct) {
        costs.savings_pct = priced.savings_pct->release();
    }
    costs.vram_savings_gb = priced.vram_savings_gb.release();
}

}  // namespace

OwnedRef tracker_report(PyObject* tracker) {
    TrackerState state = read_state(tracker);
    // The comparison's own result object is kept because it becomes the GpuDowngraded field as it
    // is; pricing uses only its truth. It tells that the types differ, not which one is dearer:
    // equal type names give False.
    OwnedRef gpu_downgraded =
        steal_or_throw(PyObject_RichCompare(state.baseline_gpu_type.get(), state.gpu_type.get(), Py_NE));
    const bool downgraded = truth(gpu_downgraded.get());

    tracker::RunCosts<OwnedRef> costs;
    if (!price_in_doubles(state, downgraded, costs)) {
        price_in_host_numbers(state, downgraded, costs);
    }
    // A baseline that cost nothing has no percentage: the record holds the integer 0.
    OwnedRef savings_pct = costs.savings_pct ? std::move(*costs.savings_pct) : steal_or_throw(PyLong_FromLong(0));

    // The first slot is left free for construct(); the others hold the
    // fields in field order, as the keyword names do.
    std::array<PyObject*, 1 + report::kReportFields.size()> call_slots{};
    // A field with index i lands in call_slots[i + 1], which is values[i].
    PyObject** values = call_slots.data() + 1;
    // Stores the pointer without taking a reference, so state, costs, savings_pct and
    // gpu_downgraded must all live until construct returns.
    const auto set = [values](report::Field field, const OwnedRef& value) {
        values[report::field_index(field)] = value.get();
    };
    set(report::Field::TrainingHours, state.hours);
    set(report::Field::NumGpus, state.num_gpus);
    set(report::Field::GpuType, state.gpu_type);
    set(report::Field::GpuHourlyRate, state.gpu_hourly_rate);
    set(report::Field::BaselineTotalCostUsd, costs.baseline_cost_usd);
    set(report::Field::BaselineVramGb, state.baseline_vram_gb);
    set(report::Field::BaselineOomRisk, state.oom_risk);
    set(report::Field::TarnwickTotalCostUsd, costs.tarnwick_cost_usd);
    set(report::Field::TarnwickVramGb, state.tarnwick_vram_gb);
    set(report::Field::TarnwickOverheadPct, state.overhead_pct);
    set(report::Field::CostSavingsUsd, costs.savings_usd);
    set(report::Field::CostSavingsPct, savings_pct);
    set(report::Field::VramSavingsGb, costs.vram_savings_gb);
    set(report::Field::BaselineGpuType, state.baseline_gpu_type);
    set(report::Field::BaselineGpuHourlyRate, state.baseline_gpu_hourly_rate);
    set(report::Field::GpuDowngraded, gpu_downgraded);
    OwnedRef report_class = report_class_global.get();
    return construct(report_class.get(), values, 0, report_field_names(), generated_record_init());
}

}  // namespace tarnwick
