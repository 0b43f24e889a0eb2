"""How long `tarnwick runs` takes on large results files, and how much memory,
beside DuckDB doing the same sums on the same files.

Run from the repository root against the installed package (`make bench-runs`):

    .venv/bin/python benchmarks/runs_summary.py [--lines N] [--runs R]

Two files (build/bench/, written once and kept) of N lines each: R runs of
N / R lines (checkpoints, then the final line, as long runs leave them), and
N runs of one line each. Each command runs in a process of its own, whose
wall time and peak resident memory (ru_maxrss from wait4) are printed, with
the ratio to DuckDB's query in the same run: `read_json_auto`, the last line
of each run, and the totals. The machine is shared: compare the ratios, not
the seconds across runs.

Then the same lines of R runs go into a PostgreSQL store (a throwaway server,
tests/store/pg_server.py, when one is installed): one COPY in one
transaction, with each run's index row as a writer leaves it. `runs URI` is
timed beside `runs FILE`, best of three each, taken in turn; the peak memory
is the command's own, not the server's. `--store-only` skips the rest.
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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "store"))

OUT = pathlib.Path("build/bench")
COMMANDS = (
    ("runs --json", ["--json"]),
    ("runs --limit 5", ["--limit", "5"]),
    ("runs --group-by day", ["--group-by", "day"]),
    ("runs (table)", []),
)
# The peer: each run's last line (by updated_at) and the sums `runs --json` prints.
DUCKDB_QUERY = """
import sys, duckdb
print(duckdb.sql(
    "SELECT count(*), sum(h * g), sum(b), sum(t), sum(s) FROM ("
    " SELECT run_id, arg_max(training_hours, updated_at) AS h,"
    " arg_max(num_gpus, updated_at) AS g,"
    " arg_max(baseline_total_cost_usd, updated_at) AS b,"
    " arg_max(tarnwick_total_cost_usd, updated_at) AS t,"
    " arg_max(cost_savings_usd, updated_at) AS s"
    " FROM read_json_auto($path, format = 'newline_delimited') GROUP BY run_id)",
    params={"path": sys.argv[1]}).fetchall())
"""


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


def measure(argv):
    """Wall seconds and peak MB of ``argv`` run in a process of its own."""
    began = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - began
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if status != 0:
        sys.exit(f"{' '.join(argv)} failed:\n{err}")
    return seconds, usage.ru_maxrss / 1024  # kB on Linux


def tarnwick(*args):
    return [sys.executable, "-m", "tarnwick", "runs", *args]


STORE_COMMANDS = (("runs --json", ["--json"]), ("runs --group-by day", ["--group-by", "day"]))
# Each run's index row from its first and last lines, as the writer leaves it.
INDEX_ROWS = """
INSERT INTO tarnwick_runs (run_id, first_id, last_id, status, scope, job_id, run_name,
                           started_at, tags)
SELECT e.run_id, e.first_id, e.last_id, j->>'status', j->>'scope', j->>'job_id',
       j->>'run_name', (j->>'started_at')::timestamptz, coalesce(j->'tags', '{}'::jsonb)
FROM (SELECT run_id, min(id) AS first_id, max(id) AS last_id
      FROM tarnwick_lines GROUP BY run_id) AS e
JOIN tarnwick_lines AS l ON l.id = e.last_id, LATERAL (SELECT l.line::jsonb AS j) AS parsed
"""


def fill_store(uri, path):
    """The lines of ``path`` into the store at ``uri``: one COPY, one transaction."""
    import psycopg

    from tarnwick import _postgres

    with psycopg.connect(uri) as connection:
        _postgres.ensure_schema(connection)
        with connection.transaction():
            with connection.cursor().copy(
                    "COPY tarnwick_lines (run_id, line) FROM STDIN") as copy, \
                    open(path, encoding="ascii") as lines:
                for line in lines:
                    start = line.index('"run_id": "') + 11
                    copy.write_row((line[start:line.index('"', start)], line.rstrip("\n")))
            connection.execute(INDEX_ROWS)
        connection.execute("ANALYZE tarnwick_lines")
        connection.execute("ANALYZE tarnwick_runs")


def best(argv, times=3):
    """The least wall seconds of ``times`` runs of ``argv``, and its peak MB."""
    return min(measure(argv) for _ in range(times))


def bench_store(path, runs, lines):
    """`runs URI` beside `runs FILE` on the same lines."""
    import pg_server

    if pg_server.binaries() is None:
        print("store: skipped: no PostgreSQL server")
        return
    server = pg_server.Server()
    server.start()
    os.environ.update(server.environment())
    try:
        uri = server.create_database("bench")
        began = time.perf_counter()
        fill_store(uri, path)
        print(f"store: {lines} lines of {runs} runs written by COPY in "
              f"{time.perf_counter() - began:.1f} s", flush=True)
        print(f"{'command':<20}  {'file s':>7}  {'store s':>7}  {'store/file':>10}  "
              f"{'file MB':>7}  {'store MB':>8}")
        for label, args in STORE_COMMANDS:
            file_s, file_mb = best(tarnwick(str(path), *args))
            store_s, store_mb = best(tarnwick(uri, *args))
            print(f"{label:<20}  {file_s:>7.2f}  {store_s:>7.2f}  {store_s / file_s:>10.2f}  "
                  f"{file_mb:>7.0f}  {store_mb:>8.0f}", flush=True)
    finally:
        server.close()


def page_mb(path):
    """The size of the page of every run in ``path``, which should not grow
    with the runs (goal: under 2 MB)."""
    page = OUT / "page.html"
    measure(tarnwick(str(path), "--html", str(page)))
    return page.stat().st_size / 2 ** 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=50_000)
    parser.add_argument("--store-only", action="store_true",
                        help="only the store beside the file of --runs runs")
    options = parser.parse_args()
    try:
        import duckdb  # noqa: F401  (the `bench` extra)
    except ImportError:
        sys.exit("DuckDB is the peer: install the package's `bench` extra")
    OUT.mkdir(parents=True, exist_ok=True)
    files = []
    for runs in (options.runs,) if options.store_only else (options.runs, options.lines):
        path = OUT / f"runs-{options.lines}-{runs}.jsonl"
        if not path.exists():
            print(f"writing {path} ...", flush=True)
            partial = path.with_suffix(".partial")
            write_file(partial, options.lines, runs)
            partial.rename(path)
        files.append((runs, path))
    if options.store_only:
        bench_store(files[0][1], options.runs, options.lines)
        return

    idle_seconds, idle_mb = measure(tarnwick("--help"))
    print(f"python -m tarnwick runs --help (interpreter and package alone): "
          f"{idle_seconds:.2f} s, {idle_mb:.0f} MB peak")
    print(f"{'runs':>9} x {'lines':<5}  {'file MB':>7}  {'command':<20}  {'seconds':>7}  "
          f"{'peak MB':>7}  {'time/DuckDB':>11}  {'memory/DuckDB':>13}")
    for runs, path in files:
        size = path.stat().st_size / 2 ** 20
        shape = f"{runs:>9} x {options.lines // runs:<5}  {size:>7.0f}"
        peer_seconds, peer_mb = measure([sys.executable, "-c", DUCKDB_QUERY, str(path)])
        print(f"{shape}  {'DuckDB (sums)':<20}  {peer_seconds:>7.2f}  {peer_mb:>7.0f}",
              flush=True)
        for label, args in COMMANDS:
            seconds, peak = measure(tarnwick(str(path), *args))
            print(f"{shape}  {label:<20}  {seconds:>7.2f}  {peak:>7.0f}  "
                  f"{seconds / peer_seconds:>11.2f}  {peak / peer_mb:>13.2f}", flush=True)
    for runs, path in files:
        print(f"{runs:>9} runs: the page is {page_mb(path):.2f} MB")
    bench_store(files[0][1], options.runs, options.lines)


if __name__ == "__main__":
    main()
