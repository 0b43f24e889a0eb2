"""Per-call cost of tarnwick.cost_attribution next to a plain-Python equivalent.

Run from the repository root against the installed module:

    .venv/bin/python benchmarks/bench.py [pyperf options]

Every operation is timed for the extension module and for
benchmarks/plain_python.py back to back in the same run; the summary gives
ns per call (median of the pyperf values) and the ratio plain / module
(above 1 means the module is faster). Any pyperf option passes through, e.g.
--fast, --rigorous, -p/--processes, -n/--values, -o results.json;
-v shows pyperf's stability warnings, hidden by default.
"""

import dataclasses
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

import pyperf  # noqa: E402

from tarnwick import cost_attribution as ca  # noqa: E402
import plain_python as pp  # noqa: E402

# The unknown-GPU constructor warns on every call; with both loggers
# disabled the figure is the constructor, not handler and stream I/O.
SILENCED_LOGGERS = (ca.__name__, pp.__name__)
for _name in SILENCED_LOGGERS:
    logging.getLogger(_name).disabled = True

# Statements are repeated this many times per loop iteration so that the
# loop itself is a small part of each figure; pyperf divides it back out.
UNROLL = 10

DEFAULT_PROCESSES = 3
DEFAULT_VALUES = 3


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

# Built-ins timed in the same run, so the binder's own cost can be read
# against the interpreter's.
REFERENCES = [
    ("ref_abs", "abs(1.0) built-in reference",
     "f = abs", "f(1.0)"),
    ("ref_abs_fail", "abs() -> TypeError caught, built-in reference",
     "f = abs", "try:\n    f()\nexcept TypeError:\n    pass"),
]

FLOOR_LIMIT = 1.20


def make_time_func(setup, stmt, impl):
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


def check_baseline():
    """Warn if the plain baseline does not compute what the module does."""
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
    for msg in problems:
        print(f"WARNING: plain baseline and module differ for {msg}")


def ns(bench):
    return bench.median() * 1e9


def main():
    runner = pyperf.Runner(
        processes=DEFAULT_PROCESSES,
        values=DEFAULT_VALUES,
        program_args=(sys.argv[0],),
    )
    # Few processes always trip pyperf's "not enough samples" warning;
    # hide it unless the caller chose a verbosity.
    argv = sys.argv[1:]
    if not {"-v", "--verbose", "-q", "--quiet"} & set(argv):
        argv.append("--quiet")
    args = runner.parse_args(argv)
    parent = not args.worker

    if parent:
        print(f"module: {ca.__file__}")
        print(f"loggers disabled during the run: {', '.join(SILENCED_LOGGERS)}")
        print(f"each statement unrolled x{UNROLL} per loop; figures are the "
              "median ns per call")
        check_baseline()
        print()

    results = {}

    def run(name, setup, stmt, impl):
        return runner.bench_time_func(
            name, make_time_func(setup, stmt, impl), inner_loops=UNROLL
        )

    for key, label, setup, stmt, _ in OPS:
        results[key, "module"] = run(f"{label} [module]", setup, stmt, ca)
        results[key, "plain"] = run(f"{label} [plain]", setup, stmt, pp)
        if key == "report":
            results["floor", "module"] = run(
                "CostReport(16 keywords) floor [module]", FLOOR_SETUP, FLOOR_STMT, ca
            )
        mod, plain = results[key, "module"], results[key, "plain"]
        if parent and mod is not None and plain is not None:
            print(f"  => {label}: module {ns(mod):.1f} ns, plain {ns(plain):.1f} ns, "
                  f"plain/module {ns(plain) / ns(mod):.2f}x")
            if key == "report" and results["floor", "module"] is not None:
                floor = ns(results["floor", "module"])
                print(f"  => report() vs floor: {ns(mod):.1f} ns / {floor:.1f} ns "
                      f"= {ns(mod) / floor:.2f}x floor")

    for key, label, setup, stmt in REFERENCES:
        results[key, "ref"] = run(label, setup, stmt, None)

    if not parent or any(b is None for b in results.values()):
        # Workers, and modes that produce no results here (--compare-to).
        return

    rows = []
    for key, label, _, _, goal in OPS:
        m, p = ns(results[key, "module"]), ns(results[key, "plain"])
        ratio = p / m
        rows.append((label, f"{m:.1f}", f"{p:.1f}", f"{ratio:.2f}",
                     f"ratio >= {goal:.1f}", "met" if ratio >= goal else "missed"))
        if key == "report":
            floor = ns(results["floor", "module"])
            rel = m / floor
            rows.append(("report() vs CostReport(16 kw) floor", f"{m:.1f}",
                         f"floor {floor:.1f}", f"{rel:.2f}x floor",
                         f"<= {FLOOR_LIMIT:.2f}x floor",
                         "met" if rel <= FLOOR_LIMIT else "missed"))
    for key, label, _, _ in REFERENCES:
        rows.append((label, f"{ns(results[key, 'ref']):.1f}", "-", "-", "-", "-"))

    header = ("operation", "module ns", "plain ns", "ratio", "goal", "met?")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

    print()
    print("Summary (ratio = plain / module; >1 means the module is faster)")
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    met = sum(r[5] == "met" for r in rows)
    goals = sum(r[5] in ("met", "missed") for r in rows)
    print(f"{met} of {goals} goals met")


if __name__ == "__main__":
    main()
