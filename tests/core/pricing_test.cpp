// Pricing of a run against its baseline, to the last digit of each double.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tracker/pricing.hpp"

namespace {

using tarnwick::tracker::price_run;
using tarnwick::tracker::RunMeasures;

struct PricingCase {
    const char* name;
    RunMeasures<double> run;
    bool gpu_downgraded;
    bool oom_risk;
    double baseline_cost_usd;
    double tarnwick_cost_usd;
    double savings_usd;
    std::optional<double> savings_pct;
    double vram_savings_gb;
};

// run fields: hours, gpu rate, baseline rate, gpus, overhead %, baseline VRAM, Tarnwick VRAM
const PricingCase kCases[] = {
    {"downgraded ignores the oom factor", {2.0, 1.99, 2.49, 4.0, 5.0, 70.0, 35.0}, true, true,
     19.92, 16.716, 3.2040000000000006, 16.084337349397593, 35.0},
    {"same gpu with oom risk costs 1.5x hours", {2.0, 1.99, 1.99, 4.0, 5.0, 70.0, 35.0}, false, true,
     23.88, 16.716, 7.163999999999998, 29.999999999999993, 35.0},
    {"overhead alone is a loss", {1.0, 2.0, 2.0, 1.0, 10.0, 0.0, 0.0}, false, false,
     2.0, 2.2, -0.20000000000000018, -10.000000000000009, 0.0},
    {"no overhead saves nothing", {3.0, 1.2, 1.2, 2.0, 0.0, 10.0, 12.0}, false, false,
     7.199999999999999, 7.199999999999999, 0.0, 0.0, -2.0},
    {"never started", {0.0, 1.99, 1.99, 1.0, 0.0, 0.0, 0.0}, false, false, 0.0, 0.0, 0.0, std::nullopt, 0.0},
    {"estimate with a cheaper baseline", {5.0, 1.99, 1.2, 1.0, 2.0, 30.0, 20.0}, true, false,
     6.0, 10.149, -4.148999999999999, -69.14999999999999, 10.0},
    {"same gpu same rate even if baseline rate differs", {1.0, 2.0, 9.0, 1.0, 0.0, 0.0, 0.0}, false, false,
     2.0, 2.0, 0.0, 0.0, 0.0},
    {"negative baseline cost has no percentage", {-1.0, 2.0, 2.0, 1.0, 0.0, 0.0, 0.0}, false, false,
     -2.0, -2.0, 0.0, std::nullopt, 0.0},
};

TEST(PriceRun, KnownRuns) {
    for (const PricingCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto costs = price_run(c.run, c.gpu_downgraded, [&] { return c.oom_risk; });
        EXPECT_EQ(costs.baseline_cost_usd, c.baseline_cost_usd);
        EXPECT_EQ(costs.tarnwick_cost_usd, c.tarnwick_cost_usd);
        EXPECT_EQ(costs.savings_usd, c.savings_usd);
        EXPECT_EQ(costs.savings_pct, c.savings_pct);
        EXPECT_EQ(costs.vram_savings_gb, c.vram_savings_gb);
    }
}

TEST(PriceRun, OomRiskAskedOnlyWhenGpuUnchanged) {
    const RunMeasures<double> run{1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0};
    int asked = 0;
    price_run(run, true, [&] { return ++asked > 0; });
    EXPECT_EQ(asked, 0);
    price_run(run, false, [&] { return ++asked > 0; });
    EXPECT_EQ(asked, 1);
}

TEST(PriceRun, NanBaselineCostHasNoPercentage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto costs = price_run(RunMeasures<double>{nan, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0}, false, [] { return false; });
    EXPECT_TRUE(std::isnan(costs.baseline_cost_usd));
    EXPECT_FALSE(costs.savings_pct.has_value());
}

}  // namespace
