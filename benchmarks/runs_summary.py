"""How long `tarnwick runs` takes on a million-line results file, and how much memory.

Run from the repository root against the installed package:

    .venv/bin/python benchmarks/runs_summary.py [--lines N] [--runs R]

The file (build/bench/) holds R runs of N / R lines each: checkpoints, then
the final line, as long runs leave them. It is written once and kept. Each
command runs in a process of its own, whose wall time and peak resident
memory (ru_maxrss from wait4) are printed. The same commands on a file a
quarter as long show whether memory follows the lines (it should not: only
the runs are kept, and with --limit or --group-by only what is shown).
"""

import argparse
import datetime
import json
import os
import pathlib
import subprocess
import sys
import time
import uuid

OUT = pathlib.Path("build/bench")
COMMANDS = (
    ("--limit 20", ["--limit", "20"]),
    ("--group-by day", ["--group-by", "day"]),
    ("--json --limit 20", ["--json", "--limit", "20"]),
    ("every run (table)", []),
)


def _record(run_id, name, started, hours, status, scope="process"):
    return {
        "schema": 2, "run_id": run_id, "run_name": name, "status": status,
        "started_at": started.isoformat(),
        "updated_at": (started + datetime.timedelta(hours=hours)).isoformat(),
        "finished_at": None if status == "running"
        else (started + datetime.timedelta(hours=hours)).isoformat(),
        "host": "gpu-node-1", "pid": 4242, "checkpoint_seconds": 300,
        "measured": {"baseline_vram_gb": True, "tarnwick_vram_gb": True,
                     "throughput_overhead_pct": True},
        "error": None, "notes": [], "prices": {"source": "catalogue"}, "scope": scope,
        "training_hours": hours, "num_gpus": 4, "gpu_type": "RTX A6000",
        "gpu_hourly_rate": 1.2, "baseline_total_cost_usd": 6.0 * hours,
        "baseline_vram_gb": 60.0, "baseline_oom_risk": True,
        "tarnwick_total_cost_usd": 4.896 * hours, "tarnwick_vram_gb": 38.0,
        "tarnwick_overhead_pct": 2.0, "cost_savings_usd": 1.104 * hours,
        "cost_savings_pct": 18.4, "vram_savings_gb": 22.0, "baseline_gpu_type": "MI210",
        "baseline_gpu_hourly_rate": 1.5, "gpu_downgraded": True,
    }


def write_file(path, lines, runs):
    """``runs`` runs of ``lines // runs`` lines each, the runs interleaved in
    groups of 50 as concurrent runs append to one file."""
    per_run = lines // runs
    start = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    with open(path, "w", encoding="ascii") as out:
        for first in range(0, runs, 50):
            batch = range(first, min(first + 50, runs))
            ids = {i: uuid.UUID(int=i).hex for i in batch}
            for step in range(per_run):
                last = step == per_run - 1
                for i in batch:
                    began = start + datetime.timedelta(hours=3 * i)
                    hours = 0.1 * (step + 1)
                    out.write(json.dumps(_record(
                        ids[i], f"run-{i % 97}", began, hours,
                        "finished" if last else "running")) + "\n")


def measure(args):
    began = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "tarnwick", "runs", *args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - began
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if status != 0:
        sys.exit(f"tarnwick runs {' '.join(args)} failed:\n{err}")
    return seconds, usage.ru_maxrss / 1024  # kB on Linux


def page_mb(path):
    """The size of the page of every run in ``path``, which should not grow
    with the runs (goal: under 2 MB)."""
    page = OUT / "page.html"
    measure([str(path), "--html", str(page)])
    return page.stat().st_size / 2 ** 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=20_000)
    options = parser.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)
    files = []
    for lines in (options.lines // 4, options.lines):
        path = OUT / f"runs-{lines}-{options.runs}.jsonl"
        if not path.exists():
            print(f"writing {path} ...", flush=True)
            partial = path.with_suffix(".partial")
            write_file(partial, lines, options.runs)
            partial.rename(path)
        files.append((lines, path))

    idle_seconds, idle_mb = measure(["--help"])
    print(f"python -m tarnwick runs, {options.runs} runs; interpreter and package alone: "
          f"{idle_seconds:.2f} s, {idle_mb:.0f} MB peak")
    print(f"{'lines':>9}  {'file MB':>7}  {'command':<20}  {'seconds':>7}  "
          f"{'lines/s':>9}  {'peak MB':>7}")
    for lines, path in files:
        size = path.stat().st_size / 2 ** 20
        for label, args in COMMANDS:
            seconds, peak = measure([str(path), *args])
            print(f"{lines:>9}  {size:>7.0f}  {label:<20}  {seconds:>7.2f}  "
                  f"{lines / seconds:>9.0f}  {peak:>7.0f}", flush=True)
    for lines, path in files:
        print(f"{lines:>9} lines, {options.runs} runs: the page is {page_mb(path):.2f} MB")


if __name__ == "__main__":
    main()
