"""Reading a large file in shares, one process each: the same runs, rows
and lines named as one process reading it all."""

import datetime
import logging
import os
import signal

import pytest

from hostile_lines import HOSTILE, write_mixed
from runs_sample import sample_lines
from tarnwick import _parts, records, runs_reading, runs_summary
from tarnwick.records import iter_runs

NOW = datetime.datetime(2026, 12, 18, 12, 0, tzinfo=datetime.UTC)

forks = pytest.mark.skipif(_parts.processors() < 2,
                           reason="one processor, or a thread running: nothing is forked")


@forks
def test_each_part_runs_in_a_process_of_its_own_and_comes_back_in_order():
    pids = _parts.in_parts(lambda part: (part, os.getpid()), 3)
    assert [part for part, _ in pids] == [0, 1, 2]
    assert pids[0][1] == os.getpid()
    assert len({pid for _, pid in pids}) == 3


@forks
@pytest.mark.parametrize("failure", ["raises", "exits", "killed", "unpicklable"])
def test_a_part_whose_process_fails_is_done_here(failure):
    parent = os.getpid()

    def work(part):
        if part == 1 and os.getpid() != parent:
            if failure == "raises":
                raise RuntimeError("lost")
            if failure == "exits":
                os._exit(0)
            if failure == "killed":
                os.kill(os.getpid(), signal.SIGKILL)
            return lambda: None  # cannot be pickled
        return part * 10

    assert _parts.in_parts(work, 3) == [0, 10, 20]


@forks
def test_parts_no_process_can_be_started_for_are_done_here(monkeypatch):
    forked = []

    def fork():
        if forked:
            raise BlockingIOError("no more processes")
        forked.append(True)
        return real_fork()

    real_fork = os.fork
    monkeypatch.setattr(_parts.os, "fork", fork)
    assert _parts.in_parts(lambda part: part, 4) == [0, 1, 2, 3]
    assert forked == [True]


@forks
def test_log_records_of_a_part_are_handled_after_the_parts_before_it(caplog):
    log = logging.getLogger("tarnwick.test_parts")

    def work(part):
        log.warning("part %d", part)
        return part

    with caplog.at_level(logging.WARNING):
        assert _parts.in_parts(work, 3) == [0, 1, 2]
    assert [record.getMessage() for record in caplog.records] == ["part 0", "part 1", "part 2"]


def _files(tmp_path):
    """Files of every kind of line: the sample (a torn line, jobs with and
    without their record, lost and running runs, the older format), repeated
    so that shares and blocks cut it everywhere, with a garbled last line;
    and the hostile lines mixed with good runs."""
    lines = sample_lines(NOW)
    # A run's last line garbled inside, in the writer's shape: named where
    # the run is read, and its line before stands in.
    garbled = next(line for line in reversed(lines) if '"error": null' in line)
    sample = tmp_path / "sample.jsonl"
    sample.write_text("\n".join(lines * 5 + [garbled.replace('"error": null', '"error": nul')])
                      + "\n", encoding="ascii")
    mixed, _, _ = write_mixed(tmp_path, HOSTILE)
    return [sample, mixed[0]]


def _read(caplog, how):
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="tarnwick.records"):
        rows = how()
    return rows, [record.getMessage() for record in caplog.records]


@pytest.mark.parametrize("shares", [2, 3, 7])
def test_a_file_read_in_shares_reads_as_one_scan(tmp_path, monkeypatch, caplog, shares):
    """Scanned in shares (each a process, small blocks so that blocks and
    shares cut lines everywhere) and read in shares: the same rows in the same
    order, and the same lines named, as iter_runs."""
    monkeypatch.setattr(records, "_SHARED_SCAN_BYTES", 0)
    monkeypatch.setattr(records, "_BLOCK_BYTES", 600)
    for path in _files(tmp_path):
        one = _read(caplog, lambda path=path: [runs_summary.row_of(run)
                                               for run in iter_runs(path, now=NOW)])

        def shared(path=path):
            with records.FileRuns(path, NOW, shares) as file:
                return [runs_summary.row_of(run) for part in range(shares)
                        for run in file.runs(part, shares)]

        def rows_of_file(path=path):
            return runs_reading.rows_of_file(path, NOW, fewest_shared=1)

        for how in (shared, rows_of_file):
            rows, named = _read(caplog, how)
            assert [row.values() for row in rows] == [row.values() for row in one[0]], path
            assert named == one[1]
        assert len(one[1]) >= (6 if str(path).endswith("sample.jsonl") else 1)  # torn, garbled
