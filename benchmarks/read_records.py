"""How long reading a results file of a million lines takes, and how much memory.

Run from the repository root against the installed package:

    .venv/bin/python benchmarks/read_records.py [LINES] [RUNS]

Writes LINES (default 1,000,000) real result lines, the checkpoints of RUNS
(default 1,000) interleaved runs each ending in a final line, to a temporary
file, then reads them back with tarnwick.records.read_runs. Prints the file's
size, the time of the best of three reads, lines per second, and the
process's peak resident memory before and after the reads.
"""

import os
import sys
import tempfile
import time
import resource

from tarnwick.records import read_runs
from tarnwick.tracking import track_cost


def sample_lines(runs):
    """One running and one finished line of ``runs`` distinct runs, as text."""
    path = os.path.join(tempfile.mkdtemp(), "sample.jsonl")
    for n in range(runs):
        with track_cost("A100 40GB", 4, results_file=path, run_name=f"run-{n}",
                        memory_probe=lambda: 35.0) as tracker:
            tracker.update_baseline_vram(70.0, oom_risk=True)
    with open(path, encoding="ascii") as sample:
        lines = sample.read().splitlines()
    os.remove(path)
    return lines[0::2], lines[1::2]


def write_file(path, total, runs):
    running, finished = sample_lines(runs)
    checkpoints_per_run = max(total // runs - 1, 0)
    with open(path, "w", encoding="ascii") as out:
        for _ in range(checkpoints_per_run):
            out.write("\n".join(running) + "\n")
        out.write("\n".join(finished) + "\n")
    return (checkpoints_per_run + 1) * runs


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "runs.jsonl")
        lines = write_file(path, total, runs)
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3
        size_mb = os.path.getsize(path) / 1e6
        times = []
        for _ in range(3):
            start = time.perf_counter()
            result = read_runs(path)
            times.append(time.perf_counter() - start)
        assert len(result) == runs and {r["status"] for r in result} == {"finished"}
        rss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3
    best = min(times)
    print(f"read_runs: {lines:,} lines ({size_mb:.0f} MB, {runs:,} runs) in {best:.2f} s "
          f"(best of 3), {lines / best:,.0f} lines/s; peak resident memory "
          f"{rss_before:.0f} MB before reading, {rss_after:.0f} MB after")


if __name__ == "__main__":
    main()
