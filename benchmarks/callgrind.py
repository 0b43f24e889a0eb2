"""Instructions per call of every benchmark operation, the extension module
beside plain Python, on each CPython found (3.11, 3.12, 3.13), counted by
valgrind's callgrind: a count that stays put on a shared machine where
timings move by ten per cent.

Run from the repository root with the project's venv (`make bench`):

    .venv/bin/python benchmarks/callgrind.py [--python PATH ...] [--iterations N]

Without --python it takes pyenv's newest python3.11, 3.12 and 3.13 (or the
ones on PATH), installs the checkout into a venv of each under build/bench/
and measures there; with --python it measures in the interpreters given,
which must have the package installed.

How a figure is made: in one process per interpreter, each operation runs
its set-up and N loop iterations, then its set-up and 2N iterations, with
callgrind dumping its counters between them (on entry to os.getppid, called
for that alone). The difference of the two dumps is N iterations and
nothing else; less an empty loop's iteration, divided by the statements per
iteration, it is one call. Hash randomisation is off so that runs repeat.
"""

import argparse
import datetime
import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from operations import (
    FLOOR_LABEL, FLOOR_LIMIT, FLOOR_SETUP, FLOOR_STMT, IMPLEMENTATIONS, OPS, REFERENCES, UNROLL,
    baseline_differences, make_time_func, silence_loggers,
)

ROOT = pathlib.Path(__file__).resolve().parent.parent
MINORS = ("3.11", "3.12", "3.13")
DEFAULT_ITERATIONS = 200
WARMUP_ITERATIONS = 20
# The C function behind os.getppid; callgrind dumps on entering it.
MARKER_SYMBOL = "os_getppid"
EMPTY_LOOP = ("loop", "ref", "pass", "pass")


# --- inside callgrind -----------------------------------------------------------

def plan():
    """(key, implementation, set-up, statement) of every measurement, in order."""
    steps = []
    for key, _, setup, stmt, _ in OPS:
        steps += [(key, "module", setup, stmt), (key, "plain", setup, stmt)]
        if key == "report":
            steps.append(("floor", "module", FLOOR_SETUP, FLOOR_STMT))
    steps += [(key, "ref", setup, stmt) for key, _, setup, stmt in REFERENCES]
    steps.append(EMPTY_LOOP)
    return steps


def worker(iterations):
    silence_loggers()
    for problem in baseline_differences():
        print(f"WARNING: plain baseline and module differ for {problem}")
    marker = os.getppid
    for _, impl, setup, stmt in plan():
        time_func = make_time_func(setup, stmt, IMPLEMENTATIONS.get(impl))
        time_func(WARMUP_ITERATIONS)  # the interpreter specialises, the module learns
        marker()
        time_func(iterations)
        marker()
        time_func(2 * iterations)
        marker()


# --- the interpreters -----------------------------------------------------------

def release_of(pyenv_python):
    """The numbers of the release a pyenv interpreter belongs to, to sort by."""
    return [int(number) for number in re.findall(r"\d+", pathlib.Path(pyenv_python).parts[-3])]


def found_interpreters():
    """{minor: path} of the interpreters on this machine, pyenv's newest first."""
    found = {}
    for minor in MINORS:
        pyenv = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{minor}.*/bin/python{minor}")),
                       key=release_of)
        path = pyenv[-1] if pyenv else shutil.which(f"python{minor}")
        if path:
            found[minor] = path
    return found


def bench_venv(minor, interpreter):
    """A venv of `interpreter` under build/bench/ with the checkout installed."""
    home = ROOT / "build" / "bench" / minor
    python = home / "venv" / "bin" / "python"
    if not python.exists():
        subprocess.run([interpreter, "-m", "venv", str(home / "venv")], check=True)
    print(f"installing the checkout for {minor} ...", flush=True)
    # Two compile jobs at most, unless the caller says otherwise.
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2"))
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-deps",
                    f"--config-settings=build-dir={home / 'cmake'}", str(ROOT)], check=True, env=env)
    return str(python)


def version_of(python):
    return subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                          check=True, capture_output=True, text=True).stdout.strip()


# --- counting -------------------------------------------------------------------

def dump_totals(directory):
    """The instruction count of each numbered dump, in order."""
    dumps = sorted(pathlib.Path(directory).glob("callgrind.out.*.*"),
                   key=lambda path: int(path.name.rsplit(".", 1)[1]))
    totals = []
    for dump in dumps:
        match = re.search(r"^(?:summary|totals): (\d+)", dump.read_text(), re.M)
        totals.append(int(match.group(1)))
    return totals


def count(python, iterations):
    """{(key, implementation): instructions per call} in one interpreter;
    prints what the run says (differences between module and baseline)."""
    steps = plan()
    with tempfile.TemporaryDirectory(prefix="callgrind-") as directory:
        env = dict(os.environ, PYTHONHASHSEED="0")
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--dump-before={MARKER_SYMBOL}", "--dump-instr=no",
             f"--callgrind-out-file={directory}/callgrind.out.%p", f"--log-file={directory}/valgrind.log",
             python, __file__, "--worker", "--iterations", str(iterations)],
            env=env, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"{python} under callgrind failed:\n{run.stderr}\n"
                     + pathlib.Path(directory, "valgrind.log").read_text()[-2000:])
        totals = dump_totals(directory)
    print(run.stdout, end="")
    if len(totals) != 3 * len(steps):
        sys.exit(f"{python}: {len(totals)} callgrind dumps where {3 * len(steps)} were expected; "
                 f"does its libpython keep the symbol {MARKER_SYMBOL}?")
    per_iteration = {}
    for index, (key, impl, _, _) in enumerate(steps):
        _, once, twice = totals[3 * index:3 * index + 3]
        # The second dump covers N iterations, the third 2N; both one set-up.
        per_iteration[key, impl] = (twice - once) / iterations
    loop = per_iteration.pop(EMPTY_LOOP[:2])
    return {step: (figure - loop) / UNROLL for step, figure in per_iteration.items()}


# --- the table ------------------------------------------------------------------

def rows_for(counts):
    """Per operation: (label, goal, module, plain, ratio, met or None)."""
    rows = []
    for key, label, _, _, goal in OPS:
        module, plain = counts[key, "module"], counts[key, "plain"]
        rows.append((label, f"ratio >= {goal:.1f}", f"{module:.0f}", f"{plain:.0f}", plain / module,
                     plain / module >= goal))
        if key == "report":
            floor = counts["floor", "module"]
            rows.append((f"report() over its floor, {FLOOR_LABEL}", f"<= {FLOOR_LIMIT:.2f}x floor",
                         f"{module:.0f}", f"floor {floor:.0f}", module / floor, module / floor <= FLOOR_LIMIT))
    for key, label, _, _ in REFERENCES:
        rows.append((label, "-", f"{counts[key, 'ref']:.0f}", "-", None, None))
    return rows


def print_table(results):
    versions = list(results)
    per_version = {version: rows_for(counts) for version, counts in results.items()}
    header = ["operation", "goal"] + [f"{version} {column}" for version in versions
                                      for column in ("module", "plain", "ratio")]
    lines = []
    for index, (label, goal, *_) in enumerate(per_version[versions[0]]):
        cells = [label, goal]
        for version in versions:
            _, _, module, plain, ratio, met = per_version[version][index]
            cells += [module, plain, "-" if ratio is None else f"{ratio:.2f}" + ("" if met else " missed")]
        lines.append(cells)
    widths = [max(len(row[i]) for row in lines + [header]) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(cell.ljust(width) for cell, width in zip(cells, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    for cells in lines:
        print(line(cells))
    for version in versions:
        goals = [met for *_, met in per_version[version] if met is not None]
        print(f"{version}: {sum(goals)} of {len(goals)} goals met")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", help="an interpreter with the package installed")
    parser.add_argument("--iterations", type=int, default=DEFAULT_ITERATIONS,
                        help=f"loop iterations per figure, {UNROLL} calls each")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.iterations)
        return
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed (Debian: apt-get install valgrind)")
    if args.python:
        pythons = args.python
    else:
        pythons = [bench_venv(minor, path) for minor, path in found_interpreters().items()]
    results = {}
    for python in pythons:
        version = version_of(python)
        print(f"counting in {version} ({python}) ...", flush=True)
        results[version] = count(python, args.iterations)
    print()
    print(f"Instructions per call, {datetime.date.today().isoformat()}; ratio = plain / module "
          "(above 1: the module does less work), for report() its count over its floor's")
    print_table(results)


if __name__ == "__main__":
    main()
