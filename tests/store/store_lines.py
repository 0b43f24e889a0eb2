"""What a store holds, read back with plain SQL for the tests."""

from __future__ import annotations

import json
from typing import Any

import psycopg


def raw_lines(uri: str) -> list[str]:
    """Every line's text in the store, in the order it was appended."""
    with psycopg.connect(uri) as connection:
        if connection.execute("SELECT to_regclass('tarnwick_lines')").fetchone()[0] is None:
            return []
        rows = connection.execute("SELECT line FROM tarnwick_lines ORDER BY id").fetchall()
    return [line for (line,) in rows]


def stored_lines(uri: str) -> list[dict[str, Any]]:
    """Every line in the store, in the order it was appended."""
    return [json.loads(line) for line in raw_lines(uri)]


def stored_runs(uri: str) -> list[tuple[Any, ...]]:
    """The run index: (run_id, first line's index, last line's index, status,
    started_at), the indexes counted in append order from 0."""
    with psycopg.connect(uri) as connection:
        return connection.execute("""
            SELECT r.run_id, f.n, l.n, r.status, r.started_at
            FROM tarnwick_runs r
            JOIN (SELECT id, row_number() OVER (ORDER BY id) - 1 AS n
                  FROM tarnwick_lines) f ON f.id = r.first_id
            JOIN (SELECT id, row_number() OVER (ORDER BY id) - 1 AS n
                  FROM tarnwick_lines) l ON l.id = r.last_id
            ORDER BY r.first_id""").fetchall()
