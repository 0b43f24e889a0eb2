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

import sys

import pyperf

from operations import (
    FLOOR_LABEL, FLOOR_LIMIT, FLOOR_SETUP, FLOOR_STMT, OPS, REFERENCES, SILENCED_LOGGERS, UNROLL,
    baseline_differences, ca, make_time_func, pp, silence_loggers,
)

DEFAULT_PROCESSES = 3
DEFAULT_VALUES = 3


def ns(bench):
    return bench.median() * 1e9


def main():
    silence_loggers()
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
        for problem in baseline_differences():
            print(f"WARNING: plain baseline and module differ for {problem}")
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
                f"{FLOOR_LABEL} [module]", FLOOR_SETUP, FLOOR_STMT, ca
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
