"""Appending whole lines to a results file: all of a line or nothing.

Writers of one file take turns under an exclusive ``flock``. When a write
fails part-way (a full disk, a quota), the file is cut back to its size
before the append, still under the lock, so the next line never lands on a
half line. A file left without a final newline (by an older writer or a disk
that failed) gets one before the next line, so that line stays readable.
POSIX only, like ``fcntl``.
"""

import fcntl
import json
import os

__all__ = ["append_line"]


def encode_line(fields):
    """One JSON object on one line; ASCII only, so that no character inside a
    value can pass for a line break. Non-finite numbers must be None already."""
    return (json.dumps(fields, allow_nan=False) + "\n").encode("ascii")


def append_line(results_file, fields):
    """Append ``fields`` (a dict) to ``results_file`` as one JSON line.

    Raises OSError naming the file when it cannot be written; the file is
    then as it was before the call.
    """
    data = encode_line(fields)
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


def _write_or_cut_back(fd, data, size):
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
