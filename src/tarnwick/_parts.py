"""Work shared among processes, so that a report over a large file uses every processor.

``in_parts(work, parts)`` runs ``work(0)`` here and each other part in a
forked process of its own, and gives back every part's result in order. A
child sends its result pickled through a pipe, with the log records it made;
those are handled here after this process's own part, where one process
would have logged them. A part whose process fails (it raised, was killed,
or its result did not arrive whole) is done again here: the answer never
depends on a child.

Forking is only done where it is safe and pays: on Linux, with no other
thread running, and with more than one processor to run on (``processors``).
"""

from __future__ import annotations

import logging
import os
import pickle
import sys
import threading
from collections.abc import Callable
from typing import TypeVar

__all__ = ["in_parts", "processors"]

_T = TypeVar("_T")


def processors() -> int:
    """How many processors this process may run on; 1 where it cannot fork safely."""
    if sys.platform != "linux" or threading.active_count() > 1:
        # A fork copies one thread: another's locks would stay held in the child.
        return 1
    return len(os.sched_getaffinity(0))


def in_parts(work: Callable[[int], _T], parts: int) -> list[_T]:
    """``[work(0), work(1), ...]`` for ``parts`` parts, each part after the
    first in a child process when ``processors()`` allows it."""
    if parts <= 1 or processors() <= 1:
        return [work(part) for part in range(parts)]
    children: list[tuple[int, int, int]] = []
    try:
        for part in range(1, parts):
            try:
                read_end, write_end = os.pipe()
            except OSError:
                break  # the parts left are done here
            try:
                pid = os.fork()
            except OSError:
                os.close(read_end)
                os.close(write_end)
                break
            if pid == 0:
                os.close(read_end)
                _child(work, part, write_end)  # never returns
            os.close(write_end)
            children.append((part, pid, read_end))
        results = [work(0)]
        while children:
            # Taken off first: its pipe and process are _collected's to end.
            part, pid, read_end = children.pop(0)
            results.append(_collected(work, part, pid, read_end))
        # Parts no process could be started for.
        results.extend(work(part) for part in range(len(results), parts))
        return results
    finally:
        # Interrupted or failed here: no child outlives the work.
        for _, pid, read_end in children:
            os.close(read_end)
            _end(pid)


def _collected(work: Callable[[int], _T], part: int, pid: int, read_end: int) -> _T:
    """The result a child sends, or the part done here when it sends none."""
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    if status == 0:
        try:
            result, records = pickle.loads(data)
        except Exception:  # noqa: BLE001 (anything short of a whole result)
            pass
        else:
            for record in records:
                # Its logger's filters passed it in the child.
                logging.getLogger(record.name).callHandlers(record)
            return result  # type: ignore[no-any-return]
    return work(part)


def _end(pid: int) -> None:
    try:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


class _Keeping(logging.Handler):
    """Keeps log records, their messages made, for the parent to handle."""

    def __init__(self) -> None:
        super().__init__()
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        record.msg, record.args = record.getMessage(), None
        record.exc_info = record.exc_text = record.stack_info = None
        self.records.append(record)


def _child(work: Callable[[int], object], part: int, write_end: int) -> None:
    status = 1
    try:
        # The parent's handlers would write now, out of turn: every record
        # goes to the parent instead.
        keeping = _Keeping()
        root = logging.getLogger()
        root.handlers = [keeping]
        for logger in logging.Logger.manager.loggerDict.values():
            if isinstance(logger, logging.Logger):
                logger.handlers = []
                logger.propagate = True
        data = pickle.dumps((work(part), keeping.records), protocol=pickle.HIGHEST_PROTOCOL)
        with os.fdopen(write_end, "wb") as pipe:
            pipe.write(data)
        status = 0
    finally:
        # Nothing of the parent's (buffers, exit handlers) is flushed or run twice.
        os._exit(status)
