"""CostTracker: rate resolution, attributes, timing and measurement updates."""

import functools
import logging
import math
from decimal import Decimal
from fractions import Fraction

import pytest

from expected_texts import warn_a, warn_b
from tarnwick import cost_attribution as ca

LOGGER_NAME = "tarnwick.cost_attribution"
INF = float("inf")


def messages(records):
    # The message must arrive finished: no lazy %-args.
    assert all(r.args == () for r in records)
    assert all(r.levelno == logging.WARNING for r in records)
    return [r.msg for r in records]


class FakeClock:
    """Stands in for the `time` module: scripted readings, counted reads."""

    def __init__(self, *readings):
        self.readings = list(readings)
        self.calls = 0

    def time(self):
        self.calls += 1
        return self.readings.pop(0)


@pytest.fixture
def clock(monkeypatch):
    def install(*readings):
        fake = FakeClock(*readings)
        monkeypatch.setattr(ca, "time", fake)
        return fake
    return install


# --- construction and rate resolution ---------------------------------------

RATE_CASES = [
    # args, kwargs, gpu_hourly_rate, baseline_gpu_type, baseline_gpu_hourly_rate, warnings
    pytest.param((), {}, 1.99, "A100 40GB", 1.99, [], id="defaults"),
    pytest.param(("T4", 2, None, "V100", None), {}, 0.5, "V100", 1.6, [], id="positional"),
    pytest.param((), {"gpu_type": "A100 40GB", "baseline_gpu_type": "A100 80GB"},
                 1.99, "A100 80GB", 2.49, [], id="known-baseline"),
    # the custom rate is the run's only; the same-type baseline still comes from the table
    pytest.param((), {"gpu_type": "H100 SXM", "custom_hourly_rate": 1.0},
                 1.0, "H100 SXM", 5.5, [], id="custom-known"),
    pytest.param((), {"custom_hourly_rate": 0.0}, 0.0, "A100 40GB", 1.99, [], id="custom-zero"),
    pytest.param((), {"gpu_type": "Foo", "custom_hourly_rate": 0.0},
                 0.0, "Foo", 0.0, [warn_b("Foo")], id="custom-zero-unknown"),
    pytest.param((), {"gpu_type": "Foo"}, 2.0, "Foo", 2.0,
                 [warn_a("Foo"), warn_b("Foo")], id="unknown"),
    pytest.param((), {"gpu_type": "Foo", "custom_hourly_rate": 3.5},
                 3.5, "Foo", 3.5, [warn_b("Foo")], id="unknown-custom"),
    pytest.param((), {"gpu_type": "RTX 3090", "baseline_gpu_type": "Bar"},
                 0.34, "Bar", 0.34, [warn_b("Bar")], id="unknown-baseline"),
    pytest.param((), {"gpu_type": "Foo", "custom_hourly_rate": 0.7, "baseline_gpu_type": "Bar"},
                 0.7, "Bar", 0.7, [warn_b("Bar")], id="unknown-baseline-takes-custom"),
    pytest.param((), {"gpu_type": "Foo", "baseline_gpu_type": "MI250"},
                 2.0, "MI250", 2.0, [warn_a("Foo")], id="unknown-gpu-known-baseline"),
    pytest.param((), {"gpu_type": "RTX 4090", "baseline_gpu_type": ""},
                 0.69, "RTX 4090", 0.69, [], id="empty-baseline"),
    pytest.param((), {"gpu_type": "Foo", "baseline_gpu_type": ""},
                 2.0, "Foo", 2.0, [warn_a("Foo"), warn_b("Foo")], id="empty-baseline-unknown"),
    pytest.param((), {"baseline_gpu_type": "Bar", "baseline_hourly_rate": 7.25},
                 1.99, "Bar", 7.25, [], id="baseline-rate-unknown-type"),
    pytest.param((), {"baseline_gpu_type": "MI250", "baseline_hourly_rate": 0.0},
                 1.99, "MI250", 0.0, [], id="baseline-rate-zero"),
    pytest.param((), {"custom_hourly_rate": -1.0, "baseline_hourly_rate": INF},
                 -1.0, "A100 40GB", INF, [], id="unvalidated-rates"),
    pytest.param((), {"gpu_type": "a100 40gb"}, 2.0, "a100 40gb", 2.0,
                 [warn_a("a100 40gb"), warn_b("a100 40gb")], id="lower-case"),
    pytest.param((), {"gpu_type": "A100 40GB "}, 2.0, "A100 40GB ", 2.0,
                 [warn_a("A100 40GB "), warn_b("A100 40GB ")], id="trailing-blank"),
    pytest.param((), {"gpu_type": "A100-40GB", "custom_hourly_rate": 1.5},
                 1.5, "A100-40GB", 1.5, [warn_b("A100-40GB")], id="hyphen"),
    pytest.param((), {"gpu_type": ""}, 2.0, "", 2.0, [warn_a(""), warn_b("")], id="empty-gpu"),
    pytest.param((), {"gpu_type": "50%s it's {0}"}, 2.0, "50%s it's {0}", 2.0,
                 [warn_a("50%s it's {0}"), warn_b("50%s it's {0}")], id="verbatim-name"),
    pytest.param((), {"gpu_type": "\udc80"}, 2.0, "\udc80", 2.0,
                 [warn_a("\udc80"), warn_b("\udc80")], id="surrogate-name"),
    # each storage width of the host's text: one byte beyond ASCII, four bytes
    pytest.param((), {"gpu_type": "Grafikkarte \xe9"}, 2.0, "Grafikkarte \xe9", 2.0,
                 [warn_a("Grafikkarte \xe9"), warn_b("Grafikkarte \xe9")], id="latin-1-name"),
    pytest.param((), {"gpu_type": "GPU \U0001F680"}, 2.0, "GPU \U0001F680", 2.0,
                 [warn_a("GPU \U0001F680"), warn_b("GPU \U0001F680")], id="astral-name"),
]


@pytest.mark.parametrize("args, kwargs, rate, baseline_type, baseline_rate, warnings", RATE_CASES)
def test_rate_resolution(logged, args, kwargs, rate, baseline_type, baseline_rate, warnings):
    t = ca.CostTracker(*args, **kwargs)
    assert type(t.gpu_hourly_rate) is float and t.gpu_hourly_rate == rate
    assert t.baseline_gpu_type == baseline_type
    assert type(t.baseline_gpu_hourly_rate) is float and t.baseline_gpu_hourly_rate == baseline_rate
    assert messages(logged) == warnings
    assert [r.name for r in logged] == [LOGGER_NAME] * len(warnings)


class FakeLogger:
    def __init__(self, error=None):
        self.calls = []
        self.error = error

    def warning(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error


def test_warnings_go_through_module_logger_attribute(monkeypatch):
    fake = FakeLogger()
    monkeypatch.setattr(ca, "logger", fake)
    ca.CostTracker("Foo")
    assert fake.calls == [((warn_a("Foo"),), {}), ((warn_b("Foo"),), {})]


@pytest.mark.parametrize("kwargs, message", [
    ({"gpu_type": "Foo"}, warn_a("Foo")),
    ({"gpu_type": "T4", "baseline_gpu_type": "Bar"}, warn_b("Bar")),
])
def test_raising_logger_propagates(monkeypatch, kwargs, message):
    fake = FakeLogger(LookupError("log sink down"))
    monkeypatch.setattr(ca, "logger", fake)
    with pytest.raises(LookupError) as exc:
        ca.CostTracker(**kwargs)
    assert str(exc.value) == "log sink down"
    assert fake.calls == [((message,), {})]


def test_raising_logger_untouched_for_known_types(monkeypatch):
    fake = FakeLogger(LookupError("log sink down"))
    monkeypatch.setattr(ca, "logger", fake)
    t = ca.CostTracker("T4", baseline_gpu_type="A40")
    assert (t.gpu_hourly_rate, t.baseline_gpu_hourly_rate) == (0.5, 1.5)
    assert fake.calls == []


def test_new_tracker_attributes(logged):
    t = ca.CostTracker()
    assert [(k, type(v), v) for k, v in vars(t).items()] == [
        ("gpu_type", str, "A100 40GB"),
        ("num_gpus", int, 1),
        ("gpu_hourly_rate", float, 1.99),
        ("baseline_gpu_type", str, "A100 40GB"),
        ("baseline_gpu_hourly_rate", float, 1.99),
        ("_start_time", type(None), None),
        ("_end_time", type(None), None),
        ("_baseline_vram_gb", float, 0.0),
        ("_tarnwick_vram_gb", float, 0.0),
        ("_throughput_overhead_pct", float, 0.0),
        ("_oom_risk", bool, False),
    ]
    assert logged == []


TRACKER_ATTRIBUTES = ["gpu_type", "num_gpus", "gpu_hourly_rate", "baseline_gpu_type", "baseline_gpu_hourly_rate",
                      "_start_time", "_end_time", "_baseline_vram_gb", "_tarnwick_vram_gb",
                      "_throughput_overhead_pct", "_oom_risk"]


@pytest.mark.parametrize("kwargs, rates", [
    ({}, (0.5, 0.5)),
    ({"baseline_gpu_type": "A40"}, (0.5, 1.5)),
    ({"baseline_gpu_type": ""}, (0.5, 0.5)),
    ({"custom_hourly_rate": 3.0}, (3.0, 0.5)),
    ({"custom_hourly_rate": 3.0, "baseline_gpu_type": "A40", "baseline_hourly_rate": 0.0}, (3.0, 0.0)),
])
def test_constructions_store_every_attribute_in_order(kwargs, rates):
    # The first construction learns where the attributes go; later ones may
    # store them together. A second __init__ replaces them in place.
    trackers = [ca.CostTracker("T4", 2, **kwargs) for _ in range(3)]
    trackers[0].update_baseline_vram(70.0, True)
    trackers[0].__init__("T4", 2, **kwargs)
    for t in trackers:
        assert list(vars(t)) == TRACKER_ATTRIBUTES
        assert (t.gpu_hourly_rate, t.baseline_gpu_hourly_rate) == rates
        assert (t._baseline_vram_gb, t._oom_risk, t._start_time) == (0.0, False, None)


def test_gpu_type_stored_as_given():
    name = "".join(["RT", "X 3090"])  # a distinct object equal to the key
    t = ca.CostTracker(name)
    assert t.gpu_type is name and t.baseline_gpu_type is name


def test_table_rows_read_at_construction(monkeypatch, logged):
    monkeypatch.setitem(ca.GPU_HOURLY_COSTS, "B200", 6.25)
    t = ca.CostTracker("B200", baseline_gpu_type="B200")
    assert (t.gpu_hourly_rate, t.baseline_gpu_hourly_rate) == (6.25, 6.25)
    assert logged == []
    # a later change does not reach an existing tracker, only the next one
    monkeypatch.setitem(ca.GPU_HOURLY_COSTS, "B200", 7.5)
    assert t.gpu_hourly_rate == 6.25
    assert ca.CostTracker("B200").gpu_hourly_rate == 7.5


def test_rebound_table_is_used(monkeypatch, logged):
    monkeypatch.setattr(ca, "GPU_HOURLY_COSTS", {"A100 40GB": 9.0})
    t = ca.CostTracker(baseline_gpu_type="T4")
    assert (t.gpu_hourly_rate, t.baseline_gpu_hourly_rate) == (9.0, 9.0)
    assert messages(logged) == [warn_b("T4")]


# --- timing -------------------------------------------------------------------

TIMING_CASES = [
    # clock readings, steps: (operation, expected hours or None, clock reads so far)
    pytest.param([], [("hours", 0.0, 0), ("hours", 0.0, 0)], id="idle"),
    pytest.param([500.0], [("stop", None, 1), ("hours", 0.0, 1)], id="stopped-never-started"),
    pytest.param([1000.0, 6400.0],
                 [("start", None, 1), ("stop", None, 2), ("hours", 1.5, 2), ("hours", 1.5, 2)],
                 id="stopped"),
    pytest.param([100.0, 3700.0, 7300.0],
                 [("start", None, 1), ("hours", 1.0, 2), ("hours", 2.0, 3)], id="running"),
    pytest.param([5000.0, 8600.0, 12200.0],
                 [("stop", None, 1), ("start", None, 2), ("hours", -1.0, 2),
                  ("hours", -1.0, 2), ("stop", None, 3), ("hours", 1.0, 3)],
                 id="start-after-stop"),
    pytest.param([0.0, 3600.0, 7200.0],
                 [("start", None, 1), ("start", None, 2), ("stop", None, 3), ("hours", 1.0, 3)],
                 id="restart-overwrites"),
    pytest.param([0.0, 3600.0, 9000.0],
                 [("start", None, 1), ("stop", None, 2), ("stop", None, 3), ("hours", 2.5, 3)],
                 id="restop-overwrites"),
    # subtraction before division: e/3600 - s/3600 would give 1.5000925000640564
    pytest.param([1700000000.123, 1700005400.456],
                 [("start", None, 1), ("stop", None, 2), ("hours", 1.5000925000508627, 2)],
                 id="difference-first"),
]


@pytest.mark.parametrize("readings, steps", TIMING_CASES)
def test_timing_states(clock, readings, steps):
    fake = clock(*readings)
    t = ca.CostTracker()
    for op, expected, reads in steps:
        if op == "hours":
            value = t.training_hours
            assert type(value) is float and value == expected
        else:
            assert getattr(t, op)() is None
        assert fake.calls == reads
    assert fake.readings == []


def test_start_and_stop_store_the_readings(clock):
    clock(1234.5, 2345.25)
    t = ca.CostTracker()
    t.start()
    assert (t._start_time, t._end_time) == (1234.5, None)
    t.stop()
    assert (t._start_time, t._end_time) == (1234.5, 2345.25)


@pytest.mark.parametrize("start, end, readings, expected", [
    (0.0, 5400.0, [], 1.5),
    (0.0, 0.0, [], 0.0),
    (7200.0, 0.0, [], -2.0),          # a stored end of 0.0 is an end like any other
    (0.0, None, [7200.0], 2.0),       # a start of 0.0 is present: the clock is read
    (None, 3600.0, [], 0.0),
    # host integers keep the host's arithmetic
    (0, 5400, [], 1.5),
    (10**20, 10**20 + 3600, [], 1.0),
    (10**400, 10**400 + 7200, [], 2.0),
    (0, None, [7200.0], 2.0),
    (Fraction(0), Fraction(5400), [], 1.5),
])
def test_training_hours_from_stored_times(clock, start, end, readings, expected):
    fake = clock(*readings)
    t = ca.CostTracker()
    t._start_time, t._end_time = start, end
    value = t.training_hours
    assert type(value) is float and value == expected
    assert fake.calls == len(readings)


@pytest.mark.parametrize("start, end", [
    (Decimal(0), Decimal(5400)),
    ("0", 5400.0),
    (0.0, "5400"),
])
def test_training_hours_host_arithmetic_errors(clock, start, end):
    clock()
    t = ca.CostTracker()
    t._start_time, t._end_time = start, end
    with pytest.raises(Exception) as host:
        (end - start) / 3600.0
    with pytest.raises(host.type) as exc:
        t.training_hours  # noqa: B018 - reading it is what raises
    assert str(exc.value) == str(host.value)


# --- measurements -------------------------------------------------------------
# How each argument is converted is the binding table's; these cases are about
# what a run of updates leaves behind.

UBV, UTV, UTO = "update_baseline_vram", "update_tarnwick_vram", "update_throughput_overhead"


@pytest.mark.parametrize("calls, expected", [
    # the flag is not kept from an earlier call: leaving it out means False
    ([(UBV, (30, True), {}), (UBV, (20,), {})], {"_baseline_vram_gb": 20.0, "_oom_risk": False}),
    ([(UBV, (-1.0, True), {})], {"_baseline_vram_gb": -1.0, "_oom_risk": True}),
    ([(UTV, (5.0,), {}), (UTV, (), {"gb": 4.0})], {"_tarnwick_vram_gb": 4.0}),
    ([(UTO, (-3.0,), {})], {"_throughput_overhead_pct": -3.0}),
    ([(UTO, (INF,), {}), (UTO, (), {"percent": 2.5})], {"_throughput_overhead_pct": 2.5}),
])
def test_updates(calls, expected):
    t = ca.CostTracker()
    before = dict(vars(t))
    for name, args, kwargs in calls:
        assert getattr(t, name)(*args, **kwargs) is None
    after = vars(t)
    for attr, value in expected.items():
        assert type(after[attr]) is type(value) and after[attr] == value
    # nothing else moved
    assert {k: v for k, v in after.items() if k not in expected} == \
        {k: v for k, v in before.items() if k not in expected}


def test_update_non_finite_values_stored():
    t = ca.CostTracker()
    t.update_throughput_overhead(float("nan"))
    t.update_tarnwick_vram(-INF)
    assert math.isnan(t._throughput_overhead_pct) and t._tarnwick_vram_gb == -INF


# --- the attribute protocol ----------------------------------------------------
# Each case first uses plain trackers, so that the module has learnt where a
# plain tracker keeps its attributes, then changes what the protocol does; the
# change must win over anything learnt.

def use_plain_trackers():
    for _ in range(3):
        t = ca.CostTracker("T4", 2)
        t.update_baseline_vram(1.0, True)
        t.update_tarnwick_vram(2.0)
        t.update_throughput_overhead(3.0)
        t.report()


ATTRIBUTE_NAMES = [
    "gpu_type", "num_gpus", "gpu_hourly_rate", "baseline_gpu_type", "baseline_gpu_hourly_rate",
    "_start_time", "_end_time", "_baseline_vram_gb", "_tarnwick_vram_gb",
    "_throughput_overhead_pct", "_oom_risk",
]


class Recorded:
    """A data descriptor that records what is stored through it."""

    def __init__(self):
        self.stored = []

    def __get__(self, instance, owner=None):
        return self.stored[-1] if instance is not None and self.stored else 0.0

    def __set__(self, instance, value):
        self.stored.append(value)


def test_descriptor_on_a_subclass_takes_the_store():
    use_plain_trackers()
    recorded = Recorded()
    Watched = type("Watched", (ca.CostTracker,), {"_tarnwick_vram_gb": recorded})
    t = Watched()
    t.update_tarnwick_vram(5.0)
    assert recorded.stored == [0.0, 5.0] and "_tarnwick_vram_gb" not in vars(t)


def test_descriptor_added_to_the_class_later_takes_the_store(monkeypatch):
    use_plain_trackers()
    t = ca.CostTracker()
    recorded = Recorded()
    monkeypatch.setattr(ca.CostTracker, "_throughput_overhead_pct", recorded, raising=False)
    t.update_throughput_overhead(4.0)
    t.update_throughput_overhead(5.0)
    assert recorded.stored == [4.0, 5.0] and vars(t)["_throughput_overhead_pct"] == 0.0
    assert t.report().tarnwick_overhead_pct == 5.0  # read through the descriptor too
    monkeypatch.undo()
    t.update_throughput_overhead(6.0)
    assert vars(t)["_throughput_overhead_pct"] == 6.0 and recorded.stored == [4.0, 5.0]


def test_setattr_and_getattribute_added_later_see_every_access(monkeypatch):
    use_plain_trackers()
    stored, read = [], []

    def recording_setattr(self, name, value):
        stored.append(name)
        object.__setattr__(self, name, value)

    def recording_getattribute(self, name):
        read.append(name)
        return object.__getattribute__(self, name)

    monkeypatch.setattr(ca.CostTracker, "__setattr__", recording_setattr, raising=False)
    monkeypatch.setattr(ca.CostTracker, "__getattribute__", recording_getattribute, raising=False)
    t = ca.CostTracker("Quadro X", 2)
    assert "baseline_gpu_type" in read and "gpu_hourly_rate" in read  # the fallbacks read back
    t.update_baseline_vram(9.0)  # before anything makes the instance's __dict__
    assert stored == ATTRIBUTE_NAMES + ["_baseline_vram_gb", "_oom_risk"]
    del read[:]
    t.report()
    assert {"num_gpus", "_tarnwick_vram_gb", "_start_time"} <= set(read)


class PlainTwin:
    """An ordinary object given a tracker's attributes: what the host does with
    it is what the module must do with the tracker."""


def plain_twin(tracker):
    twin = PlainTwin()
    for name in ATTRIBUTE_NAMES:
        setattr(twin, name, getattr(tracker, name))
    return twin


def replace_dict(obj):
    obj.__dict__ = dict(vars(obj), note="kept")


def drop_dict(obj):
    del obj.__dict__


def delete_attribute(obj):
    del obj._tarnwick_vram_gb


def after_vars(change):
    """The change, made after something asked for the instance's __dict__."""
    def made(obj):
        vars(obj)
        change(obj)
    return made


# (change, whether the tracker keeps every attribute)
INSTANCE_CHANGES = {
    "replace_dict": (replace_dict, True),
    "replace_dict_after_vars": (after_vars(replace_dict), True),
    "drop_dict": (drop_dict, False),
    "drop_dict_after_vars": (after_vars(drop_dict), False),
    "delete_attribute": (delete_attribute, True),
    "delete_attribute_after_vars": (after_vars(delete_attribute), True),
}


@pytest.mark.parametrize("change", INSTANCE_CHANGES)
def test_instance_changes_are_honoured(change):
    use_plain_trackers()
    make_change, keeps_attributes = INSTANCE_CHANGES[change]
    t = ca.CostTracker()
    twin = plain_twin(t)
    make_change(t)
    make_change(twin)
    for gb in (6.0, 7.0):
        t.update_tarnwick_vram(gb)
        twin._tarnwick_vram_gb = gb
    # The same attributes, values and order as the host gives a plain object;
    # a re-added attribute comes last.
    assert list(vars(t).items()) == list(vars(twin).items())
    assert len(vars(t)) == len(vars(twin))
    if keeps_attributes:
        assert t.report().tarnwick_vram_gb == 7.0
    else:
        with pytest.raises(AttributeError, match="_start_time"):
            t.report()


def test_class_assignment_is_honoured():
    use_plain_trackers()
    t = ca.CostTracker()
    recorded = Recorded()
    t.__class__ = type("Moved", (ca.CostTracker,), {"_tarnwick_vram_gb": recorded})
    t.update_tarnwick_vram(7.0)
    assert recorded.stored == [7.0] and vars(t)["_tarnwick_vram_gb"] == 0.0


def test_class_changed_more_often_than_the_host_tags_it():
    # Some hosts stop giving a class new version tags after many changes;
    # nothing learnt may then outlive a change.
    use_plain_trackers()
    Busy = type("Busy", (ca.CostTracker,), {})
    t = Busy()
    for count in range(1100):
        Busy.changes = count
        t.update_tarnwick_vram(float(count))
    recorded = Recorded()
    Busy._tarnwick_vram_gb = recorded
    t.update_tarnwick_vram(7.0)
    assert recorded.stored == [7.0] and vars(t)["_tarnwick_vram_gb"] == 1099.0


class IntWithDict(int):
    pass


class FloatWithDict(float):
    pass


class SlottedTracker(ca.CostTracker):
    __slots__ = ("extra",)

    def __init__(self, extra):
        self.extra = extra

    def __repr__(self):
        return f"SlottedTracker({self.extra!r})"


@pytest.mark.parametrize("make", [
    pytest.param(lambda: IntWithDict(3), id="int-subclass"),
    pytest.param(lambda: FloatWithDict(2.5), id="float-subclass"),
    pytest.param(lambda: SlottedTracker("kept"), id="tracker-subclass-with-slots"),
])
def test_methods_keep_attributes_where_each_layout_does(make):
    # Methods take any object as self. These layouts keep their attributes
    # apart from any inline values; nothing may be written or read beside them.
    use_plain_trackers()
    obj = make()
    shown = repr(obj)
    obj._start_time, obj._end_time = 0.0, 7200.0
    for gb in (1.0, 2.0, 3.0):  # later calls find what earlier ones learnt
        ca.CostTracker.update_tarnwick_vram(obj, gb)
        ca.CostTracker.update_baseline_vram(obj, gb + 1.0, True)
        assert ca.CostTracker.training_hours.fget(obj) == 2.0
    assert vars(obj) == {
        "_start_time": 0.0, "_end_time": 7200.0,
        "_tarnwick_vram_gb": 3.0, "_baseline_vram_gb": 4.0, "_oom_risk": True,
    }
    assert repr(obj) == shown


# --- calling the class ---------------------------------------------------------

def test_class_call_makes_the_tracker_the_hosts_type_call_makes():
    # Calling the class takes a path of its own; type.__call__ is the host's.
    t = ca.CostTracker("T4", 2, 1.5)
    assert type(t) is ca.CostTracker
    assert list(vars(t).items()) == list(vars(type.__call__(ca.CostTracker, "T4", 2, 1.5)).items())


def test_class_call_honours_a_replaced_init(monkeypatch):
    class Plain:
        def __init__(self):
            pass

    def returns_five(self, *args, **kwargs):
        return 5

    monkeypatch.setattr(Plain, "__init__", returns_five)
    with pytest.raises(TypeError) as expected:
        Plain()
    monkeypatch.setattr(ca.CostTracker, "__init__", returns_five)
    with pytest.raises(TypeError) as got:
        ca.CostTracker("T4")
    assert str(got.value) == str(expected.value)

    def labelled_init(self, label):
        self.label = label

    monkeypatch.setattr(ca.CostTracker, "__init__", labelled_init)
    assert vars(ca.CostTracker(label="x")) == {"label": "x"}
    # An __init__ that is not a function binds as the host binds it.
    monkeypatch.setattr(ca.CostTracker, "__init__", functools.partialmethod(labelled_init, "p"))
    assert vars(ca.CostTracker()) == {"label": "p"}


def test_class_call_left_to_the_host_passes_every_argument(monkeypatch):
    # An __init__ that is not a function leaves the whole call to type.__call__.
    seen = []

    def recording_init(self, *args, **kwargs):
        seen.append((args, kwargs))

    monkeypatch.setattr(ca.CostTracker, "__init__", functools.partialmethod(recording_init))
    ca.CostTracker("T4", 2, custom_hourly_rate=1.5)
    ca.CostTracker(*(), **{})
    assert seen == [(("T4", 2), {"custom_hourly_rate": 1.5}), ((), {})]


# --- the class itself ---------------------------------------------------------

def test_cost_tracker_is_an_ordinary_class():
    cls = ca.CostTracker
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (
        "CostTracker", "CostTracker", "tarnwick.cost_attribution")
    assert list(vars(cls)) == [
        "__module__", "__init__", "start", "stop", "update_baseline_vram",
        "update_tarnwick_vram", "update_throughput_overhead", "training_hours", "report",
        "__dict__", "__weakref__", "__doc__",
    ]
    assert cls.__doc__ is None


def test_instances_accept_new_attributes():
    t = ca.CostTracker()
    t.note = "run 7"
    assert list(vars(t))[-1] == "note" and t.note == "run 7"


def test_cost_tracker_can_be_subclassed(clock):
    clock()

    class Labelled(ca.CostTracker):
        def __init__(self, label, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.label = label

        def describe(self):
            return f"{self.label}: {self.num_gpus}x {self.gpu_type}"

    t = Labelled("nightly", "T4", 2)
    assert isinstance(t, ca.CostTracker)
    assert t.describe() == "nightly: 2x T4"
    assert list(vars(t))[-1] == "label" and len(vars(t)) == 12
    t._start_time, t._end_time = 0.0, 7200.0
    t.update_throughput_overhead(0.0)
    r = t.report()
    assert type(r) is ca.CostReport
    assert (r.training_hours, r.tarnwick_total_cost_usd) == (2.0, 2.0)
