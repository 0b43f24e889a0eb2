"""A run's tags: checked at the call, merged over TARNWICK_TAGS, written in
every line of the run and the job, and read back only when they are text."""

import dataclasses
import datetime
import json
import logging
import signal

import pytest

from tarnwick import _jobs, cost_attribution, tracking
from tarnwick._options import CallbackOptions, RunOptions
from tarnwick.integrations._run import CostHooks
from tarnwick.records import read_runs
from tarnwick.tracking import track_cost

TAGS = {"team": "nlp", "project": "summarise"}
# Every character of it takes a 12-byte escape in a line.
WIDE = "\U0001F600"
SECRET = "hunter2"


def lines_of(path):
    return [json.loads(text) for text in path.read_text(encoding="ascii").splitlines()]


def append(path, **fields):
    tracking.append_record(path, cost_attribution.estimate_savings(60.0, 38.0, 1.0),
                           finished_at=datetime.datetime(2026, 12, 1, tzinfo=datetime.UTC),
                           **fields)


# Each way of starting a run with options: all fail the same way at the call.
FRONTS = {
    "track_cost": lambda tags: track_cost(tags=tags),
    "callback": lambda tags: CostHooks(tags=tags),
    "append_record": lambda tags: append("unused.jsonl", tags=tags),
}


@pytest.mark.parametrize("front", FRONTS)
@pytest.mark.parametrize("tags, environment, error, message", [
    (["team"], None, TypeError, "tags must be a mapping of str to str, or None, got list"),
    ({1: "x"}, None, TypeError, "tags: every key must be a str, got int"),
    ({"team": 3}, None, TypeError, "tags: the value of 'team' must be a str, got int"),
    ({"": "x"}, None, ValueError, "tag key '' must be 1 to 64 letters, digits"),
    ({"cost centre": "x"}, None, ValueError, "tag key 'cost centre' must be 1 to 64"),
    ({"team=x": "x"}, None, ValueError, "tag key 'team=x' must be"),
    ({"k" * 65: "x"}, None, ValueError, f"tag key '{'k' * 64}...' must be"),
    ({"team": ""}, None, ValueError, "tags: the value of 'team' must be 1 to 256 characters"),
    ({"team": "x" * 257}, None, ValueError, "tags: the value of 'team' must be 1 to 256"),
    ({"team": "nlp\n"}, None, ValueError, "tags: the value of 'team' must be 1 to 256 "
                                          "characters, none of them a control character, a "
                                          "line break or a lone surrogate"),
    ({"team": "\udce9quipe"}, None, ValueError, "tags: the value of 'team' must be"),
    (None, "team=\udce9quipe", ValueError, "TARNWICK_TAGS: the value of 'team' must be"),
    ({"team": "\x1b[31mnlp"}, None, ValueError, "tags: the value of 'team' must be"),
    ({"team": "a\u2028b"}, None, ValueError, "tags: the value of 'team' must be"),
    ({f"k{n}": "v" for n in range(21)}, None, ValueError, "tags: at most 20 tags, got 21"),
    ({f"k{n}": "v" for n in range(5)}, ",".join(f"e{n}=v" for n in range(16)), ValueError,
     "tags: at most 20 tags, got 21 with those of TARNWICK_TAGS"),
    (None, "team", ValueError, "TARNWICK_TAGS: item 1 is not KEY=VALUE with a key of 1 to 64"),
    (None, f"team=nlp,={SECRET}", ValueError, "TARNWICK_TAGS: item 2 is not KEY=VALUE"),
    (None, f"team=nlp,pass word={SECRET}", ValueError, "TARNWICK_TAGS: item 2 is not"),
    (None, f"team=nlp,team={SECRET}", ValueError, "TARNWICK_TAGS: 'team' is given twice"),
    (None, "team=", ValueError, "TARNWICK_TAGS: the value of 'team' must be 1 to 256"),
    (None, f"token={SECRET}\x07", ValueError, "TARNWICK_TAGS: the value of 'token' must be"),
    # A bad variable fails even when the given tags would win over it.
    ({"team": "cv"}, "team=", ValueError, "TARNWICK_TAGS: the value of 'team' must be"),
])
def test_bad_tags_fail_at_the_call_in_one_line_naming_the_key(
        tmp_path, monkeypatch, front, tags, environment, error, message):
    monkeypatch.chdir(tmp_path)
    if environment is not None:
        monkeypatch.setenv("TARNWICK_TAGS", environment)
    with pytest.raises(error) as raised:
        FRONTS[front](tags)
    text = str(raised.value)
    assert text.startswith(message) and "\n" not in text
    # What the environment holds is never repeated.
    assert SECRET not in text
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("environment, given, expected", [
    (None, None, {}),
    ("", None, {}),
    (" , ", {}, {}),
    ("team=nlp, project = summarise ,", None, TAGS),
    ("team=nlp,project=summarise", {"team": "cv"}, {"team": "cv", "project": "summarise"}),
    (None, {"b": "2", "a": "1"}, {"a": "1", "b": "2"}),
    ("expr=a=b", None, {"expr": "a=b"}),
    (None, {"budget": "a, b; c=d"}, {"budget": "a, b; c=d"}),
    # At every bound: as many tags as may be, each at its longest.
    (None, {f"{n:02d}" + "k" * 62: WIDE * 256 for n in range(20)}, None),
])
def test_the_environment_tags_every_run_under_the_given_tags(
        tmp_path, monkeypatch, environment, given, expected):
    if environment is not None:
        monkeypatch.setenv("TARNWICK_TAGS", environment)
    expected = given if expected is None else expected
    options = RunOptions(tags=given)
    assert options.tags == expected and list(options.tags) == sorted(expected)
    # Frozen, and still an option like the others: equal, hashable, replaced.
    assert options == RunOptions(tags=given) and hash(options) == hash(RunOptions(tags=given))
    with pytest.raises(TypeError):
        options.tags["team"] = "x"  # type: ignore[index]
    assert dataclasses.replace(options, run_name="r").tags == expected
    assert CallbackOptions(tags=given).run_options("r").tags == expected
    assert CostHooks(tags=given).options.tags == expected
    # What a run and a record of its own write, at every bound too.
    results = tmp_path / "runs.jsonl"
    with track_cost(results_file=results, tags=given):
        pass
    append(results, tags=given)
    assert [line["tags"] for line in lines_of(results)] == [expected] * 3
    assert [run["tags"] for run in read_runs(results)] == [expected] * 2


def test_tags_are_in_every_line_of_a_run(tmp_path):
    results = tmp_path / "runs.jsonl"
    handle = track_cost(results_file=results, tags=TAGS, checkpoint_seconds=60)
    with pytest.raises(KeyError):
        with handle:
            handle.checkpoint()
            raise KeyError("x")
    # SIGTERM with a handler that lets the body go on: an "interrupted" line,
    # then the final one.
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: None)
    try:
        with track_cost(results_file=results, tags={"team": "cv"}):
            signal.raise_signal(signal.SIGTERM)
    finally:
        signal.signal(signal.SIGTERM, previous)

    @track_cost(results_file=results, tags=TAGS, checkpoint_seconds=None)
    def train():
        pass

    train()
    assert [(line["status"], line["tags"]) for line in lines_of(results)] == [
        ("running", TAGS), ("running", TAGS), ("failed", TAGS),
        ("running", {"team": "cv"}), ("interrupted", {"team": "cv"}),
        ("interrupted", {"team": "cv"}), ("finished", TAGS)]


def _rank(rank, tags, **fields):
    return {"run_id": f"r{rank}", "rank": rank, "world_size": 2, "status": "finished",
            "measured": dict.fromkeys(("baseline_vram_gb", "tarnwick_vram_gb",
                                       "throughput_overhead_pct"), False),
            "started_at": "2026-12-01T10:00:00+00:00", "updated_at": "2026-12-01T11:00:00+00:00",
            "finished_at": "2026-12-01T11:00:00+00:00", "notes": [], "tags": tags,
            **_priced(), **fields}


def _priced():
    report = cost_attribution.estimate_savings(60.0, 38.0, 1.0, "T4", 1)
    return {field.name: getattr(report, field.name)
            for field in dataclasses.fields(cost_attribution.CostReport)}


@pytest.mark.parametrize("tags, expected, note", [
    ((TAGS, dict(TAGS)), TAGS, None),
    (({}, {}), {}, None),
    (({"team": "cv"}, TAGS), {"team": "cv"}, "ranks differ in tags; the job has the lowest rank's"),
    # Written before runs had tags: a rank line without them.
    ((None, TAGS), {}, "ranks differ in tags; the job has the lowest rank's"),
])
def test_a_job_has_the_tags_of_its_lowest_rank(tags, expected, note):
    lines = [_rank(rank, each) for rank, each in enumerate(tags)]
    for line in lines:
        if line["tags"] is None:
            del line["tags"]
    job = _jobs.combine(lines[::-1])
    assert job["tags"] == expected
    assert job["notes"] == ([] if note is None else [note])


def test_ranks_written_apart_add_up_to_a_tagged_job(tmp_path, monkeypatch):
    for name in ("RANK", "LOCAL_RANK", "TORCHELASTIC_RUN_ID", "SLURM_JOB_ID", "SLURM_NTASKS"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("WORLD_SIZE", "2")
    monkeypatch.setenv("TORCHELASTIC_RUN_ID", "job-1")
    monkeypatch.setenv("TARNWICK_TAGS", "team=nlp")
    results = tmp_path / "runs.jsonl"
    for rank in (0, 1):
        monkeypatch.setenv("RANK", str(rank))
        with track_cost("T4", results_file=results, tags={"project": "summarise"}):
            pass
    assert {line["scope"] for line in lines_of(results)} == {"rank"}
    (job,) = read_runs(results)
    assert (job["scope"], job["tags"], job["notes"]) == ("job", TAGS, [])


@pytest.mark.parametrize("tags", [None, [], "team=nlp", {"team": 1}, {"team": None},
                                  {"team": ["nlp"]}, {"team": {"a": "b"}}])
def test_a_line_whose_tags_are_not_text_is_skipped(tmp_path, caplog, tags):
    results = tmp_path / "runs.jsonl"
    append(results, tags=TAGS)
    good = lines_of(results)[0]
    # A line written before runs had tags has none; the bad one is named.
    old = {key: value for key, value in good.items() if key != "tags"}
    bad = {**good, "run_id": "bad", "tags": tags}
    results.write_text("".join(json.dumps(line) + "\n" for line in (good, old | {
        "run_id": "old"}, bad)))
    with caplog.at_level(logging.WARNING, logger="tarnwick.records"):
        runs = read_runs(results)
    assert [(run["run_id"], run["tags"]) for run in runs] == [
        (good["run_id"], TAGS), ("old", {})]
    assert [record.getMessage() for record in caplog.records] == [
        f"{results}: line 3 is not a whole record; skipped"]


def test_the_environment_is_read_once_when_the_options_are_made(monkeypatch, tmp_path):
    monkeypatch.setenv("TARNWICK_TAGS", "team=nlp")
    handle = track_cost("T4", results_file=tmp_path / "runs.jsonl")
    hooks = CostHooks("T4", results_file=tmp_path / "runs.jsonl")
    # Changed, even to something bad, after the handle and the callback were made.
    monkeypatch.setenv("TARNWICK_TAGS", "cost_centre=42,broken")
    handle.run_name = "renamed"
    hooks.budget_usd = 5.0
    with handle:
        pass
    hooks._cost_begin()
    hooks._cost_end()
    assert [line["tags"] for line in lines_of(tmp_path / "runs.jsonl")] == [
        {"team": "nlp"}] * 4
