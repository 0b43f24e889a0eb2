"""Argument binding and conversion shared by every exposed callable, and the
shape of the callable objects themselves."""

import copy
import ctypes
import functools
import inspect
import math
import pickle
import subprocess
import sys
import textwrap
import types
import weakref
from decimal import Decimal
from fractions import Fraction

import pytest

from signatures import EMPTY, MEMBERS, MODULE_FUNCTIONS, defaults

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


# --- expected outcomes -------------------------------------------------------


class Raises:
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


class Returns:
    def __init__(self, check):
        self._check = check

    def check(self, outcome, form, subjects):
        assert not isinstance(outcome, BaseException), repr(outcome)
        self._check(outcome, subjects)


def arity(name, word, count, given):
    plural = "" if count == 1 else "s"
    return Raises(TypeError, f"{name}() takes {word} {count} positional argument{plural} ({given} given)")


def multiple(name, keyword):
    return Raises(TypeError, f"{name}() got multiple values for keyword argument '{keyword}'")


def unexpected(name, keyword):
    return Raises(TypeError, f"{name}() got an unexpected keyword argument '{keyword}'")


def wrong_type(param, expected, got):
    return Raises(TypeError, f"Argument '{param}' has incorrect type (expected {expected}, got {got})")


def str_subclass(param):
    prefix = f"Argument '{param}' has incorrect type (expected str, got MyStr). "

    def match(text, form):
        assert text.startswith(prefix) and len(text) > len(prefix), text

    return Raises(TypeError, match)


def keywords_not_text(name, binder_reachable=True):
    # A call that carries a keyword dictionary is refused by the interpreter
    # before the binder sees it; only the raw fast call reaches the binder.
    def match(text, form):
        allowed = {f"{name}() keywords must be strings"}
        if form != "vectorcall" or not binder_reachable:
            allowed.add("keywords must be strings")
        assert text in allowed

    return Raises(TypeError, match)


NOT_REAL_STR = Raises(TypeError, "must be real number, not str")
NOT_REAL_NONE = Raises(TypeError, "must be real number, not NoneType")
TOO_BIG_FOR_FLOAT = Raises(OverflowError, "int too large to convert to float")
NAN_TO_INT = Raises(ValueError, "cannot convert float NaN to integer")
INF_TO_INT = Raises(OverflowError, "cannot convert float infinity to integer")
FLOAT_HOOK = Raises(ZeroDivisionError, "no float for you")
TRUTH_HOOK = Raises(ZeroDivisionError, "no truth for you")


def attr_is(name, value):
    """The call stored `value` (of that exact type) on the tracker."""

    def check(result, subjects):
        assert result is None
        stored = getattr(subjects["tracker"], name)
        assert type(stored) is type(value) and stored == value

    return Returns(check)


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
    ("rate int", "CostTracker", ("T4",), {"custom_hourly_rate": 3}, new_tracker_has(gpu_hourly_rate=3.0)),
    ("rate Decimal", "CostTracker", ("T4",), {"custom_hourly_rate": Decimal("1.25")}, new_tracker_has(gpu_hourly_rate=1.25)),
    ("rate True", "CostTracker", ("T4",), {"baseline_hourly_rate": True}, new_tracker_has(baseline_gpu_hourly_rate=1.0)),
    ("baseline type None", "CostTracker", ("T4",), {"baseline_gpu_type": None}, new_tracker_has(baseline_gpu_type="T4")),
    ("unbound by keyword", "CostTracker.__init__", (), {"self": TRACKER, "gpu_type": "V100"}, attr_is("gpu_type", "V100")),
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
    ("flag empty list", "tracker.update_baseline_vram", (5,), {"oom_risk": []}, attr_is("_oom_risk", False)),
    ("flag text", "tracker.update_baseline_vram", (5,), {"oom_risk": "no"}, attr_is("_oom_risk", True)),
    ("flag None", "tracker.update_baseline_vram", (5, None), {}, attr_is("_oom_risk", False)),
    ("gb int", "tracker.update_baseline_vram", (5,), {}, attr_is("_baseline_vram_gb", 5.0)),
    ("unbound by keyword", "CostTracker.update_baseline_vram", (), {"gb": 7, "self": TRACKER}, attr_is("_baseline_vram_gb", 7.0)),
    # update_tarnwick_vram / update_throughput_overhead(self, x): exactly 2
    ("nothing", "tracker.update_tarnwick_vram", (), {}, arity("update_tarnwick_vram", "exactly", 2, 1)),
    ("extra", "tracker.update_tarnwick_vram", (1.0, 2.0), {}, arity("update_tarnwick_vram", "exactly", 2, 3)),
    ("unbound only gb", "CostTracker.update_tarnwick_vram", (), {"gb": 1.0}, arity("update_tarnwick_vram", "exactly", 2, 0)),
    ("unknown keyword", "tracker.update_tarnwick_vram", (), {"size": 1.0}, unexpected("update_tarnwick_vram", "size")),
    ("text", "tracker.update_tarnwick_vram", ("3",), {}, NOT_REAL_STR),
    ("None", "tracker.update_tarnwick_vram", (None,), {}, NOT_REAL_NONE),
    ("huge int", "tracker.update_tarnwick_vram", (10**400,), {}, TOO_BIG_FOR_FLOAT),
    ("int", "tracker.update_tarnwick_vram", (3,), {}, attr_is("_tarnwick_vram_gb", 3.0)),
    ("True", "tracker.update_tarnwick_vram", (True,), {}, attr_is("_tarnwick_vram_gb", 1.0)),
    ("__index__", "tracker.update_tarnwick_vram", (), {"gb": Index(7)}, attr_is("_tarnwick_vram_gb", 7.0)),
    ("nothing", "tracker.update_throughput_overhead", (), {}, arity("update_throughput_overhead", "exactly", 2, 1)),
    ("unknown keyword", "tracker.update_throughput_overhead", (), {"pct": 1.0}, unexpected("update_throughput_overhead", "pct")),
    ("given twice", "tracker.update_throughput_overhead", (1.0,), {"percent": 1.0}, multiple("update_throughput_overhead", "percent")),
    ("text", "tracker.update_throughput_overhead", ("5",), {}, NOT_REAL_STR),
    ("__float__", "tracker.update_throughput_overhead", (), {"percent": Fraction(1, 4)}, attr_is("_throughput_overhead_pct", 0.25)),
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

# --- the four ways of making the same call -----------------------------------

_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.c_void_p]


def call_vectorcall(func, args, kwargs):
    """The fast calling form as C code makes it: keyword names as a tuple,
    unchecked by the interpreter."""
    values = [*args, *kwargs.values()]
    array = (ctypes.py_object * len(values))(*values) if values else None
    kwnames = tuple(kwargs)
    return _vectorcall(func, array, len(args), id(kwnames) if kwnames else None)


def call_literal(func, args, kwargs):
    """A call written in source, as the compiler emits it."""
    names = {"f": func}
    parts = []
    for i, value in enumerate(args):
        names[f"a{i}"] = value
        parts.append(f"a{i}")
    if all(isinstance(key, str) and key.isidentifier() for key in kwargs):
        for i, (key, value) in enumerate(kwargs.items()):
            names[f"k{i}"] = value
            parts.append(f"{key}=k{i}")
    else:
        names["kw"] = kwargs
        parts.append("**kw")
    return eval(f"f({', '.join(parts)})", names)


CALL_FORMS = {
    "literal": call_literal,
    "star": lambda func, args, kwargs: func(*args, **kwargs),
    "partial": lambda func, args, kwargs: functools.partial(func, *args, **kwargs)(),
    "vectorcall": call_vectorcall,
}

REPORT_FIELDS = {
    "training_hours": 2.0,
    "num_gpus": 1,
    "gpu_type": "T4",
    "gpu_hourly_rate": 0.5,
    "baseline_total_cost_usd": 1.5,
    "baseline_vram_gb": 30.0,
    "baseline_oom_risk": True,
    "tarnwick_total_cost_usd": 1.0,
    "tarnwick_vram_gb": 12.0,
    "tarnwick_overhead_pct": 0.0,
    "cost_savings_usd": 0.5,
    "cost_savings_pct": 33.3,
    "vram_savings_gb": 18.0,
    "baseline_gpu_type": "T4",
    "baseline_gpu_hourly_rate": 0.5,
    "gpu_downgraded": False,
}


@pytest.fixture
def subjects(ca):
    return {"tracker": ca.CostTracker("T4"), "report": ca.CostReport(**REPORT_FIELDS)}


def resolve(ca, subjects, target):
    """'tracker.x' and 'report.x' read x through an instance, 'Cls.x' through
    the module's class; a bare name is a module attribute."""
    if target == "training_hours.fget":
        return ca.CostTracker.training_hours.fget
    owner, _, member = target.partition(".")
    base = subjects[owner] if owner in subjects else getattr(ca, owner)
    return getattr(base, member) if member else base


def substitute(value, subjects):
    if value is TRACKER:
        return subjects["tracker"]
    if value is REPORT:
        return subjects["report"]
    return value


@pytest.mark.parametrize("form", list(CALL_FORMS))
@pytest.mark.parametrize(
    ("target", "args", "kwargs", "expected"),
    [pytest.param(*case[1:], id=f"{case[1]}: {case[0]}") for case in CASES],
)
def test_binding_and_conversion(ca, subjects, form, target, args, kwargs, expected):
    func = resolve(ca, subjects, target)
    args = tuple(substitute(value, subjects) for value in args)
    kwargs = {key: substitute(value, subjects) for key, value in kwargs.items()}
    try:
        outcome = CALL_FORMS[form](func, args, kwargs)
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome under test
        outcome = exc
    expected.check(outcome, form, subjects)


def test_failed_conversion_changes_nothing(ca, subjects):
    tracker = subjects["tracker"]
    before = dict(vars(tracker))
    for call in (
        lambda: tracker.update_baseline_vram(12.0, BadTruth()),
        lambda: tracker.update_tarnwick_vram("3"),
        lambda: tracker.update_throughput_overhead(None),
        lambda: tracker.__init__("V100", "x"),
        lambda: tracker.__init__(None, 2),
    ):
        with pytest.raises((TypeError, ZeroDivisionError)):
            call()
    assert vars(tracker) == before


# --- the callable objects ----------------------------------------------------


@pytest.mark.parametrize("signature", MODULE_FUNCTIONS, ids=lambda signature: signature.name)
def test_module_functions_are_builtin_functions(ca, signature):
    func = getattr(ca, signature.name)
    assert type(func).__name__ == "builtin_function_or_method"
    assert type(func) is type(len)
    assert func.__name__ == func.__qualname__ == signature.name
    assert func.__module__ == "tarnwick.cost_attribution"
    assert func.__doc__ is None
    for attr in ("__defaults__", "__annotations__", "__code__"):
        assert not hasattr(func, attr), attr


@pytest.mark.parametrize("signature", [signature for signature in MODULE_FUNCTIONS if defaults(signature)],
                         ids=lambda signature: signature.name)
def test_module_functions_take_the_tables_defaults(ca, signature):
    # Their defaults cannot be read back: passing the table's by keyword must change nothing.
    func = getattr(ca, signature.name)
    required = [40.0 + index for index, param in enumerate(signature.params) if param.default is EMPTY]
    given = {param.name: param.default for param in signature.params if param.default is not EMPTY}
    assert func(*required, **given) == func(*required)


def member_function(cls, member):
    entry = vars(cls)[member]
    return entry.fget if isinstance(entry, property) else entry


@pytest.mark.parametrize("signature", MEMBERS, ids=lambda signature: f"{signature.owner}.{signature.name}")
def test_member_function_attributes(ca, signature):
    owner, member = signature.owner, signature.name
    func = member_function(getattr(ca, owner), member)
    assert func.__name__ == member
    assert func.__qualname__ == f"{owner}.{member}"
    assert func.__module__ == "tarnwick.cost_attribution"
    assert func.__doc__ is None
    # As for a function written in Python: a tuple, or None without defaults.
    assert func.__defaults__ == (defaults(signature) or None)
    annotations = [(param.name, param.annotation) for param in signature.params if param.annotation is not EMPTY]
    if signature.returns is not EMPTY:
        annotations.append(("return", signature.returns))
    assert list(func.__annotations__.items()) == annotations

    runtime = inspect.signature(func)
    assert [(p.name, p.kind, p.annotation, p.default) for p in runtime.parameters.values()] == [
        (param.name, inspect.Parameter.POSITIONAL_OR_KEYWORD, param.annotation, param.default)
        for param in signature.params
    ]
    assert runtime.return_annotation == signature.returns


BOUND_MEMBERS = [(signature.owner, signature.name) for signature in MEMBERS if signature.name != "training_hours"]


@pytest.mark.parametrize(("owner", "member"), BOUND_MEMBERS)
def test_member_functions_bind_like_plain_functions(ca, subjects, owner, member):
    cls = getattr(ca, owner)
    instance = subjects["tracker" if owner == "CostTracker" else "report"]
    func = vars(cls)[member]
    assert getattr(cls, member) is func
    bound = getattr(instance, member)
    assert type(bound) is types.MethodType
    assert bound.__self__ is instance
    assert bound.__func__ is func


@pytest.mark.parametrize(("owner", "member"), BOUND_MEMBERS)
def test_member_functions_are_weakly_referenced_and_pickled_by_name(ca, subjects, owner, member):
    func = vars(getattr(ca, owner))[member]
    bound = getattr(subjects["tracker" if owner == "CostTracker" else "report"], member)
    assert weakref.ref(func)() is func
    assert weakref.WeakMethod(bound)() == bound
    assert copy.copy(func) is func and copy.deepcopy(func) is func
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func, protocol


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_bound_methods_pickle_with_their_tracker(ca, monkeypatch, protocol):
    # Pickling an instance caches __slotnames__ on its class; later tests see none.
    monkeypatch.setattr(ca.CostTracker, "__slotnames__", [], raising=False)
    tracker = ca.CostTracker("T4", 2)
    tracker.update_tarnwick_vram(12.5)
    method = pickle.loads(pickle.dumps(tracker.update_baseline_vram, protocol))
    assert method.__func__ is ca.CostTracker.update_baseline_vram
    restored = method.__self__
    assert type(restored) is ca.CostTracker and restored is not tracker
    assert list(vars(restored).items()) == list(vars(tracker).items())
    method(30.0, True)
    assert (restored._baseline_vram_gb, restored._oom_risk) == (30.0, True)
    assert (tracker._baseline_vram_gb, tracker._oom_risk) == (0.0, False)


def test_weak_references_die_with_the_member_function():
    # Deleting a member from its class drops the function: in a fresh
    # interpreter, since the module lives once per process.
    code = """
        import gc, weakref
        from tarnwick.cost_attribution import CostTracker
        called = []
        ref = weakref.ref(CostTracker.stop, called.append)
        del CostTracker.stop
        gc.collect()
        print(ref() is None, called == [ref])
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "True True\n", "")


def test_training_hours_is_a_getter_only_property(ca, subjects):
    prop = vars(ca.CostTracker)["training_hours"]
    assert type(prop) is property
    assert ca.CostTracker.training_hours is prop
    assert prop.fset is None and prop.fdel is None and prop.__doc__ is None
    assert subjects["tracker"].training_hours == prop.fget(subjects["tracker"]) == 0.0
    with pytest.raises(AttributeError) as info:
        subjects["tracker"].training_hours = 1.0
    assert str(info.value) == "property 'training_hours' of 'CostTracker' object has no setter"
