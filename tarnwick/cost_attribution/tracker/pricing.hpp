// Pricing of a run with Tarnwick against its baseline. Written once for any
// number type: doubles in the usual case, host numbers when the host stored
// other objects, so both see the same operations in the same order.
#pragma once

#include <optional>
#include <utility>

namespace tarnwick::tracker {

// Clock readings are seconds; the run is priced in hours.
inline constexpr double kSecondsPerHour = 3600.0;

// Running out of memory on the same GPU means retrying: 1.5 times the hours.
inline constexpr double kOomRetryFactor = 1.5;

template <typename Number>
struct RunMeasures {
    Number hours;
    Number gpu_hourly_rate;
    Number baseline_gpu_hourly_rate;
    Number num_gpus;
    Number overhead_pct;
    Number baseline_vram_gb;
    Number tarnwick_vram_gb;
};

template <typename Number>
struct RunCosts {
    Number baseline_cost_usd;
    Number tarnwick_cost_usd;
    Number savings_usd;
    std::optional<Number> savings_pct;  // empty when the baseline cost is not positive
    Number vram_savings_gb;
};

// Every step is one operation, in this order; products of three factors are
// formed left to right. `oom_risk()` is asked only when the GPU is unchanged.
template <typename Number, typename OomRisk>
RunCosts<Number> price_run(const RunMeasures<Number>& run, bool gpu_downgraded, OomRisk&& oom_risk) {
    Number baseline_cost = [&]() -> Number {
        if (gpu_downgraded) {
            return run.hours * run.baseline_gpu_hourly_rate * run.num_gpus;
        }
        if (oom_risk()) {
            Number baseline_hours_effective = run.hours * kOomRetryFactor;
            return baseline_hours_effective * run.gpu_hourly_rate * run.num_gpus;
        }
        return run.hours * run.gpu_hourly_rate * run.num_gpus;
    }();
    Number tarnwick_hours = run.hours * (1 + run.overhead_pct / 100);
    Number tarnwick_cost = tarnwick_hours * run.gpu_hourly_rate * run.num_gpus;
    Number savings_usd = baseline_cost - tarnwick_cost;
    std::optional<Number> savings_pct;
    if (baseline_cost > 0) {
        savings_pct.emplace(savings_usd / baseline_cost * 100);
    }
    Number vram_savings = run.baseline_vram_gb - run.tarnwick_vram_gb;
    return {std::move(baseline_cost), std::move(tarnwick_cost), std::move(savings_usd), std::move(savings_pct),
            std::move(vram_savings)};
}

}  // namespace tarnwick::tracker
