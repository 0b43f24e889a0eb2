"""Where a run's lines go: a results file or the PostgreSQL store, chosen
once from ``results_file`` when the run starts, behind one small interface
(``Sink``) so that a run's life reads the same for both.

A run's last line must not be lost to a store that is down when it ends: the
store's sink tries it again for a few seconds, then appends it to a local
fallback file (``fallback_path()``) and says so in one warning. That file is
an ordinary results file; reading it together with the store gives every run.
"""

from __future__ import annotations

import errno
import logging
import os
import time
import uuid
from typing import Any, Protocol

from tarnwick import _postgres
from tarnwick._results_file import append_line, check_appendable
from tarnwick._store_append import StoreWriter, append

__all__ = ["FINAL_DEADLINE_SECONDS", "FINAL_RETRY_PAUSES", "FileSink", "Sink", "StoreSink",
           "append_one", "fallback_path", "open_sink"]

logger = logging.getLogger("tarnwick.tracking")

FINAL_RETRY_PAUSES = (0.5, 1.5)
"""The pauses between the tries of a run's last line to the store: three
tries, two seconds apart at most, within ``FINAL_DEADLINE_SECONDS``."""

FINAL_DEADLINE_SECONDS = 8.0
"""No try of a run's last line to the store starts later than this after
the first: with each try's own bounds (a connection in 5 s, a statement in
5 s) the line reaches the store or the fallback file well within the grace
period after SIGTERM (30 s on the usual schedulers)."""

# What another try cannot mend: a line too long, tables of another version, a
# value the store refuses to hold.
_FOR_GOOD = (errno.EFBIG, errno.EPROTO, errno.EINVAL)

FALLBACK_ENV = "TARNWICK_FALLBACK_FILE"
"""The environment variable naming the fallback file, when set."""


class Sink(Protocol):
    """The results target of one run."""

    def check(self) -> None:
        """Raise OSError unless a last line can be written now."""

    def append(self, line: dict[str, Any]) -> None:
        """Append a line; OSError when it was not written."""

    def append_final(self, line: dict[str, Any]) -> None:
        """Append a run's last line (final or interrupted), by every means
        there is; OSError when it was not written anywhere."""

    def close(self) -> None:
        """Let go of what the run held; the sink is not used after."""


class FileSink:
    """A results file, by absolute path, so that a chdir during the run does
    not split its lines."""

    def __init__(self, path: str | bytes) -> None:
        self.path = path

    def check(self) -> None:
        check_appendable(self.path)

    def append(self, line: dict[str, Any]) -> None:
        append_line(self.path, line)

    def append_final(self, line: dict[str, Any]) -> None:
        append_line(self.path, line)

    def close(self) -> None:
        pass


def fallback_path() -> str:
    """The file a run's last line goes to when the store cannot take it:
    ``$TARNWICK_FALLBACK_FILE`` when set, else
    ``$XDG_STATE_HOME/tarnwick/unsent-runs.jsonl`` (``XDG_STATE_HOME``
    defaults to ``~/.local/state``), as an absolute path."""
    chosen = os.environ.get(FALLBACK_ENV)
    if chosen:
        return os.path.abspath(os.path.expanduser(chosen))
    state = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(state):
        # XDG_STATE_HOME must be absolute; a relative one is ignored.
        state = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state, "tarnwick", "unsent-runs.jsonl")


class StoreSink:
    """The PostgreSQL store at ``uri``, reached when the sink is made, and a
    fallback file for a last line it cannot take."""

    def __init__(self, uri: str) -> None:
        _postgres.check_uri(uri)
        # Chosen at the start, as a file's path is resolved then.
        self.fallback = fallback_path()
        self._writer = StoreWriter(uri)
        self._writer.open()

    def check(self) -> None:
        try:
            self._writer.open()
        except (ConnectionError, _postgres.StoreSchemaError) as store_error:
            try:
                self._check_fallback()
            except OSError:
                raise OSError(f"{store_error}; and {self.fallback} cannot take "
                              "the line instead") from None

    def append(self, line: dict[str, Any]) -> None:
        self._writer.append(line)

    def append_final(self, line: dict[str, Any]) -> None:
        key = uuid.uuid4()  # one append, however many tries
        failure = OSError(errno.EIO, "no try was made")
        deadline = time.monotonic() + FINAL_DEADLINE_SECONDS
        for pause in (*FINAL_RETRY_PAUSES, None):
            try:
                self._writer.append(line, key)
                return
            except OSError as error:
                failure = error
                if (failure.errno in _FOR_GOOD or pause is None
                        or time.monotonic() + pause > deadline):
                    break
                time.sleep(pause)
        try:
            self._check_fallback()
            append_line(self.fallback, line)
        except OSError as error:
            raise OSError(failure.errno, f"{failure.strerror}; nor could it be appended "
                                         f"to the fallback file: {error.strerror}",
                          self.fallback) from None
        logger.warning("run %s: %s; its line was appended to the fallback file %s instead",
                       line.get("run_id"), failure.strerror, self.fallback)

    def _check_fallback(self) -> None:
        os.makedirs(os.path.dirname(self.fallback), exist_ok=True)
        check_appendable(self.fallback)

    def close(self) -> None:
        self._writer.close()


def open_sink(results_file: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None
              ) -> Sink | None:
    """The sink of ``results_file``, checked as a run's start checks it: a
    store reached (ValueError for a malformed URI, ConnectionError, or
    StoreSchemaError), a file opened for appending (OSError). None without
    one."""
    if results_file is None:
        return None
    if _postgres.is_uri(results_file):
        return StoreSink(str(results_file))
    path = os.fspath(results_file)
    if not os.path.isabs(path):
        path = (os.path.join(os.getcwdb(), path) if isinstance(path, bytes)
                else os.path.join(os.getcwd(), path))
    check_appendable(path)
    return FileSink(path)


def append_one(results_file: str | os.PathLike[str], line: dict[str, Any]) -> None:
    """Append the one line of a run to ``results_file``, a file or a store.
    OSError when it cannot be written (nothing is written then)."""
    if _postgres.is_uri(results_file):
        append(str(results_file), line)
    else:
        append_line(results_file, line)
