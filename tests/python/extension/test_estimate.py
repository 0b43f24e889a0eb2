"""estimate_savings: the one-shot estimate driven through a real tracker."""

import dataclasses
import math

import pytest

from call_cases import CASES, Raises
from expected_texts import FIRST_EXAMPLE_TEXT, not_str_result_text, warn_a, warn_b
from pricing_cases import PRICED_RUNS
from tarnwick import cost_attribution as ca

NAN = float("nan")


class ClockRead(Exception):
    pass


class NoClock:
    def time(self):
        raise ClockRead("the clock was read")


@pytest.fixture(autouse=True)
def no_clock(monkeypatch):
    """An estimate never reads the wall clock."""
    monkeypatch.setattr(ca, "time", NoClock())


SPIED_METHODS = ("__init__", "start", "stop", "update_baseline_vram", "update_tarnwick_vram",
                 "update_throughput_overhead", "report")


@dataclasses.dataclass
class TrackerCall:
    name: str
    args: tuple
    kwargs: dict
    # (_start_time, _end_time) as the call began: the interval must already be
    # in place when the measurements arrive. None for __init__, before there is one.
    interval: tuple | None
    result: object = None


@pytest.fixture
def tracker_calls(monkeypatch):
    """Binds a recording subclass as the module's CostTracker; returns its call log."""
    calls = []
    real = ca.CostTracker

    def spy(name):
        def method(self, *args, **kwargs):
            interval = None if name == "__init__" else (self._start_time, self._end_time)
            call = TrackerCall(name, args, kwargs, interval)
            # Logged before it runs, so that a call that raises is logged too.
            calls.append(call)
            call.result = getattr(real, name)(self, *args, **kwargs)
            return call.result
        return method

    spy_class = type("SpyTracker", (real,), {name: spy(name) for name in SPIED_METHODS})
    monkeypatch.setattr(ca, "CostTracker", spy_class)
    return calls


@pytest.fixture
def catalogue_calls(monkeypatch):
    """Wraps _min_sufficient_gpu to record its arguments."""
    calls = []
    real = ca._min_sufficient_gpu

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(ca, "_min_sufficient_gpu", spy)
    return calls


def typed(values):
    return [(type(v), v) for v in values]


# What an estimate decides; the costs are report()'s, from these fields.
DECIDED_FIELDS = ("training_hours", "num_gpus", "gpu_type", "gpu_hourly_rate", "baseline_vram_gb",
                  "baseline_oom_risk", "tarnwick_vram_gb", "tarnwick_overhead_pct", "baseline_gpu_type",
                  "baseline_gpu_hourly_rate", "gpu_downgraded")


def test_first_example_end_to_end(logged):
    r = ca.estimate_savings(60.0, 38.0, 10.0, "RTX A6000", 4)
    [run] = [run for run in PRICED_RUNS if run.name == "first-example"]
    assert r == ca.CostReport(
        training_hours=10.0, num_gpus=4, gpu_type="RTX A6000", gpu_hourly_rate=1.2,
        baseline_total_cost_usd=run.baseline_cost_usd, baseline_vram_gb=60.0, baseline_oom_risk=True,
        tarnwick_total_cost_usd=run.tarnwick_cost_usd, tarnwick_vram_gb=38.0,
        tarnwick_overhead_pct=2.0, cost_savings_usd=run.savings_usd,
        cost_savings_pct=run.savings_pct, vram_savings_gb=run.vram_savings_gb,
        baseline_gpu_type="MI210", baseline_gpu_hourly_rate=1.5, gpu_downgraded=True)
    assert r.baseline_oom_risk is True and r.gpu_downgraded is True
    assert str(r) == FIRST_EXAMPLE_TEXT
    assert logged == []


ESTIMATE_CASES = [
    # arguments; then the decided fields, in DECIDED_FIELDS order
    pytest.param((30.0, 20.0, 5.0), {},
                 (5.0, 1, "A100 40GB", 1.99, 30.0, False, 20.0, 2.0, "RTX A6000", 1.2, True),
                 id="cheaper-baseline-gpu"),
    pytest.param((250.0, 150.0, 5.0), {},
                 (5.0, 1, "A100 40GB", 1.99, 250.0, True, 150.0, 2.0, "A100 40GB", 1.99, False),
                 id="beyond-catalogue"),
    pytest.param((40.0, 20.0, 1.0), {},
                 (1.0, 1, "A100 40GB", 1.99, 40.0, False, 20.0, 2.0, "RTX A6000", 1.2, True),
                 id="at-capacity"),
    pytest.param((40.000001, 20.0, 1.0), {},
                 (1.0, 1, "A100 40GB", 1.99, 40.000001, True, 20.0, 2.0, "RTX A6000", 1.2, True),
                 id="above-capacity"),
    # the hours reaching the record come from the interval, not from the argument
    pytest.param((), dict(baseline_vram_gb=48.0, tarnwick_vram_gb=30.0, training_hours=1.456,
                          gpu_type="RTX A6000", num_gpus=3, overhead_pct=0.0),
                 (1.4559999999999997, 3, "RTX A6000", 1.2, 48.0, False, 30.0, 0.0, "RTX A6000", 1.2, False),
                 id="interval-hours"),
    pytest.param((20.0, 12.0, -2.0, "T4", 2, 10.0), {},
                 (-2.0, 2, "T4", 0.5, 20.0, True, 12.0, 10.0, "RTX 3090", 0.34, True),
                 id="negative-hours"),
    pytest.param((3.0, 1.0, 0.0, "H100 SXM", 8), {},
                 (0.0, 8, "H100 SXM", 5.5, 3.0, False, 1.0, 2.0, "RTX 3090", 0.34, True),
                 id="zero-hours"),
]


@pytest.mark.parametrize("args, kwargs, fields", ESTIMATE_CASES)
def test_estimate_examples(logged, args, kwargs, fields):
    r = ca.estimate_savings(*args, **kwargs)
    assert type(r) is ca.CostReport
    assert typed(vars(r)[name] for name in DECIDED_FIELDS) == typed(fields)
    assert logged == []


def test_nan_baseline_vram_is_no_oom_and_no_catalogue_answer():
    r = ca.estimate_savings(NAN, 10.0, 1.0)
    assert r.baseline_oom_risk is False
    assert (r.baseline_gpu_type, r.gpu_downgraded) == ("A100 40GB", False)
    assert math.isnan(r.vram_savings_gb)


def test_call_sequence(tracker_calls, catalogue_calls):
    r = ca.estimate_savings(60, True, 10, "RTX A6000", 4.9, 2)
    assert catalogue_calls == [((60.0,), {})]
    assert type(catalogue_calls[0][0][0]) is float
    assert [call.name for call in tracker_calls] == [
        "__init__", "update_baseline_vram", "update_tarnwick_vram", "update_throughput_overhead",
        "report"]
    init, baseline, tarnwick, overhead, report = tracker_calls
    assert (init.args, init.kwargs) == ((), {"gpu_type": "RTX A6000", "num_gpus": 4,
                                             "baseline_gpu_type": "MI210"})
    assert list(init.kwargs) == ["gpu_type", "num_gpus", "baseline_gpu_type"]
    assert type(init.kwargs["num_gpus"]) is int
    assert (baseline.args, baseline.kwargs) == ((60.0,), {"oom_risk": True})
    assert baseline.kwargs["oom_risk"] is True
    assert typed(baseline.interval) == typed((0.0, 36000.0))
    assert (tarnwick.args, tarnwick.kwargs) == ((1.0,), {})
    assert (overhead.args, overhead.kwargs) == ((2.0,), {})
    assert typed([baseline.args[0], tarnwick.args[0], overhead.args[0]]) == typed([60.0, 1.0, 2.0])
    assert (report.args, report.kwargs) == ((), {})
    assert r is report.result


REFUSED_ESTIMATES = [
    pytest.param(args, kwargs, expected, id=label)
    for label, target, args, kwargs, expected in CASES
    if target == "estimate_savings" and isinstance(expected, Raises)
]


@pytest.mark.parametrize("args, kwargs, expected", REFUSED_ESTIMATES)
def test_refused_estimate_does_no_work(tracker_calls, catalogue_calls, logged, args, kwargs, expected):
    try:
        outcome = ca.estimate_savings(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome under test
        outcome = exc
    expected.check(outcome, "star", {})
    assert tracker_calls == [] and catalogue_calls == [] and logged == []


@pytest.mark.parametrize("answer, baseline_type, downgraded", [
    ("", "A100 40GB", False),
    (None, "A100 40GB", False),
    (0, "A100 40GB", False),
    ("T4", "T4", True),
])
def test_rebound_catalogue_answer(monkeypatch, tracker_calls, answer, baseline_type, downgraded):
    asked = []

    def fake(required_vram_gb):
        asked.append(required_vram_gb)
        return answer

    monkeypatch.setattr(ca, "_min_sufficient_gpu", fake)
    r = ca.estimate_savings(60.0, 38.0, 1.0)
    assert asked == [60.0]
    assert tracker_calls[0].kwargs["baseline_gpu_type"] == baseline_type
    assert (r.baseline_gpu_type, r.gpu_downgraded) == (baseline_type, downgraded)


def test_non_text_catalogue_answer_is_refused(monkeypatch, tracker_calls):
    monkeypatch.setattr(ca, "_min_sufficient_gpu", lambda required_vram_gb: 5)
    with pytest.raises(TypeError) as exc:
        ca.estimate_savings(60.0, 38.0, 1.0)
    assert str(exc.value) == not_str_result_text("int")
    assert tracker_calls == []


@pytest.mark.parametrize("gpu_type, baseline_vram, oom, warnings", [
    ("Foo", 40.5, True, [warn_a("Foo")]),
    ("Foo", 40.0, False, [warn_a("Foo")]),
    ("rtx a6000", 45.0, True, [warn_a("rtx a6000")]),
    ("RTX A6000", 45.0, False, []),     # the real 48 GB counts for a known name
    ("Z1", 40.5, True, []),             # priced, but without a capacity row
    ("Z1", 39.5, False, []),
])
def test_capacity_fallback_is_40(monkeypatch, logged, gpu_type, baseline_vram, oom, warnings):
    monkeypatch.setitem(ca.GPU_HOURLY_COSTS, "Z1", 0.25)
    r = ca.estimate_savings(baseline_vram, 10.0, 1.0, gpu_type)
    assert r.baseline_oom_risk is oom
    assert [rec.msg for rec in logged] == warnings


def test_capacity_table_read_at_each_call(monkeypatch):
    monkeypatch.setitem(ca.GPU_VRAM_CAPACITY, "A100 40GB", 30)
    assert ca.estimate_savings(35.0, 10.0, 1.0).baseline_oom_risk is True


@pytest.mark.parametrize("given, stored, downgraded, baseline_rate, warnings", [
    ("", "A100 40GB", False, 1.99, []),
    ("A100 40GB", "A100 40GB", False, 1.99, []),
    ("T4", "T4", True, 0.5, []),
    ("Nope", "Nope", True, 1.99, [warn_b("Nope")]),
])
def test_given_baseline_type_skips_catalogue(tracker_calls, catalogue_calls, logged,
                                              given, stored, downgraded, baseline_rate, warnings):
    r = ca.estimate_savings(60.0, 38.0, 1.0, baseline_gpu_type=given)
    assert catalogue_calls == []
    assert tracker_calls[0].kwargs["baseline_gpu_type"] == given  # passed on unchanged
    assert (r.baseline_gpu_type, r.gpu_downgraded, r.baseline_gpu_hourly_rate) == (
        stored, downgraded, baseline_rate)
    assert [rec.msg for rec in logged] == warnings


def test_no_clock_fixture_is_live():
    # a tracker that does read the clock must hit the fake
    with pytest.raises(ClockRead):
        ca.CostTracker().start()


class PatchingLogger:
    """A logger whose warning replaces CostTracker.report while the estimate runs."""

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch

    def warning(self, message):
        self.monkeypatch.setattr(ca.CostTracker, "report", lambda self: ("patched", self.gpu_type))


@pytest.mark.parametrize("gpu_type, patch_first", [
    ("RTX A6000", True),    # the class changed before the call
    ("Quadro X", False),    # changed by the warning the construction logs
])
def test_estimate_calls_the_methods_the_class_has_when_it_calls_them(monkeypatch, gpu_type, patch_first):
    monkeypatch.setattr(ca, "logger", PatchingLogger(monkeypatch))
    if patch_first:
        ca.logger.warning("")
    assert ca.estimate_savings(60.0, 38.0, 10.0, gpu_type, 4) == ("patched", gpu_type)
    monkeypatch.undo()
    assert isinstance(ca.estimate_savings(60.0, 38.0, 10.0, gpu_type, 4), ca.CostReport)
