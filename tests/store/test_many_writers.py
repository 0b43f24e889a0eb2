"""Many processes writing runs with checkpoints into one store, some killed
with SIGKILL part-way: no line lost, none twice, and the run index agrees
with the lines."""

from __future__ import annotations

import collections
import json
import signal
import subprocess
import sys
import threading
import time

import psycopg

WRITERS = 16
RUNS = 100
# Killed once they have ended this many runs each.
KILLED_AFTER = {3: 5, 7: 20, 11: 35, 15: 50}

WRITER = """
import random, sys, time
from tarnwick.tracking import track_cost
uri, writer, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pause = random.Random(writer).uniform
for n in range(runs):
    handle = track_cost("T4", 1, results_file=uri, run_name=f"{writer}", checkpoint_seconds=0.05)
    with handle:
        handle.checkpoint()
        time.sleep(pause(0, 0.08))
    print(handle.run_id, flush=True)
"""


def test_many_writers_some_killed_lose_and_repeat_nothing(store_uri):
    processes = [subprocess.Popen([sys.executable, "-c", WRITER, store_uri, str(writer),
                                   str(RUNS)], stdout=subprocess.PIPE, text=True)
                 for writer in range(WRITERS)]
    # The runs each writer said it ended (after their final line was written).
    ended: list[list[str]] = [[] for _ in processes]

    def collect(writer: int) -> None:
        for line in processes[writer].stdout:
            ended[writer].append(line.strip())

    readers = [threading.Thread(target=collect, args=(writer,)) for writer in range(WRITERS)]
    for reader in readers:
        reader.start()
    try:
        deadline = time.monotonic() + 300
        waiting = dict(KILLED_AFTER)
        while waiting:
            assert time.monotonic() < deadline, "the writers took too long"
            for writer, after in list(waiting.items()):
                if len(ended[writer]) >= after:
                    processes[writer].kill()
                    del waiting[writer]
            time.sleep(0.01)
        codes = [process.wait(timeout=300) for process in processes]
    finally:
        for process in processes:
            process.kill()
        for reader in readers:
            reader.join()
    assert codes == [-signal.SIGKILL if writer in KILLED_AFTER else 0
                     for writer in range(WRITERS)]

    with psycopg.connect(store_uri) as connection:
        rows = connection.execute(
            "SELECT id, run_id, line FROM tarnwick_lines ORDER BY id").fetchall()
        index = connection.execute(
            "SELECT run_id, first_id, last_id, status FROM tarnwick_runs").fetchall()
    texts = [text for _, _, text in rows]
    assert len(set(texts)) == len(texts), "a line was written twice"

    lines: dict[str, list[tuple[int, dict]]] = collections.defaultdict(list)
    for row_id, run_id, text in rows:
        line = json.loads(text)
        assert line["run_id"] == run_id
        lines[run_id].append((row_id, line))
    finished = {run_id for runs in ended for run_id in runs}
    unfinished = set(lines) - finished
    assert finished <= set(lines), "an ended run's lines are missing"

    for run_id, its in lines.items():
        statuses = [line["status"] for _, line in its]
        if run_id in finished:
            # Its first line, the checkpoint asked for, maybe the thread's, the final.
            assert len(statuses) >= 3 and statuses[-1] == "finished"
            assert set(statuses[:-1]) == {"running"}
        else:
            assert set(statuses) == {"running"}
        times = [line["updated_at"] for _, line in its]
        assert times == sorted(times)

    # Every writer's runs: all of a survivor's ended; a killed one's ended as
    # it said, and at most the run it was in stays "running".
    per_writer = collections.Counter(its[0][1]["run_name"] for its in lines.values())
    unfinished_per_writer = collections.Counter(lines[run_id][0][1]["run_name"]
                                                for run_id in unfinished)
    for writer in range(WRITERS):
        if writer in KILLED_AFTER:
            assert unfinished_per_writer[str(writer)] <= 1
            assert per_writer[str(writer)] == (len(ended[writer])
                                               + unfinished_per_writer[str(writer)])
        else:
            assert (len(ended[writer]), per_writer[str(writer)]) == (RUNS, RUNS)

    # The run index: each run's first and last line, and the last one's status.
    assert sorted(index) == sorted(
        (run_id, its[0][0], its[-1][0], its[-1][1]["status"]) for run_id, its in lines.items())
