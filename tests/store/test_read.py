"""Reading runs back from a store: the same runs and the same report as a
file holding the same lines, whatever the filters pushed into the query, and
bad input refused in one line that never shows a password."""

from __future__ import annotations

import datetime
import json
import logging
import os
import pathlib
import re
import subprocess
import sys
from typing import Any

import psycopg
import pytest
from pg_server import Server
from stored_lines import insert_lines

from hostile_lines import HOSTILE, _good_line
from runs_sample import sample_lines
from tarnwick import _postgres
from tarnwick.__main__ import main
from tarnwick.records import Narrowing, iter_runs, read_runs

NOW = datetime.datetime.now(datetime.UTC)


def _at(days_ago: float, aware: bool = True) -> str:
    moment = NOW - datetime.timedelta(days=days_ago)
    return (moment if aware else moment.replace(tzinfo=None)).isoformat()


def _run(name: str, days_ago: float, **changes: Any) -> str:
    fields = {"run_id": f"id-{name}", "started_at": _at(days_ago),
              "updated_at": _at(days_ago), "finished_at": _at(days_ago), **changes}
    return _good_line(name, **fields)


# The sample (runs of every status, a job with its record, a job of ranks
# alone, a line of the first format, a torn line), lines no run can have,
# and runs that try the query: names LIKE would misread, a start without an
# offset (read as UTC), two runs started at the same moment, a run still
# running that a query for lost runs cannot tell from one.
LINES = [
    *sample_lines(NOW),
    *(line for row in HOSTILE for line in (*row.lines, *row.copies)),
    _run("a_b%c", 2.0), _run("aXb%c", 2.0), _run("dir\\run", 3.5, status="failed"),
    _run("naive-start", 0.05, started_at=_at(0.05, aware=False)),
    _run("tie-a", 0.1), _run("tie-b", 0.1, status="interrupted"),
    _run("fresh", 0.3, status="running", checkpoint_seconds=300, updated_at=_at(0.0),
         finished_at=None),
    # Tagged runs: one team's two projects, another team, a value that is
    # JSON-ish text.
    _run("nlp-sum", 1.0, tags={"team": "nlp", "project": "summarise"}),
    _run("nlp-qa", 1.1, tags={"team": "nlp", "project": "qa"}, status="failed"),
    _run("vision", 1.3, tags={"team": "vision", "note": '{"a": 1}'}),
]


def _day(days_ago: float) -> str:
    return (NOW - datetime.timedelta(days=days_ago)).astimezone().date().isoformat()


FILTERS = [
    [],
    ["--status", "lost"],
    ["--status", "running"],
    ["--status", "running", "--status", "lost"],
    ["--status", "finished", "--status", "failed"],
    ["--since", _day(6)],
    ["--until", _day(6)],
    ["--since", _day(12), "--until", _at(3.5)],  # the start of dir\\run: kept
    ["--name", "bert-*"],
    ["--name", "bert-base-sweep-[13]"],
    ["--name", "a_b%c"],
    ["--name", "dir\\*"],
    ["--name", "llama-13b-ddp"],
    ["--name", "nothing-*"],
    ["--limit", "1"],
    ["--limit", "3"],
    ["--limit", "2", "--status", "lost"],
    ["--limit", "2", "--since", _day(6)],
    ["--limit", "2", "--status", "finished", "--name", "*-sweep-*"],
    ["--limit", "5", "--name", "*[a-z]"],
    ["--group-by", "day"],
    ["--group-by", "name", "--limit", "2", "--status", "finished"],
    ["--tag", "team=nlp"],
    ["--tag", "team=nlp", "--tag", "project=qa"],
    ["--tag", "team=nlp", "--limit", "1"],
    ["--tag", "note={\"a\": 1}"],
    ["--tag", "team=nobody"],
    ["--group-by", "tag:team"],
    ["--group-by", "tag:project", "--tag", "team=nlp", "--status", "finished"],
]


@pytest.fixture
def stored(store_uri: str, tmp_path: pathlib.Path) -> tuple[str, str]:
    """The same lines in a file and in a store: (file, URI)."""
    path = tmp_path / "runs.jsonl"
    path.write_text("\n".join(LINES) + "\n")
    insert_lines(store_uri, LINES)
    return str(path), store_uri


def _report(capsys: pytest.CaptureFixture[str], *args: str) -> tuple[str, str]:
    assert main(["runs", *args, "--json"]) == 0
    captured = capsys.readouterr()
    return captured.out, captured.err


def test_the_store_reads_as_the_file_holding_its_lines(
        stored: tuple[str, str], caplog: pytest.LogCaptureFixture) -> None:
    path, uri = stored
    with caplog.at_level(logging.WARNING, "tarnwick.records"):
        from_file = read_runs(path, now=NOW)
        file_warnings = len(caplog.records)
        caplog.clear()
        from_store = read_runs(uri, now=NOW)
    assert from_store == from_file
    assert {run["status"] for run in from_store} >= {"lost", "running", "finished"}
    # Each line that is no record is named once, by its id.
    shown = _postgres.shown(uri)
    assert len(caplog.records) == file_warnings > 0
    assert all(record.getMessage().startswith(f"{shown}: line id ")
               for record in caplog.records)


@pytest.mark.parametrize("args", FILTERS, ids=" ".join)
def test_the_report_is_the_files_whatever_the_filters(
        stored: tuple[str, str], capsys: pytest.CaptureFixture[str], args: list[str]) -> None:
    path, uri = stored
    file_out, file_err = _report(capsys, path, *args)
    store_out, store_err = _report(capsys, uri, *args)
    assert store_out == file_out
    # The note on a report without runs counts the runs a query passed over
    # too: as many, but for runs no line of which is a record (id-z's), that
    # the query cannot tell.
    notes = [[re.sub(r"\d+ runs", "N runs", line.replace(repr(source), "SOURCE"))
              for line in err.splitlines() if line.startswith("No runs")]
             for source, err in ((path, file_err), (_postgres.shown(uri), store_err))]
    assert notes[0] == notes[1]


@pytest.mark.parametrize(("narrowing", "kept"), [
    (Narrowing(statuses=frozenset({"failed"})), {"vit-large-pretrain", "dir\\run", "nlp-qa"}),
    (Narrowing(name="tie-*"), {"tie-a", "tie-b"}),
    (Narrowing(newest=2), {"naive-start", "tie-a", "tie-b"}),
    (Narrowing(tags=(("team", "nlp"),)), {"nlp-sum", "nlp-qa"}),
])
def test_the_query_passes_over_the_runs_the_filters_drop(
        stored: tuple[str, str], narrowing: Narrowing, kept: set[str]) -> None:
    _, uri = stored
    names = {run["run_name"] for run in read_runs_narrowed(uri, narrowing)
             if run["scope"] == "process" and run["schema"] == 2}
    assert names == kept
    assert narrowing.passed_over > 10


def read_runs_narrowed(uri: str, narrowing: Narrowing) -> list[dict[str, Any]]:
    return list(iter_runs(uri, now=NOW, narrowing=narrowing))


def test_a_run_whose_last_line_is_no_record_is_its_line_before(
        store_uri: str, tmp_path: pathlib.Path, caplog: pytest.LogCaptureFixture) -> None:
    lines = [_run("cut", 1.0, status="running", checkpoint_seconds=None),
             _run("cut", 1.0, training_hours=-1.0),
             _run("kept", 1.0)]
    path = tmp_path / "runs.jsonl"
    path.write_text("\n".join(lines) + "\n")
    insert_lines(store_uri, lines)
    from_file = read_runs(path, now=NOW)
    caplog.clear()
    with caplog.at_level(logging.WARNING, "tarnwick.records"):
        runs = read_runs(store_uri, now=NOW)
    assert runs == from_file
    assert [(run["run_name"], run["status"]) for run in runs] == [
        ("cut", "running"), ("kept", "finished")]
    assert [record.getMessage() for record in caplog.records] == [
        f"{_postgres.shown(store_uri)}: line id 2 is not a whole record; skipped"]


def test_a_store_and_a_file_read_as_two_files(
        stored: tuple[str, str], tmp_path: pathlib.Path,
        capsys: pytest.CaptureFixture[str]) -> None:
    path, uri = stored
    # The final line a store could not take, kept in a file; and a copy of
    # a run the store holds newer, which the store must not pass over.
    fallback = tmp_path / "unsent.jsonl"
    fallback.write_text("\n".join([
        _run("late", 0.5, status="finished"),
        _run("tie-b", 0.1, status="running", checkpoint_seconds=None,
             updated_at=_at(0.2)),
    ]) + "\n")
    insert_lines(uri, [_run("late", 0.5, status="running", checkpoint_seconds=None,
                            updated_at=_at(0.6))])
    same = tmp_path / "same.jsonl"
    same.write_text("\n".join([*LINES, _run("late", 0.5, status="running",
                                            checkpoint_seconds=None,
                                            updated_at=_at(0.6))]) + "\n")
    assert read_runs(uri, fallback, now=NOW) == read_runs(same, fallback, now=NOW)
    for args in (["--status", "running"], ["--status", "finished", "--limit", "2"],
                 ["--name", "late"]):
        assert _report(capsys, uri, str(fallback), *args)[0] == _report(
            capsys, str(same), str(fallback), *args)[0]


def test_a_database_no_run_wrote_to_holds_no_runs(
        store_uri: str, capsys: pytest.CaptureFixture[str]) -> None:
    assert read_runs(store_uri) == []
    out, err = _report(capsys, store_uri)
    assert json.loads(out)["runs"] == []
    assert err == f"No runs in {_postgres.shown(store_uri)!r}.\n"
    with psycopg.connect(store_uri) as connection:
        tables = connection.execute("SELECT count(*) FROM pg_tables "
                                    "WHERE tablename LIKE 'tarnwick%'").fetchone()
    assert tables == (0,)


def _refused(pg_server: Server) -> str:
    return f"postgresql://someone:hunter2@127.0.0.1:{pg_server.port + 1}/db"


@pytest.mark.parametrize(("uri", "message"), [
    ("mysql://u:hunter2@h/db", "unknown results store scheme 'mysql'"),
    ("postgresql://u:hunter2@h:notaport/db", "malformed PostgreSQL URI"),
    (_refused, "cannot reach the PostgreSQL store postgresql://someone@127.0.0.1:"),
    ("another version", "the PostgreSQL store's tables are of schema version 99"),
])
def test_bad_input_is_status_2_and_one_line_without_the_password(
        pg_server: Server, store_uri: str, tmp_path: pathlib.Path,
        capsys: pytest.CaptureFixture[str], uri: Any, message: str) -> None:
    if callable(uri):
        uri = uri(pg_server)
    elif uri == "another version":
        insert_lines(store_uri, LINES[:2])
        with psycopg.connect(store_uri) as connection:
            connection.execute("UPDATE tarnwick_schema SET version = 99")
        uri = store_uri
    html = tmp_path / "report.html"
    with pytest.raises(SystemExit) as exited:
        main(["runs", uri, "--html", str(html)])
    err = capsys.readouterr().err
    assert exited.value.code == 2
    assert err.splitlines()[-1].startswith(f"tarnwick runs: error: argument FILE: {message}")
    assert "hunter2" not in err and "Traceback" not in err and not html.exists()


def test_bad_input_raises_one_clear_exception_in_python(pg_server: Server) -> None:
    with pytest.raises(ValueError, match="^malformed PostgreSQL URI"):
        read_runs("postgresql://u@h:notaport/db")
    with pytest.raises(ConnectionError, match="^cannot reach the PostgreSQL store") as raised:
        read_runs(_refused(pg_server))
    assert "hunter2" not in str(raised.value)


def test_without_psycopg_the_command_names_the_extra(store_uri: str) -> None:
    code = ("import sys; sys.modules['psycopg'] = None; "
            "from tarnwick.__main__ import main; sys.exit(main())")
    done = subprocess.run([sys.executable, "-c", code, "runs", store_uri],
                          capture_output=True, text=True, timeout=60,
                          env=dict(os.environ), check=False)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == (
        "tarnwick runs: error: argument FILE: a PostgreSQL results store needs psycopg 3: "
        "pip install 'tarnwick-cost-attribution[postgres]' (see --help)")
