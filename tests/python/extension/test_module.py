"""Module creation, the published namespace and the once-per-process rule."""

import importlib
import logging
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from expected_texts import FIRST_EXAMPLE_TEXT

REPO_ROOT = Path(__file__).resolve().parents[3]

NAMESPACE = [
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "logging",
    "time",
    "dataclass",
    "Dict",
    "Optional",
    "Tuple",
    "logger",
    "GPU_HOURLY_COSTS",
    "GPU_VRAM_CAPACITY",
    "_min_sufficient_gpu",
    "CostReport",
    "CostTracker",
    "estimate_savings",
]

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def run_python(code):
    """Run code in a fresh interpreter started in the repository root."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=REPO_ROOT,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize("path_attr", ["__file__", "__spec__.origin"])
def test_loaded_from_installed_extension(ca, path_attr):
    path = ca.__file__ if path_attr == "__file__" else ca.__spec__.origin
    path = Path(path).resolve()
    site_packages = Path(sysconfig.get_path("platlib")).resolve()
    assert path.suffix == ".so"
    assert path.parent == site_packages / "tarnwick"
    assert REPO_ROOT / "tarnwick" not in path.parents


def test_standard_attributes(ca):
    assert ca.__name__ == "tarnwick.cost_attribution"
    assert ca.__package__ == "tarnwick"
    assert ca.__spec__.name == "tarnwick.cost_attribution"
    assert ca.__file__ == ca.__spec__.origin
    assert ca.__doc__ is None
    assert not hasattr(ca, "__path__")
    assert not hasattr(ca, "__all__")


def test_namespace_names_in_order(ca):
    assert list(vars(ca)) == NAMESPACE


def test_bound_standard_names(ca):
    import dataclasses
    import time
    import typing

    assert ca.logging is logging
    assert ca.time is time
    assert ca.dataclass is dataclasses.dataclass
    # typing's own aliases, which the module binds, not the builtins.
    assert (ca.Dict, ca.Optional, ca.Tuple) == (typing.Dict, typing.Optional, typing.Tuple)  # noqa: UP006


def test_logger_is_named_after_module_and_left_unconfigured(ca):
    assert ca.logger is logging.getLogger("tarnwick.cost_attribution")
    assert ca.logger.name == "tarnwick.cost_attribution"
    assert ca.logger.handlers == []
    assert ca.logger.level == logging.NOTSET
    assert ca.logger.propagate is True


@pytest.mark.parametrize("how", ["reimport", "reload"])
def test_second_import_gives_same_module_and_keeps_host_changes(ca, monkeypatch, how):
    ca.GPU_HOURLY_COSTS["Test GPU"] = 0.01
    tracker_cls = ca.CostTracker
    if how == "reimport":
        monkeypatch.delitem(sys.modules, "tarnwick.cost_attribution")
        again = importlib.import_module("tarnwick.cost_attribution")
    else:
        again = importlib.reload(ca)
    assert again is ca
    assert sys.modules["tarnwick.cost_attribution"] is ca
    # The set-up did not run again: host changes and the class objects survive.
    assert ca.GPU_HOURLY_COSTS["Test GPU"] == 0.01
    assert list(ca.GPU_HOURLY_COSTS)[-1] == "Test GPU"
    assert ca.CostTracker is tracker_cls
    assert list(vars(ca)) == NAMESPACE


def test_reimports_allocate_nothing_for_good():
    # The interpreter gives the module an empty state block at each execution
    # step; live empty blocks counted across re-imports show any that is lost.
    out = run_python(
        """
        import gc, importlib, sys, tracemalloc
        tracemalloc.start()
        import tarnwick.cost_attribution as ca

        def live_empty_blocks():
            gc.collect()
            return sum(1 for trace in tracemalloc.take_snapshot().traces if trace.size == 0)

        before = live_empty_blocks()
        for _ in range(50):
            del sys.modules["tarnwick.cost_attribution"]
            assert importlib.import_module("tarnwick.cost_attribution") is ca
        print(live_empty_blocks() - before)
        """
    )
    assert out == ["0"]


# Subinterpreters, the same on every version: new_interpreter(kind) and
# run(interp, code), which gives "ok" or "<exception name>: <message>".
# Kinds: "legacy" shares the GIL and lets any extension load; "checked" shares
# the GIL but lets the host check extensions first (3.13); "isolated" has a
# GIL of its own (3.12 on).
SUBINTERPRETERS = """
import sys
if sys.version_info >= (3, 13):
    import _interpreters

    def new_interpreter(kind):
        if kind == "isolated":
            return _interpreters.create("isolated")
        config = _interpreters.new_config("legacy")
        config.check_multi_interp_extensions = kind == "checked"
        return _interpreters.create(config)

    def run(interp, code):
        failure = _interpreters.run_string(interp, code)  # returned, not raised
        return "ok" if failure is None else f"{failure.type.__name__}: {failure.msg}"
else:
    import _xxsubinterpreters as _interpreters

    def new_interpreter(kind):
        return _interpreters.create(isolated=kind == "isolated")

    def run(interp, code):
        try:
            _interpreters.run_string(interp, code)
        except _interpreters.RunFailedError as exc:
            exception_class, _, message = str(exc).partition(": ")  # "<class 'ImportError'>: ..."
            return f"{exception_class.split(chr(39))[1]}: {message}"
        return "ok"
"""

IMPORT = "import tarnwick.cost_attribution"
REFUSED_BY_MODULE = f"ImportError: {INTERPRETER_CHANGE}"
# From 3.12 the host itself turns away an interpreter with a GIL of its own.
REFUSED_BY_HOST = "ImportError: module tarnwick.cost_attribution does not support loading in subinterpreters"

SUBINTERPRETER_KINDS = [
    pytest.param("legacy", REFUSED_BY_MODULE, id="legacy"),
    pytest.param(
        "checked", REFUSED_BY_MODULE, id="shared-gil-checked",
        marks=pytest.mark.skipif(sys.version_info < (3, 13), reason="interpreter configs are new in 3.13"),
    ),
    pytest.param(
        "isolated", REFUSED_BY_HOST, id="own-gil",
        marks=pytest.mark.skipif(sys.version_info < (3, 12), reason="a GIL per interpreter is new in 3.12"),
    ),
]


@pytest.mark.parametrize("kind, refusal", SUBINTERPRETER_KINDS)
def test_second_interpreter_is_refused(kind, refusal):
    out = run_python(
        SUBINTERPRETERS
        + f"""
import importlib
import tarnwick.cost_attribution as ca
print(run(new_interpreter({kind!r}), {IMPORT!r}))
del sys.modules["tarnwick.cost_attribution"]
print(importlib.import_module("tarnwick.cost_attribution") is ca)
"""
    )
    assert out == [refusal, "True"]


@pytest.mark.parametrize("kind, refusal", SUBINTERPRETER_KINDS)
def test_first_interpreter_to_import_owns_the_module(kind, refusal):
    out = run_python(
        SUBINTERPRETERS
        + f"""
print(run(new_interpreter({kind!r}), {IMPORT!r}))
try:
    import tarnwick.cost_attribution
except ImportError as exc:
    print(type(exc).__name__ + ":", exc)
else:
    print("ok")
"""
    )
    if refusal == REFUSED_BY_HOST:
        # Refused before the module ran: that interpreter owns nothing.
        assert out == [REFUSED_BY_HOST, "ok"]
    else:
        assert out == ["ok", REFUSED_BY_MODULE]


def test_interpreters_importing_at_once_leave_one_owner():
    kinds = ["legacy"] * 4 + (["isolated"] * 2 if sys.version_info >= (3, 12) else [])
    out = run_python(
        SUBINTERPRETERS
        + f"""
import threading
kinds = {kinds!r}
interpreters = [new_interpreter(kind) for kind in kinds]
# 3.11 and 3.12 hang at exit when a subinterpreter's threading module was
# first imported on a thread other than the main one.
for interp in interpreters:
    run(interp, "import threading")
start = threading.Barrier(len(kinds))
results = [None] * len(kinds)

def import_in(index):
    start.wait()
    results[index] = run(interpreters[index], {IMPORT!r})

threads = [threading.Thread(target=import_in, args=(index,)) for index in range(len(kinds))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
for kind, result in zip(kinds, results):
    print(kind, result)
"""
    )
    shared = sorted(line.split(" ", 1)[1] for line in out if line.startswith("legacy "))
    assert shared == sorted(["ok"] + [REFUSED_BY_MODULE] * 3)
    assert [line for line in out if line.startswith("isolated ")] == [
        f"isolated {REFUSED_BY_HOST}" for kind in kinds if kind == "isolated"
    ]


def test_importing_the_package_does_not_load_the_extension():
    out = run_python(
        """
        import sys, tarnwick
        print("tarnwick.cost_attribution" in sys.modules)
        print(hasattr(tarnwick, "cost_attribution"))
        """
    )
    assert out == ["False", "False"]


def test_failed_set_up_is_reported_and_retried_on_the_next_import():
    # A dataclasses module without `dataclass` makes the set-up fail part-way.
    out = run_python(
        f"""
        import sys, traceback, types
        import dataclasses
        sys.modules["dataclasses"] = types.ModuleType("dataclasses")
        for attempt in range(2):
            try:
                import tarnwick.cost_attribution
            except ImportError as exc:
                print(type(exc).__name__, exc)
                print(any("init tarnwick.cost_attribution" in line for line in traceback.format_exception(exc)))
            print("tarnwick.cost_attribution" in sys.modules)
        sys.modules["dataclasses"] = dataclasses
        import tarnwick.cost_attribution as ca
        print(list(vars(ca))[-4:])
        print(str(ca.estimate_savings(60.0, 38.0, 10.0, "RTX A6000", 4)) == {FIRST_EXAMPLE_TEXT!r})
        # Bound by keyword: the parameter names and defaults the retried set-up made.
        tracker = ca.CostTracker(num_gpus=2, gpu_type="RTX A6000")
        print(tracker.gpu_type, tracker.num_gpus, ca.CostTracker.__init__.__defaults__)
        """
    )
    failed_attempt = [
        "ImportError cannot import name 'dataclass' from 'dataclasses'",
        "True",
        "False",
    ]
    assert out == failed_attempt * 2 + [
        "['_min_sufficient_gpu', 'CostReport', 'CostTracker', 'estimate_savings']",
        "True",
        "RTX A6000 2 ('A100 40GB', 1, None, None, None)",
    ]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dictionary watchers are new in 3.12")
def test_rebound_names_are_seen_when_no_dictionary_watcher_is_left():
    pytest.importorskip("_testcapi")
    out = run_python(
        """
        import _testcapi
        try:
            while True:
                _testcapi.add_dict_watcher(0)
        except RuntimeError:
            pass
        import tarnwick.cost_attribution as ca
        print(ca.CostTracker("T4").gpu_hourly_rate)
        ca.GPU_HOURLY_COSTS = {"T4": 9.0}
        print(ca.CostTracker("T4").gpu_hourly_rate)
        """
    )
    assert out == ["0.5", "9.0"]
