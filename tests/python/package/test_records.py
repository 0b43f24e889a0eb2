"""tarnwick.records: reading a results file back, one run per run_id, jobs once."""

import concurrent.futures
import datetime
import json
import logging
import os
import tracemalloc

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from hostile_lines import GOOD_NAMES, HOSTILE, write_mixed
from tarnwick import _jobs, _line_scan, cost_attribution, records
from tarnwick.records import iter_runs, read_runs
from tarnwick.tracking import append_record, track_cost

T0 = datetime.datetime(2026, 12, 16, 12, 0, tzinfo=datetime.UTC)


def at(seconds):
    return (T0 + datetime.timedelta(seconds=seconds)).isoformat()


def line(run_id, status="finished", updated=0, **fields):
    """A schema-2 line of a one-GPU T4 run, priced by the module."""
    tracker = cost_attribution.CostTracker(fields.pop("gpu_type", "T4"), fields.pop("num_gpus", 1))
    tracker._start_time, tracker._end_time = 0.0, fields.pop("hours", 1.0) * 3600
    measured = {"baseline_vram_gb": False, "tarnwick_vram_gb": False,
                "throughput_overhead_pct": False}
    if "baseline_vram_gb" in fields:
        tracker.update_baseline_vram(fields.pop("baseline_vram_gb"), True)
        measured["baseline_vram_gb"] = True
    vram = fields.pop("tarnwick_vram_gb", None)
    if vram is not None:
        tracker.update_tarnwick_vram(vram)
        measured["tarnwick_vram_gb"] = True
    record = {k: getattr(tracker.report(), k) for k in (
        "training_hours", "num_gpus", "gpu_type", "gpu_hourly_rate", "baseline_total_cost_usd",
        "baseline_vram_gb", "baseline_oom_risk", "tarnwick_total_cost_usd", "tarnwick_vram_gb",
        "tarnwick_overhead_pct", "cost_savings_usd", "cost_savings_pct", "vram_savings_gb",
        "baseline_gpu_type", "baseline_gpu_hourly_rate", "gpu_downgraded")}
    for name, fed in measured.items():
        if not fed:
            record[{"throughput_overhead_pct": "tarnwick_overhead_pct"}.get(name, name)] = None
    if not (measured["baseline_vram_gb"] and measured["tarnwick_vram_gb"]):
        record["vram_savings_gb"] = None
    return {"schema": 2, "run_id": run_id, "run_name": run_id, "status": status,
            "scope": "process", "started_at": at(0), "updated_at": at(updated),
            "finished_at": None if status == "running" else at(updated), "host": "h", "pid": 1,
            "job_id": None, "rank": None, "local_rank": None, "world_size": 1, "nodes": 1,
            "checkpoint_seconds": 10, "measured": measured, "error": None, "notes": [],
            "prices": {"source": "catalogue"}, **record, **fields}


def write(path, *lines):
    path.write_text("".join((text if isinstance(text, str) else json.dumps(text)) + "\n"
                            for text in lines), encoding="latin-1")
    return path


def test_each_run_is_its_last_line_in_order_of_first_line(tmp_path):
    results = write(tmp_path / "runs.jsonl",
                    line("a", "running", 0), line("b", "running", 1), line("a", "running", 10),
                    line("b", "failed", 12, error="KeyError"), line("a", "finished", 20))
    runs = read_runs(results, now=T0)
    assert [(r["run_id"], r["status"], r["updated_at"]) for r in runs] == [
        ("a", "finished", at(20)), ("b", "failed", at(12))]
    assert runs[1]["error"] == "KeyError"
    assert list(iter_runs(results, now=T0)) == runs


@pytest.mark.parametrize("status, interval, age, expected, written", [
    ("running", 10, 19, "running", None),   # within twice its interval
    ("running", 10, 20, "running", None),   # exactly twice: a checkpoint may be that late
    ("running", 10, 21, "lost", None),
    ("running", 0.5, 1.5, "lost", None),
    ("running", None, 10 ** 6, "running", None),  # no checkpoints: nothing to judge by
    ("finished", 10, 10 ** 6, "finished", None),
    ("interrupted", 10, 10 ** 6, "interrupted", None),
    # A time it cannot be judged by (not ours: no time zone, or no time).
    ("running", 10, 10 ** 6, "running", "2026-12-16T12:00:00"),
    ("running", 10, 10 ** 6, "running", "yesterday"),
])
def test_a_running_line_older_than_twice_its_interval_is_lost(tmp_path, status, interval,
                                                              age, expected, written):
    each = line("a", status, 100, checkpoint_seconds=interval)
    if written is not None:
        each["updated_at"] = written
    results = write(tmp_path / "runs.jsonl", each)
    now = T0 + datetime.timedelta(seconds=100 + age)
    assert [r["status"] for r in read_runs(results, now=now)] == [expected]


def test_torn_and_garbled_lines_are_skipped_with_their_line_numbers(tmp_path, caplog):
    whole = json.dumps(line("a", "running", 0))
    results = write(tmp_path / "runs.jsonl",
                    whole,
                    whole[:57],                                  # torn by a full disk
                    whole[:30] + json.dumps(line("b", "finished", 3)),  # torn, then glued
                    "[1, 2]",
                    "",
                    '{"schema": 2, "status": "finished"}',       # no run_id
                    json.dumps({**line("c"), "measured": None}),
                    "\xff not text",
                    '{"x": 1}',                                  # no record of either format
                    "x" * (3 << 20),                             # longer than any record
                    json.dumps(line("a", "finished", 5)))
    with caplog.at_level(logging.WARNING, logger="tarnwick.records"):
        runs = read_runs(results, now=T0)
    assert [(r["run_id"], r["status"]) for r in runs] == [("a", "finished")]
    assert [record.getMessage() for record in caplog.records] == [
        f"{results}: line {n} is not a whole record; skipped" for n in (2, 3, 4, 6, 7, 8, 9, 10)]


def test_first_format_lines_are_finished_runs(tmp_path):
    report = cost_attribution.estimate_savings(60.0, 38.0, 10.0, "T4", 2)
    old = {"run_name": "old", "finished_at": at(0),
           **{k: getattr(report, k) for k in report.__dataclass_fields__}}
    results = write(tmp_path / "runs.jsonl", old, old)
    append_record(results, report, "new", T0)
    runs = read_runs(results)
    assert [(r["schema"], r["run_id"] is None, r["run_name"], r["status"]) for r in runs] == [
        (1, True, "old", "finished"), (1, True, "old", "finished"), (2, False, "new", "finished")]
    assert runs[0]["cost_savings_usd"] == report.cost_savings_usd == runs[2]["cost_savings_usd"]
    assert runs[0]["measured"] == runs[2]["measured"] == dict.fromkeys(
        ("baseline_vram_gb", "tarnwick_vram_gb", "throughput_overhead_pct"), True)


def rank(run_id, rank_number, status="finished", job_id="j1", world_size=2, host="h", **fields):
    return line(run_id, status, rank_number, scope="rank", job_id=job_id, rank=rank_number,
                local_rank=rank_number, world_size=world_size, nodes=None, host=host, **fields)


def test_a_job_with_its_record_counts_once(tmp_path):
    job = line("job", "finished", 9, scope="job", job_id="j1", world_size=2, nodes=1,
               num_gpus=2, hours=2.0)
    results = write(tmp_path / "runs.jsonl",
                    rank("r0", 0, "running"), rank("r1", 1, "running"),
                    rank("r1", 1), job, line("solo"))
    runs = read_runs(results, now=T0)
    assert [(r["run_id"], r["scope"]) for r in runs] == [("job", "job"), ("solo", "process")]
    assert runs[0]["tarnwick_total_cost_usd"] == job["tarnwick_total_cost_usd"]


def test_a_job_without_its_record_adds_up_its_ranks(tmp_path):
    results = write(
        tmp_path / "runs.jsonl",
        rank("r0", 0, "running", hours=1.0, baseline_vram_gb=30.0, tarnwick_vram_gb=None),
        rank("r1", 1, "running", host="other", num_gpus=2, hours=3.0, tarnwick_vram_gb=12.0,
             notes=["a note"]),
        rank("r2", 2, "failed", host="other", hours=0.5, tarnwick_vram_gb=20.0,
             error="RuntimeError", world_size=4),
        rank("x0", 0, job_id="j2"),
        line("solo"))
    runs = read_runs(results, now=T0)
    assert [(r["scope"], r["job_id"]) for r in runs] == [
        ("job", "j1"), ("job", "j2"), ("process", None)]
    job, single = runs[0], runs[1]
    expected = cost_attribution.CostTracker("T4", 4)
    expected._start_time, expected._end_time = 0.0, 3.0 * 3600
    expected.update_baseline_vram(30.0, True)
    expected.update_tarnwick_vram(20.0)
    report = expected.report()
    assert (job["status"], job["error"], job["num_gpus"], job["training_hours"],
            job["tarnwick_vram_gb"], job["baseline_vram_gb"], job["vram_savings_gb"],
            job["tarnwick_total_cost_usd"], job["baseline_total_cost_usd"]) == (
        "failed", "RuntimeError", 4, 3.0, 20.0, 30.0, 10.0,
        report.tarnwick_total_cost_usd, report.baseline_total_cost_usd)
    assert (job["world_size"], job["nodes"], job["rank"], job["run_id"]) == (4, 2, None, "r0")
    assert job["notes"] == ["a note", "3 of 4 ranks recorded"]
    assert job["measured"] == {"baseline_vram_gb": True, "tarnwick_vram_gb": True,
                               "throughput_overhead_pct": False}
    assert (single["status"], single["num_gpus"], single["notes"]) == (
        "finished", 1, ["1 of 2 ranks recorded"])


@pytest.mark.parametrize("broken", [
    {"gpu_hourly_rate": "1.0"},      # a rate that is not a number
    {"baseline_gpu_type": 7},        # not a type name
    {"measured": {}},                # no measurement flags
    {"gpu_type": None},              # no type to price
])
def test_rank_lines_that_cannot_be_added_up_are_runs_of_their_own(tmp_path, caplog, broken):
    # Rank 0's line sets the job's prices, so that is the one broken.
    results = write(tmp_path / "runs.jsonl", {**rank("r0", 0), **broken}, rank("r1", 1))
    with caplog.at_level(logging.WARNING, logger="tarnwick.records"):
        runs = read_runs(results, now=T0)
    assert [(r["run_id"], r["scope"]) for r in runs] == [("r0", "rank"), ("r1", "rank")]
    assert [record.getMessage() for record in caplog.records] == [
        "job 'j1': its ranks' lines cannot be added up; each rank is a run of its own"]


def run_of(n, *ranks, status="finished"):
    """The n-th run (from 0) tracked in turn by the ranks of job j1, 100 s apart."""
    return [{**rank(f"r{r}-{n}", r, status, world_size=len(ranks)),
             "started_at": at(100 * n), "updated_at": at(100 * n + 10 + r)} for r in ranks]


@pytest.mark.parametrize("lines, expected", [
    # A sweep: each rank tracks two runs in turn, without a process group.
    ([*run_of(0, 0, 1), *run_of(1, 0, 1)], [("r0-0", 2, "finished"), ("r0-1", 2, "finished")]),
    # The first run has its record; the second was killed before its own.
    ([*run_of(0, 0, 1, status="running"),
      {**line("job", scope="job", job_id="j1", world_size=2, nodes=1, num_gpus=2),
       "updated_at": at(11)},
      *run_of(1, 0, 1, status="running")],
     [("job", 2, "finished"), ("r0-1", 2, "lost")]),
])
def test_each_run_of_a_launched_job_counts_once(tmp_path, lines, expected):
    results = write(tmp_path / "runs.jsonl", *lines)
    runs = read_runs(results, now=T0 + datetime.timedelta(hours=1))
    assert [(r["run_name"], r["num_gpus"], r["status"]) for r in runs] == expected
    assert all(r["notes"] == [] for r in runs)


def at_nine(each):
    return {**each, "updated_at": at(9), "finished_at": at(9)}


def first_format(name, finished_at):
    """A line of the first format: a finished run's figures, no id."""
    report = cost_attribution.estimate_savings(60.0, 38.0, 10.0, "T4", 2)
    return {"run_name": name, "finished_at": finished_at,
            **{k: getattr(report, k) for k in report.__dataclass_fields__}}


FIRST_FORMAT_RUN = ("process", "finished", 2, 1, ["written in the first record format"])


@pytest.mark.parametrize("first, second, expected", [
    # A job without its record, each node's ranks in a file of their own.
    ([rank("r0", 0, world_size=4), rank("r1", 1, world_size=4)],
     [rank("r2", 2, world_size=4, host="n2"), rank("r3", 3, world_size=4, host="n2")],
     [("job", "finished", 4, 2, [])]),
    # Rank 0's file holds the job record; the other node's, a rank's own last line.
    ([rank("r0", 0, "running"), at_nine(line("job", scope="job", job_id="j1", world_size=2,
                                             nodes=2, num_gpus=2, notes=["the record"]))],
     [at_nine(rank("r1", 1, host="n2"))],
     [("job", "finished", 2, 2, ["the record"])]),
    # A run in two files (a copy taken while it ran): its newest line.
    ([line("a", "running", 5)], [line("a", "finished", 9)],
     [("process", "finished", 1, 1, [])]),
    # A copied run of the first format, which has no id: known by its name and end.
    ([first_format("old", at(0))], [first_format("old", at(0))], [FIRST_FORMAT_RUN]),
    # Without an end such lines cannot be told apart: each is a run.
    ([first_format("old", None)], [first_format("old", None)], [FIRST_FORMAT_RUN] * 2),
])
@pytest.mark.parametrize("reverse", [False, True])
def test_several_files_are_read_as_one(tmp_path, first, second, expected, reverse):
    files = [write(tmp_path / "a.jsonl", *first), write(tmp_path / "b.jsonl", *second)]
    if reverse:
        files.reverse()
    runs = read_runs(*files, now=T0)
    assert [(r["scope"], r["status"], r["num_gpus"], r["nodes"], r["notes"]) for r in runs] == (
        expected)
    assert list(iter_runs(*files, now=T0)) == runs


@pytest.mark.parametrize("statuses, expected", [
    (["finished", "finished"], "finished"),
    (["finished", "running"], "running"),
    (["running", "lost"], "lost"),
    (["lost", "interrupted"], "interrupted"),
    (["interrupted", "failed"], "failed"),
])
def test_a_job_is_as_bad_as_its_worst_rank(tmp_path, statuses, expected):
    lines = [rank(f"r{n}", n, status, checkpoint_seconds=1000 if status != "lost" else 1)
             for n, status in enumerate(statuses)]
    for each in lines:
        if each["status"] == "lost":
            each["status"] = "running"
    results = write(tmp_path / "runs.jsonl", *lines)
    assert [r["status"] for r in read_runs(results, now=T0 + datetime.timedelta(seconds=100))] == [
        expected]


def test_tracked_runs_read_back(tmp_path):
    results = tmp_path / "runs.jsonl"
    with track_cost("T4", 2, results_file=results, run_name="one") as tracker:
        tracker.update_tarnwick_vram(8.0)
    with pytest.raises(ZeroDivisionError):
        with track_cost(results_file=results, run_name="two", checkpoint_seconds=None):
            raise ZeroDivisionError
    runs = read_runs(results)
    assert [(r["run_name"], r["status"], r["num_gpus"], r["tarnwick_vram_gb"]) for r in runs] == [
        ("one", "finished", 2, 8.0), ("two", "failed", 1, None)]


def test_reading_holds_one_line_per_run_not_the_file(tmp_path):
    results = tmp_path / "runs.jsonl"
    text = "".join(json.dumps(line(f"run{n % 5}", "running", n)) + "\n" for n in range(8000))
    results.write_text(text, encoding="ascii")
    tracemalloc.start()
    try:
        runs = read_runs(results, now=T0)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(runs) == 5
    # The file is some 7 MB; five runs and a block or two (of 1 MB) at a time
    # are about 2 MB.
    assert len(text) > 7_000_000 and peak < 3_000_000


@pytest.mark.parametrize("row", HOSTILE, ids=lambda row: row.label)
def test_a_line_no_run_can_have_is_named_once_and_the_others_read(tmp_path, caplog, row):
    paths, warned, count = write_mixed(tmp_path, [row])
    with caplog.at_level(logging.WARNING, logger="tarnwick.records"):
        runs = read_runs(*paths, now=T0)
    assert [r["run_name"] for r in runs if r["run_name"] in GOOD_NAMES] == list(GOOD_NAMES)
    assert len(runs) == count
    assert [record.getMessage() for record in caplog.records] == [
        f"{where} is not a whole record; skipped" for where in warned]


@pytest.mark.parametrize("skew", [0.0, 0.05, -0.05])
def test_a_job_record_hides_only_the_rank_lines_it_was_made_of(tmp_path, skew):
    """Two runs in turn under one launcher id; the second left only its rank
    lines (rank 1 killed), and rank 1's clock is ``skew`` s off rank 0's."""
    def ranks(n, start, status):
        return [{**rank(f"r{r}-{n}", r, status), "started_at": at(start + (skew if r else 0)),
                 "updated_at": at(start + 5 + (skew if r else 0))} for r in (0, 1)]

    first = ranks(0, 0, "finished")
    record = {**_jobs.combine(first), "run_id": "job-0"}
    # The second run starts 10 ms after the first one's record ends.
    second = ranks(1, 5.01, "running")
    runs = read_runs(write(tmp_path / "runs.jsonl", *first, record, *second),
                     now=T0 + datetime.timedelta(seconds=10))
    assert [(r["run_id"], r["scope"], r["num_gpus"]) for r in runs] == [
        ("job-0", "job", 2), ("r0-1", "job", 2)]
    assert record["rank_run_ids"] == ["r0-0", "r1-0"]


def test_a_job_record_without_the_ids_of_its_ranks_covers_them_by_time(tmp_path):
    first = run_of(0, 0, 1)
    record = {**_jobs.combine(first), "run_id": "job-0"}
    record.pop("rank_run_ids", None)  # as written before records listed them
    runs = read_runs(write(tmp_path / "runs.jsonl", *first, record, *run_of(1, 0, 1)), now=T0)
    assert [(r["run_id"], r["scope"]) for r in runs] == [("job-0", "job"), ("r0-1", "job")]


def whole(run_id, **fields):
    return json.dumps(line(run_id, "finished", **fields))


@pytest.mark.parametrize("lines, expected, warned", [
    # A name that spells another run's id is still its own run's.
    ([whole("a", updated=1), whole("b", run_name='x", "run_id": "a', updated=2)],
     [("a", at(1)), ("b", at(2))], []),
    # Two run_id keys: JSON keeps the last.
    ([whole("a", updated=1), whole("a", updated=2)[:-1] + ', "run_id": "b"}'],
     [("a", at(1)), ("b", at(2))], []),
    # A key spelled with an escape is the same key.
    ([whole("a", updated=1), whole("a", updated=2).replace('"run_id": "a"', '"x": 0')[:-1]
      + ', "\\u0072un_id": "b"}'],
     [("a", at(1)), ("b", at(2))], []),
    # A last line of the writer's shape, garbled inside: the run's line before it.
    ([whole("a", updated=1), whole("a", updated=2).replace('"measured": {', '"measured": {{'),
      whole("b", updated=3)],
     [("a", at(1)), ("b", at(3))], [2]),
    # The same, with an impossible figure, and the whole line before it torn.
    ([whole("a", updated=1), whole("a", updated=2)[:90],
      whole("a", updated=3, training_hours=-1.0)],
     [("a", at(1))], [2, 3]),
    # Torn just after an inner object's end, then replaced: still named.
    ([whole("a", updated=1), whole("a", updated=2).split('"error"')[0].rstrip(", "),
      whole("a", updated=3)],
     [("a", at(3))], [2]),
    # A run with no whole line at all.
    ([whole("a", updated=1, num_gpus=0), whole("b", updated=2)], [("b", at(2))], [1]),
    # Space around a line's object is JSON's; anything else after it is not.
    ([whole("a", updated=1), " \t" + whole("a", updated=2) + " \r", whole("b", updated=3),
      whole("b", updated=4) + " {}"],
     [("a", at(2)), ("b", at(3))], [4]),
    # The integers on either side of the largest a float holds.
    ([whole("a", updated=1, pid=2 ** 1024 - 2 ** 970 - 1),
      whole("b", updated=2, pid=-(2 ** 1024 - 2 ** 970) + 1),
      whole("c", updated=3, pid=2 ** 1024 - 2 ** 970),
      whole("d", updated=4, pid=-(2 ** 1024 - 2 ** 970))],
     [("a", at(1)), ("b", at(2))], [3, 4]),
])
def test_each_line_is_the_run_its_json_says(tmp_path, caplog, lines, expected, warned):
    results = write(tmp_path / "runs.jsonl", *lines)
    with caplog.at_level(logging.WARNING, logger="tarnwick.records"):
        runs = read_runs(results, now=T0)
    assert [(r["run_id"], r["updated_at"]) for r in runs] == expected
    assert [record.getMessage() for record in caplog.records] == [
        f"{results}: line {n} is not a whole record; skipped" for n in warned]


# A limit that makes a block hold two lines of ``whole``, so that lines
# straddle blocks everywhere.
LIMIT = 2000


def padded(run_id, length, updated):
    """A whole line of ``length`` bytes: its name padded."""
    short = len(whole(run_id, updated=updated))
    return whole(run_id, updated=updated, run_name=run_id + "n" * (length - short))


def torn_after_measured(run_id, updated):
    return whole(run_id, updated=updated).split('"error"')[0].rstrip(", ")


def garbled(run_id, updated, **fields):
    """A line of the writer's shape that is not JSON."""
    return whole(run_id, updated=updated, **fields).replace('"error": null', '"error": nul')


# After three lines of run "x" (the first block judged at once): the lines,
# what ends the file, the runs and the lines named as not whole records.
BLOCK_CASES = [
    pytest.param([whole("a", updated=2), whole("a", updated=3)[:500]], "",
                 [("a", at(2))], [5], id="torn last line"),
    pytest.param([whole("a", updated=2), whole("a", updated=3)], "",
                 [("a", at(3))], [], id="no newline at the end"),
    pytest.param([whole("a", updated=2), torn_after_measured("a", 3)], "",
                 [("a", at(2))], [5], id="torn after an inner object, at the end"),
    pytest.param([whole("a", updated=2), torn_after_measured("a", 3), whole("a", updated=4)], "\n",
                 [("a", at(4))], [5], id="torn after an inner object, then replaced"),
    pytest.param([padded("a", LIMIT, 2), padded("b", LIMIT + 1, 3), whole("c", updated=4)], "\n",
                 [("a", at(2)), ("c", at(4))], [5], id="at the limit and one byte over"),
    pytest.param([whole("a", updated=2), padded("b", LIMIT + 1, 3)], "",
                 [("a", at(2))], [5], id="over the limit at the end"),
    pytest.param(["y" * (5 * LIMIT), whole("a", updated=2)], "\n",
                 [("a", at(2))], [4], id="a line of several blocks"),
    pytest.param([whole("a", updated=2) + "\r", whole("b", updated=3) + "\r"], "\n",
                 [("a", at(2)), ("b", at(3))], [], id="CRLF"),
    pytest.param(["", " \t", whole("a", updated=2), "", whole("a", updated=3), "\x0c"], "\n",
                 [("a", at(3))], [], id="blank lines"),
    pytest.param([whole("a", updated=2, run_name="caf\xe9"), whole('q"uote', updated=3),
                  whole("a", updated=4, run_name="a\\b")], "\n",
                 [("a", at(4)), ('q"uote', at(3))], [], id="escapes"),
    pytest.param([garbled("a", 2, run_name="caf\xe9"), whole("a", updated=3)], "\n",
                 [("a", at(3))], [4], id="garbled with an escape, then replaced"),
    pytest.param([garbled("a", 2), whole("a", updated=3)], "\n",
                 [("a", at(3))], [], id="garbled in the writer's shape, then replaced"),
    pytest.param([whole("a", updated=2), garbled("a", 3)], "\n",
                 [("a", at(2))], [5], id="garbled in the writer's shape, last"),
    pytest.param([whole("a", updated=2, run_name="{"), whole("a", updated=3, run_name="}{")], "\n",
                 [("a", at(3))], [], id="braces in names"),
    pytest.param([whole("a", updated=2), whole("a", updated=3)[:-1] + ', "run_id": "b"}'], "\n",
                 [("a", at(2)), ("b", at(3))], [], id="a second run id"),
    pytest.param([json.dumps(rank("r0", 0, "running")), json.dumps(rank("r1", 1)),
                  json.dumps({**line("job", "finished", 9, scope="job", job_id="j1", world_size=2,
                                     num_gpus=2), "rank_run_ids": ["r0", "r1"]})], "\n",
                 [("job", at(9))], [], id="a job's ranks and its record"),
    pytest.param([json.dumps({"run_id": "old", "run_name": "old", "training_hours": 1.0,
                              "num_gpus": 1, "finished_at": at(5)}),
                  json.dumps({"run_name": "older", "training_hours": 1.0, "num_gpus": 1,
                              "finished_at": at(6)})], "\n",
                 [("old", at(5)), (None, at(6))], [], id="the first format"),
]


@pytest.mark.parametrize("block", [1 << 18, 600])
@pytest.mark.parametrize("lines, end, expected, warned", BLOCK_CASES)
def test_a_file_reads_the_same_in_blocks_and_line_by_line(tmp_path, monkeypatch, caplog, block,
                                                          lines, end, expected, warned):
    """Blocks of a file holding about two lines (or less than one, read again
    whole), judged at once where they can be (by the compiled scan, or by
    the Python one when it declines), and judged line by line: the same runs
    and the same lines named."""
    results = tmp_path / "runs.jsonl"
    results.write_text("\n".join([whole("x"), whole("x"), whole("x", updated=1), *lines]) + end,
                       encoding="latin-1")
    monkeypatch.setattr(records, "_MAX_LINE_BYTES", LIMIT)
    monkeypatch.setattr(records, "_BLOCK_BYTES", block)
    judges = {name: getattr(records._File, name) for name in ("_compiled", "_fast")}
    answered: dict[str, list[int | None]] = {name: [] for name in judges}

    def counted(name):
        def judge(self, *args):
            answered[name].append(judges[name](self, *args))
            return answered[name][-1]
        return judge

    def declines(self, *args):
        return None

    outcomes = []
    for compiled, fast in ((counted("_compiled"), declines), (declines, counted("_fast")),
                           (declines, declines)):
        monkeypatch.setattr(records._File, "_compiled", compiled)
        monkeypatch.setattr(records._File, "_fast", fast)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tarnwick.records"):
            runs = read_runs(results, now=T0)
        outcomes.append((runs, [record.getMessage() for record in caplog.records]))
    assert any(answered["_fast"])
    # Built without its speed-only shortcuts, the compiled scan always declines.
    assert any(answered["_compiled"]) == _line_scan_enabled()
    assert outcomes[0] == outcomes[1] == outcomes[2]
    runs, messages = outcomes[0]
    assert [(r["run_id"], r["updated_at"]) for r in runs] == [("x", at(1)), *expected]
    assert messages == [f"{results}: line {n} is not a whole record; skipped" for n in warned]


def _line_scan_enabled():
    """Whether the compiled scan answers at all (it declines every block
    when built without the speed-only shortcuts)."""
    block = (whole("x") + "\n").encode()
    return _line_scan.last_lines(block, len(block)) is not None


def _judged(judge, block, end):
    """What a block judge keeps of ``block[:end]``, as the lines after line 7 at offset 100."""
    file = object.__new__(records._File)
    file.last = {}
    return judge(file, block, end, 100, 7), file.last


# Lines of the writer's shape (a rank's, two scopes, a scope that only starts
# as "process") and lines that miss it one way each, joined at random into
# blocks with at most one of the second kind.
_SHAPED = [whole("a"), whole("b", updated=1), whole("a", updated=2),
           json.dumps(rank("r0", 0, "running")), whole("d", run_name="{}{"),
           whole("f").replace('"scope": "process"', '"scope": "rank"'),
           whole("g")[:-1] + ', "scope": "job"}', '{"schema": 2, "run_id": "i", "x": 1}',
           whole("k").replace('"scope": "process"', '"scope": "processing"'),
           whole("caf\xe9"), whole("")]
_UNSHAPED = [whole('q"uote'), whole("c", run_name="a\\b"), torn_after_measured("a", 3),
             whole("e")[:300], whole("a")[:-1] + ', "run_id": "b"}',
             whole("h").replace(", ", ",  ", 1), "", " ", '{"schema": 2, "run_id": "i"}',
             '{"schema": x, "run_id": "j", "a": 1}', "caf\xe9 {}", "[1]"]


@pytest.mark.skipif(not _line_scan_enabled(), reason="built without the speed-only shortcuts")
@given(shaped=st.lists(st.sampled_from(_SHAPED), min_size=1, max_size=8),
       unshaped=st.none() | st.sampled_from(_UNSHAPED), place=st.integers(0, 8),
       tail=st.sampled_from(["", "\n", '{"schema": 2, "ru']))
@settings(max_examples=300, deadline=None)
def test_the_compiled_scan_keeps_what_the_python_scan_keeps(shaped, unshaped, place, tail):
    """On any block, the compiled scan declines where the Python one does, and
    otherwise keeps the same last lines, with the same spans, in the same order."""
    lines = [*shaped[:place], *([] if unshaped is None else [unshaped]), *shaped[place:]]
    block = ("\n".join(lines) + "\n" + tail).encode("utf-8")
    # Whole lines, or the file's last line without its newline, as blocks are read.
    end = block.rfind(b"\n") + 1 or len(block)
    python = _judged(records._File._fast, block, end)
    compiled = _judged(records._File._compiled, block, end)
    assert compiled == python
    assert list(compiled[1]) == list(python[1])


@pytest.mark.parametrize("close", [0, 1 << 14])
@pytest.mark.parametrize("lines, end, expected, warned", BLOCK_CASES)
def test_a_file_reads_the_same_alone_and_beside_an_empty_one(tmp_path, monkeypatch, caplog, close,
                                                              lines, end, expected, warned):
    """Read alone, a file keeps its runs' lines by place and not by key, and
    reads the lines that follow each other closely at once: the same runs
    and the same lines named as when read with another file."""
    monkeypatch.setattr(records, "_CLOSE_BYTES", close)
    results, empty = tmp_path / "runs.jsonl", tmp_path / "empty.jsonl"
    results.write_text("\n".join([whole("x"), *lines]) + end, encoding="latin-1")
    empty.write_bytes(b"")
    outcomes = []
    for paths in ([results], [results, empty]):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tarnwick.records"):
            runs = read_runs(*paths, now=T0)
        outcomes.append((runs, [record.getMessage() for record in caplog.records]))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0][0]["run_id"] == "x"


@pytest.mark.parametrize("lines, reach", [
    pytest.param([(0, 10), (10, 5), (15, 7)], [22, 12, 7], id="one after another"),
    pytest.param([(0, 10), (12, 5), (40, 7)], [17, 5, 7], id="a gap too wide is not read"),
    pytest.param([(50, 10), (0, 5), (5, 7)], [10, 12, 7], id="never back"),
    pytest.param([(0, 10), (10, 20), (30, 5)], [30, 25, 5], id="a block at the most"),
])
def test_lines_that_follow_closely_are_read_at_once(monkeypatch, lines, reach):
    monkeypatch.setattr(records, "_CLOSE_BYTES", 2)
    monkeypatch.setattr(records, "_BLOCK_BYTES", 30)
    spans = records._Spans({str(i).encode(): records._span(i + 1, offset, length)
                            for i, (offset, length) in enumerate(lines)})
    assert [spans.reach(i) for i in range(len(lines))] == reach


def test_a_pipe_is_read_like_its_file(tmp_path):
    results = write(tmp_path / "runs.jsonl", line("a", "running", 0), line("b"),
                    line("a", "finished", 5))
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    with concurrent.futures.ThreadPoolExecutor(1) as feeder:
        feeder.submit(lambda: pipe.write_bytes(results.read_bytes()))
        assert read_runs(pipe, now=T0) == read_runs(results, now=T0)
