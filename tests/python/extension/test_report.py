"""CostReport: the record, its computation by CostTracker.report() and its text."""

import dataclasses
from decimal import Decimal

import pytest

from expected_texts import FIRST_EXAMPLE_LINES, report_lines
from pricing_cases import PRICED_RUNS
from tarnwick import cost_attribution as ca

NAN = float("nan")
INF = float("inf")

FIELDS = [
    ("training_hours", "float"),
    ("num_gpus", "int"),
    ("gpu_type", "str"),
    ("gpu_hourly_rate", "float"),
    ("baseline_total_cost_usd", "float"),
    ("baseline_vram_gb", "float"),
    ("baseline_oom_risk", "bool"),
    ("tarnwick_total_cost_usd", "float"),
    ("tarnwick_vram_gb", "float"),
    ("tarnwick_overhead_pct", "float"),
    ("cost_savings_usd", "float"),
    ("cost_savings_pct", "float"),
    ("vram_savings_gb", "float"),
    ("baseline_gpu_type", "Optional[str]"),
    ("baseline_gpu_hourly_rate", "Optional[float]"),
    ("gpu_downgraded", "bool"),
]
NAMES = [name for name, _ in FIELDS]

# A GPU change with an out-of-memory baseline.
EX1 = dict(
    training_hours=10.0, num_gpus=4, gpu_type="RTX A6000", gpu_hourly_rate=1.2,
    baseline_total_cost_usd=60.0, baseline_vram_gb=60.0, baseline_oom_risk=True,
    tarnwick_total_cost_usd=48.96, tarnwick_vram_gb=38.0, tarnwick_overhead_pct=2.0,
    cost_savings_usd=11.04, cost_savings_pct=18.4, vram_savings_gb=22.0,
    baseline_gpu_type="MI210", baseline_gpu_hourly_rate=1.5, gpu_downgraded=True,
)

# The same GPU for both runs.
EX2 = dict(
    training_hours=4.0, num_gpus=2, gpu_type="A100 80GB", gpu_hourly_rate=2.49,
    baseline_total_cost_usd=29.88, baseline_vram_gb=92.5, baseline_oom_risk=True,
    tarnwick_total_cost_usd=20.6172, tarnwick_vram_gb=61.25, tarnwick_overhead_pct=3.5,
    cost_savings_usd=9.2628, cost_savings_pct=31.0, vram_savings_gb=31.25,
    baseline_gpu_type="A100 80GB", baseline_gpu_hourly_rate=2.49, gpu_downgraded=False,
)


def record(base=EX1, **changes):
    return ca.CostReport(**{**base, **changes})


def host_error(operation):
    """The exception the host itself raises for the same operation."""
    with pytest.raises(Exception) as info:
        operation()
    return info.type, str(info.value)


# --- the record ---------------------------------------------------------------

def test_fields_and_annotations():
    fields = dataclasses.fields(ca.CostReport)
    assert [(f.name, f.type) for f in fields] == FIELDS
    assert list(ca.CostReport.__annotations__.items()) == FIELDS
    assert [f.default for f in fields[13:]] == [None, None, False]
    assert all(f.default is dataclasses.MISSING for f in fields[:13])
    assert (ca.CostReport.baseline_gpu_type, ca.CostReport.baseline_gpu_hourly_rate,
            ca.CostReport.gpu_downgraded) == (None, None, False)
    assert not any(hasattr(ca.CostReport, name) for name in NAMES[:13])


def test_class_is_what_the_hosts_dataclass_makes_of_the_same_namespace(ca):
    # What dataclass adds differs between interpreters (3.13 adds __replace__).
    # dataclass compiles its methods in the namespace of the class's module,
    # and adds __builtins__ there: the `ca` fixture takes it out again.
    namespace = {
        "__module__": "tarnwick.cost_attribution", "__qualname__": "CostReport",
        "__annotations__": dict(FIELDS), "baseline_gpu_type": None,
        "baseline_gpu_hourly_rate": None, "gpu_downgraded": False, "__str__": lambda self: "",
    }
    plain = dataclasses.dataclass(type("CostReport", (), namespace))
    assert (ca.CostReport.__module__, ca.CostReport.__qualname__) == ("tarnwick.cost_attribution", "CostReport")
    assert list(vars(ca.CostReport)) == list(vars(plain))
    assert (ca.CostReport.__doc__, ca.CostReport.__match_args__) == (plain.__doc__, plain.__match_args__)


def test_required_values_alone_take_defaults():
    r = ca.CostReport(*range(13))
    assert (r.baseline_gpu_type, r.baseline_gpu_hourly_rate, r.gpu_downgraded) == (None, None, False)
    assert r.gpu_downgraded is False


def test_positional_arguments_fill_fields_in_order():
    values = [object() for _ in range(16)]
    r = ca.CostReport(*values)
    assert all(getattr(r, name) is value for name, value in zip(NAMES, values, strict=True))
    assert list(vars(r)) == NAMES


@pytest.mark.parametrize("args, kwargs, text", [
    (range(17), {}, "CostReport.__init__() takes from 14 to 17 positional arguments but 18 were given"),
    (range(13), {"foo": 1}, "CostReport.__init__() got an unexpected keyword argument 'foo'"),
    (range(12), {}, "CostReport.__init__() missing 1 required positional argument: 'vram_savings_gb'"),
    (range(16), {"gpu_type": "x"}, "CostReport.__init__() got multiple values for argument 'gpu_type'"),
])
def test_constructor_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError) as exc:
        ca.CostReport(*args, **kwargs)
    assert str(exc.value) == text


def test_record_is_mutable_and_open():
    r = record()
    r.gpu_type = "T4"
    r.note = "kept"
    assert (r.gpu_type, r.note) == ("T4", "kept")


def test_text_reads_fields_through_the_protocol(monkeypatch):
    plain = record()
    text = str(plain)  # after this, the module knows where a plain record keeps its fields

    class Shouting(ca.CostReport):
        def __getattribute__(self, name):
            value = super().__getattribute__(name)
            return value.upper() if name == "gpu_type" else value

    assert str(Shouting(**dict(EX1, gpu_type="rtx a6000"))) == text
    monkeypatch.setattr(ca.CostReport, "num_gpus", property(lambda self: 9), raising=False)
    assert str(plain) == text.replace("4\u00d7", "9\u00d7")
    monkeypatch.undo()
    assert str(plain) == text


class LaterDescriptor:
    """A class attribute that may become a data descriptor without its owner changing."""


def test_text_reads_defaulted_fields_as_the_protocol_does(monkeypatch):
    # The last three fields have class defaults; the instance's own value wins
    # over them until the class holds a data descriptor for the name.
    r = record()
    text = str(r)
    del r.baseline_gpu_type  # the class default, None, shows again
    assert str(r) == str(record(baseline_gpu_type=None))
    r = record()
    monkeypatch.setattr(ca.CostReport, "baseline_gpu_type", LaterDescriptor())
    assert str(r) == text
    monkeypatch.setattr(LaterDescriptor, "__get__", lambda self, obj, owner=None: "H100 SXM", raising=False)
    monkeypatch.setattr(LaterDescriptor, "__set__", lambda self, obj, value: None, raising=False)
    assert str(r) == text.replace("4\u00d7 MI210", "4\u00d7 H100 SXM")


class SubReport(ca.CostReport):
    pass


@pytest.mark.parametrize("other, equal", [
    pytest.param(lambda: record(), True, id="same-values"),
    pytest.param(lambda: record(num_gpus=5), False, id="one-field"),
    pytest.param(lambda: record(gpu_downgraded=False), False, id="last-field"),
    pytest.param(lambda: SubReport(**EX1), False, id="subclass"),
    pytest.param(lambda: tuple(EX1.values()), False, id="tuple"),
    pytest.param(lambda: dict(EX1), False, id="dict"),
])
def test_equality(other, equal):
    a, b = record(), other()
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is (not equal)


def test_int_zero_equals_float_zero_in_savings_pct():
    assert record(cost_savings_pct=0) == record(cost_savings_pct=0.0)


def test_equality_defers_to_other_types():
    assert record().__eq__(tuple(EX1.values())) is NotImplemented


def test_unhashable():
    assert ca.CostReport.__hash__ is None
    with pytest.raises(TypeError) as exc:
        hash(record())
    assert str(exc.value) == "unhashable type: 'CostReport'"


@pytest.mark.parametrize("op, symbol", [
    (lambda a, b: a < b, "<"), (lambda a, b: a <= b, "<="),
    (lambda a, b: a > b, ">"), (lambda a, b: a >= b, ">="),
])
def test_no_ordering(op, symbol):
    with pytest.raises(TypeError) as exc:
        op(record(), record())
    assert str(exc.value) == f"'{symbol}' not supported between instances of 'CostReport' and 'CostReport'"


def test_match_args():
    assert ca.CostReport.__match_args__ == tuple(NAMES)
    match record():
        case ca.CostReport(hours, gpus, gpu):
            assert (hours, gpus, gpu) == (10.0, 4, "RTX A6000")
        case _:
            pytest.fail("positional pattern did not match")


def test_replace_asdict_astuple():
    r = record()
    changed = dataclasses.replace(r, num_gpus=8)
    assert type(changed) is ca.CostReport and changed.num_gpus == 8 and r.num_gpus == 4
    assert changed == record(num_gpus=8)
    assert list(dataclasses.asdict(r).items()) == list(EX1.items())
    assert dataclasses.astuple(r) == tuple(EX1.values())


def test_repr():
    r = record(gpu_downgraded=False, gpu_type="it's")
    text = repr(r)
    assert text.startswith("CostReport(training_hours=")
    assert text.endswith("gpu_downgraded=False)")
    assert text == "CostReport(" + ", ".join(f"{n}={getattr(r, n)!r}" for n in NAMES) + ")"


# --- report() -----------------------------------------------------------------

def tracker(hours=None, gpu_type="A100 40GB", rate=1.99, num_gpus=1, baseline_type=None,
            baseline_rate=None, oom=False, overhead=0.0, baseline_vram=0.0, tarnwick_vram=0.0):
    t = ca.CostTracker(gpu_type, num_gpus, rate, baseline_type,
                       rate if baseline_rate is None else baseline_rate)
    if hours is not None:
        t._start_time, t._end_time = 0.0, hours * 3600.0
    t.update_baseline_vram(baseline_vram, oom)
    t.update_tarnwick_vram(tarnwick_vram)
    t.update_throughput_overhead(overhead)
    return t


class HostFloat(float):
    """A float that report() does not price in doubles: it takes the host's
    arithmetic, which must give the same figures."""


@pytest.mark.parametrize("numbers", ["doubles", "host numbers"])
@pytest.mark.parametrize("run", PRICED_RUNS, ids=[run.name for run in PRICED_RUNS])
def test_report_prices_the_run(run, numbers):
    t = tracker(hours=run.hours, rate=run.gpu_hourly_rate, num_gpus=run.num_gpus,
                baseline_type="A100 80GB" if run.gpu_downgraded else None,
                baseline_rate=run.baseline_gpu_hourly_rate, oom=run.oom_risk, overhead=run.overhead_pct,
                baseline_vram=run.baseline_vram_gb, tarnwick_vram=run.tarnwick_vram_gb)
    if numbers == "host numbers":
        t.gpu_hourly_rate = HostFloat(t.gpu_hourly_rate)
    r = t.report()
    assert type(r) is ca.CostReport
    got = (r.training_hours, r.baseline_total_cost_usd, r.tarnwick_total_cost_usd,
           r.cost_savings_usd, r.cost_savings_pct, r.vram_savings_gb, r.gpu_downgraded)
    # Without a percentage the record holds the integer 0.
    expected = (run.hours, run.baseline_cost_usd, run.tarnwick_cost_usd, run.savings_usd,
                0 if run.savings_pct is None else run.savings_pct, run.vram_savings_gb, run.gpu_downgraded)
    assert got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]
    assert (r.num_gpus, r.gpu_type, r.gpu_hourly_rate, r.baseline_vram_gb, r.baseline_oom_risk,
            r.tarnwick_vram_gb, r.tarnwick_overhead_pct, r.baseline_gpu_type,
            r.baseline_gpu_hourly_rate) == (
        t.num_gpus, t.gpu_type, t.gpu_hourly_rate, t._baseline_vram_gb, t._oom_risk,
        t._tarnwick_vram_gb, t._throughput_overhead_pct, t.baseline_gpu_type,
        t.baseline_gpu_hourly_rate)


@pytest.mark.parametrize("baseline_type, downgraded", [
    ("".join(["A100 ", "40GB"]), False),  # an equal name in another object
    ("a100 40gb", True),                  # letter case counts
    ("A100 40GB ", True),
])
def test_downgraded_when_the_type_names_differ(baseline_type, downgraded):
    r = tracker(hours=1.0, baseline_type=baseline_type, baseline_rate=3.0).report()
    assert r.gpu_downgraded is downgraded
    assert r.baseline_total_cost_usd == (3.0 if downgraded else 1.99)


def test_report_leaves_tracker_unchanged_and_builds_new_records():
    t = tracker(hours=2.0, oom=True, overhead=5.0)
    before = list(vars(t).items())
    first, second = t.report(), t.report()
    assert first == second and first is not second
    assert list(vars(t).items()) == before


def test_pass_through_fields_are_the_tracker_objects():
    t = ca.CostTracker("".join(["Ru", "n"]), int("1000000007"), float("2.75"),
                       "".join(["Ba", "se"]), float("3.25"))
    t._start_time, t._end_time = 0.0, 3600.0
    t._baseline_vram_gb, t._tarnwick_vram_gb = float("70.5"), float("30.25")
    t._throughput_overhead_pct = float("1.5")
    t._oom_risk = ["host", "flag"]  # a truthy non-bool is passed on as stored
    r = t.report()
    pairs = [
        (r.gpu_type, t.gpu_type), (r.num_gpus, t.num_gpus),
        (r.gpu_hourly_rate, t.gpu_hourly_rate), (r.baseline_gpu_type, t.baseline_gpu_type),
        (r.baseline_gpu_hourly_rate, t.baseline_gpu_hourly_rate),
        (r.baseline_vram_gb, t._baseline_vram_gb), (r.tarnwick_vram_gb, t._tarnwick_vram_gb),
        (r.tarnwick_overhead_pct, t._throughput_overhead_pct), (r.baseline_oom_risk, t._oom_risk),
    ]
    assert all(a is b for a, b in pairs)
    assert r.gpu_downgraded is True


@pytest.mark.parametrize("oom_flag, baseline_cost", [("yes", 3.0), ("", 2.0), (0, 2.0)])
def test_host_stored_oom_flag_by_truth(oom_flag, baseline_cost):
    t = tracker(hours=1.0, rate=2.0)
    t._oom_risk = oom_flag
    r = t.report()
    assert r.baseline_total_cost_usd == baseline_cost and r.baseline_oom_risk is oom_flag


def test_host_stored_int_vram_subtracts_as_int():
    t = tracker(hours=1.0)
    t._baseline_vram_gb, t._tarnwick_vram_gb = 70, 35
    r = t.report()
    assert type(r.vram_savings_gb) is int and r.vram_savings_gb == 35


@pytest.mark.parametrize("attr, value, downgraded, operation", [
    ("gpu_hourly_rate", "2.0", False, lambda: 1.0 * "2.0"),
    ("baseline_gpu_hourly_rate", "2.0", True, lambda: 1.0 * "2.0"),
    ("num_gpus", 10**400, False, lambda: (1.0 * 1.99) * 10**400),
    ("_throughput_overhead_pct", Decimal(10), False, lambda: 1.0 * (1 + Decimal(10) / 100)),
])
def test_host_arithmetic_errors_propagate(attr, value, downgraded, operation):
    t = tracker(hours=1.0, baseline_type="T4" if downgraded else None)
    setattr(t, attr, value)
    before = list(vars(t).items())
    error, text = host_error(operation)
    with pytest.raises(error) as exc:
        t.report()
    assert str(exc.value) == text
    assert list(vars(t).items()) == before


def test_report_uses_rebound_record_class(monkeypatch):
    calls = []
    sentinel = object()

    def fake_report_class(*args, **kwargs):
        calls.append((args, kwargs))
        return sentinel

    t = tracker(hours=2.0, num_gpus=4, baseline_type="A100 80GB", baseline_rate=2.49,
                overhead=5.0, baseline_vram=70.0, tarnwick_vram=35.0, oom=True)
    expected = dataclasses.asdict(t.report())
    monkeypatch.setattr(ca, "CostReport", fake_report_class)
    assert t.report() is sentinel
    [(args, kwargs)] = calls
    assert args == () and list(kwargs) == NAMES and kwargs == expected


def test_report_fills_fields_by_name_whatever_code_the_init_runs(monkeypatch):
    # The generated __init__ given code whose parameters are the fields in reverse.
    namespace = {}
    exec(f"def __init__(self, {', '.join(reversed(NAMES))}):\n"
         + "".join(f"    self.{name} = {name}\n" for name in NAMES), namespace)
    t = tracker(hours=2.0, num_gpus=4, baseline_type="A100 80GB", baseline_rate=2.49,
                overhead=5.0, baseline_vram=70.0, tarnwick_vram=35.0, oom=True)
    expected = list(vars(t.report()).items())
    monkeypatch.setattr(ca.CostReport.__init__, "__code__", namespace["__init__"].__code__)
    assert list(vars(t.report()).items()) == expected


# --- the text -----------------------------------------------------------------

LAYOUT_CASES = [
    # record values, changes to them, the expected text's name in tests/expected
    pytest.param(EX1, {}, "downgraded", id="first-example"),
    pytest.param(EX2, {}, "same_gpu", id="same-gpu"),
    pytest.param(EX1, dict(baseline_oom_risk=False), "downgraded_no_oom", id="baseline-no-status"),
    pytest.param(EX2, dict(baseline_oom_risk=False), "same_gpu_no_oom", id="single-no-status"),
    # a downgraded record without a baseline type shows the run's GPU twice
    pytest.param(EX1, dict(baseline_gpu_type=None), "downgraded_no_baseline_type", id="downgraded-no-baseline"),
    pytest.param(EX1, dict(baseline_gpu_type=""), "downgraded_no_baseline_type", id="downgraded-empty-baseline"),
    # the baseline rate is only formatted where it is shown
    pytest.param(EX1, dict(baseline_gpu_type="", baseline_gpu_hourly_rate=None, baseline_oom_risk=False),
                 "downgraded_no_baseline_type_no_oom", id="downgraded-empty-baseline-no-status"),
    # the baseline type is only looked at when the flag says downgraded
    pytest.param(EX2, dict(baseline_gpu_type="MI210", baseline_gpu_hourly_rate=None), "same_gpu",
                 id="not-downgraded-ignores-baseline"),
    # host objects in the flags count by their truth value
    pytest.param(EX1, dict(gpu_downgraded=1, baseline_oom_risk="yes"), "downgraded", id="truthy-flags"),
    pytest.param(EX2, dict(gpu_downgraded=[], baseline_oom_risk=0), "same_gpu_no_oom", id="falsy-flags"),
]


@pytest.mark.parametrize("base, changes, expected", LAYOUT_CASES)
def test_layouts(base, changes, expected):
    assert str(record(base, **changes)) == "\n".join(report_lines(expected))


class OwnFormat(float):
    def __format__(self, fmt):
        return f"<{float(self)!r}|{fmt}>"


class PlainFloatSub(float):
    pass


FORMAT_VALUES = [
    2.675, 0.125, 31.25, -1.25, -0.004, -0.0, 0.0, 1e20, 1e300, 5e-324, INF, -INF, NAN, -NAN,
    0, -3, True, False, 10**30, PlainFloatSub(2.675), OwnFormat(2.5), Decimal("2.675"),
    Decimal("-0.04"),
]

def with_shown(lines, index, shown, instead):
    """The lines with the one occurrence of `shown` in line `index` replaced."""
    assert lines[index].count(shown) == 1, (lines[index], shown)
    return lines[:index] + [lines[index].replace(shown, instead)] + lines[index + 1:]


# field, format, index of its line in the EX1 text
FORMATTED_FIELDS = [
    ("training_hours", ".2f", 3),
    ("baseline_gpu_hourly_rate", ".2f", 6),
    ("baseline_vram_gb", ".2f", 7),
    ("baseline_total_cost_usd", ".2f", 8),
    ("gpu_hourly_rate", ".2f", 12),
    ("tarnwick_vram_gb", ".2f", 13),
    ("vram_savings_gb", ".1f", 13),
    ("tarnwick_total_cost_usd", ".2f", 14),
    ("tarnwick_overhead_pct", "+.1f", 15),
    ("cost_savings_usd", ".2f", 17),
    ("cost_savings_pct", ".1f", 17),
]


@pytest.mark.parametrize("value", FORMAT_VALUES, ids=repr)
@pytest.mark.parametrize("field, fmt, index", FORMATTED_FIELDS, ids=[f[0] for f in FORMATTED_FIELDS])
def test_field_formatting(field, fmt, index, value):
    expected = with_shown(FIRST_EXAMPLE_LINES, index, format(EX1[field], fmt), format(value, fmt))
    assert str(record(**{field: value})) == "\n".join(expected)


SAME_GPU_LINES = report_lines("same_gpu")


@pytest.mark.parametrize("num_gpus, shown", [(-3, "-3"), (0, "0"), (7, "7"), (10**30, str(10**30))])
def test_num_gpus_plain(num_gpus, shown):
    expected = with_shown(with_shown(FIRST_EXAMPLE_LINES, 6, "4×", f"{shown}×"), 12, "4×", f"{shown}×")
    assert str(record(num_gpus=num_gpus)) == "\n".join(expected)
    expected = with_shown(SAME_GPU_LINES, 5, "2×", f"{shown}×")
    assert str(record(EX2, num_gpus=num_gpus)) == "\n".join(expected)


@pytest.mark.parametrize("name", ["", "\udc80", "RTX\t💰 é", "x{}%s"])
def test_gpu_names_shown_verbatim(name):
    expected = with_shown(with_shown(FIRST_EXAMPLE_LINES, 6, "MI210", "B" + name), 12, "RTX A6000", name)
    assert str(record(gpu_type=name, baseline_gpu_type="B" + name)) == "\n".join(expected)
    expected = with_shown(SAME_GPU_LINES, 5, "A100 80GB", name)
    assert str(record(EX2, gpu_type=name)) == "\n".join(expected)


@pytest.mark.parametrize("field, value, fmt", [
    ("baseline_gpu_hourly_rate", None, ".2f"),
    ("tarnwick_vram_gb", "38", ".2f"),
    ("training_hours", 10**400, ".2f"),
    ("cost_savings_pct", None, ".1f"),
    ("tarnwick_overhead_pct", [2.0], "+.1f"),
])
def test_unformattable_field_raises_host_error(field, value, fmt):
    error, text = host_error(lambda: format(value, fmt))
    with pytest.raises(error) as exc:
        str(record(**{field: value}))
    assert str(exc.value) == text


class Spy:
    """A field value that logs each hook the text calls on it, and otherwise
    behaves as the value it stands for."""

    def __init__(self, log, field, value):
        self.log, self.field, self.value = log, field, value

    def __format__(self, spec):
        self.log.append(f"format {self.field}")
        return format(self.value, spec)


class FlagSpy(Spy):
    def __bool__(self):
        self.log.append(f"bool {self.field}")
        return bool(self.value)


class TextSpy(Spy):
    """Tested for truth by its length, as a str is."""

    def __len__(self):
        self.log.append(f"len {self.field}")
        return len(self.value)


SPY_TYPES = {"gpu_downgraded": FlagSpy, "baseline_oom_risk": FlagSpy, "baseline_gpu_type": TextSpy}


def spy_record(base, **changes):
    log = []
    values = {**base, **changes}
    spies = {name: SPY_TYPES.get(name, Spy)(log, name, value) for name, value in values.items()}
    return ca.CostReport(**spies), log, str(record(values))


def formats(*fields):
    return [f"format {field}" for field in fields]


TARNWICK_SECTION = formats("tarnwick_vram_gb", "vram_savings_gb", "tarnwick_total_cost_usd",
                           "tarnwick_overhead_pct", "cost_savings_usd", "cost_savings_pct")
SINGLE_GPU_BLOCK = formats("num_gpus", "gpu_type", "gpu_hourly_rate", "baseline_vram_gb",
                           "baseline_total_cost_usd")
TARNWICK_GPU_LINE = formats("num_gpus", "gpu_type", "gpu_hourly_rate")

HOOK_ORDER_CASES = [
    pytest.param(
        EX1, {},
        ["format training_hours", "bool gpu_downgraded", "len baseline_gpu_type",
         *formats("num_gpus", "baseline_gpu_type", "baseline_gpu_hourly_rate", "baseline_vram_gb",
                  "baseline_total_cost_usd"),
         "bool baseline_oom_risk", "bool gpu_downgraded", *TARNWICK_GPU_LINE, *TARNWICK_SECTION],
        id="baseline-block"),
    pytest.param(
        EX1, dict(baseline_gpu_type=""),
        ["format training_hours", "bool gpu_downgraded", "len baseline_gpu_type", *SINGLE_GPU_BLOCK,
         "bool baseline_oom_risk", "bool gpu_downgraded", *TARNWICK_GPU_LINE, *TARNWICK_SECTION],
        id="downgraded-single-gpu-block"),
    pytest.param(
        EX2, {},
        ["format training_hours", "bool gpu_downgraded", *SINGLE_GPU_BLOCK,
         "bool baseline_oom_risk", "bool gpu_downgraded", *TARNWICK_SECTION],
        id="single-gpu-block"),
]


@pytest.mark.parametrize("base, changes, hooks", HOOK_ORDER_CASES)
def test_text_calls_field_hooks_in_output_order(base, changes, hooks):
    spied, log, plain_text = spy_record(base, **changes)
    assert str(spied) == plain_text
    assert log == hooks


class Fault(Exception):
    pass


class Faulty:
    """Fails every hook with the name of the field that holds it."""

    def __init__(self, field):
        self.field = field

    def __format__(self, spec):
        raise Fault(self.field)

    def __bool__(self):
        raise Fault(self.field)


class TrueOnce:
    """True at the first truth test, failing at the next."""

    def __init__(self):
        self.tested = False

    def __bool__(self):
        if self.tested:
            raise Fault("second test")
        self.tested = True
        return True


def faulty(*fields):
    return {field: Faulty(field) for field in fields}


# Two faulty fields: the one the text reaches first decides the exception.
FAULT_CASES = [
    pytest.param(EX1, dict(training_hours=10**400, **faulty("gpu_downgraded")),
                 OverflowError, "int too large to convert to float", id="duration-before-flag"),
    pytest.param(EX1, faulty("gpu_downgraded", "num_gpus"), Fault, "gpu_downgraded",
                 id="flag-before-block"),
    pytest.param(EX1, faulty("baseline_gpu_type", "num_gpus"), Fault, "baseline_gpu_type",
                 id="baseline-type-before-its-line"),
    pytest.param(EX1, faulty("num_gpus", "baseline_gpu_type")
                 | dict(gpu_downgraded=False), Fault, "num_gpus", id="baseline-type-unasked"),
    pytest.param(EX1, faulty("baseline_gpu_hourly_rate", "baseline_vram_gb"), Fault,
                 "baseline_gpu_hourly_rate", id="gpu-line-before-vram-line"),
    pytest.param(EX2, faulty("baseline_oom_risk", "baseline_total_cost_usd"), Fault,
                 "baseline_total_cost_usd", id="cost-before-status"),
    pytest.param(EX2, faulty("baseline_oom_risk", "tarnwick_vram_gb"), Fault, "baseline_oom_risk",
                 id="status-before-tarnwick-section"),
    pytest.param(EX1, dict(gpu_downgraded=TrueOnce(), **faulty("baseline_oom_risk")), Fault,
                 "baseline_oom_risk", id="status-before-second-flag-test"),
    pytest.param(EX1, dict(gpu_downgraded=TrueOnce(), **faulty("tarnwick_vram_gb")), Fault,
                 "second test", id="second-flag-test-before-vram-line"),
    pytest.param(EX1, faulty("vram_savings_gb", "tarnwick_vram_gb"), Fault, "tarnwick_vram_gb",
                 id="left-to-right-in-a-line"),
    pytest.param(EX1, faulty("cost_savings_pct", "cost_savings_usd"), Fault, "cost_savings_usd",
                 id="savings-line"),
]


@pytest.mark.parametrize("base, changes, error, text", FAULT_CASES)
def test_first_failing_field_in_output_order_wins(base, changes, error, text):
    with pytest.raises(error) as info:
        str(record(base, **changes))
    assert str(info.value) == text


def test_missing_baseline_rate_with_baseline_block():
    with pytest.raises(TypeError) as exc:
        str(record(baseline_gpu_hourly_rate=None))
    assert str(exc.value) == "unsupported format string passed to NoneType.__format__"


def test_every_text_conversion_uses_the_report(capsys):
    r = record()
    text = "\n".join(FIRST_EXAMPLE_LINES)
    assert type(str(r)) is str
    assert str(r) == f"{r}" == format(r, "") == ca.CostReport.__str__(r) == text
    print(r)
    assert capsys.readouterr().out == text + "\n"
    assert repr(r) != text
