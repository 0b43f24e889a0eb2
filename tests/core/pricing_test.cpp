// Pricing of a run against its baseline, to the last digit of each double.
#include "tracker/pricing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "expected_file.hpp"

namespace {

using tarnwick::test_data::read_expected_file;
using tarnwick::tracker::price_run;
using tarnwick::tracker::RunCosts;
using tarnwick::tracker::RunMeasures;

struct PricingCase {
    std::string name;
    RunMeasures<double> run;
    bool gpu_downgraded;
    bool oom_risk;
    RunCosts<double> costs;
};

bool read_yes_no(std::istream& in) {
    std::string word;
    in >> word;
    if (word != "yes" && word != "no") {
        throw std::runtime_error("expected yes or no, got '" + word + "'");
    }
    return word == "yes";
}

std::optional<double> read_optional(std::istream& in) {
    std::string word;
    in >> word;
    if (word == "-") {
        return std::nullopt;
    }
    return std::stod(word);
}

// The runs of tests/expected/pricing.txt, which the module's report() is checked against too.
std::vector<PricingCase> pricing_cases() {
    std::istringstream file(read_expected_file("pricing.txt"));
    std::vector<PricingCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::istringstream in(line);
        PricingCase c;
        RunMeasures<double>& run = c.run;
        in >> c.name >> run.hours >> run.gpu_hourly_rate >> run.baseline_gpu_hourly_rate >> run.num_gpus >>
            run.overhead_pct >> run.baseline_vram_gb >> run.tarnwick_vram_gb;
        c.gpu_downgraded = read_yes_no(in);
        c.oom_risk = read_yes_no(in);
        in >> c.costs.baseline_cost_usd >> c.costs.tarnwick_cost_usd >> c.costs.savings_usd;
        c.costs.savings_pct = read_optional(in);
        in >> c.costs.vram_savings_gb;
        std::string rest;
        if (!in || (in >> rest)) {
            throw std::runtime_error("malformed pricing line: " + line);
        }
        cases.push_back(c);
    }
    return cases;
}

TEST(PriceRun, KnownRuns) {
    const std::vector<PricingCase> cases = pricing_cases();
    ASSERT_FALSE(cases.empty());
    for (const PricingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto costs = price_run(c.run, c.gpu_downgraded, [&] { return c.oom_risk; });
        EXPECT_EQ(costs.baseline_cost_usd, c.costs.baseline_cost_usd);
        EXPECT_EQ(costs.tarnwick_cost_usd, c.costs.tarnwick_cost_usd);
        EXPECT_EQ(costs.savings_usd, c.costs.savings_usd);
        EXPECT_EQ(costs.savings_pct, c.costs.savings_pct);
        EXPECT_EQ(costs.vram_savings_gb, c.costs.vram_savings_gb);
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
