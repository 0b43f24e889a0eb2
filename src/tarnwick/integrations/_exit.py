"""Ends the runs a framework left open when the process ends.

The Hugging Face Trainer calls no callback when ``train()`` raises, so a
callback's run can still be open when the exception leaves the program. A
chained ``sys.excepthook`` ends such runs with that exception (failed, or
interrupted for Ctrl-C) before the usual traceback is printed; an ``atexit``
hook ends any still open when the interpreter exits otherwise (the exception
was caught and the program went on to exit) as interrupted.
"""

from __future__ import annotations

import atexit
import sys
import threading
from collections.abc import Callable
from types import TracebackType

__all__ = ["forget", "watch"]

# Each open run's closer, called with the exception that ended the process,
# or None at a plain exit.
Closer = Callable[[BaseException | None], None]

_lock = threading.Lock()
_open: dict[int, Closer] = {}
_installed = False


def watch(key: object, close: Closer) -> None:
    """Have ``close`` called if the process ends while ``key`` is watched."""
    global _installed
    with _lock:
        _open[id(key)] = close
        if not _installed:
            _installed = True
            previous = sys.excepthook

            def excepthook(exc_type: type[BaseException], exc: BaseException,
                           tb: TracebackType | None) -> None:
                _close_all(exc)
                previous(exc_type, exc, tb)

            sys.excepthook = excepthook
            atexit.register(_close_all, None)


def forget(key: object) -> None:
    """Stop watching ``key``: its run has ended."""
    with _lock:
        _open.pop(id(key), None)


def _close_all(exc: BaseException | None) -> None:
    with _lock:
        closers = list(_open.values())
        _open.clear()
    for close in closers:
        try:
            close(exc)
        except Exception as error:  # noqa: BLE001 - the process is ending; say why, go on
            print(f"tarnwick: could not end an open cost run: {type(error).__name__}: {error}",
                  file=sys.stderr)
