"""The tests' own way of putting file lines into a store, one row each, with
the run's index row moved as a writer moves it. Not the package's writer: a
line no writer would write (torn, garbled, of the first format) goes in too,
under a run id of its own when it names none, so that a store can hold
exactly what a file holds."""

from __future__ import annotations

import datetime
import json
from collections.abc import Iterable
from typing import Any

from tarnwick import _postgres

_UPSERT = """
INSERT INTO tarnwick_runs AS r (run_id, first_id, last_id, status, scope, job_id, run_name,
                                started_at, tags)
VALUES (%(run_id)s, %(id)s, %(id)s, %(status)s, %(scope)s, %(job_id)s, %(run_name)s,
        %(started_at)s, %(tags)s)
ON CONFLICT (run_id) DO UPDATE SET last_id = EXCLUDED.last_id, status = EXCLUDED.status,
    scope = EXCLUDED.scope, job_id = EXCLUDED.job_id, run_name = EXCLUDED.run_name,
    started_at = EXCLUDED.started_at, tags = EXCLUDED.tags
WHERE r.last_id < EXCLUDED.last_id
"""


def _text(value: Any) -> str | None:
    return value if isinstance(value, str) else None


def _aware(value: Any) -> datetime.datetime | None:
    try:
        moment = datetime.datetime.fromisoformat(value)
    except (TypeError, ValueError):
        return None
    return moment if moment.tzinfo is not None else None


def index_fields(text: str, number: int) -> dict[str, Any]:
    """The index row of the line ``text`` (the ``number``-th put in)."""
    try:
        line = json.loads(text)
    except (ValueError, RecursionError):
        line = None
    if not isinstance(line, dict):
        line = {}
    tags = line.get("tags")
    return {
        "run_id": _text(line.get("run_id")) or f"no-id-{number}",
        "status": _text(line.get("status")), "scope": _text(line.get("scope")),
        "job_id": _text(line.get("job_id")), "run_name": _text(line.get("run_name")),
        "started_at": _aware(line.get("started_at")),
        "tags": json.dumps(tags if isinstance(tags, dict) else {}),
    }


def insert_lines(uri: str, lines: Iterable[str]) -> None:
    """Append ``lines`` (a file's, without newlines) to the store at ``uri``,
    each with its index row in one transaction."""
    with _postgres.connect(uri) as connection:
        _postgres.ensure_schema(connection)
        count = connection.execute("SELECT count(*) FROM tarnwick_lines").fetchone()[0]
        for number, text in enumerate(lines, start=count + 1):
            if not text.strip():
                continue
            fields = index_fields(text, number)
            with connection.transaction():
                (fields["id"],) = connection.execute(
                    "INSERT INTO tarnwick_lines (run_id, line) VALUES (%s, %s) RETURNING id",
                    (fields["run_id"], text)).fetchone()
                connection.execute(_UPSERT, fields)

