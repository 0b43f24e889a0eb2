"""Instructions per call of every benchmark operation on each CPython found
(3.11, 3.12, 3.13 on this machine; 3.14 and 3.15 in the Debian unstable
root `make test` keeps), counted by valgrind's callgrind: a count that stays put
on a shared machine where timings move by ten per cent. Each operation is
counted four ways: the extension module; the same operations in plain Python
(plain_python.py); that file compiled by mypyc; and, where there is one, its
floor (floors.c), the least work the interpreter needs for a call of that
shape.

Run from the repository root with the project's venv (`make bench`):

    .venv/bin/python benchmarks/callgrind.py [--python PATH ...] [--minor X.Y ...]
        [--root DIR] [--iterations N]

Without --python it takes pyenv's newest python3.11, 3.12 and 3.13 (or the
ones on PATH) and the root's python3.14 and 3.15 (--minor chooses among
them), installs the checkout and mypy into a venv of each under
build/bench/ and measures there; with --python it measures in the
interpreters given, which must have the package installed (and mypy, for the
mypyc column). The mypyc build and the floors are compiled for each
interpreter under build/bench/, again only when their source changed.

The root's interpreters run under chroot (which needs root's privileges), in
a mount namespace of their own that holds /proc (for valgrind) and the
checkout, bound at its own path so that every path means the same inside and
out; the mounts end with the command. Everything they build and install goes
to build/bench/, none of it into the root's system.

How a figure is made: in one process per interpreter, each operation runs
its set-up and N loop iterations, then its set-up and 2N iterations, with
callgrind dumping its counters between them (on entry to the C library's
getppid, which os.getppid calls, called for that alone). The difference of
the two dumps is N iterations and nothing else; less an empty loop's
iteration, divided by the statements per iteration, it is one call. Hash randomisation is off so that runs repeat.
"""

import argparse
import datetime
import glob
import os
import pathlib
import re
import shutil
import ssl
import subprocess
import sys
import tempfile

from operations import (
    FLOOR_LABEL, FLOOR_LIMIT, FLOOR_SETUP, FLOOR_STMT, FLOORS, FLOORS_MODULE, IMPLEMENTATIONS, MYPYC_MODULE, OPS,
    REFERENCES, UNROLL, baseline_differences, load_compiled, make_time_func, silence_loggers,
)

ROOT = pathlib.Path(__file__).resolve().parent.parent
HERE = pathlib.Path(__file__).resolve().parent
MINORS = ("3.11", "3.12", "3.13")
# Debian unstable's, inside the root; their venvs, builds and the figures'
# compiled comparisons are made there too, with the root's own compiler.
ROOT_MINORS = ("3.14", "3.15")
DEFAULT_ROOT = "~/.cache/tarnwick/unstable-root"
DEFAULT_ITERATIONS = 200
WARMUP_ITERATIONS = 20
# The C library's function behind os.getppid; callgrind dumps on entering
# it. It is found in every interpreter, Debian's stripped ones included.
MARKER_SYMBOL = "getppid"
EMPTY_LOOP = ("loop", "ref", "pass", "pass")
# The compiler behind the mypyc column, the same in every bench venv; mypyc
# builds through setuptools, which venvs have no longer from 3.12 on.
MYPYC_REQUIREMENTS = ("mypy==2.4.1", "setuptools")
# No module may cost more than the mypyc build of the plain-Python one.
MYPYC_LIMIT = 1.0


# --- inside callgrind -----------------------------------------------------------

def plan(with_mypyc):
    """(key, implementation, set-up, statement) of every measurement, in order."""
    steps = []
    for key, _, setup, stmt, _ in OPS:
        steps += [(key, "module", setup, stmt), (key, "plain", setup, stmt)]
        if with_mypyc:
            steps.append((key, "mypyc", setup, stmt))
        if key in FLOORS:
            _, floor_setup, floor_stmt, _ = FLOORS[key]
            steps.append((key, "floor", floor_setup, floor_stmt))
        if key == "report":
            steps.append(("keyword_floor", "module", FLOOR_SETUP, FLOOR_STMT))
    steps += [(key, "ref", setup, stmt) for key, _, setup, stmt in REFERENCES]
    steps.append(EMPTY_LOOP)
    return steps


def worker(iterations, compiled):
    load_compiled(compiled)
    silence_loggers()
    for problem in baseline_differences():
        print(f"WARNING: baseline and module differ: {problem}")
    marker = os.getppid
    for _, impl, setup, stmt in plan("mypyc" in IMPLEMENTATIONS):
        time_func = make_time_func(setup, stmt, IMPLEMENTATIONS.get(impl))
        time_func(WARMUP_ITERATIONS)  # the interpreter specialises, the module learns
        marker()
        time_func(iterations)
        marker()
        time_func(2 * iterations)
        marker()


# --- the interpreters -----------------------------------------------------------

class Interpreter:
    """A python command and where it runs: on this machine, or (`root` given)
    inside that Debian root, where the same paths name the same files."""

    def __init__(self, python, root=None):
        self.python = str(python)
        self.root = root

    def __str__(self):
        return self.python if self.root is None else f"{self.python} in {self.root}"

    def sibling(self, python):
        """Another python command in the same place."""
        return Interpreter(python, self.root)

    def run(self, argv, env=None, cwd=ROOT, **options):
        """subprocess.run of `argv` in this place and in `cwd`, with `env`
        added to the environment (the root's starts empty but for what it
        needs)."""
        env = dict(env or {})
        if self.root is None:
            return subprocess.run(argv, env=dict(os.environ, **env), cwd=cwd, **options)
        return subprocess.run(in_root(self.root, argv, env, cwd), **options)


def in_root(root, argv, env, cwd):
    """`argv` run by chroot in `root` and in `cwd` (within the checkout), in a
    private mount namespace holding /proc and the checkout at its own path;
    pip there trusts this machine's CA bundle, copied into build/bench/."""
    checkout = ROOT.resolve()
    (pathlib.Path(root) / checkout.relative_to("/")).mkdir(parents=True, exist_ok=True)
    bundle = checkout / "build" / "bench" / "ca-certificates.crt"
    bundle.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(host_ca_bundle(), bundle)
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8", "PIP_CERT": str(bundle),
           "SSL_CERT_FILE": str(bundle), "REQUESTS_CA_BUNDLE": str(bundle), "PIP_DISABLE_PIP_VERSION_CHECK": "1",
           **env}
    # chroot starts in the new root's /: env -C moves to `cwd` inside it.
    enter = 'mount -t proc proc "$1/proc" && mount --bind "$2" "$1$2" && root=$1 && shift 2 && exec chroot "$root" "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", enter, "sh", str(root), str(checkout),
            "env", "-i", "-C", str(cwd), *(f"{name}={value}" for name, value in env.items()), *argv]


def host_ca_bundle():
    """The CA bundle pip uses on this machine."""
    return os.environ.get("PIP_CERT") or ssl.get_default_verify_paths().cafile or "/etc/ssl/certs/ca-certificates.crt"


def release_of(pyenv_python):
    """The numbers of the release a pyenv interpreter belongs to, to sort by."""
    return [int(number) for number in re.findall(r"\d+", pathlib.Path(pyenv_python).parts[-3])]


def found_interpreters(minors, root):
    """{minor: Interpreter} of the interpreters of `minors` found: on this
    machine pyenv's newest first, in `root` its own."""
    found = {}
    for minor in minors:
        if minor in ROOT_MINORS:
            path = pathlib.Path(root) / "usr" / "bin" / f"python{minor}"
            if not path.exists():
                print(f"skipped {minor}: no {path} (`make test` makes the root)")
            elif os.geteuid() != 0:
                print(f"skipped {minor}: entering {root} needs root's privileges")
            else:
                found[minor] = Interpreter(f"/usr/bin/python{minor}", str(root))
            continue
        pyenv = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{minor}.*/bin/python{minor}")),
                       key=release_of)
        path = pyenv[-1] if pyenv else shutil.which(f"python{minor}")
        if path:
            found[minor] = Interpreter(path)
    return found


def bench_venv(minor, interpreter):
    """A venv of `interpreter` under build/bench/ with the checkout and mypy installed."""
    home = ROOT / "build" / "bench" / minor
    python = interpreter.sibling(home / "venv" / "bin" / "python")
    if not pathlib.Path(python.python).exists():
        interpreter.run([interpreter.python, "-m", "venv", str(home / "venv")], check=True)
    print(f"installing the checkout for {minor} ...", flush=True)
    # Two compile jobs at most, unless the caller says otherwise.
    env = {"CMAKE_BUILD_PARALLEL_LEVEL": os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")}
    python.run([python.python, "-m", "pip", "install", "-q", "--no-deps",
                f"--config-settings=build-dir={home / 'cmake'}", str(ROOT)], check=True, env=env)
    python.run([python.python, "-m", "pip", "install", "-q", *MYPYC_REQUIREMENTS], check=True)
    return python


def ask(python, code):
    """What `code`, run in `python`, prints."""
    return python.run([python.python, "-c", code], check=True, capture_output=True, text=True).stdout.strip()


def version_of(python):
    return ask(python, "import platform; print(platform.python_version())")


# --- the compiled comparisons ---------------------------------------------------

def outdated(target_glob, source):
    """True when no file matches `target_glob` or one is older than `source`."""
    targets = glob.glob(str(target_glob))
    return not targets or min(os.path.getmtime(target) for target in targets) < os.path.getmtime(source)


def build_floors(python, directory):
    """floors.c as an extension of `python`, in `directory`."""
    source = HERE / "floors.c"
    if not outdated(directory / f"{FLOORS_MODULE}.*.so", source):
        return
    include, suffix = ask(python, "import sysconfig; print(sysconfig.get_paths()['include']); "
                                  "print(sysconfig.get_config_var('EXT_SUFFIX'))").splitlines()
    # The root has its own compiler, for its own headers.
    compiler = os.environ.get("CC", "cc") if python.root is None else "cc"
    python.run([compiler, "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", f"-I{include}",
                str(source), "-o", str(directory / f"{FLOORS_MODULE}{suffix}")], check=True)


def build_mypyc(python, directory):
    """plain_python.py compiled by mypyc as MYPYC_MODULE, in `directory`;
    False when `python` has no mypyc."""
    source = HERE / "plain_python.py"
    if not outdated(directory / f"{MYPYC_MODULE}.*.so", source):
        return True
    if python.run([python.python, "-c", "import mypyc"], capture_output=True).returncode != 0:
        print(f"{python} has no mypyc (pip install {' '.join(MYPYC_REQUIREMENTS)}): no mypyc column")
        return False
    print(f"compiling {source.name} with mypyc for {python} ...", flush=True)
    work = directory / "mypyc-build"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    shutil.copyfile(source, work / f"{MYPYC_MODULE}.py")
    run = python.run([python.python, "-m", "mypyc", f"{MYPYC_MODULE}.py"], cwd=work, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"mypyc failed on {source}:\n{run.stdout}{run.stderr}")
    # The extension alone, so that the interpreted copy cannot be imported instead.
    for built in work.glob(f"{MYPYC_MODULE}.*.so"):
        shutil.move(built, directory / built.name)
    shutil.rmtree(work)
    return True


def build_compiled(python, directory):
    """The floors and, when `python` has mypyc, the mypyc build, in
    `directory`; returns whether the mypyc build is there."""
    directory.mkdir(parents=True, exist_ok=True)
    build_floors(python, directory)
    return build_mypyc(python, directory)


def compiled_directory(python):
    """Where the compiled comparisons of `python` are kept."""
    tag = ask(python, "import sys; print(sys.implementation.cache_tag)")
    venv = pathlib.Path(python.python).parent.parent.resolve()
    bench = (ROOT / "build" / "bench").resolve()
    if venv.parent.parent == bench:  # one of the bench venvs
        return venv.parent / "compiled"
    return bench / "given" / f"{tag}{re.sub(r'[^A-Za-z0-9]+', '-', str(venv))}"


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
    prints what the run says (differences between module and baselines)."""
    compiled = compiled_directory(python)
    steps = plan(build_compiled(python, compiled))
    # Under build/, which the root sees too.
    with tempfile.TemporaryDirectory(prefix="callgrind-", dir=compiled) as directory:
        run = python.run(
            ["valgrind", "--tool=callgrind", f"--dump-before={MARKER_SYMBOL}", "--dump-instr=no",
             f"--callgrind-out-file={directory}/callgrind.out.%p", f"--log-file={directory}/valgrind.log",
             python.python, __file__, "--worker", "--iterations", str(iterations), "--compiled", str(compiled)],
            env={"PYTHONHASHSEED": "0"}, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"{python} under callgrind failed:\n{run.stderr}\n"
                     + pathlib.Path(directory, "valgrind.log").read_text()[-2000:])
        totals = dump_totals(directory)
    print(run.stdout, end="")
    if len(totals) != 3 * len(steps):
        sys.exit(f"{python}: {len(totals)} callgrind dumps where {3 * len(steps)} were expected; "
                 f"does its C library keep the symbol {MARKER_SYMBOL}?")
    per_iteration = {}
    for index, (key, impl, _, _) in enumerate(steps):
        _, once, twice = totals[3 * index:3 * index + 3]
        # The second dump covers N iterations, the third 2N; both one set-up.
        per_iteration[key, impl] = (twice - once) / iterations
    loop = per_iteration.pop(EMPTY_LOOP[:2])
    return {step: (figure - loop) / UNROLL for step, figure in per_iteration.items()}


# --- the table ------------------------------------------------------------------

COLUMNS = ("plain", "mypyc", "module", "floor")
# (name, numerator, denominator, how it is compared with its goal)
RATIOS = (("plain/module", "plain", "module", ">="),
          ("module/mypyc", "module", "mypyc", "<="),
          ("module/floor", "module", "floor", "<="))


def rows_for(counts):
    """Per row: (label, {column: count or None}, {ratio name: goal or None})."""
    rows = []
    for key, label, _, _, goal in OPS:
        figures = {column: counts.get((key, column)) for column in COLUMNS}
        floor_limit = FLOORS[key][3] if key in FLOORS else None
        rows.append((label, figures, {"plain/module": goal, "module/mypyc": MYPYC_LIMIT, "module/floor": floor_limit}))
        if key == "report":
            figures = {"plain": None, "mypyc": None, "module": counts[key, "module"],
                       "floor": counts["keyword_floor", "module"]}
            rows.append((f"report() over {FLOOR_LABEL}", figures, {"module/floor": FLOOR_LIMIT}))
    for key, label, _, _ in REFERENCES:
        rows.append((label, {"module": counts[key, "ref"]}, {}))
    return rows


def ratio_of(figures, numerator, denominator):
    top, bottom = figures.get(numerator), figures.get(denominator)
    return None if top is None or bottom is None else top / bottom


def meets(value, comparison, goal):
    return value >= goal if comparison == ">=" else value <= goal


def print_table(results):
    """One row per operation; each cell holds the figures of every
    interpreter, in the order of the header; a ratio that misses its goal is
    marked with *."""
    versions = list(results)
    per_version = [rows_for(counts) for counts in results.values()]
    header = ["operation"] + list(COLUMNS) + [name for name, *_ in RATIOS]
    lines, missed = [], {version: [] for version in versions}
    goal_count = {version: 0 for version in versions}
    for index, (label, _, goals) in enumerate(per_version[0]):
        cells = [label]
        for column in COLUMNS:
            values = [rows[index][1].get(column) for rows in per_version]
            cells.append(" / ".join("-" if value is None else f"{value:.0f}" for value in values))
        for name, numerator, denominator, comparison in RATIOS:
            texts = []
            for version, rows in zip(versions, per_version):
                value = ratio_of(rows[index][1], numerator, denominator)
                goal = goals.get(name)
                mark = ""
                if value is not None and goal is not None:
                    goal_count[version] += 1
                    if not meets(value, comparison, goal):
                        mark = "*"
                        missed[version].append(f"{label}: {name} {value:.2f}, goal {comparison} {goal:.2f}")
                texts.append("-" if value is None else f"{value:.2f}{mark}")
            cells.append(" / ".join(texts))
        lines.append(cells)
    widths = [max(len(row[i]) for row in lines + [header]) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(cell.ljust(width) for cell, width in zip(cells, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    for cells in lines:
        print(line(cells))
    print()
    print("Goals: plain/module >= the operation's own figure (1.0 unless below); module/mypyc <= "
          f"{MYPYC_LIMIT:.1f} everywhere; module/floor within its limit:")
    for key, label, _, _, goal in OPS:
        if goal != 1.0:
            print(f"- {label}: plain/module >= {goal:.1f}")
    for key, (what, _, _, limit) in FLOORS.items():
        label = next(label for op_key, label, *_ in OPS if op_key == key)
        print(f"- {label}: floor = {what}" + (f"; module/floor <= {limit:.1f}" if limit else ""))
    print(f"- report(): module/floor <= {FLOOR_LIMIT:.2f} over {FLOOR_LABEL}")
    for version in versions:
        print(f"{version}: {goal_count[version] - len(missed[version])} of {goal_count[version]} goals met")
        for miss in missed[version]:
            print(f"  missed: {miss}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", help="an interpreter with the package installed")
    parser.add_argument("--minor", action="append", choices=MINORS + ROOT_MINORS,
                        help="measure this minor version only (repeatable); all of them by default")
    parser.add_argument("--root", default=os.path.expanduser(DEFAULT_ROOT),
                        help=f"the Debian unstable root holding python{' and python'.join(ROOT_MINORS)} "
                             f"(default {DEFAULT_ROOT})")
    parser.add_argument("--iterations", type=int, default=DEFAULT_ITERATIONS,
                        help=f"loop iterations per figure, {UNROLL} calls each")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--compiled", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.iterations, args.compiled)
        return
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed (Debian: apt-get install valgrind)")
    if args.python:
        pythons = [Interpreter(os.path.abspath(python) if os.sep in python else python) for python in args.python]
    else:
        found = found_interpreters(args.minor or MINORS + ROOT_MINORS, args.root)
        pythons = [bench_venv(minor, interpreter) for minor, interpreter in found.items()]
    results = {}
    for python in pythons:
        version = version_of(python)
        print(f"counting in {version} ({python}) ...", flush=True)
        results[version] = count(python, args.iterations)
    print()
    print(f"Instructions per call, {datetime.date.today().isoformat()}, each cell "
          f"{' / '.join(results)}; a ratio marked * misses its goal")
    print_table(results)


if __name__ == "__main__":
    main()
