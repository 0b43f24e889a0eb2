"""Appending whole lines to a results file: all of a line or nothing, and
never a line longer than a reader takes.

Writers of one file take turns under an exclusive ``flock``. When a write
fails part-way (a full disk, a quota), the file is cut back to its size
before the append, still under the lock, so the next line never lands on a
half line. A file left without a final newline (by an older writer or a disk
that failed) gets one before the next line, so that line stays readable.
POSIX only, like ``fcntl``.
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
from typing import Any

PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]

__all__ = ["MAX_LINE_BYTES", "append_line", "check_appendable", "encode_line"]

MAX_LINE_BYTES = 1 << 20
"""The longest line, without its newline, that a reader takes. A record line
is a few kB; the writer never writes a longer one, so that nothing it writes
is skipped as garbage."""


def encode_line(fields: dict[str, Any]) -> bytes:
    """One JSON object on one line; ASCII only, so that no character inside a
    value can pass for a line break. Non-finite numbers must be None already.

    A line over ``MAX_LINE_BYTES`` keeps only as many of its ``notes`` as fit,
    and one more saying how many were dropped; raises ValueError when even
    that does not fit."""
    data = _encoded(fields)
    notes = fields.get("notes")
    if len(data) <= MAX_LINE_BYTES + 1 or not notes:
        return _checked(data)
    # The most notes that fit, by bisection: each try encodes the line once.
    fits, too_many = 0, len(notes)
    while too_many - fits > 1:
        middle = (fits + too_many) // 2
        if len(_encoded(_with_notes(fields, middle))) <= MAX_LINE_BYTES + 1:
            fits = middle
        else:
            too_many = middle
    return _checked(_encoded(_with_notes(fields, fits)))


def _with_notes(fields: dict[str, Any], kept: int) -> dict[str, Any]:
    dropped = len(fields["notes"]) - kept
    return {**fields, "notes": [*fields["notes"][:kept],
                                f"{dropped} more notes dropped: the line would be too long"]}


def _encoded(fields: dict[str, Any]) -> bytes:
    return (json.dumps(fields, allow_nan=False) + "\n").encode("ascii")


def _checked(data: bytes) -> bytes:
    if len(data) > MAX_LINE_BYTES + 1:
        raise ValueError(f"the record line would be {len(data) - 1} bytes, more than the "
                         f"{MAX_LINE_BYTES} a reader takes")
    return data


def check_appendable(results_file: PathArg) -> None:
    """Raise OSError naming ``results_file`` unless it can be opened for
    appending (created if it is not there), as every line of a run will be."""
    try:
        os.close(os.open(results_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC,
                         0o666))
    except OSError as exc:
        raise OSError(exc.errno, f"cannot append to the results file: {exc.strerror}",
                      os.fspath(results_file)) from None


def append_line(results_file: PathArg, fields: dict[str, Any]) -> None:
    """Append ``fields`` (a dict) to ``results_file`` as one JSON line.

    Raises OSError naming the file when it cannot be written (also for a line
    too long to be read back); the file is then as it was before the call.
    """
    try:
        data = encode_line(fields)
    except ValueError as exc:
        raise OSError(errno.EFBIG, f"cannot append the cost record: {exc}",
                      os.fspath(results_file)) from None
    try:
        fd = os.open(results_file, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            size = os.fstat(fd).st_size
            if size and os.pread(fd, 1, size - 1) != b"\n":
                data = b"\n" + data
            _write_or_cut_back(fd, memoryview(data), size)
        finally:
            os.close(fd)
    except OSError as exc:
        raise OSError(exc.errno, f"cannot append the cost record: {exc.strerror}",
                      os.fspath(results_file)) from exc


def _write_or_cut_back(fd: int, data: memoryview, size: int) -> None:
    try:
        while data:
            data = data[os.write(fd, data):]
    except BaseException:
        # Also on KeyboardInterrupt between two partial writes.
        try:
            os.ftruncate(fd, size)
        except OSError:
            pass
        raise
