"""tarnwick.tracking: a tracker that starts and stops itself, and its results file."""

import asyncio
import contextvars
import dataclasses
import datetime
import decimal
import errno
import fcntl
import json
import logging
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

from tarnwick import cost_attribution, tracking
from tarnwick.records import read_runs
from tarnwick.tracking import current_tracker, projected_cost_usd, track_cost

RECORD_FIELDS = [field.name for field in dataclasses.fields(cost_attribution.CostReport)]
# A results line: where it came from and what it knows, then the record's fields in order.
LINE_KEYS = ["schema", "run_id", "run_name", "status", "scope", "started_at", "updated_at",
             "finished_at", "host", "pid", "job_id", "rank", "local_rank", "world_size", "nodes",
             "checkpoint_seconds", "measured", "error", "notes", "prices", "tags", *RECORD_FIELDS]
NOTHING_MEASURED = {"baseline_vram_gb": False, "tarnwick_vram_gb": False,
                    "throughput_overhead_pct": False}


class Boom(Exception):
    pass


class NoFloat:
    """A number-like answer whose conversion fails with an error of its own."""

    def __float__(self):
        raise RuntimeError("no single value")


def strict_lines(path):
    def refuse(name):
        raise ValueError(f"non-standard JSON constant {name}")
    return [json.loads(line, parse_constant=refuse)
            for line in path.read_text(encoding="ascii").splitlines()]


def fields_of(record, **unmeasured_as_none):
    fields = {k: None if isinstance(v, float) and not math.isfinite(v) else v
              for k, v in dataclasses.asdict(record).items()}
    return {**fields, **unmeasured_as_none}


def record_part(line):
    return {name: line[name] for name in RECORD_FIELDS}


def iso(timestamp):
    return datetime.datetime.fromtimestamp(timestamp, datetime.UTC).isoformat()


def test_context_manager_yields_started_tracker_and_stops_it(ca):
    tables = (dict(ca.GPU_HOURLY_COSTS), dict(ca.GPU_VRAM_CAPACITY))
    context = track_cost("RTX A6000", 4, baseline_gpu_type="MI210", custom_hourly_rate=1.0)
    with context as tracker:
        assert isinstance(tracker, ca.CostTracker)
        assert (tracker._start_time is not None, tracker._end_time) == (True, None)
        assert current_tracker() is tracker
        tracker.update_baseline_vram(60.0, oom_risk=True)
        tracker.update_tarnwick_vram(38.0)
    assert current_tracker() is None
    assert tracker._end_time >= tracker._start_time
    assert (tracker.gpu_type, tracker.num_gpus, tracker.gpu_hourly_rate,
            tracker.baseline_gpu_type, tracker.baseline_gpu_hourly_rate) == (
        "RTX A6000", 4, 1.0, "MI210", 1.5)
    assert context.tracker is tracker
    assert context.record == tracker.report()
    assert type(context.record) is ca.CostReport
    assert context.record.tarnwick_vram_gb == 38.0
    # The extension's tables are left alone.
    assert (ca.GPU_HOURLY_COSTS, ca.GPU_VRAM_CAPACITY) == tables
    # One GPU unless told otherwise.
    with track_cost("T4") as tracker:
        pass
    assert tracker.num_gpus == 1


def test_a_run_leaves_a_running_line_then_its_final_line(tmp_path):
    results = tmp_path / "runs.jsonl"
    context = track_cost("T4", 2, run_name="first", results_file=results, custom_hourly_rate=0.3)
    with context as tracker:
        tracker.update_throughput_overhead(math.inf)
        started = strict_lines(results)
    with track_cost(results_file=results, run_name="dritte \u2028 run") as second:
        second.update_baseline_vram(20.0)
        second.update_tarnwick_vram(12.0)
    lines = strict_lines(results)
    assert started == lines[:1]
    assert [(line["run_name"], line["status"]) for line in lines] == [
        ("first", "running"), ("first", "finished"),
        ("dritte \u2028 run", "running"), ("dritte \u2028 run", "finished")]
    assert all(list(line) == LINE_KEYS for line in lines)
    first, final = lines[0], lines[1]
    assert first["run_id"] == final["run_id"] == context.run_id != lines[2]["run_id"]
    assert len(context.run_id) == 32 and int(context.run_id, 16) >= 0
    assert (first["finished_at"], final["finished_at"]) == (None, iso(tracker._end_time))
    assert first["started_at"] == final["started_at"] == iso(tracker._start_time)
    assert final["updated_at"] == final["finished_at"]
    assert datetime.datetime.fromisoformat(final["started_at"]).utcoffset() == datetime.timedelta(0)
    assert {k: final[k] for k in ("schema", "scope", "host", "pid", "world_size", "error",
                                  "notes", "prices", "checkpoint_seconds")} == {
        "schema": 2, "scope": "process", "host": os.uname().nodename, "pid": os.getpid(),
        "world_size": 1, "error": None, "notes": [], "prices": {"source": "custom"},
        "checkpoint_seconds": 300}
    assert final["measured"] == {**NOTHING_MEASURED, "throughput_overhead_pct": True}
    # A measured overhead that is not finite is null; unmeasured VRAM is null too.
    assert record_part(final) == fields_of(context.record, baseline_vram_gb=None,
                                           tarnwick_vram_gb=None, vram_savings_gb=None)
    assert lines[3]["measured"] == {**NOTHING_MEASURED, "baseline_vram_gb": True,
                                    "tarnwick_vram_gb": True}
    assert (lines[3]["vram_savings_gb"], lines[3]["tarnwick_overhead_pct"],
            lines[3]["prices"]) == (8.0, None, {"source": "catalogue"})


APPENDER = """
import sys, uuid
from tarnwick._results_file import append_line
path, writer = sys.argv[1:]
for i in range(40):
    # Lines longer than any write buffer or pipe's atomic size (longer than
    # track_cost takes a run name, hence the lines of their own).
    append_line(path, {"run_id": uuid.uuid4().hex, "run_name": f"{writer}-{i}-" + "x" * 70000})
"""


def test_concurrent_appends_never_mix_lines(tmp_path):
    results = tmp_path / "runs.jsonl"
    writers = [subprocess.Popen([sys.executable, "-c", APPENDER, str(results), str(w)],
                                cwd=tmp_path) for w in range(4)]
    assert [process.wait(timeout=120) for process in writers] == [0] * 4
    lines = strict_lines(results)
    assert sorted(line["run_name"].split("-x")[0] for line in lines) == sorted(
        f"{w}-{i}" for w in range(4) for i in range(40))
    assert {line["run_name"][-70000:] for line in lines} == {"x" * 70000}
    assert len({line["run_id"] for line in lines}) == 160


@pytest.mark.parametrize("body_raises", [False, True])
def test_unwritable_results_file_keeps_the_record(tmp_path, body_raises):
    results = tmp_path / "gone" / "runs.jsonl"
    results.parent.mkdir()
    context = track_cost("A100 80GB", results_file=results)
    message = f"[Errno 2] cannot append the cost record: No such file or directory: '{results}'"
    expected = Boom if body_raises else FileNotFoundError
    with pytest.raises(expected) as exc:
        with context as tracker:
            # The file's directory goes away during the run.
            shutil.rmtree(results.parent)
            tracker.update_tarnwick_vram(12.0)
            if body_raises:
                raise Boom()
    assert tracker._end_time is not None
    assert context.record == tracker.report()
    assert context.record.tarnwick_vram_gb == 12.0
    if body_raises:
        assert exc.value.__notes__ == [f"The cost record was not saved: {message}"]
    else:
        assert str(exc.value) == message
        assert exc.value.record == context.record


@pytest.mark.parametrize("where, kind, problem", [
    ("no-such-dir/runs.jsonl", FileNotFoundError, "No such file or directory"),
    ("a-dir", IsADirectoryError, "Is a directory"),
    ("a-file/runs.jsonl", NotADirectoryError, "Not a directory"),
])
@pytest.mark.parametrize("runner", ["track_cost", "callback"])
def test_a_mistyped_results_file_stops_the_run_before_it_starts(tmp_path, where, kind, problem,
                                                                runner):
    from tarnwick.integrations._run import CostHooks

    (tmp_path / "a-dir").mkdir()
    (tmp_path / "a-file").write_text("")
    path = tmp_path / where
    before = sorted(tmp_path.rglob("*"))
    with pytest.raises(OSError) as exc:
        if runner == "track_cost":
            with track_cost(results_file=path):
                pytest.fail("the body ran")
        else:
            # Made without a word (the program may make the directory before
            # the fit); the fit's start is refused.
            hooks = CostHooks(results_file=path)
            hooks._cost_begin()
    assert type(exc.value) is kind
    assert str(exc.value) == (f"[Errno {exc.value.errno}] cannot append to the results file: "
                              f"{problem}: '{path}'")
    assert sorted(tmp_path.rglob("*")) == before


@pytest.mark.parametrize("interval", [300, None])
def test_a_relative_results_file_is_where_the_run_began(tmp_path, monkeypatch, interval):
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path)
    handle = track_cost(results_file="runs.jsonl", checkpoint_seconds=interval)
    with handle:
        os.chdir("elsewhere")
        handle.checkpoint()
    assert list((tmp_path / "elsewhere").iterdir()) == []
    statuses = [line["status"] for line in strict_lines(tmp_path / "runs.jsonl")]
    assert statuses == (["running", "running", "finished"] if interval else ["finished"])
    assert read_runs(tmp_path / "runs.jsonl")[0]["status"] == "finished"


def failing_write(fail_after):
    """os.write that writes ``fail_after`` bytes of the first call, then
    fails as a full disk does."""
    real_write = os.write
    calls = []

    def write(fd, data):
        calls.append(len(data))
        if len(calls) == 1:
            return real_write(fd, bytes(data[:fail_after]))
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    return write


@pytest.mark.parametrize("body_raises", [False, True])
def test_a_failed_append_leaves_no_half_line(tmp_path, monkeypatch, body_raises):
    results = tmp_path / "runs.jsonl"
    tracking.append_record(results, cost_attribution.estimate_savings(60.0, 38.0, 10.0), "kept")
    before = results.read_bytes()
    with pytest.raises(Boom if body_raises else OSError) as exc:
        with track_cost(results_file=results, checkpoint_seconds=None):
            monkeypatch.setattr(os, "write", failing_write(100))
            if body_raises:
                raise Boom()
    monkeypatch.undo()
    assert results.read_bytes() == before
    failure = "[Errno 28] cannot append the cost record: No space left on device"
    assert (exc.value.__notes__[0] if body_raises else str(exc.value)).startswith(
        ("The cost record was not saved: " if body_raises else "") + failure)
    # The next run's line stands on a line of its own.
    with track_cost(results_file=results, run_name="next", checkpoint_seconds=None):
        pass
    assert [line["run_name"] for line in strict_lines(results)] == ["kept", "next"]


def test_a_half_line_left_by_an_older_writer_does_not_swallow_the_next(tmp_path):
    results = tmp_path / "runs.jsonl"
    results.write_bytes(b'{"run_name": "torn", "finished_at": "2026-')
    with track_cost(results_file=results, run_name="whole", checkpoint_seconds=None):
        pass
    assert results.read_bytes().splitlines()[0] == b'{"run_name": "torn", "finished_at": "2026-'
    assert [run["run_name"] for run in read_runs(results)] == ["whole"]


@pytest.fixture
def tiny_filesystem(tmp_path):
    """A 64 kB tmpfs, mounted for the test and unmounted after it."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = tmp_path / "full"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


def test_a_full_filesystem_keeps_every_line_whole(tiny_filesystem):
    results = tiny_filesystem / "runs.jsonl"
    names = []
    with pytest.raises(OSError) as exc:
        for n in range(1000):
            with track_cost(results_file=results, run_name=f"run-{n}-" + "x" * 900,
                            checkpoint_seconds=None):
                pass
            names.append(f"run-{n}-" + "x" * 900)
    assert exc.value.errno == errno.ENOSPC and len(names) > 10
    # Every run before the failing one is there, whole; nothing of that one.
    assert [line["run_name"] for line in strict_lines(results)] == names


@pytest.mark.parametrize("answer, fed, recorded, measured, note", [
    (21.5, None, 21.5, True, None),
    (7, None, 7.0, True, None),
    (0, None, 0.0, True, None),
    (None, 3.0, 3.0, True, None),  # None feeds nothing; an earlier measurement stays
    (None, None, None, False, None),
    ("12", None, None, False, "memory probe answered str, not a finite number of at least 0"),
    (10 ** 400, None, None, False, "memory probe answered 10000000000000000000000000000000000000"
                                   "00, not a finite number of at least 0"),
    (-5.0, 4.0, 4.0, True, "memory probe answered -5.0, not a finite number of at least 0"),
    (math.nan, None, None, False, "memory probe answered nan, not a finite number of at least 0"),
    (True, None, None, False, "memory probe answered True, not a finite number of at least 0"),
    (NoFloat(), None, None, False, "memory probe answered NoFloat, not a finite number of at least 0"),
    (ZeroDivisionError, None, None, False, "memory probe raised ZeroDivisionError"),
])
@pytest.mark.parametrize("body_raises", [False, True])
def test_memory_probe_never_costs_the_record_or_the_exception(
        tmp_path, caplog, answer, fed, recorded, measured, note, body_raises):
    results = tmp_path / "runs.jsonl"
    end_times = []

    def probe():
        end_times.append(context.tracker._end_time)
        if answer is ZeroDivisionError:
            return 1 / 0
        return answer

    context = track_cost(memory_probe=probe, results_file=results)
    with caplog.at_level(logging.WARNING, logger="tarnwick.tracking"):
        with pytest.raises(KeyError) if body_raises else contextlib_null():
            with context as tracker:
                if fed is not None:
                    tracker.update_tarnwick_vram(fed)
                assert end_times == []
                if body_raises:
                    raise KeyError("the body's")
    # Read once, after the tracker stopped.
    assert end_times == [tracker._end_time] and tracker._end_time is not None
    final = strict_lines(results)[-1]
    assert (final["status"], final["tarnwick_vram_gb"], final["measured"]["tarnwick_vram_gb"]) == (
        "failed" if body_raises else "finished", recorded, measured)
    assert final["notes"] == ([] if note is None else [note])
    warned = [r.getMessage() for r in caplog.records]
    if answer is None:
        assert warned == [f"run {context.run_id}: the memory probe measured nothing; "
                          "tarnwick_vram_gb is not measured"]
    elif note is not None:
        assert warned == [f"run {context.run_id}: {note}; tarnwick_vram_gb is not measured"]
    else:
        assert warned == []


class contextlib_null:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("raised, status, error", [
    (Boom, "failed", "Boom"),
    (KeyboardInterrupt, "interrupted", "KeyboardInterrupt"),
    (SystemExit, "interrupted", "SystemExit"),
])
def test_how_the_body_ends_is_the_status(tmp_path, raised, status, error):
    results = tmp_path / "runs.jsonl"
    with pytest.raises(raised) as exc:
        with track_cost(results_file=results):
            raise raised("secret token xyzzy")
    assert type(exc.value) is raised and not getattr(exc.value, "__notes__", None)
    text = results.read_text(encoding="ascii")
    assert "secret" not in text and "xyzzy" not in text
    assert [(line["status"], line["error"]) for line in strict_lines(results)] == [
        ("running", None), (status, error)]


@pytest.mark.parametrize("status", ["failed", "interrupted"])
def test_a_run_ended_for_an_unseen_reason_has_no_error_and_a_note(tmp_path, status):
    results = tmp_path / "runs.jsonl"
    handle = track_cost(results_file=results)
    handle.__enter__()
    handle.end_unexplained(status, "train() raised; its error was not seen")
    assert current_tracker() is None
    [*_, last] = strict_lines(results)
    assert (last["status"], last["error"]) == (status, None)
    assert last["notes"] == ["train() raised; its error was not seen"]
    # Once ended, nothing more is written.
    handle.end_unexplained(status, "again")
    assert len(strict_lines(results)) == 2
    with pytest.raises(ValueError, match="finished"):
        handle.end_unexplained("finished", "no")


def test_decorator_tracks_every_call_on_its_own(tmp_path):
    results = tmp_path / "runs.jsonl"
    seen = []

    @track_cost("RTX 4090", 2, results_file=results, memory_probe=lambda: 9.0,
                checkpoint_seconds=None)
    def train(depth):
        """Trains."""
        tracker = current_tracker()
        seen.append(tracker)
        tracker.update_baseline_vram(float(depth))
        return depth if depth == 0 else train(depth - 1) + 1

    assert (train.__name__, train.__doc__) == ("train", "Trains.")
    assert train(2) == 2
    assert len({id(t) for t in seen}) == 3
    lines = strict_lines(results)
    # Innermost call finishes first.
    assert [(line["run_name"], line["baseline_vram_gb"], line["tarnwick_vram_gb"])
            for line in lines] == [
        ("test_decorator_tracks_every_call_on_its_own.<locals>.train", depth, 9.0)
        for depth in (0.0, 1.0, 2.0)]
    assert [record_part(line) for line in lines] == [
        fields_of(t.report(), tarnwick_overhead_pct=None) for t in reversed(seen)]


def test_decorated_coroutine_spans_the_awaited_call(tmp_path):
    results = tmp_path / "runs.jsonl"
    inside = []

    @track_cost("T4", results_file=results, checkpoint_seconds=None)
    async def train(seconds):
        inside.append(current_tracker())
        await asyncio.sleep(seconds)
        return "trained"

    async def both():
        return await asyncio.gather(train(0.2), train(0.01))

    assert asyncio.run(both()) == ["trained", "trained"]
    assert all(isinstance(t, cost_attribution.CostTracker) for t in inside)
    assert inside[0] is not inside[1] and current_tracker() is None
    hours = sorted(line["training_hours"] for line in strict_lines(results))
    assert hours[0] * 3600 >= 0.01 and hours[1] * 3600 >= 0.2


def test_decorated_generator_spans_its_iteration(tmp_path):
    results = tmp_path / "runs.jsonl"

    @track_cost("T4", results_file=results, checkpoint_seconds=None)
    def batches(count):
        for n in range(count):
            current_tracker().update_baseline_vram(float(n))
            time.sleep(0.05)
            received = yield n
            if received is not None:
                yield received
        return "done"

    whole = batches(3)
    assert list(whole) == [0, 1, 2]
    partial = batches(10)
    assert next(partial) == 0
    assert current_tracker() is None  # the tracker stays inside the generator
    assert partial.send("echo") == "echo"
    with pytest.raises(Boom):
        partial.throw(Boom())
    closed = batches(10)
    next(closed)
    closed.close()
    lines = strict_lines(results)
    assert [(line["status"], line["error"], line["baseline_vram_gb"]) for line in lines] == [
        ("finished", None, 2.0), ("failed", "Boom", 0.0), ("interrupted", None, 0.0)]
    assert lines[0]["training_hours"] * 3600 >= 0.15


def test_async_generators_are_refused_when_decorated():
    async def stream():
        yield 1

    with pytest.raises(TypeError) as exc:
        track_cost()(stream)
    assert str(exc.value) == (
        "track_cost cannot decorate the async generator function "
        "test_async_generators_are_refused_when_decorated.<locals>.stream: "
        "decorate the function that consumes it")


def test_exit_from_another_context_still_records(tmp_path):
    results = tmp_path / "runs.jsonl"
    handle = track_cost(results_file=results, checkpoint_seconds=None)
    contextvars.copy_context().run(handle.__enter__)
    handle.tracker.update_tarnwick_vram(5.0)
    handle.__exit__(None, None, None)
    assert handle.tracker._end_time is not None
    assert [(line["status"], line["tarnwick_vram_gb"]) for line in strict_lines(results)] == [
        ("finished", 5.0)]
    # And it can run again; from another thread too.
    with handle:
        finisher = threading.Thread(target=handle.__exit__, args=(None, None, None))
    handle.__enter__()
    finisher.start()
    finisher.join()
    assert len(strict_lines(results)) == 3


def test_same_context_cannot_run_twice_at_once():
    context = track_cost()
    with context:
        with pytest.raises(RuntimeError) as exc:
            with context:
                pass
    assert str(exc.value) == ("this track_cost is already running; "
                              "a nested or concurrent run needs one of its own")
    # Once finished, it can run again.
    with context as again:
        pass
    assert context.tracker is again


def test_checkpoints_are_written_until_the_final_line(tmp_path):
    results = tmp_path / "runs.jsonl"
    with track_cost("T4", 3, results_file=results, checkpoint_seconds=0.05) as tracker:
        tracker.update_tarnwick_vram(6.0)
        deadline = time.monotonic() + 30
        while len(results.read_text().splitlines()) < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
    assert not [t for t in threading.enumerate() if t.name == "tarnwick-checkpoints"]
    lines = strict_lines(results)
    time.sleep(0.15)
    assert strict_lines(results) == lines  # nothing after the final line
    assert [line["status"] for line in lines] == ["running"] * (len(lines) - 1) + ["finished"]
    assert len(lines) >= 5 and len({line["run_id"] for line in lines}) == 1
    hours = [line["training_hours"] for line in lines]
    assert hours == sorted(hours) and lines[-2]["tarnwick_total_cost_usd"] > 0
    assert [line["tarnwick_vram_gb"] for line in lines[1:]] == [6.0] * (len(lines) - 1)


@pytest.mark.parametrize("results, interval, lines", [
    (True, 300, ["running", "running", "finished"]),
    (True, None, ["finished"]),      # checkpoints off: no line before the end
    (False, 300, []),                # nowhere to write
])
def test_a_checkpoint_on_demand_keeps_what_was_just_fed(tmp_path, results, interval, lines):
    path = tmp_path / "runs.jsonl"
    handle = track_cost("T4", results_file=path if results else None,
                        checkpoint_seconds=interval)
    handle.checkpoint()  # outside a run: nothing
    with handle as tracker:
        tracker.update_baseline_vram(30.0, oom_risk=True)
        handle.checkpoint()
        written = strict_lines(path) if path.exists() else []
        # What a kill now would leave: the measurement is in the last line.
        assert [line["baseline_vram_gb"] for line in written[-1:]] == (
            [30.0] if lines[:1] == ["running"] else [])
    assert [line["status"] for line in (strict_lines(path) if path.exists() else [])] == lines


def test_a_callback_run_records_its_given_measurements_before_any_step(tmp_path):
    from tarnwick.integrations._run import CostHooks

    path = tmp_path / "runs.jsonl"
    hooks = CostHooks("T4", results_file=path, baseline_vram_gb=30.0, baseline_oom_risk=True,
                      throughput_overhead_pct=4.0)
    hooks._cost_begin()
    try:
        last = strict_lines(path)[-1]
        assert (last["status"], last["baseline_vram_gb"], last["baseline_oom_risk"],
                last["tarnwick_overhead_pct"]) == ("running", 30.0, True, 4.0)
    finally:
        hooks._cost_end()


def test_options_assigned_between_runs_shape_the_next_run(tmp_path):
    handle = track_cost("T4", results_file=tmp_path / "first.jsonl")
    with handle:
        pass
    first_id, first_record = handle.run_id, handle.record
    handle.run_name = "renamed"
    handle.results_file = tmp_path / "second.jsonl"
    handle.checkpoint_seconds = None
    handle.memory_probe = lambda: 12.0
    with handle:
        pass
    [line] = strict_lines(tmp_path / "second.jsonl")   # no "running" line: checkpoints off
    assert (line["run_name"], line["tarnwick_vram_gb"]) == ("renamed", 12.0)
    assert [each["run_id"] for each in strict_lines(tmp_path / "first.jsonl")] == [first_id] * 2
    assert handle.run_id == line["run_id"] != first_id and handle.record is not first_record


def test_a_probe_or_budget_assigned_during_a_run_is_the_one_used(tmp_path, caplog):
    handle = track_cost("T4", results_file=tmp_path / "runs.jsonl", memory_probe=lambda: 1.0)
    with handle as tracker:
        tracker.update_baseline_vram(30.0)
        handle.memory_probe = lambda: 9.0
        assert handle.check_budget(cost_so_far_usd=5.0) is False   # no budget yet
        handle.budget_usd = 1.0
        assert handle.check_budget(cost_so_far_usd=5.0) is True
    assert strict_lines(tmp_path / "runs.jsonl")[-1]["tarnwick_vram_gb"] == 9.0


@pytest.mark.parametrize("owner, name, value, error, message", [
    ("track_cost", "checkpoint_seconds", 0, ValueError,
     "checkpoint_seconds must be a finite number above 0"),
    ("track_cost", "budget_usd", -1.0, ValueError, "budget_usd must be a finite number of at "),
    ("callback", "budget_usd", -1.0, ValueError, "budget_usd must be a finite number of at "),
    ("track_cost", "run_name", 7, TypeError, "run_name must be a str or None"),
])
def test_an_assigned_option_is_checked_as_at_the_call(owner, name, value, error, message):
    from tarnwick.integrations._run import CostHooks

    made = track_cost("T4") if owner == "track_cost" else CostHooks("T4")
    with pytest.raises(error, match=f"^{message}"):
        setattr(made, name, value)
    assert getattr(made, name) == getattr(type(made)("T4"), name)   # left as it was


def test_a_callbacks_measurements_and_budget_are_attributes(tmp_path):
    from tarnwick.integrations._run import CostHooks

    path = tmp_path / "runs.jsonl"
    hooks = CostHooks("T4", results_file=path, budget_usd=5.0, stop_on_budget=True)
    assert (hooks.baseline_vram_gb, hooks.baseline_oom_risk, hooks.throughput_overhead_pct,
            hooks.budget_usd, hooks.stop_on_budget) == (None, False, None, 5.0, True)
    hooks.baseline_vram_gb, hooks.baseline_oom_risk = 30.0, True
    hooks.throughput_overhead_pct = 4.0
    with pytest.raises(ValueError, match="^stop_on_budget needs budget_usd$"):
        hooks.budget_usd = None
    hooks.memory_probe = lambda: 2.5
    hooks._cost_begin()
    try:
        hooks.budget_usd = 0.0
        assert hooks._cost_over_budget(None) is True
        hooks.memory_probe = lambda: 3.5
    finally:
        hooks._cost_end()
    last = strict_lines(path)[-1]
    assert (last["baseline_vram_gb"], last["baseline_oom_risk"], last["tarnwick_overhead_pct"],
            last["tarnwick_vram_gb"]) == (30.0, True, 4.0, 3.5)


@pytest.mark.parametrize("answer, peak_gb", [
    (12.5, 12.5),
    (3, 3.0),
    (decimal.Decimal("7.25"), 7.25),     # a number of another type
    (-5.0, None),
    (math.nan, None),
    ("12", None),
    (True, None),
    (None, None),
])
def test_a_callback_logs_the_peak_the_record_keeps(tmp_path, answer, peak_gb):
    from tarnwick.integrations._run import CostHooks

    path = tmp_path / "runs.jsonl"
    hooks = CostHooks("T4", results_file=path, memory_probe=lambda: answer)
    hooks._cost_begin()
    logged = hooks._cost_values(None).get("memory/peak_gb")
    hooks._cost_end()
    assert logged == strict_lines(path)[-1]["tarnwick_vram_gb"] == peak_gb


@pytest.mark.parametrize("make, message", [
    (lambda: track_cost(nope=1), "track_cost.__init__() got an unexpected keyword argument 'nope'"),
    (lambda: track_cost("T4", 1, 2),
     "track_cost.__init__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: __import__("tarnwick.integrations._run").integrations._run.CostHooks(nope=1),
     "CostHooks.__init__() got an unexpected keyword argument 'nope'"),
])
def test_a_call_that_does_not_fit_names_the_class_called(make, message):
    with pytest.raises(TypeError) as raised:
        make()
    assert str(raised.value) == message


@pytest.mark.parametrize("value", [0, -1, math.nan, math.inf, "300", True])
def test_checkpoint_interval_must_be_a_positive_number(value):
    with pytest.raises(ValueError) as exc:
        track_cost(checkpoint_seconds=value)
    assert str(exc.value) == ("checkpoint_seconds must be a finite number above 0, or None, "
                              f"got {value!r}")


def test_notes_appear_in_later_lines(tmp_path):
    results = tmp_path / "runs.jsonl"
    handle = track_cost(results_file=results)
    with handle:
        handle.add_note("resumed\nfrom step 40   ")
        handle.add_note("y" * 500)
    lines = strict_lines(results)
    assert (lines[0]["notes"], lines[1]["notes"]) == ([], ["resumed from step 40", "y" * 200])
    with handle:
        pass
    assert strict_lines(results)[-1]["notes"] == []
    with pytest.raises(TypeError):
        handle.add_note(b"bytes")


# Every character of these takes a 12-byte escape in a line: the longest a
# name or a note can make it.
WIDE = "\U0001F600"


@pytest.mark.parametrize("make, message", [
    (lambda: track_cost(run_name="r" * 1001),
     "run_name must be at most 1000 characters long, got 1001"),
    (lambda: track_cost("G" * 1_100_000, custom_hourly_rate=1.0),
     "gpu_type must be at most 1000 characters long, got 1100000"),
    (lambda: track_cost(baseline_gpu_type="B" * 1001, baseline_hourly_rate=1.0),
     "baseline_gpu_type must be at most 1000 characters long, got 1001"),
    (lambda: tracking.append_record("unused.jsonl", cost_attribution.estimate_savings(
        60.0, 38.0, 1.0), "r" * 1_100_000),
     "run_name must be at most 1000 characters long, got 1100000"),
])
def test_names_too_long_for_a_line_are_refused_at_the_call(tmp_path, monkeypatch, make, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as exc:
        make()
    assert str(exc.value) == message
    assert list(tmp_path.iterdir()) == []


def test_a_launcher_id_too_long_for_a_line_is_refused_before_the_body(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCHELASTIC_RUN_ID", "j" * 201)
    with pytest.raises(ValueError) as exc:
        with track_cost(results_file=tmp_path / "runs.jsonl"):
            pytest.fail("the body ran")
    assert str(exc.value) == ("the job id from TORCHELASTIC_RUN_ID is 201 characters long, "
                              "more than 200")


def test_a_run_at_every_bound_is_read_back_whole(tmp_path, monkeypatch):
    from tarnwick._results_file import MAX_LINE_BYTES

    monkeypatch.setenv("TORCHELASTIC_RUN_ID", WIDE * 200)
    monkeypatch.setenv("WORLD_SIZE", "2")
    monkeypatch.setenv("RANK", "0")
    results = tmp_path / "runs.jsonl"
    error = type("E" * 5000, (Exception,), {})
    handle = track_cost(WIDE * 1000, custom_hourly_rate=1.0, baseline_gpu_type=WIDE * 1000,
                        baseline_hourly_rate=2.0, run_name=WIDE * 1000, results_file=results)
    with pytest.raises(error):
        with handle:
            for n in range(6000):
                handle.add_note(f"{n} " + WIDE * 300)
            handle.stopped_on_budget()
            raise error
    written = results.read_bytes().splitlines()
    assert max(len(line) for line in written) <= MAX_LINE_BYTES
    (run,) = read_runs(results)
    assert (run["run_name"], run["gpu_type"], run["job_id"], run["error"]) == (
        WIDE * 1000, WIDE * 1000, WIDE * 200, "E" * 200)
    # The first notes, the run's own, then how many of the user's were dropped.
    assert [note.split()[0] for note in run["notes"][:100]] == [str(n) for n in range(100)]
    assert run["notes"][100:102] == ["stopped on budget",
                                     "5900 more notes dropped: a run keeps its first 100"]


def test_the_writer_never_writes_a_line_the_reader_refuses(tmp_path):
    from tarnwick._results_file import MAX_LINE_BYTES, append_line

    results = tmp_path / "runs.jsonl"
    with track_cost(results_file=results, run_name="model", checkpoint_seconds=None):
        pass
    (model,) = strict_lines(results)
    results.unlink()

    def padded(extra):
        # A line of exactly MAX_LINE_BYTES bytes, plus ``extra``.
        line = {**model, "pad": ""}
        size = len(json.dumps(line))
        return {**line, "pad": "p" * (MAX_LINE_BYTES - size + extra)}

    append_line(results, padded(0))
    assert len(results.read_bytes()) == MAX_LINE_BYTES + 1
    assert [run["pad"] for run in read_runs(results)] == [padded(0)["pad"]]
    before = results.read_bytes()
    with pytest.raises(OSError) as exc:
        append_line(results, padded(1))
    assert (exc.value.errno, exc.value.filename) == (errno.EFBIG, str(results))
    assert str(exc.value) == (
        f"[Errno {errno.EFBIG}] cannot append the cost record: the record line would be "
        f"{MAX_LINE_BYTES + 1} bytes, more than the {MAX_LINE_BYTES} a reader takes: '{results}'")
    assert results.read_bytes() == before
    # Too many notes (a job of many ranks): as many as fit, and how many did not.
    notes = [f"{n} " + "n" * 200 for n in range(6000)]
    append_line(results, {**model, "run_id": "many-notes", "notes": notes})
    kept = [run for run in read_runs(results) if run["run_id"] == "many-notes"][0]["notes"]
    assert kept[:-1] == notes[:len(kept) - 1] and len(kept) > 4000
    assert kept[-1] == f"{6001 - len(kept)} more notes dropped: the line would be too long"


@pytest.mark.parametrize("cost, fraction, projected", [
    (10.0, 0.5, 20.0),
    (10.0, 1, 10.0),
    (10.0, 2.0, 10.0),       # past the plan: the cost so far
    (10.0, 0.0, None),
    (10.0, -0.5, None),
    (10.0, None, None),
    (10.0, math.nan, None),
    (10.0, "half", None),
    (0.0, 0.25, 0.0),
])
def test_projected_cost(cost, fraction, projected):
    assert projected_cost_usd(cost, fraction) == projected


def test_budget_warns_once_naming_both_figures(caplog):
    handle = track_cost("T4", custom_hourly_rate=3600.0, budget_usd=5.0)
    assert handle.check_budget() is False and handle.projected_usd(0.5) is None
    with caplog.at_level(logging.WARNING, logger="tarnwick.tracking"):
        with handle as tracker:
            assert handle.check_budget(fraction_done=0.5) is False
            while tracker.report().tarnwick_total_cost_usd <= 1.0:
                time.sleep(0.01)
            spent = tracker.report().tarnwick_total_cost_usd
            assert handle.projected_usd(0.1) >= spent * 10
            assert handle.check_budget(fraction_done=0.1) is True
            assert handle.check_budget() is (tracker.report().tarnwick_total_cost_usd > 5.0)
            assert handle.check_budget(fraction_done=0.01) is True
            handle.stopped_on_budget()
    messages = [r.getMessage() for r in caplog.records]
    assert len(messages) == 1
    assert messages[0].startswith(f"run {handle.run_id}: the projected cost $")
    assert messages[0].endswith(" exceeds the budget $5.00")
    with pytest.raises(ValueError):
        track_cost(budget_usd=-1)


@pytest.mark.parametrize("seconds, fraction", [
    (5.0004, None),   # the cost so far, checked every step, passes the budget by a hair
    (2.5002, 0.5),    # the projection does
])
def test_budget_warning_shows_figures_that_differ(caplog, seconds, fraction):
    # A dollar a second: the cost is the seconds the run has lasted.
    handle = track_cost("T4", custom_hourly_rate=3600.0, budget_usd=5.0)
    with caplog.at_level(logging.WARNING, logger="tarnwick.tracking"):
        with handle as tracker:
            tracker._start_time -= seconds
            assert handle.check_budget(fraction_done=fraction) is True
    [message] = [r.getMessage() for r in caplog.records]
    figure, budget = (float(text) for text in re.findall(r"\$([0-9.]+)", message))
    assert figure > budget == 5.0, message


def test_sigterm_handler_is_restored_on_exit():
    def mine(signum, frame):
        pass

    previous = signal.signal(signal.SIGTERM, mine)
    try:
        with track_cost():
            assert signal.getsignal(signal.SIGTERM) is not mine
        assert signal.getsignal(signal.SIGTERM) is mine
        with track_cost(handle_sigterm=False):
            assert signal.getsignal(signal.SIGTERM) is mine
    finally:
        signal.signal(signal.SIGTERM, previous)


# A run that goes until it is killed ("body"), or whose body ends and whose
# memory probe then takes until it is killed ("end"); it says when its first
# line is written, and when the probe starts.
KILLED_RUN = """
import signal, sys, time
from tarnwick.tracking import track_cost
results, handler, handle_sigterm = sys.argv[1], sys.argv[2], sys.argv[3] == "on"
at_end = sys.argv[4] == "end"
def probe():
    if at_end:
        print("probing", flush=True)
        while not stop:
            time.sleep(0.01)
    return 12.0
if handler == "own":
    def own(signum, frame):
        print("own handler ran", flush=True)
        global stop
        stop = True
    signal.signal(signal.SIGTERM, own)
stop = False
with track_cost("T4", 2, results_file=results, run_name="killed", checkpoint_seconds=0.1,
                handle_sigterm=handle_sigterm, memory_probe=probe) as tracker:
    tracker.update_baseline_vram(30.0)
    print("started", flush=True)
    deadline = time.monotonic() + 0.5
    while not stop and not (at_end and time.monotonic() > deadline):
        time.sleep(0.01)
print("ended", flush=True)
"""


def start_killable(tmp_path, handler="default", handle_sigterm="on", where="body"):
    results = tmp_path / "runs.jsonl"
    process = subprocess.Popen([sys.executable, "-c", KILLED_RUN, str(results), handler,
                                handle_sigterm, where], stdout=subprocess.PIPE, text=True,
                               cwd=tmp_path)
    assert process.stdout.readline() == "started\n"
    deadline = time.monotonic() + 30
    while len(results.read_text().splitlines()) < 3 and time.monotonic() < deadline:
        time.sleep(0.02)
    return process, results


def test_a_run_killed_with_sigkill_leaves_its_last_checkpoint(tmp_path):
    process, results = start_killable(tmp_path)
    process.kill()
    assert process.wait(timeout=30) == -signal.SIGKILL
    lines = strict_lines(results)
    assert len(lines) >= 3 and {line["status"] for line in lines} == {"running"}
    last = datetime.datetime.fromisoformat(lines[-1]["updated_at"])
    (run,) = read_runs(results, now=last + datetime.timedelta(seconds=0.15))
    assert (run["status"], run["baseline_vram_gb"]) == ("running", 30.0)
    later = last + datetime.timedelta(seconds=0.25)
    assert read_runs(results, now=later)[0]["status"] == "lost"


@pytest.mark.parametrize("handler, handle_sigterm, where, returncode, output, statuses", [
    # The default action still ends the process, after the interrupted line.
    ("default", "on", "body", -signal.SIGTERM, "", ["interrupted"]),
    # The user's handler still runs; the run then ends as interrupted.
    ("own", "on", "body", 0, "own handler ran\nended\n", ["interrupted", "interrupted"]),
    ("default", "off", "body", -signal.SIGTERM, "", []),
    # Also while the final line is being made (the probe, a job's ranks waiting).
    ("default", "on", "end", -signal.SIGTERM, "", ["interrupted"]),
    ("own", "on", "end", 0, "own handler ran\nended\n", ["interrupted", "interrupted"]),
])
def test_sigterm_writes_an_interrupted_line_first(tmp_path, handler, handle_sigterm, where,
                                                  returncode, output, statuses):
    process, results = start_killable(tmp_path, handler, handle_sigterm, where)
    if where == "end":
        assert process.stdout.readline() == "probing\n"
    process.terminate()
    assert process.wait(timeout=30) == returncode
    assert process.stdout.read() == output
    lines = strict_lines(results)
    final = [line["status"] for line in lines if line["status"] != "running"]
    assert final == statuses
    if not statuses:
        assert lines[-1]["status"] == "running"
    else:
        assert [line["status"] for line in lines[-len(statuses):]] == statuses
        assert lines[-1]["finished_at"] is not None and lines[-1]["error"] is None
        assert read_runs(results)[0]["status"] == "interrupted"


# A run that says when its body runs; its lines wait for the file's lock.
LOCKED_RUN = """
import sys
from tarnwick.tracking import track_cost
interval = None if sys.argv[2] == "None" else float(sys.argv[2])
with track_cost("T4", results_file=sys.argv[1], checkpoint_seconds=interval):
    print("body", flush=True)
print("ended", flush=True)
"""


def wait_for_lock(pid):
    """Until process ``pid`` waits for a flock, as /proc/locks shows it."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open("/proc/locks", encoding="ascii") as locks:
            if any(line.split()[1:3] == ["->", "FLOCK"] and line.split()[5] == str(pid)
                   for line in locks):
                return
        time.sleep(0.01)
    pytest.fail(f"process {pid} never waited for the lock")


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs Linux's /proc/locks")
@pytest.mark.parametrize("interval, output, statuses", [
    # While its first line waits: that line, then the interrupted one.
    (300, "", ["running", "interrupted"]),
    # While its final line waits: the run has ended, and its final line stands.
    (None, "body\n", ["finished"]),
])
def test_sigterm_while_a_line_waits_for_the_lock_still_leaves_the_run(tmp_path, interval,
                                                                      output, statuses):
    results = tmp_path / "runs.jsonl"
    results.touch()
    with open(results, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        process = subprocess.Popen([sys.executable, "-c", LOCKED_RUN, str(results),
                                    str(interval)], stdout=subprocess.PIPE, text=True)
        try:
            wait_for_lock(process.pid)
            process.terminate()
        finally:
            fcntl.flock(held, fcntl.LOCK_UN)
    assert process.wait(timeout=60) == -signal.SIGTERM
    assert process.stdout.read() == output
    assert [line["status"] for line in strict_lines(results)] == statuses
    assert read_runs(results)[0]["status"] == statuses[-1]


def fake_torch(available, peak_bytes=0):
    cuda = types.SimpleNamespace(is_available=lambda: available,
                                 max_memory_allocated=lambda: peak_bytes)
    return types.SimpleNamespace(cuda=cuda)


@pytest.mark.parametrize("torch_module, peak_gb", [
    (None, None),  # not installed: importing it fails
    (fake_torch(False, 5 * 2 ** 30), None),
    (fake_torch(True, 3 * 2 ** 30 + 2 ** 29), 3.5),
])
def test_torch_peak_memory_gb(monkeypatch, torch_module, peak_gb):
    monkeypatch.setitem(sys.modules, "torch", torch_module)
    assert tracking.torch_peak_memory_gb() == peak_gb


def test_torch_probe_without_cuda_measures_nothing(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "torch", None)
    results = tmp_path / "runs.jsonl"
    with track_cost(memory_probe=tracking.torch_peak_memory_gb, results_file=results) as tracker:
        tracker.update_baseline_vram(60.0)
    final = strict_lines(results)[-1]
    # Not "all 60 GB saved": nothing was measured with Tarnwick.
    assert (final["tarnwick_vram_gb"], final["vram_savings_gb"], final["baseline_vram_gb"]) == (
        None, None, 60.0)
    assert tracker.report().tarnwick_vram_gb == 0.0


LAUNCHERS = ("RANK", "WORLD_SIZE", "LOCAL_RANK", "TORCHELASTIC_RUN_ID", "SLURM_JOB_ID",
             "SLURM_STEP_ID", "SLURM_PROCID", "SLURM_NTASKS", "SLURM_LOCALID")


@pytest.mark.parametrize("environment, rank_names, job_id", [
    ({"WORLD_SIZE": "2", "TORCHELASTIC_RUN_ID": "elastic-1"}, ("RANK", "LOCAL_RANK"),
     "elastic-1"),
    ({"SLURM_NTASKS": "2", "SLURM_JOB_ID": "4711", "SLURM_STEP_ID": "0"},
     ("SLURM_PROCID", "SLURM_LOCALID"), "4711.0"),
    ({"SLURM_NTASKS": "2", "SLURM_JOB_ID": "4711"}, ("SLURM_PROCID", "SLURM_LOCALID"), "4711"),
])
def test_ranks_without_a_process_group_write_lines_the_readers_add_up(
        monkeypatch, tmp_path, environment, rank_names, job_id):
    for name in LAUNCHERS:
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    results = tmp_path / "runs.jsonl"
    for rank, gpus, vram in ((0, 2, 20.0), (1, 3, 25.0)):
        for name in rank_names:
            monkeypatch.setenv(name, str(rank))
        with track_cost("T4", gpus, results_file=results, memory_probe=lambda vram=vram: vram):
            time.sleep(0.01 * (rank + 1))
    finals = [line for line in strict_lines(results) if line["status"] == "finished"]
    assert [(final["scope"], final["rank"], final["local_rank"], final["world_size"],
             final["job_id"]) for final in finals] == [
        ("rank", 0, 0, 2, job_id), ("rank", 1, 1, 2, job_id)]
    (job,) = read_runs(results)
    assert (job["scope"], job["job_id"], job["num_gpus"], job["tarnwick_vram_gb"],
            job["training_hours"], job["notes"]) == (
        "job", job_id, 5, 25.0, pytest.approx(max(final["training_hours"] for final in finals)), [])


@pytest.mark.parametrize("run_id", [None, "none"])
def test_ranks_without_a_job_id_cannot_be_joined(monkeypatch, tmp_path, run_id):
    # torchrun without --standalone or --rdzv-id says "none".
    for name in LAUNCHERS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("WORLD_SIZE", "2")
    if run_id is not None:
        monkeypatch.setenv("TORCHELASTIC_RUN_ID", run_id)
    results = tmp_path / "runs.jsonl"
    for rank in (0, 1):
        monkeypatch.setenv("RANK", str(rank))
        with track_cost("T4", results_file=results):
            pass
    runs = read_runs(results)
    assert [(run["scope"], run["num_gpus"], run["notes"]) for run in runs] == [
        ("job", 1, ["1 of 2 ranks recorded"])] * 2
    assert runs[0]["job_id"] != runs[1]["job_id"]


def test_a_forked_child_that_gets_sigterm_writes_nothing(tmp_path):
    results = tmp_path / "runs.jsonl"
    with track_cost(results_file=results, checkpoint_seconds=None) as tracker:
        child = os.fork()
        if child == 0:
            # The child inherited the handler; SIGTERM's default must still end it.
            os.kill(os.getpid(), signal.SIGTERM)
            os._exit(3)
        _, status = os.waitpid(child, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM
    assert [line["status"] for line in strict_lines(results)] == ["finished"]
    assert tracker._end_time is not None


@pytest.mark.parametrize("hours, started_hours_before", [(2.0, 2.0), (1e20, 0.0), (math.inf, 0.0)])
def test_append_record_starts_a_run_its_hours_before_its_end(tmp_path, hours,
                                                            started_hours_before):
    results = tmp_path / "runs.jsonl"
    end = datetime.datetime(2026, 12, 16, 12, tzinfo=datetime.UTC)
    tracking.append_record(results, cost_attribution.estimate_savings(60.0, 38.0, hours),
                           "given", end)
    (line,) = strict_lines(results)
    assert (line["status"], line["finished_at"], line["updated_at"]) == (
        "finished", end.isoformat(), end.isoformat())
    started = datetime.datetime.fromisoformat(line["started_at"])
    assert (end - started).total_seconds() == started_hours_before * 3600
