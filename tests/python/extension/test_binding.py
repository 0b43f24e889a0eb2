"""Argument binding and conversion shared by every exposed callable, and the
shape of the callable objects themselves.

The cases are the table in call_cases.py, each made in the four ways a call
can be made. A refused call must leave its receiver as it was.
"""

import copy
import ctypes
import functools
import inspect
import pickle
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

from call_cases import CASES, REPORT, TRACKER
from signatures import EMPTY, MEMBERS, MODULE_FUNCTIONS, defaults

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
    tracker = ca.CostTracker("T4")
    # Measurements a new tracker does not have, so that a refused call that
    # stored anything, even a default, shows.
    tracker.update_baseline_vram(30.0, True)
    tracker.update_tarnwick_vram(12.0)
    tracker.update_throughput_overhead(5.0)
    return {"tracker": tracker, "report": ca.CostReport(**REPORT_FIELDS)}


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
    expected.prepare(subjects)
    before = {name: list(vars(subject).items()) for name, subject in subjects.items()}
    try:
        outcome = CALL_FORMS[form](func, args, kwargs)
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome under test
        outcome = exc
    expected.check(outcome, form, subjects)
    if isinstance(outcome, Exception):
        assert {name: list(vars(subject).items()) for name, subject in subjects.items()} == before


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
    tracker = subjects["tracker"]
    prop = vars(ca.CostTracker)["training_hours"]
    assert type(prop) is property
    assert ca.CostTracker.training_hours is prop
    assert prop.fset is None and prop.fdel is None and prop.__doc__ is None
    assert tracker.training_hours == prop.fget(tracker) == 0.0
    with pytest.raises(AttributeError) as info:
        tracker.training_hours = 1.0
    assert str(info.value) == "property 'training_hours' of 'CostTracker' object has no setter"
    with pytest.raises(AttributeError) as info:
        del tracker.training_hours
    assert str(info.value) == "property 'training_hours' of 'CostTracker' object has no deleter"
    assert "training_hours" not in vars(tracker)
