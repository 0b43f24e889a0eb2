"""The operations both benchmark commands measure, for the extension module
and for its plain-Python equivalent (plain_python.py), and how one timed loop
of an operation is made.

bench.py times them with pyperf; callgrind.py counts their instructions, and
also those of plain_python.py compiled by mypyc and of the floors
(floors.c), which it builds for each interpreter.
"""

import dataclasses
import importlib
import itertools
import logging
import os
import sys
import textwrap
import time

# The plain-Python baseline lives next to this file.
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from tarnwick import cost_attribution as ca  # noqa: E402
import plain_python as pp  # noqa: E402

IMPLEMENTATIONS = {"module": ca, "plain": pp}

# The unknown-GPU constructor warns on every call; with the loggers disabled
# the figure is the constructor, not handler and stream I/O.
SILENCED_LOGGERS = [ca.__name__, pp.__name__]

# plain_python.py compiled by mypyc is built as this module, so that it can
# be loaded beside the interpreted one.
MYPYC_MODULE = "plain_mypyc"
FLOORS_MODULE = "floors"


def silence_loggers():
    for name in SILENCED_LOGGERS:
        logging.getLogger(name).disabled = True


def load_compiled(directory):
    """Adds the mypyc build and the floors found in `directory` to
    IMPLEMENTATIONS (as "mypyc" and "floor"), the floors bound to the
    module's record class and tables."""
    sys.path.insert(0, directory)
    try:
        mypyc = importlib.import_module(MYPYC_MODULE)
    except ImportError:
        pass
    else:
        IMPLEMENTATIONS["mypyc"] = mypyc
        SILENCED_LOGGERS.append(mypyc.__name__)
    floors = importlib.import_module(FLOORS_MODULE)
    floors.bind(ca.CostReport, ca.GPU_VRAM_CAPACITY, ca.GPU_HOURLY_COSTS,
                dataclasses.astuple(stopped_tracker(ca).report()))
    IMPLEMENTATIONS["floor"] = floors


# Statements are repeated this many times per loop iteration so that the
# loop itself is a small part of each figure.
UNROLL = 10


def stopped_tracker(impl):
    t = impl.CostTracker("A100 40GB", 4)
    t.update_baseline_vram(70.0, True)
    t.update_tarnwick_vram(35.0)
    t.update_throughput_overhead(5.0)
    t.start()
    t.stop()
    return t


ENV = {
    "repeat": itertools.repeat,
    "perf_counter": time.perf_counter,
    "stopped_tracker": stopped_tracker,
    "ca": ca,  # the module, for floors that need its objects
}

FIELD_NAMES = [f.name for f in dataclasses.fields(ca.CostReport)]

# The floor of report(): the module's record built from sixteen keywords,
# the values taken from a real report and held in locals.
FLOOR_SETUP = "r = stopped_tracker(M).report()\nCostReport = M.CostReport\n" + "\n".join(
    f"v{i} = r.{name}" for i, name in enumerate(FIELD_NAMES)
)
FLOOR_STMT = (
    "CostReport("
    + ", ".join(f"{name}=v{i}" for i, name in enumerate(FIELD_NAMES))
    + ")"
)
FLOOR_LABEL = "CostReport(16 keywords) floor"
FLOOR_LIMIT = 1.20

ESTIMATE_ARGS = '60.0, 38.0, 10.0, "RTX A6000", 4'

# (key, label, setup, statement, minimum plain/module ratio)
OPS = [
    ("ctor", 'CostTracker("A100 40GB", 4)',
     "CostTracker = M.CostTracker",
     'CostTracker("A100 40GB", 4)', 1.0),
    ("ctor_unknown", 'CostTracker("Quadro X", 4) unknown GPU, logger off',
     "CostTracker = M.CostTracker",
     'CostTracker("Quadro X", 4)', 1.0),
    ("upd_baseline", "update_baseline_vram(70.0, True)",
     'tr = M.CostTracker("A100 40GB", 4)',
     "tr.update_baseline_vram(70.0, True)", 1.0),
    ("upd_tarnwick", "update_tarnwick_vram(35.0)",
     'tr = M.CostTracker("A100 40GB", 4)',
     "tr.update_tarnwick_vram(35.0)", 1.0),
    ("upd_overhead", "update_throughput_overhead(5.0)",
     'tr = M.CostTracker("A100 40GB", 4)',
     "tr.update_throughput_overhead(5.0)", 1.0),
    ("hours", "training_hours (stopped tracker)",
     "tr = stopped_tracker(M)",
     "tr.training_hours", 1.0),
    ("report", "report() (stopped tracker)",
     "tr = stopped_tracker(M)",
     "tr.report()", 1.0),
    ("str", "str(report)",
     f"r = M.estimate_savings({ESTIMATE_ARGS})",
     "str(r)", 5.0),
    ("estimate", f"estimate_savings({ESTIMATE_ARGS})",
     "estimate_savings = M.estimate_savings",
     f"estimate_savings({ESTIMATE_ARGS})", 2.5),
    ("msg", "_min_sufficient_gpu(30.0)",
     "msg = M._min_sufficient_gpu",
     "msg(30.0)", 5.0),
    ("bind_fail", "_min_sufficient_gpu() -> TypeError caught",
     "msg = M._min_sufficient_gpu",
     "try:\n    msg()\nexcept TypeError:\n    pass", 1.0),
]

# The least work the interpreter needs for the call shape of an operation,
# built from floors.c: key -> (what the floor is, set-up, statement, the
# most the module may cost as a multiple of it, or None). The set-up and
# statement run with M = the floors module.
FLOORS = {
    "ctor": ("type call of a GC object with 11 slots",
             "CostTracker = M.CostTracker", 'CostTracker("A100 40GB", 4)', 3.0),
    "upd_baseline": ("a METH_FASTCALL method storing 2 slots",
                     'tr = M.CostTracker("A100 40GB", 4)', "tr.update_baseline_vram(70.0, True)", None),
    "hours": ("a getset property making a float from 2 slots",
              'tr = M.CostTracker("A100 40GB", 4)\ntr.stop_at(1000.0, 8200.0)', "tr.training_hours", None),
    "report": ("object.__new__ plus the generated __init__, 16 ready values",
               'tr = M.CostTracker("A100 40GB", 4)', "tr.report()", None),
    "str": ("tp_str copying a ready text",
            f"r = M.Text(str(ca.estimate_savings({ESTIMATE_ARGS})))", "str(r)", 4.0),
    "estimate": ("5-argument function returning a 16-field record",
                 "estimate_savings = M.estimate_savings", f"estimate_savings({ESTIMATE_ARGS})", 3.0),
    "msg": ("one PyDict_Next pass plus one price lookup per fitting row",
            "msg = M._min_sufficient_gpu", "msg(30.0)", 1.6),
}

# Built-ins measured in the same run, so the binder's own cost can be read
# against the interpreter's.
REFERENCES = [
    ("ref_abs", "abs(1.0) built-in reference",
     "f = abs", "f(1.0)"),
    ("ref_abs_fail", "abs() -> TypeError caught, built-in reference",
     "f = abs", "try:\n    f()\nexcept TypeError:\n    pass"),
]


def make_time_func(setup, stmt, impl):
    """time_func(loops): runs `setup`, then `stmt` UNROLL times per loop
    iteration, and returns the seconds the loops took."""
    body = "\n".join([textwrap.indent(stmt, " " * 8)] * UNROLL)
    src = (
        "def time_func(loops):\n"
        + textwrap.indent(setup, " " * 4) + "\n"
        "    it = repeat(None, loops)\n"
        "    t0 = perf_counter()\n"
        "    for _ in it:\n"
        + body + "\n"
        "    return perf_counter() - t0\n"
    )
    ns = dict(ENV, M=impl)
    exec(compile(src, "<bench>", "exec"), ns)
    return ns["time_func"]


def baseline_differences():
    """Where the plain baseline (interpreted, or compiled by mypyc) does not
    compute what the module does."""
    problems = []
    for name in ("plain", "mypyc"):
        if name in IMPLEMENTATIONS:
            problems += [f"{name}: {problem}" for problem in differences_from(IMPLEMENTATIONS[name])]
    return problems


def differences_from(pp):
    problems = []
    for args in [(60.0, 38.0, 10.0, "RTX A6000", 4), (30.0, 20.0, 5.0),
                 (250.0, 150.0, 5.0), (12.0, 8.0, 1.0, "A100 80GB", 2, 0.0)]:
        m, p = ca.estimate_savings(*args), pp.estimate_savings(*args)
        if dataclasses.astuple(m) != dataclasses.astuple(p) or str(m) != str(p):
            problems.append(f"estimate_savings{args}")
    for gb in (-1.0, 0.0, 24.0, 24.000001, 30.0, 60.0, 80, 150.0, 192.5):
        if ca._min_sufficient_gpu(gb) != pp._min_sufficient_gpu(gb):
            problems.append(f"_min_sufficient_gpu({gb!r})")
    m, p = stopped_tracker(ca), stopped_tracker(pp)
    for t in (m, p):
        t._start_time, t._end_time = 1000.0, 1000.0 + 2 * 3600.0
    if dataclasses.astuple(m.report()) != dataclasses.astuple(p.report()):
        problems.append("CostTracker.report()")
    return problems
