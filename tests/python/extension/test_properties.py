"""Every published callable, and every CostTracker member read through an
instance and through the class, called with arbitrary arguments, positionally
and by keyword.

A small model of the binding and conversion rules predicts each outcome: the
exception (type, and the exact text where the message is the module's own or
the interpreter's for the same operation), or the value returned and the
attributes stored. A failing call leaves its receiver exactly as it was.
"""

import ctypes
import math
import operator
import os
import types
from decimal import Decimal
from typing import NamedTuple

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from expected_texts import (
    FIRST_EXAMPLE_TEXT,
    SUBCLASS_SENTENCE,
    arity_text,
    incorrect_type_text,
    multiple_values_text,
    not_real_text,
    unexpected_keyword_text,
)
from signatures import EMPTY
from signatures import SIGNATURES as TABLE
from tarnwick import cost_attribution as ca

settings.register_profile("binding", max_examples=200, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("binding-ci", settings.get_profile("binding"), derandomize=True)
PROFILE = settings.get_profile("binding-ci" if os.environ.get("CI") else "binding")

# ---------------------------------------------------------------- the model

REAL, OPTIONAL_REAL, INTEGER, TEXT, OPTIONAL_TEXT, FLAG, ANY = (
    "real", "optional real", "integer", "text", "optional text", "flag", "any")
REQUIRED = EMPTY
# A parameter's annotation says how its argument is converted; self takes anything.
KIND_OF_ANNOTATION = {"float": REAL, "Optional[float]": OPTIONAL_REAL, "int": INTEGER, "str": TEXT,
                      "Optional[str]": OPTIONAL_TEXT, "bool": FLAG, EMPTY: ANY}


class Param(NamedTuple):
    name: str
    kind: str
    default: object = REQUIRED


SIGNATURES = {signature.name: [Param(param.name, KIND_OF_ANNOTATION[param.annotation], param.default)
                               for param in signature.params]
              for signature in TABLE}


# The host's messages name a type by its tp_name, which Python does not show:
# the bare name for a class statement's type, a dotted one for a type made in C
# outside builtins (decimal.Decimal, a heap type on 3.13 and a static one
# before). It comes right after the type object's variable-size header.
TP_NAME_OFFSET = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)


def tp_name(value):
    return ctypes.c_char_p.from_address(id(type(value)) + TP_NAME_OFFSET).value.decode()


def is_number(value):  # the interpreter's number test
    kind = type(value)
    return any(hasattr(kind, slot) for slot in ("__index__", "__int__", "__float__")) or isinstance(value, complex)


def as_double(value):  # the interpreter's float conversion
    if isinstance(value, float):
        return float.__float__(value)
    kind = type(value)
    if hasattr(kind, "__float__"):
        return kind.__float__(value)
    if hasattr(kind, "__index__"):
        return float(operator.index(value))
    raise TypeError(not_real_text(tp_name(value)[:50]))


def incorrect_type(param, expected, value, explain=False):
    text = incorrect_type_text(param.name, expected, tp_name(value)[:200])
    return TypeError(text + (SUBCLASS_SENTENCE if explain and isinstance(value, str) else ""))


def arity_error(name, word, count, supplied):
    return TypeError(arity_text(name, word, count, supplied))


def bind(name, params, positional, keywords):
    required = sum(param.default is REQUIRED for param in params)
    exact = required == len(params)
    if len(positional) > len(params):
        raise arity_error(name, "exactly" if exact else "at most", len(params), len(positional))
    bound = {param.name: value for param, value in zip(params, positional, strict=False)}
    for key, value in keywords.items():
        text = str.__str__(key)  # compared as text, never by the key's own __eq__
        if text not in [param.name for param in params]:
            raise TypeError(unexpected_keyword_text(name, text))
        if text in bound:
            raise TypeError(multiple_values_text(name, text))
        bound[text] = value
    for position, param in enumerate(params[:required]):
        if param.name not in bound:
            raise arity_error(name, "exactly" if exact else "at least", required, position)
    return bound  # the supplied values; the rest take their defaults


def convert(param, value):
    if param.kind == REAL:
        return as_double(value)
    if param.kind == OPTIONAL_REAL:
        if value is None or type(value) is float:
            return value
        if is_number(value):
            return float(value)
        raise incorrect_type(param, "float", value)
    if param.kind == INTEGER:
        if type(value) is int:
            return value
        if is_number(value):
            return int(value)
        raise incorrect_type(param, "int", value)
    if param.kind == FLAG:
        return value is True or (value is not False and value is not None and bool(value))
    return value


def check_text(param, value):
    if param.kind == TEXT or (param.kind == OPTIONAL_TEXT and value is not None):
        if type(value) is not str:
            raise incorrect_type(param, "str", value, explain=True)


class Raised(NamedTuple):
    type: type
    text: object  # None where no text is fixed


class Returned(NamedTuple):
    result: object
    stored: dict  # attributes the call sets on its receiver


class Is(NamedTuple):
    """The very object, not an equal one."""
    value: object


NEW = object()  # the instance a construction makes
CLOCK = 1_700_000_000.25
FRESH_STATE = {"_start_time": None, "_end_time": None, "_baseline_vram_gb": 0.0, "_tarnwick_vram_gb": 0.0,
               "_throughput_overhead_pct": 0.0, "_oom_risk": False}
# What a member does first to a receiver that is not a tracker.
FIRST_TOUCH = {"__init__": (setattr, "gpu_type"), "start": (setattr, "_start_time"), "stop": (setattr, "_end_time"),
               "update_baseline_vram": (setattr, "_baseline_vram_gb"),
               "update_tarnwick_vram": (setattr, "_tarnwick_vram_gb"),
               "update_throughput_overhead": (setattr, "_throughput_overhead_pct"),
               "training_hours": (getattr, "_start_time"), "report": (getattr, "training_hours")}


def record():
    return ca.estimate_savings(60.0, 38.0, 10.0, "RTX A6000", 4)


def zero_report():
    rate = ca.GPU_HOURLY_COSTS["A100 40GB"]
    return ca.CostReport(0.0, 1, "A100 40GB", rate, 0.0, 0.0, False, 0.0, 0.0, 0.0, 0.0, 0, 0.0, "A100 40GB", rate,
                         False)


def cheapest(required):
    prices = ca.GPU_HOURLY_COSTS
    candidates = [(name, prices[name]) for name, capacity in ca.GPU_VRAM_CAPACITY.items()
                  if capacity >= required and name in prices]
    return min(candidates, key=lambda pair: pair[1])[0] if candidates else None


def body(member, supplied, v):
    """What the body returns and stores, from the values the caller supplied and the converted ones (`v`)."""
    if member == "_min_sufficient_gpu":
        return Returned(cheapest(v["required_vram_gb"]), {})
    if member == "estimate_savings":
        # The pricing is the body's own; what matters here is what reaches it.
        return Returned(ca.estimate_savings(*v.values()), {})
    receiver = v["self"]
    if member == "__str__":
        if type(receiver) is ca.CostReport:
            return Returned(FIRST_EXAMPLE_TEXT, {})
        return Raised(AttributeError, None)  # which field is read first is not fixed
    if receiver is not NEW and not isinstance(receiver, ca.CostTracker):
        touch, attribute = FIRST_TOUCH[member]
        if touch is setattr:
            setattr(receiver, attribute, None)
        else:
            getattr(receiver, attribute)
    if member == "__init__":
        def unchanged(name):  # a supplied value that passes unchanged is stored as that very object
            return Is(v[name]) if name in supplied and v[name] is supplied[name] else v[name]
        prices = ca.GPU_HOURLY_COSTS
        rate = unchanged("custom_hourly_rate") if v["custom_hourly_rate"] is not None else prices.get(
            v["gpu_type"], 2.0)
        baseline_type = "baseline_gpu_type" if v["baseline_gpu_type"] else "gpu_type"
        baseline_rate = unchanged("baseline_hourly_rate") if v["baseline_hourly_rate"] is not None else prices.get(
            v[baseline_type], rate)
        return Returned(None, {"gpu_type": unchanged("gpu_type"), "num_gpus": unchanged("num_gpus"),
                               "gpu_hourly_rate": rate, "baseline_gpu_type": unchanged(baseline_type),
                               "baseline_gpu_hourly_rate": baseline_rate, **FRESH_STATE})
    return {
        "start": lambda: Returned(None, {"_start_time": CLOCK}),
        "stop": lambda: Returned(None, {"_end_time": CLOCK}),
        "update_baseline_vram": lambda: Returned(None, {"_baseline_vram_gb": v["gb"], "_oom_risk": v["oom_risk"]}),
        "update_tarnwick_vram": lambda: Returned(None, {"_tarnwick_vram_gb": v["gb"]}),
        "update_throughput_overhead": lambda: Returned(None, {"_throughput_overhead_pct": v["percent"]}),
        "training_hours": lambda: Returned(0.0, {}),  # receivers are fresh trackers
        "report": lambda: Returned(zero_report(), {}),
    }[member]()


def model(member, positional, keywords):
    params = SIGNATURES[member]
    try:
        (lambda *args, **kwargs: None)(*positional, **keywords)  # what the interpreter itself refuses
        supplied = bind(member, params, positional, keywords)
        converted = {param.name: convert(param, supplied.get(param.name, param.default)) for param in params}
        for param in params:
            check_text(param, converted[param.name])
        return body(member, supplied, converted)
    except Exception as error:  # noqa: BLE001 - the model's refusal, whatever it is, is the outcome
        return Raised(type(error), str(error))


# ---------------------------------------------------------- the arguments

class HostFault(Exception):
    pass


def fault(*args, **kwargs):
    raise HostFault("raised by the argument")


class FloatFails:
    __float__ = fault


class IndexFails:
    __index__ = fault


class BoolFails:
    __bool__ = fault


class EqFails:
    __eq__ = fault
    __hash__ = object.__hash__


class FloatSubclass(float):
    """The float conversion reads its value directly; float() calls this."""
    __float__ = fault


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class Text(str):
    pass


class Keyword(str):
    """A keyword name whose own comparison fails: names must be compared as text."""
    __eq__ = fault
    __hash__ = str.__hash__


LongName = type("L" * 240, (), {})  # type names longer than the messages' cuts
LongText = type("T" * 240, (str,), {})

RECEIVER = object()  # stands for the fresh tracker or record a call is made on
OTHER_RECEIVERS = [None, 0, "text", 1.5, ()]
UNKNOWN_KEYWORDS = ["size", "GB", "gb ", "", "ｇｂ", "Self", "self"]

floats = st.floats() | st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 5e-324, -2.2250738585072014e-308,
                                        1.7976931348623157e308])
ints = st.integers(-2**70, 2**70) | st.sampled_from([2**63, 2**64, -2**64 - 1, 10**400, -10**400])
texts = st.text(max_size=10) | st.sampled_from(list(ca.GPU_HOURLY_COSTS) + ["", "a100 40gb"])
# Values every number parameter accepts, and then everything else.
reals = st.one_of(floats, ints, st.booleans(), st.builds(Index, st.integers(-2**60, 2**60)), st.fractions())
anything = st.one_of(
    reals, texts, st.none(),
    st.builds(Index, st.sampled_from([2**1100, -2**1100])), st.complex_numbers(max_magnitude=1e6),
    st.decimals(-10**30, 10**30, allow_nan=False) | st.sampled_from([Decimal("NaN"), Decimal("sNaN")]),
    st.builds(FloatSubclass, floats), st.builds(Text, st.sampled_from(["", "3", "A100 40GB"])), st.builds(LongText),
    st.sampled_from([[], [1.0], (), {}, {"gb": 1.0}, set(), b"3"]),
    st.sampled_from([FloatFails(), IndexFails(), BoolFails(), EqFails(), LongName()]))
PLAUSIBLE = {REAL: reals, OPTIONAL_REAL: st.none() | reals, INTEGER: ints | floats | st.booleans(),
             TEXT: texts, OPTIONAL_TEXT: st.none() | texts,
             FLAG: st.sampled_from([True, False, None, 0, 1, -0.0, math.nan, "", "no", [], [0], BoolFails()]),
             ANY: st.sampled_from([RECEIVER] * 3 + OTHER_RECEIVERS)}


def argument(param):
    """Three times in four a value of the kind the parameter accepts, else anything."""
    if param.kind == ANY:
        return PLAUSIBLE[ANY]
    return st.sampled_from([PLAUSIBLE[param.kind]] * 3 + [anything]).flatmap(lambda strategy: strategy)


@st.composite
def call_arguments(draw, params, self_is_bound):
    """Positional values, a surplus one at times; then keywords, mostly the
    remaining parameters' names, at times one already filled or unknown."""
    values = [draw(argument(param)) for param in params]
    count = len(params) + 1 if draw(st.integers(0, 7)) == 0 else draw(st.integers(0, len(params)))
    positional = values[:count] + [draw(anything)] * (count > len(params))
    keywords = [(draw(st.sampled_from([param.name, Keyword(param.name)])), value)
                for param, value in zip(params[count:], values[count:], strict=True) if draw(st.integers(0, 7))]
    if draw(st.integers(0, 3)) == 0:
        names = [param.name for param in params]
        filled = ["self"] * self_is_bound + names[:count]
        stray = draw(st.sampled_from(filled + [name for name in UNKNOWN_KEYWORDS if name not in names] + [1]))
        keywords.append((stray, draw(anything)))
    return positional, dict(draw(st.permutations(keywords)))


# -------------------------------------------------------------- the tests

TRACKER_MEMBERS = ["__init__", "start", "stop", "update_baseline_vram", "update_tarnwick_vram",
                   "update_throughput_overhead", "training_hours", "report"]
TARGETS = ([("_min_sufficient_gpu", "module"), ("estimate_savings", "module"), ("__init__", "construct")]
           + [(member, route) for member in TRACKER_MEMBERS + ["__str__"] for route in ("instance", "class")])


@pytest.fixture(scope="module", autouse=True)
def fixed_clock():
    """start() and stop() read this clock, so what they store is known."""
    real = ca.time
    ca.time = types.SimpleNamespace(time=lambda: CLOCK)
    yield
    ca.time = real


def target(member, route, receiver):
    if route == "module":
        return getattr(ca, member)
    if route == "construct":
        return ca.CostTracker
    if route == "class":
        found = vars(ca.CostReport if member == "__str__" else ca.CostTracker)[member]
        return found.fget if isinstance(found, property) else found
    if member == "training_hours":
        return lambda: receiver.training_hours
    return getattr(receiver, member)


def attributes(receiver):
    return dict(getattr(receiver, "__dict__", {}))


def matches(actual, expected):
    if isinstance(expected, Is):
        return actual is expected.value
    return type(actual) is type(expected) and repr(actual) == repr(expected)


@pytest.mark.parametrize("member, route", TARGETS)
@settings(PROFILE)
@given(data=st.data())
def test_call_binds_converts_and_changes_nothing_on_failure(member, route, data):
    params = SIGNATURES[member]
    self_is_bound = route in ("instance", "construct")
    if member == "training_hours" and route == "instance":
        positional, keywords = [], {}  # a property read takes no arguments
    else:
        positional, keywords = data.draw(call_arguments(params[self_is_bound:], self_is_bound), label="arguments")
    receiver = record() if member == "__str__" else None if route == "module" else ca.CostTracker()
    swap = lambda value: receiver if value is RECEIVER else value  # noqa: E731
    positional = [swap(value) for value in positional]
    keywords = {key: swap(value) for key, value in keywords.items()}
    callable_ = target(member, route, receiver)

    bound_self = {"instance": [receiver], "construct": [NEW]}.get(route, [])
    expected = model(member, bound_self + positional, keywords)
    before = attributes(receiver)
    tables = dict(ca.GPU_HOURLY_COSTS), dict(ca.GPU_VRAM_CAPACITY)

    try:
        result = callable_(*positional, **keywords)
    except Exception as error:  # noqa: BLE001 - any exception is held to the model's
        assert isinstance(expected, Raised), f"raised {error!r}, expected {expected}"
        assert type(error) is expected.type, f"raised {error!r}, expected {expected}"
        if expected.text is not None:
            assert str(error) == expected.text
        after = attributes(receiver)
        assert list(after) == list(before) and all(after[name] is value for name, value in before.items())
    else:
        assert isinstance(expected, Returned), f"returned {result!r}, expected {expected}"
        if route == "construct":
            assert type(result) is ca.CostTracker
            receiver, result, before = result, None, {}
        assert matches(result, expected.result), f"returned {result!r}, expected {expected.result!r}"
        after, stored = attributes(receiver), {**before, **expected.stored}
        assert list(after) == list(stored)
        assert all(matches(after[name], stored[name]) for name in stored), f"stored {after}, expected {stored}"
    assert (dict(ca.GPU_HOURLY_COSTS), dict(ca.GPU_VRAM_CAPACITY)) == tables
