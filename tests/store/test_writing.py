"""A run writing to the store: the same lines as a results file gets, from the
running line to the final one, and none lost when the server goes away."""

from __future__ import annotations

import contextlib
import datetime
import json
import logging
import signal
import subprocess
import sys
import time
import uuid
from collections.abc import Iterator

import psycopg
import pytest
from pg_server import Server
from store_lines import raw_lines, stored_lines, stored_runs

from tarnwick import _postgres, _store_append, cost_attribution
from tarnwick._results_file import encode_line
from tarnwick.tracking import append_record, track_cost

WARNINGS = "tarnwick"


@contextlib.contextmanager
def server_away(server: Server, mode: str = "fast") -> Iterator[None]:
    server.stop(mode)
    try:
        yield
    finally:
        server.start()


@contextlib.contextmanager
def back_after(server: Server) -> Iterator[None]:
    """Start the server again at the end, once the body stopped it."""
    try:
        yield
    finally:
        server.start()


@pytest.fixture
def fallback(tmp_path, monkeypatch):
    """The fallback file, in the test's own folder."""
    path = tmp_path / "state" / "unsent.jsonl"
    monkeypatch.setenv("TARNWICK_FALLBACK_FILE", str(path))
    return path


def file_lines(path) -> list[dict]:
    return [json.loads(line) for line in path.read_text().splitlines()]


def warned(caplog) -> list[str]:
    return [record.getMessage() for record in caplog.records
            if record.levelno >= logging.WARNING]


@pytest.mark.parametrize("raised, status, error", [
    (None, "finished", None),
    (ValueError, "failed", "ValueError"),
    (KeyboardInterrupt, "interrupted", "KeyboardInterrupt"),
])
def test_a_run_leaves_its_lines_in_the_store(store_uri, pg_server, fallback, raised, status,
                                             error):
    handle = track_cost("A100 40GB", 2, results_file=store_uri, run_name="stored",
                        checkpoint_seconds=3600)
    with contextlib.suppress(ValueError, KeyboardInterrupt), handle as tracker:
        tracker.update_baseline_vram(30.0)
        handle.checkpoint()
        if raised is not None:
            raise raised("boom")
    texts = raw_lines(store_uri)
    lines = [json.loads(text) for text in texts]
    assert [line["status"] for line in lines] == ["running", "running", status]
    assert {line["run_id"] for line in lines} == {handle.run_id}
    assert (lines[-1]["error"], lines[-1]["baseline_vram_gb"]) == (error, 30.0)
    # Each row holds what a results file's line holds, without its newline.
    assert [text + "\n" for text in texts] == [encode_line(line).decode() for line in lines]
    assert not any(pg_server.password in text for text in texts)
    started = datetime.datetime.fromisoformat(lines[0]["started_at"])
    assert stored_runs(store_uri) == [(handle.run_id, 0, 2, status, started)]
    assert not fallback.exists()


def test_append_record_writes_one_finished_run_to_the_store(store_uri):
    tracker = cost_attribution.CostTracker("T4", 1)
    tracker.start()
    tracker.stop()
    append_record(store_uri, tracker.report(), run_name="appended")
    append_record(store_uri, tracker.report(), run_name="again")
    lines = stored_lines(store_uri)
    assert [(line["run_name"], line["status"]) for line in lines] == [
        ("appended", "finished"), ("again", "finished")]
    assert [run[:4] for run in stored_runs(store_uri)] == [
        (lines[0]["run_id"], 0, 0, "finished"), (lines[1]["run_id"], 1, 1, "finished")]


def tables_of_version_99(server: Server, uri: str) -> str:
    with _postgres.connect(uri) as connection:
        _postgres.ensure_schema(connection)
        connection.execute("UPDATE tarnwick_schema SET version = 99")
        connection.commit()
    return uri


@pytest.mark.parametrize("target, raised, message", [
    (lambda server, uri: "mysql://u@h/db", ValueError, "^unknown results store scheme"),
    (lambda server, uri: uri.replace(f":{server.port}/", ":port/"), ValueError,
     "^malformed PostgreSQL URI"),
    (lambda server, uri: f"postgresql://u:hunter2@127.0.0.1:{server.port + 1}/db",
     ConnectionError, "^cannot reach the PostgreSQL store postgresql://u@127"),
    (tables_of_version_99, _postgres.StoreSchemaError, "schema version 99"),
])
def test_a_store_that_cannot_be_used_stops_the_run_before_its_body(
        pg_server, store_uri, target, raised, message):
    uri = target(pg_server, store_uri)
    ran = False
    with pytest.raises(raised, match=message) as caught:
        with track_cost("T4", 1, results_file=uri):
            ran = True
    assert not ran
    assert "hunter2" not in str(caught.value) and "\n" not in str(caught.value)
    assert raw_lines(store_uri) == []


def test_checkpoints_while_the_server_is_away_warn_once_then_resume(
        store_uri, pg_server, fallback, caplog):
    handle = track_cost("T4", 1, results_file=store_uri, checkpoint_seconds=3600)
    with caplog.at_level(logging.WARNING, WARNINGS), handle:
        handle.checkpoint()
        with server_away(pg_server):
            handle.checkpoint()
            handle.checkpoint()
        handle.checkpoint()
    assert [line["status"] for line in stored_lines(store_uri)] == [
        "running", "running", "running", "finished"]
    (warning,) = warned(caplog)
    assert "checkpoint not saved" in warning and _postgres.shown(store_uri) in warning
    assert pg_server.password not in warning
    assert not fallback.exists()


def wait_for(condition, seconds: float = 30.0) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "waited too long"
        time.sleep(0.02)


def test_a_server_crash_and_restart_mid_run_loses_nothing(store_uri, pg_server, fallback):
    with track_cost("T4", 1, results_file=store_uri, checkpoint_seconds=0.05) as tracker:
        wait_for(lambda: len(stored_lines(store_uri)) >= 3)
        before = stored_lines(store_uri)
        with server_away(pg_server, "immediate"):
            tracker.update_baseline_vram(12.0)
        # The checkpoints go on over new connections.
        wait_for(lambda: stored_lines(store_uri)[-1].get("baseline_vram_gb") == 12.0)
    after = stored_lines(store_uri)
    assert after[:len(before)] == before
    assert [line["status"] for line in after] == ["running"] * (len(after) - 1) + ["finished"]
    times = [line["updated_at"] for line in after]
    assert times == sorted(set(times))  # each line once
    assert not fallback.exists()


@pytest.mark.parametrize("variable, chosen, written", [
    ("TARNWICK_FALLBACK_FILE", "mine/unsent.jsonl", "mine/unsent.jsonl"),
    ("XDG_STATE_HOME", "state", "state/tarnwick/unsent-runs.jsonl"),
])
def test_a_final_line_the_store_cannot_take_goes_to_the_fallback_file(
        store_uri, pg_server, tmp_path, monkeypatch, caplog, variable, chosen, written):
    monkeypatch.delenv("TARNWICK_FALLBACK_FILE", raising=False)
    monkeypatch.setenv(variable, str(tmp_path / chosen))
    handle = track_cost("T4", 1, results_file=store_uri, checkpoint_seconds=3600)
    with caplog.at_level(logging.WARNING, WARNINGS), back_after(pg_server), handle:
        pg_server.stop()
    (final,) = file_lines(tmp_path / written)
    assert (final["run_id"], final["status"]) == (handle.run_id, "finished")
    assert [line["status"] for line in stored_lines(store_uri)] == ["running"]
    (warning,) = warned(caplog)
    assert str(tmp_path / written) in warning and _postgres.shown(store_uri) in warning
    assert pg_server.password not in warning


SIGTERMED_RUN = """
import sys, time
from tarnwick.tracking import track_cost
with track_cost("T4", 2, results_file=sys.argv[1], checkpoint_seconds=3600):
    print("started", flush=True)
    time.sleep(60)
"""


@pytest.mark.parametrize("server_up", [True, False])
def test_sigterm_leaves_an_interrupted_line_in_the_store_or_the_fallback_file(
        store_uri, pg_server, fallback, server_up):
    process = subprocess.Popen([sys.executable, "-c", SIGTERMED_RUN, store_uri],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "started\n"
        with contextlib.ExitStack() as away:
            if not server_up:
                away.enter_context(server_away(pg_server))
            process.send_signal(signal.SIGTERM)
            assert process.wait(timeout=60) == -signal.SIGTERM
    finally:
        process.kill()
        _, stderr = process.communicate()
    statuses = [line["status"] for line in stored_lines(store_uri)]
    if server_up:
        assert statuses == ["running", "interrupted"]
        assert not fallback.exists()
    else:
        assert statuses == ["running"]
        assert [line["status"] for line in file_lines(fallback)] == ["interrupted"]
        assert str(fallback) in stderr
    assert pg_server.password not in stderr and "Traceback" not in stderr


def test_a_fallback_file_that_cannot_be_written_fails_the_run_as_a_file_would(
        store_uri, pg_server, tmp_path, monkeypatch):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("TARNWICK_FALLBACK_FILE", str(blocker / "unsent.jsonl"))
    handle = track_cost("T4", 1, results_file=store_uri, checkpoint_seconds=3600)
    with pytest.raises(OSError, match="nor could it be appended to the fallback file") as caught:
        with back_after(pg_server), handle:
            pg_server.stop()
    assert caught.value.record is handle.record  # the record is still the caller's
    assert pg_server.password not in str(caught.value)



def a_line(run_id: str, status: str, started_at: object, **more: object) -> dict:
    return {"schema": 2, "run_id": run_id, "run_name": "hand made", "status": status,
            "scope": "process", "started_at": started_at, "job_id": None, **more}


@pytest.mark.parametrize("started_at, indexed", [
    ("2026-03-01T10:00:00+02:00",
     datetime.datetime(2026, 3, 1, 8, tzinfo=datetime.UTC)),
    ("2026-03-01T10:00:00", None),  # no offset: no instant
    ("yesterday", None),
    (None, None),
])
def test_the_run_index_holds_the_last_lines_fields(store_uri, started_at, indexed):
    writer = _store_append.StoreWriter(store_uri)
    writer.open()
    try:
        writer.append(a_line("r1", "running", started_at))
        writer.append(a_line("r2", "running", started_at))
        writer.append(a_line("r1", "finished", started_at, tags={"team": "vision"}))
    finally:
        writer.close()
    with psycopg.connect(store_uri) as connection:
        rows = connection.execute("SELECT run_id, status, run_name, scope, started_at, tags "
                                  "FROM tarnwick_runs ORDER BY first_id").fetchall()
    assert rows == [("r1", "finished", "hand made", "process", indexed, {"team": "vision"}),
                    ("r2", "running", "hand made", "process", indexed, {})]


def test_an_append_tried_again_with_its_key_is_written_once(store_uri):
    # As when the server committed it but its answer was lost.
    writer = _store_append.StoreWriter(store_uri)
    key = uuid.uuid4()
    try:
        writer.append(a_line("r1", "finished", None), key)
        writer.append(a_line("r1", "finished", None), key)
        writer.append(a_line("r1", "finished", None))
    finally:
        writer.close()
    assert [line["run_id"] for line in stored_lines(store_uri)] == ["r1", "r1"]
    assert stored_runs(store_uri) == [("r1", 0, 1, "finished", None)]


def test_many_lines_appended_at_once_land_all_or_none(store_uri):
    lines = [a_line(f"r{n // 3}", "running" if n % 3 < 2 else "finished", None)
             for n in range(9)]
    writer = _store_append.StoreWriter(store_uri)
    try:
        writer.append_many(lines)
        # PostgreSQL's text holds no NUL: the batch fails at its last line.
        with pytest.raises(OSError, match="cannot append the cost record to the PostgreSQL store"):
            writer.append_many([a_line("r9", "running", None), a_line("r\x00", "running", None)])
    finally:
        writer.close()
    assert stored_lines(store_uri) == lines
    assert [run[:4] for run in stored_runs(store_uri)] == [
        ("r0", 0, 2, "finished"), ("r1", 3, 5, "finished"), ("r2", 6, 8, "finished")]


@pytest.mark.parametrize("run_name", ["sur\udcffname", "nul\x00name"])
def test_a_name_the_store_cannot_index_still_leaves_every_line(store_uri, fallback, caplog,
                                                              run_name):
    # A run name from bytes that were no UTF-8, or with a NUL: the line holds
    # it escaped; the run's index row leaves it out, so that every query
    # fetches the run and judges it by its line.
    with caplog.at_level(logging.WARNING, WARNINGS):
        with track_cost("T4", 1, results_file=store_uri, run_name=run_name,
                        checkpoint_seconds=3600) as tracker:
            tracker.update_baseline_vram(30.0)
    assert [(line["run_name"], line["status"]) for line in stored_lines(store_uri)] == [
        (run_name, "running"), (run_name, "finished")]
    assert not fallback.exists() and warned(caplog) == []
    for narrowed in ([], ["--name", "*name"], ["--status", "finished"]):
        (run,) = [run for run in _runs_of(store_uri, narrowed)]
        assert run["run_name"] == run_name


def _runs_of(uri: str, args: list[str]) -> list[dict]:
    from tarnwick.records import Narrowing, iter_runs

    narrowing = Narrowing(name=args[1] if args[:1] == ["--name"] else None,
                          statuses=frozenset(args[1:2]) if args[:1] == ["--status"] else None)
    return list(iter_runs(uri, narrowing=narrowing))


def test_a_store_that_stalls_cannot_hold_a_runs_last_line(store_uri, fallback, caplog):
    # Another session holds the lines' table: each append gives up after the
    # lock timeout, and the final line goes to the fallback file instead of
    # waiting for the lock to be let go.
    handle = track_cost("T4", 1, results_file=store_uri, checkpoint_seconds=3600)
    with psycopg.connect(store_uri) as blocker, caplog.at_level(logging.WARNING, WARNINGS):
        with handle:
            # Without the writer's bound, the server lets the lock go after
            # 30 s, the line lands in the store, and the test fails: no hang.
            blocker.execute("SET idle_in_transaction_session_timeout = 30000")
            blocker.execute("LOCK TABLE tarnwick_lines IN ACCESS EXCLUSIVE MODE")
        (final,) = file_lines(fallback)
        with contextlib.suppress(psycopg.Error):
            blocker.rollback()
    assert (final["run_id"], final["status"]) == (handle.run_id, "finished")
    assert [line["status"] for line in stored_lines(store_uri)] == ["running"]
    (warning,) = warned(caplog)
    assert "lock timeout" in warning and str(fallback) in warning
