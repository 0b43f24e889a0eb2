"""Appending record lines to the PostgreSQL store: each line whole or absent,
and never twice.

One statement adds the line to ``tarnwick_lines`` and moves its run's row in
``tarnwick_runs`` forward (a single statement is a single transaction). Each
append carries a key of its own (``append_key``), so an append tried again
after a lost answer (the server went away between committing and replying)
adds nothing the second time.

A ``StoreWriter`` keeps one connection for a run and makes a new one when it
broke: after a server restart the next append goes through. Every failure is
an OSError naming the store without its password; psycopg's own exception
types never leave this module.
"""

from __future__ import annotations

import datetime
import errno
import uuid
from collections.abc import Iterable
from typing import Any

from tarnwick import _postgres
from tarnwick._results_file import encode_line

__all__ = ["CONNECT_TIMEOUT_SECONDS", "StoreWriter", "append"]

CONNECT_TIMEOUT_SECONDS = 5.0
"""How long a writer waits for the server to answer a new connection."""

# A connection that stops answering mid-append (a host gone, a cable pulled)
# fails within seconds instead of holding the run's lock for ever.
_TCP_OPTIONS = {**_postgres.KEEPALIVES, "tcp_user_timeout": 5_000}

# Nor does a server that answers but stalls (a table locked, a disk full): an
# append is one short statement. Set per session, leaving the URI's own
# options alone.
_SESSION = ("SET statement_timeout = 5000", "SET lock_timeout = 2000")

_APPEND = """
WITH added AS (
    INSERT INTO tarnwick_lines (run_id, append_key, line)
    VALUES (%(run_id)s, %(key)s, %(line)s)
    ON CONFLICT (append_key) DO NOTHING
    RETURNING id
)
INSERT INTO tarnwick_runs AS runs
    (run_id, first_id, last_id, status, scope, job_id, run_name, started_at, tags)
SELECT %(run_id)s, id, id, %(status)s, %(scope)s, %(job_id)s, %(run_name)s,
       %(started_at)s, %(tags)s
FROM added
ON CONFLICT (run_id) DO UPDATE SET
    last_id = EXCLUDED.last_id, status = EXCLUDED.status, scope = EXCLUDED.scope,
    job_id = EXCLUDED.job_id, run_name = EXCLUDED.run_name,
    started_at = EXCLUDED.started_at, tags = EXCLUDED.tags
WHERE runs.last_id < EXCLUDED.last_id
"""


def _text(value: object) -> str | None:
    return value if isinstance(value, str) else None


def _aware_time(value: object) -> datetime.datetime | None:
    """An ISO time with its offset, else None: a naive time names no instant."""
    if not isinstance(value, str):
        return None
    try:
        moment = datetime.datetime.fromisoformat(value)
    except ValueError:
        return None
    return moment if moment.utcoffset() is not None else None


def _storable(text: str) -> bool:
    # PostgreSQL's text holds no NUL and only what UTF-8 encodes.
    if "\x00" in text:
        return False
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _parameters(fields: dict[str, Any], key: uuid.UUID) -> dict[str, Any]:
    """What the append statement binds for the line ``fields``. Raises
    ValueError for a line longer than a reader takes.

    The line itself is ASCII JSON, which the store always holds. A field of
    the run's index row that it cannot hold (a NUL, a lone surrogate from a
    name that was no UTF-8) is left null there, and the row's scope with it,
    so that every reader's query fetches the run and judges it by its line."""
    line = encode_line(fields)[:-1].decode("ascii")
    run_id = str(fields["run_id"])
    indexed = {name: _text(fields.get(name)) for name in ("status", "scope", "job_id",
                                                          "run_name")}
    tags = fields.get("tags") or {}
    if not isinstance(tags, dict) or not all(
            isinstance(k, str) and isinstance(v, str) and _storable(k) and _storable(v)
            for k, v in tags.items()):
        tags, indexed["scope"] = {}, None
    if not all(text is None or _storable(text) for text in indexed.values()):
        indexed = dict.fromkeys(indexed)
    return {"run_id": run_id, "key": key, "line": line, **indexed,
            "started_at": _aware_time(fields.get("started_at")),
            "tags": _postgres.psycopg().types.json.Jsonb(tags)}


class StoreWriter:
    """The lines of one writer (a run) to the store at ``uri``, over one
    connection kept between appends. Not for concurrent use: the run's lock
    orders its appends."""

    def __init__(self, uri: str) -> None:
        self.uri = uri
        self._connection: Any = None

    def open(self) -> None:
        """Reach the store and make its tables if they are missing.
        ConnectionError when it cannot be reached, StoreSchemaError when its
        tables are of another version."""
        if self._connection is None:
            self._connection = self._connect()

    def _connect(self) -> Any:
        connection = _postgres.connect(self.uri, CONNECT_TIMEOUT_SECONDS, **_TCP_OPTIONS)
        try:
            for setting in _SESSION:
                connection.execute(setting)
            connection.commit()
            _postgres.ensure_schema(connection)
            connection.autocommit = True
        except _postgres.psycopg().Error as error:
            connection.close()
            failure = self._failure("cannot reach", error)
            raise ConnectionError(failure.errno, failure.strerror) from None
        except BaseException:
            connection.close()
            raise
        return connection

    def append(self, fields: dict[str, Any], key: uuid.UUID | None = None) -> None:
        """Append the line ``fields``; ``key`` makes a later try of the same
        append add nothing more. OSError when it cannot be written, the store
        then holding the line once or not at all."""
        self._write([self._checked(fields, key)])

    def append_many(self, lines: Iterable[dict[str, Any]]) -> None:
        """Append ``lines`` in order, all in one transaction: all of them or
        none. For loading many lines at once; OSError as ``append``."""
        self._write([self._checked(fields, None) for fields in lines])

    @staticmethod
    def _checked(fields: dict[str, Any], key: uuid.UUID | None) -> dict[str, Any]:
        try:
            return _parameters(fields, key or uuid.uuid4())
        except ValueError as error:
            raise OSError(errno.EFBIG, f"cannot append the cost record: {error}") from None

    def _write(self, rows: list[dict[str, Any]]) -> None:
        if not rows:
            return
        module = _postgres.psycopg()
        # A kept connection may have died since the last append (the server
        # restarted): then one fresh connection tries again at once.
        for fresh in (self._connection is None, True):
            if self._connection is None:
                try:
                    self._connection = self._connect()
                except ConnectionError as error:
                    raise OSError(errno.ECONNREFUSED,
                                  f"cannot append the cost record: {error}") from None
                except _postgres.StoreSchemaError as error:
                    raise OSError(errno.EPROTO,
                                  f"cannot append the cost record: {error}") from None
            try:
                if len(rows) == 1:
                    # One statement is a transaction of its own.
                    self._connection.execute(_APPEND, rows[0])
                else:
                    with self._connection.transaction():
                        self._connection.cursor().executemany(_APPEND, rows)
                return
            except module.DataError as error:
                # What the store refuses to hold, it refuses on every try.
                raise self._failure("cannot append the cost record to", error,
                                    errno.EINVAL) from None
            except module.Error as error:
                broken = self._connection.broken or self._connection.closed
                if broken:
                    self.close()
                if fresh or not broken:
                    raise self._failure("cannot append the cost record to", error) from None
            except (UnicodeError, ValueError, TypeError) as error:
                # A value the driver cannot send: no try will.
                raise self._failure("cannot append the cost record to", error,
                                    errno.EINVAL) from None
        raise AssertionError("unreachable")  # pragma: no cover

    def _failure(self, what: str, error: Exception, code: int = errno.EIO) -> OSError:
        return OSError(code, f"{what} the PostgreSQL store "
                             f"{_postgres.shown(self.uri)}: {_postgres.reason(error)}")

    def close(self) -> None:
        connection, self._connection = self._connection, None
        if connection is not None:
            try:
                connection.close()
            except Exception:  # noqa: BLE001 - a dead connection closes as it can
                pass


def append(uri: str, fields: dict[str, Any]) -> None:
    """Append one line to the store at ``uri`` over a connection of its own.
    ValueError for a malformed URI; OSError when it cannot be written."""
    _postgres.check_uri(uri)
    writer = StoreWriter(uri)
    try:
        writer.append(fields)
    finally:
        writer.close()
