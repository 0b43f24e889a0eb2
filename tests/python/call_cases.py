"""Calls of every published callable and how each must end: the one table
of binding and conversion cases.

test_binding.py makes each call in the four ways a call can be made;
test_estimate.py also checks that a refused estimate did no work.
"""

import math
from decimal import Decimal
from fractions import Fraction

from expected_texts import (
    SUBCLASS_SENTENCE,
    arity_text,
    incorrect_type_text,
    keywords_must_be_strings_text,
    multiple_values_text,
    not_real_text,
    unexpected_keyword_text,
)

# Placeholders in a case's arguments, replaced by the test's own objects.
TRACKER = object()
REPORT = object()


class MyStr(str):
    pass


class Index:
    """A number known to the host only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no float for you")


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth for you")


class Truth:
    """A host object whose truth value is its own __bool__'s answer."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


# --- expected outcomes -------------------------------------------------------


class Outcome:
    """How a call must end."""

    def prepare(self, subjects):
        """Sets the subjects up before the call; most outcomes need nothing."""


class Raises(Outcome):
    def __init__(self, exc_type, message):
        self.exc_type = exc_type
        self.message = message

    def check(self, outcome, form, subjects):
        assert isinstance(outcome, BaseException), f"returned {outcome!r}"
        assert type(outcome) is self.exc_type, repr(outcome)
        text = str(outcome)
        if isinstance(self.message, str):
            assert text == self.message
        else:
            self.message(text, form)


class Returns(Outcome):
    def __init__(self, check):
        self._check = check

    def check(self, outcome, form, subjects):
        assert not isinstance(outcome, BaseException), repr(outcome)
        self._check(outcome, subjects)


def arity(name, word, count, given):
    return Raises(TypeError, arity_text(name, word, count, given))


def multiple(name, keyword):
    return Raises(TypeError, multiple_values_text(name, keyword))


def unexpected(name, keyword):
    return Raises(TypeError, unexpected_keyword_text(name, keyword))


def wrong_type(param, expected, got):
    return Raises(TypeError, incorrect_type_text(param, expected, got))


def str_subclass(param):
    return Raises(TypeError, incorrect_type_text(param, "str", "MyStr") + SUBCLASS_SENTENCE)


def keywords_not_text(name, binder_reachable=True):
    # A call that carries a keyword dictionary is refused by the interpreter
    # before the binder sees it; only the raw fast call reaches the binder.
    def match(text, form):
        allowed = {keywords_must_be_strings_text(name)}
        if form != "vectorcall" or not binder_reachable:
            allowed.add("keywords must be strings")
        assert text in allowed

    return Raises(TypeError, match)


NOT_REAL_STR = Raises(TypeError, not_real_text("str"))
NOT_REAL_NONE = Raises(TypeError, not_real_text("NoneType"))
TOO_BIG_FOR_FLOAT = Raises(OverflowError, "int too large to convert to float")
NAN_TO_INT = Raises(ValueError, "cannot convert float NaN to integer")
INF_TO_INT = Raises(OverflowError, "cannot convert float infinity to integer")
FLOAT_HOOK = Raises(ZeroDivisionError, "no float for you")
TRUTH_HOOK = Raises(ZeroDivisionError, "no truth for you")

NOT_STORED = object()


class Stores(Returns):
    """The call returned None and stored `value` (of that exact type) as the
    tracker's attribute `name`."""

    def __init__(self, name, value):
        super().__init__(self._stored)
        self.name, self.value = name, value

    def prepare(self, subjects):
        # A value no call stores, so that a store that never happened shows.
        setattr(subjects["tracker"], self.name, NOT_STORED)

    def _stored(self, result, subjects):
        assert result is None
        stored = getattr(subjects["tracker"], self.name)
        assert type(stored) is type(self.value) and stored == self.value


def new_tracker_has(**expected):
    def check(result, subjects):
        for name, value in expected.items():
            stored = getattr(result, name)
            assert type(stored) is type(value) and stored == value, name

    return Returns(check)


def returns_equal(value):
    def check(result, subjects):
        assert type(result) is type(value) and result == value

    return Returns(check)


def returns_report(**expected):
    def check(result, subjects):
        assert type(result).__name__ == "CostReport"
        for name, value in expected.items():
            stored = getattr(result, name)
            assert type(stored) is type(value) and stored == value, name

    return Returns(check)


def returns_report_text(result, subjects):
    assert type(result) is str and result == str(subjects["report"])


def sets_time(attr):
    def check(result, subjects):
        assert result is None
        assert type(getattr(subjects["tracker"], attr)) is float

    return Returns(check)


# --- the table ---------------------------------------------------------------

MSG = "_min_sufficient_gpu"
EST = "estimate_savings"
THREE = (40.0, 20.0, 2.0)

CASES = [
    # _min_sufficient_gpu(required_vram_gb): exactly 1
    ("no argument", MSG, (), {}, arity(MSG, "exactly", 1, 0)),
    ("two arguments", MSG, (30, 40), {}, arity(MSG, "exactly", 1, 2)),
    ("arity before keywords", MSG, (30, 40), {"bogus": 1}, arity(MSG, "exactly", 1, 2)),
    ("unknown keyword", MSG, (), {"required_vram_gb": 30, "gpu": 1}, unexpected(MSG, "gpu")),
    ("given twice", MSG, (30,), {"required_vram_gb": 30}, multiple(MSG, "required_vram_gb")),
    ("keyword not text", MSG, (), {1: 30}, keywords_not_text(MSG)),
    ("text", MSG, ("30",), {}, NOT_REAL_STR),
    ("None", MSG, (None,), {}, NOT_REAL_NONE),
    ("huge int", MSG, (10**400,), {}, TOO_BIG_FOR_FLOAT),
    ("__float__ raises", MSG, (BadFloat(),), {}, FLOAT_HOOK),
    ("by keyword", MSG, (), {"required_vram_gb": 30}, returns_equal("RTX A6000")),
    ("__index__", MSG, (Index(30),), {}, returns_equal("RTX A6000")),
    ("__float__", MSG, (Fraction(97, 2),), {}, returns_equal("MI210")),
    # estimate_savings(...): at least 3, at most 7
    ("two", EST, (40.0, 20.0), {}, arity(EST, "at least", 3, 2)),
    ("eight", EST, (*THREE, "T4", 1, 2.0, None, 8), {}, arity(EST, "at most", 7, 8)),
    ("nothing", EST, (), {}, arity(EST, "at least", 3, 0)),
    ("gap in required", EST, (40.0,), {"training_hours": 2.0}, arity(EST, "at least", 3, 1)),
    ("first required missing", EST, (), {"tarnwick_vram_gb": 20.0, "training_hours": 2.0}, arity(EST, "at least", 3, 0)),
    ("unknown before missing", EST, (40.0,), {"size": 2}, unexpected(EST, "size")),
    ("given twice", EST, THREE, {"baseline_vram_gb": 1.0}, multiple(EST, "baseline_vram_gb")),
    ("keyword not text", EST, THREE, {1: 2}, keywords_not_text(EST)),
    ("num_gpus text", EST, THREE, {"num_gpus": "2"}, wrong_type("num_gpus", "int", "str")),
    ("num_gpus NaN", EST, THREE, {"num_gpus": math.nan}, NAN_TO_INT),
    ("num_gpus inf", EST, THREE, {"num_gpus": math.inf}, INF_TO_INT),
    ("gpu_type None", EST, THREE, {"gpu_type": None}, wrong_type("gpu_type", "str", "NoneType")),
    ("gpu_type subclass", EST, THREE, {"gpu_type": MyStr("T4")}, str_subclass("gpu_type")),
    ("baseline type int", EST, THREE, {"baseline_gpu_type": 5}, wrong_type("baseline_gpu_type", "str", "int")),
    ("baseline type subclass", EST, THREE, {"baseline_gpu_type": MyStr("T4")}, str_subclass("baseline_gpu_type")),
    ("int before text", EST, (*THREE, None, "x"), {}, wrong_type("num_gpus", "int", "str")),
    ("real before text", EST, THREE, {"gpu_type": None, "overhead_pct": "x"}, NOT_REAL_STR),
    ("first real first", EST, ("a", None, 2.0), {"gpu_type": 5}, NOT_REAL_STR),
    ("later real", EST, (40.0, None, "a"), {}, NOT_REAL_NONE),
    ("huge int", EST, (40.0, 10**400, 2.0), {}, TOO_BIG_FOR_FLOAT),
    ("int before later real", EST, (*THREE, "A100 40GB", "x", "y"), {}, wrong_type("num_gpus", "int", "str")),
    (
        "all by keyword",
        EST,
        (),
        {
            "baseline_vram_gb": 40,
            "tarnwick_vram_gb": 20,
            "training_hours": 2,
            "gpu_type": "T4",
            "num_gpus": 2.9,
            "overhead_pct": 0,
            "baseline_gpu_type": None,
        },
        returns_report(gpu_type="T4", num_gpus=2, tarnwick_vram_gb=20.0, baseline_vram_gb=40.0),
    ),
    # CostTracker(...) -> __init__(self, ...): at least 1, at most 6
    ("seven", "CostTracker", ("A40", 1, None, None, None, 6), {}, arity("__init__", "at most", 6, 7)),
    ("unbound nothing", "CostTracker.__init__", (), {}, arity("__init__", "at least", 1, 0)),
    ("unknown keyword", "CostTracker", (), {"gpu": "T4"}, unexpected("__init__", "gpu")),
    ("given twice", "CostTracker", ("T4",), {"gpu_type": "T4"}, multiple("__init__", "gpu_type")),
    ("self by keyword", "CostTracker", (), {"self": 1}, multiple("__init__", "self")),
    ("keyword not text", "CostTracker", (), {1: 2}, keywords_not_text("__init__", binder_reachable=False)),
    ("unbound keyword not text", "CostTracker.__init__", (TRACKER,), {1: 2}, keywords_not_text("__init__")),
    ("binding before conversion", "CostTracker", (None,), {"bogus": 1}, unexpected("__init__", "bogus")),
    ("gpu_type None", "CostTracker", (None,), {}, wrong_type("gpu_type", "str", "NoneType")),
    ("gpu_type subclass", "CostTracker", (MyStr("T4"),), {}, str_subclass("gpu_type")),
    ("baseline type int", "CostTracker", (), {"baseline_gpu_type": 5}, wrong_type("baseline_gpu_type", "str", "int")),
    ("num_gpus text", "CostTracker", ("T4", "2"), {}, wrong_type("num_gpus", "int", "str")),
    ("num_gpus None", "CostTracker", ("T4", None), {}, wrong_type("num_gpus", "int", "NoneType")),
    ("num_gpus NaN", "CostTracker", ("T4", math.nan), {}, NAN_TO_INT),
    ("rate text", "CostTracker", ("T4", 1, "3"), {}, wrong_type("custom_hourly_rate", "float", "str")),
    ("baseline rate text", "CostTracker", (), {"baseline_hourly_rate": "3"}, wrong_type("baseline_hourly_rate", "float", "str")),
    ("rate huge int", "CostTracker", (), {"custom_hourly_rate": 10**400}, TOO_BIG_FOR_FLOAT),
    ("rate __float__ raises", "CostTracker", (), {"custom_hourly_rate": BadFloat()}, FLOAT_HOOK),
    ("int before text", "CostTracker", (5, "x"), {}, wrong_type("num_gpus", "int", "str")),
    ("parameter order", "CostTracker", (), {"custom_hourly_rate": "y", "num_gpus": "x"}, wrong_type("num_gpus", "int", "str")),
    ("real before text", "CostTracker", (None,), {"baseline_hourly_rate": "3"}, wrong_type("baseline_hourly_rate", "float", "str")),
    ("num_gpus float", "CostTracker", ("T4", 2.9), {}, new_tracker_has(num_gpus=2)),
    ("num_gpus True", "CostTracker", ("T4", True), {}, new_tracker_has(num_gpus=1)),
    ("num_gpus negative float", "CostTracker", ("T4", -2.7), {}, new_tracker_has(num_gpus=-2)),
    ("num_gpus __int__", "CostTracker", ("T4", Fraction(7, 2)), {}, new_tracker_has(num_gpus=3)),
    ("rate int", "CostTracker", ("T4",), {"custom_hourly_rate": 3}, new_tracker_has(gpu_hourly_rate=3.0)),
    ("rate Decimal", "CostTracker", ("T4",), {"custom_hourly_rate": Decimal("1.25")}, new_tracker_has(gpu_hourly_rate=1.25)),
    ("rate int rounds", "CostTracker", ("T4",), {"custom_hourly_rate": 2**60 + 1},
     new_tracker_has(gpu_hourly_rate=float(2**60))),
    ("rate True", "CostTracker", ("T4",), {"baseline_hourly_rate": True}, new_tracker_has(baseline_gpu_hourly_rate=1.0)),
    ("baseline type None", "CostTracker", ("T4",), {"baseline_gpu_type": None}, new_tracker_has(baseline_gpu_type="T4")),
    ("unbound by keyword", "CostTracker.__init__", (), {"self": TRACKER, "gpu_type": "V100"}, Stores("gpu_type", "V100")),
    ("again, num_gpus text", "tracker.__init__", ("V100", "x"), {}, wrong_type("num_gpus", "int", "str")),
    ("again, gpu_type None", "tracker.__init__", (None, 2), {}, wrong_type("gpu_type", "str", "NoneType")),
    # start / stop(self): exactly 1
    ("extra", "tracker.start", (1,), {}, arity("start", "exactly", 1, 2)),
    ("arity before keywords", "tracker.start", (1,), {"bogus": 1}, arity("start", "exactly", 1, 2)),
    ("unknown keyword", "tracker.start", (), {"bogus": 1}, unexpected("start", "bogus")),
    ("self twice", "tracker.start", (), {"self": TRACKER}, multiple("start", "self")),
    ("unbound nothing", "CostTracker.start", (), {}, arity("start", "exactly", 1, 0)),
    ("keyword not text", "tracker.start", (), {1: 2}, keywords_not_text("start")),
    ("self by keyword", "CostTracker.start", (), {"self": TRACKER}, sets_time("_start_time")),
    ("extra", "tracker.stop", (1,), {}, arity("stop", "exactly", 1, 2)),
    ("unknown keyword", "tracker.stop", (), {"when": 1}, unexpected("stop", "when")),
    ("unbound nothing", "CostTracker.stop", (), {}, arity("stop", "exactly", 1, 0)),
    ("self by keyword", "CostTracker.stop", (), {"self": TRACKER}, sets_time("_end_time")),
    # update_baseline_vram(self, gb, oom_risk=False): at least 2, at most 3
    ("four", "tracker.update_baseline_vram", (1.0, True, 3), {}, arity("update_baseline_vram", "at most", 3, 4)),
    ("nothing", "tracker.update_baseline_vram", (), {}, arity("update_baseline_vram", "at least", 2, 1)),
    ("only flag", "tracker.update_baseline_vram", (), {"oom_risk": True}, arity("update_baseline_vram", "at least", 2, 1)),
    ("unbound only gb", "CostTracker.update_baseline_vram", (), {"gb": 1.0}, arity("update_baseline_vram", "at least", 2, 0)),
    ("gb twice", "tracker.update_baseline_vram", (1.0,), {"gb": 1.0}, multiple("update_baseline_vram", "gb")),
    ("unknown keyword", "tracker.update_baseline_vram", (1.0,), {"size": 2}, unexpected("update_baseline_vram", "size")),
    ("keyword order 1", "tracker.update_baseline_vram", (1.0,), {"size": 2, "gb": 3}, unexpected("update_baseline_vram", "size")),
    ("keyword order 2", "tracker.update_baseline_vram", (1.0,), {"gb": 3, "size": 2}, multiple("update_baseline_vram", "gb")),
    ("keyword not text", "tracker.update_baseline_vram", (1.0,), {1: 2}, keywords_not_text("update_baseline_vram")),
    ("gb text", "tracker.update_baseline_vram", ("1",), {}, NOT_REAL_STR),
    ("truth raises", "tracker.update_baseline_vram", (1.0, BadTruth()), {}, TRUTH_HOOK),
    ("gb before flag", "tracker.update_baseline_vram", ("1", BadTruth()), {}, NOT_REAL_STR),
    ("flag empty list", "tracker.update_baseline_vram", (5,), {"oom_risk": []}, Stores("_oom_risk", False)),
    ("flag text", "tracker.update_baseline_vram", (5,), {"oom_risk": "no"}, Stores("_oom_risk", True)),
    ("flag None", "tracker.update_baseline_vram", (5, None), {}, Stores("_oom_risk", False)),
    ("flag zero float", "tracker.update_baseline_vram", (5, 0.0), {}, Stores("_oom_risk", False)),
    ("flag __bool__ false", "tracker.update_baseline_vram", (5, Truth(False)), {}, Stores("_oom_risk", False)),
    ("flag __bool__ true", "tracker.update_baseline_vram", (5,), {"oom_risk": Truth(True)}, Stores("_oom_risk", True)),
    ("flag non-empty list", "tracker.update_baseline_vram", (5, [0]), {}, Stores("_oom_risk", True)),
    ("gb int", "tracker.update_baseline_vram", (5,), {}, Stores("_baseline_vram_gb", 5.0)),
    ("unbound by keyword", "CostTracker.update_baseline_vram", (), {"gb": 7, "self": TRACKER}, Stores("_baseline_vram_gb", 7.0)),
    # update_tarnwick_vram / update_throughput_overhead(self, x): exactly 2
    ("nothing", "tracker.update_tarnwick_vram", (), {}, arity("update_tarnwick_vram", "exactly", 2, 1)),
    ("extra", "tracker.update_tarnwick_vram", (1.0, 2.0), {}, arity("update_tarnwick_vram", "exactly", 2, 3)),
    ("unbound only gb", "CostTracker.update_tarnwick_vram", (), {"gb": 1.0}, arity("update_tarnwick_vram", "exactly", 2, 0)),
    ("unknown keyword", "tracker.update_tarnwick_vram", (), {"size": 1.0}, unexpected("update_tarnwick_vram", "size")),
    ("text", "tracker.update_tarnwick_vram", ("3",), {}, NOT_REAL_STR),
    ("None", "tracker.update_tarnwick_vram", (None,), {}, NOT_REAL_NONE),
    ("huge int", "tracker.update_tarnwick_vram", (10**400,), {}, TOO_BIG_FOR_FLOAT),
    ("int", "tracker.update_tarnwick_vram", (3,), {}, Stores("_tarnwick_vram_gb", 3.0)),
    ("True", "tracker.update_tarnwick_vram", (True,), {}, Stores("_tarnwick_vram_gb", 1.0)),
    ("__index__", "tracker.update_tarnwick_vram", (), {"gb": Index(7)}, Stores("_tarnwick_vram_gb", 7.0)),
    ("nothing", "tracker.update_throughput_overhead", (), {}, arity("update_throughput_overhead", "exactly", 2, 1)),
    ("unknown keyword", "tracker.update_throughput_overhead", (), {"pct": 1.0}, unexpected("update_throughput_overhead", "pct")),
    ("given twice", "tracker.update_throughput_overhead", (1.0,), {"percent": 1.0}, multiple("update_throughput_overhead", "percent")),
    ("text", "tracker.update_throughput_overhead", ("5",), {}, NOT_REAL_STR),
    ("__float__ raises", "tracker.update_throughput_overhead", (BadFloat(),), {}, FLOAT_HOOK),
    ("__float__", "tracker.update_throughput_overhead", (), {"percent": Fraction(1, 4)}, Stores("_throughput_overhead_pct", 0.25)),
    # report(self): exactly 1
    ("extra", "tracker.report", (1,), {}, arity("report", "exactly", 1, 2)),
    ("unbound nothing", "CostTracker.report", (), {}, arity("report", "exactly", 1, 0)),
    ("unknown keyword", "tracker.report", (), {"verbose": True}, unexpected("report", "verbose")),
    ("keyword not text", "tracker.report", (), {1: 2}, keywords_not_text("report")),
    ("self by keyword", "CostTracker.report", (), {"self": TRACKER}, returns_report(gpu_type="T4", num_gpus=1)),
    # training_hours getter(self): exactly 1
    ("nothing", "training_hours.fget", (), {}, arity("training_hours", "exactly", 1, 0)),
    ("extra", "training_hours.fget", (TRACKER, 1), {}, arity("training_hours", "exactly", 1, 2)),
    ("unknown keyword", "training_hours.fget", (TRACKER,), {"x": 1}, unexpected("training_hours", "x")),
    ("self twice", "training_hours.fget", (TRACKER,), {"self": TRACKER}, multiple("training_hours", "self")),
    ("keyword not text", "training_hours.fget", (TRACKER,), {1: 2}, keywords_not_text("training_hours")),
    ("self by keyword", "training_hours.fget", (), {"self": TRACKER}, returns_equal(0.0)),
    # CostReport.__str__(self): exactly 1
    ("unbound nothing", "CostReport.__str__", (), {}, arity("__str__", "exactly", 1, 0)),
    ("extra", "report.__str__", (1,), {}, arity("__str__", "exactly", 1, 2)),
    ("unknown keyword", "report.__str__", (), {"width": 1}, unexpected("__str__", "width")),
    ("self twice", "report.__str__", (), {"self": REPORT}, multiple("__str__", "self")),
    ("keyword not text", "report.__str__", (), {1: 2}, keywords_not_text("__str__")),
    ("self by keyword", "CostReport.__str__", (), {"self": REPORT}, Returns(returns_report_text)),
]
