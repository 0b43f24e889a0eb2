"""The PostgreSQL store of records: where a run's lines go when its results
target is a libpq connection URI (``postgresql://user@host:port/dbname``)
instead of a file. This module knows how a target is told apart, how the
store is reached, and the tables it keeps; psycopg 3 (the ``postgres``
extra) is imported only when a store is used.

The tables, created when missing under an advisory lock (many ranks start at
once):

- ``tarnwick_schema``: one row, the version of the tables below.
- ``tarnwick_lines``: every line a writer appended, one row each, in the
  order of ``id``; ``line`` is the JSON text a results file would hold;
  ``append_key``, the writer's key of the append, keeps an append tried
  again from adding the line twice.
- ``tarnwick_runs``: one row per run, the index the readers use: its first
  and last line's ``id`` and the fields of its last line they filter on.

The password comes from wherever libpq finds it (``PGPASSFILE``, ``PGPASSWORD``,
the URI); it never reaches a record, a warning or an error message.
"""

from __future__ import annotations

import re
from types import ModuleType
from typing import Any

__all__ = ["KEEPALIVES", "SCHEMA_VERSION", "SCHEMES", "StoreSchemaError", "check_uri",
           "check_version", "connect", "ensure_schema", "is_uri", "psycopg", "reason",
           "shown"]

SCHEMES = ("postgresql", "postgres")
"""The URI schemes of a store: libpq's own two."""

SCHEMA_VERSION = 1
"""The version of the tables this module writes and reads."""

# Any scheme at all: a target like this is a URI, never a file name.
_URI = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://")

# An arbitrary constant: the key every writer takes the creation lock by.
_CREATE_LOCK = 0x7A4E_5743

_TABLES = """
CREATE TABLE IF NOT EXISTS tarnwick_schema (version integer NOT NULL);
CREATE TABLE IF NOT EXISTS tarnwick_lines (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    run_id text NOT NULL,
    written_at timestamptz NOT NULL DEFAULT now(),
    append_key uuid UNIQUE,
    line text NOT NULL
);
CREATE TABLE IF NOT EXISTS tarnwick_runs (
    run_id text PRIMARY KEY,
    first_id bigint NOT NULL,
    last_id bigint NOT NULL,
    status text,
    scope text,
    job_id text,
    run_name text,
    started_at timestamptz,
    tags jsonb NOT NULL DEFAULT '{}'::jsonb
);
-- A run's earlier lines, when a reader cannot take its last one.
CREATE INDEX IF NOT EXISTS tarnwick_lines_run ON tarnwick_lines (run_id, id);
CREATE INDEX IF NOT EXISTS tarnwick_runs_first ON tarnwick_runs (first_id);
CREATE INDEX IF NOT EXISTS tarnwick_runs_started ON tarnwick_runs (started_at);
"""


class StoreSchemaError(RuntimeError):
    """The store's tables are of another version than this module's."""


def is_uri(target: object) -> bool:
    """Whether ``target`` is a URI (``scheme://...``) rather than a file name."""
    return isinstance(target, str) and _URI.match(target) is not None


def psycopg() -> ModuleType:
    """psycopg 3, or ImportError naming the extra that installs it."""
    try:
        import psycopg as module
    except ImportError:
        raise ImportError("a PostgreSQL results store needs psycopg 3: "
                          "pip install 'tarnwick-cost-attribution[postgres]'") from None
    return module


def check_uri(uri: str) -> None:
    """Raise ValueError unless ``uri`` is a well-formed store URI. The message
    never repeats the URI, which may hold a password."""
    match = _URI.match(uri)
    if match is None or match.group(1).lower() not in SCHEMES:
        scheme = "none" if match is None else repr(match.group(1))
        raise ValueError(f"unknown results store scheme {scheme}: "
                         "a store is a postgresql:// URI, anything else a file path")
    try:
        parts = psycopg().conninfo.conninfo_to_dict(uri)
    except psycopg().ProgrammingError:
        parts = None
    # libpq reads a port only when it connects: a bad one is malformed here.
    ports = str((parts or {}).get("port") or "0").split(",")
    if parts is None or not all(port.isdigit() and int(port) < 65536 for port in ports):
        raise ValueError("malformed PostgreSQL URI: expected "
                         "postgresql://user@host:port/dbname")


def shown(uri: str) -> str:
    """``uri`` as messages name it: ``postgresql://user@host:port/dbname``,
    without a password or any other parameter."""
    try:
        parts = psycopg().conninfo.conninfo_to_dict(uri)
    except Exception:  # noqa: BLE001 - only ever for a message; psycopg may be missing
        return "postgresql://(malformed)"
    user = f"{parts['user']}@" if parts.get("user") else ""
    host = str(parts.get("host") or "")
    port = f":{parts['port']}" if parts.get("port") else ""
    return f"postgresql://{user}{host}{port}/{parts.get('dbname') or ''}"


KEEPALIVES: dict[str, int] = {"keepalives": 1, "keepalives_idle": 10,
                              "keepalives_interval": 5, "keepalives_count": 3}
"""libpq options that find a peer gone (a host down, a cable pulled) within
about half a minute, instead of waiting on its socket for ever."""


def connect(uri: str, timeout_seconds: float = 10.0, **options: Any) -> Any:
    """A new connection to the store (not in autocommit), with libpq's
    ``options`` over the URI's. ConnectionError, an OSError, naming the store
    without its password when it cannot be reached."""
    module = psycopg()
    try:
        return module.connect(uri, connect_timeout=max(1, round(timeout_seconds)), **options)
    except module.OperationalError as error:
        raise ConnectionError(f"cannot reach the PostgreSQL store {shown(uri)}: "
                              f"{reason(error)}") from None


# libpq's lead-in to why a server could not be reached, which the message
# already says in its own words.
_LEAD_IN = re.compile(r"^(connection failed: )?connection to server at .*? failed: ")


def reason(error: Exception) -> str:
    """Why the server or libpq refused, in one line: the first of its message
    (refused, timed out, no such database, a lock not granted), without
    libpq's lead-in; the error's type when it says nothing. They name the
    host and port, never the password."""
    lines = [" ".join(line.split()) for line in str(error).splitlines() if line.strip()]
    return _LEAD_IN.sub("", lines[0]) if lines else type(error).__name__


def ensure_schema(connection: Any) -> None:
    """Create the tables when they are missing, and check their version:
    StoreSchemaError when it is another. Commits."""
    with connection.transaction():
        # The tables and their version row are made in one transaction: once
        # the row is there, so is the rest, and no lock is needed. Creating
        # takes locks every writer would queue on.
        if check_version(connection):
            return
        connection.execute("SELECT pg_advisory_xact_lock(%s)", (_CREATE_LOCK,))
        connection.execute(_TABLES)
        if not check_version(connection):
            connection.execute("INSERT INTO tarnwick_schema (version) VALUES (%s)",
                               (SCHEMA_VERSION,))


def check_version(connection: Any) -> bool:
    """Whether the store's tables exist (a reader never creates them);
    StoreSchemaError when they are of another version."""
    exists = connection.execute("SELECT to_regclass('tarnwick_schema') IS NOT NULL").fetchone()
    if not exists[0]:
        return False
    rows = connection.execute("SELECT version FROM tarnwick_schema").fetchall()
    if not rows:
        return False
    if len(rows) != 1 or rows[0][0] != SCHEMA_VERSION:
        versions = ", ".join(str(version) for (version,) in rows)
        raise StoreSchemaError(
            f"the PostgreSQL store's tables are of schema version {versions}; "
            f"this tarnwick reads and writes version {SCHEMA_VERSION}")
    return True
