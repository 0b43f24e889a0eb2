"""Reading a results file back: one dict per run, each job counted once.

    from tarnwick.records import read_runs

    for run in read_runs("runs.jsonl"):
        print(run["run_name"], run["status"], run["tarnwick_total_cost_usd"])

The file is read in blocks: memory grows with the number of runs, not with
the number of lines. Each run is the last line written with its ``run_id``;
only those lines are parsed (a line is known by its start, the writer's, when
it has that shape). A line whose figures no run can have (negative hours or
costs, no GPU, an unknown status, an integer no float holds, ids that are not
text, tags that are not text) is not a whole record either. A line written
before runs had tags comes back with ``tags`` ``{}``. A run whose last line
says ``"running"`` and was written more than twice its checkpoint interval
ago comes back as ``"lost"``: its process ended without saying so (killed,
or its machine went away). A line that is not a whole JSON object (torn by a disk that failed, or
garbled) is skipped with one warning on the ``tarnwick.records`` logger
naming its line number.
Lines without ``schema`` (the first format, one line per finished run) come
back as finished runs with ``schema`` 1 and ``run_id`` None.

A distributed job is one run: its job record (``scope`` ``"job"``) when rank 0
wrote one, which stands for the rank lines whose ids its ``rank_run_ids``
lists (a record without that list, of an older writer, for its job's ranks
that started while it ran), else its ranks' lines added up by the rules of ``tarnwick._jobs``.
Runs tracked in turn within one launched job (a sweep, a restart) share its
id and are runs of their own: each rank's n-th run adds up with the others' n-th.
Given several files (each node's own, say), a job is one run across them.

A PostgreSQL store (``postgresql://user@host:port/dbname``) is read as a
file holding the same lines, in the order of their ids; a line it holds that
is no whole record is named by its id. Only the lines the report needs are
fetched: each run's last (``tarnwick._store_read``).
"""

import datetime
import json
import logging
import os
import re
import shutil
import tempfile
from array import array
from collections.abc import Collection, Iterable, Iterator
from typing import Any, BinaryIO

from tarnwick import _jobs, _line_scan, _parts, _postgres, _store_read
from tarnwick._record import FIRST_FORMAT as _FIRST_FORMAT
from tarnwick._record import REQUIRED as _REQUIRED
from tarnwick._store_read import Narrowing

__all__ = ["FileRuns", "Narrowing", "iter_runs", "read_runs"]

logger = logging.getLogger("tarnwick.records")

# A record line is a few kB; anything far longer is garbage, not a run.
from tarnwick._results_file import MAX_LINE_BYTES as _MAX_LINE_BYTES  # noqa: E402

# Fields that may be missing or null, but are text when present: the reader
# keys and compares by them.
_TEXT = ("run_id", "job_id", "scope", "started_at", "updated_at", "finished_at")
# Amounts that cannot be below zero; null when not known.
_AMOUNTS = ("baseline_total_cost_usd", "tarnwick_total_cost_usd", "gpu_hourly_rate",
            "baseline_gpu_hourly_rate")
_STATUSES = frozenset(_jobs.STATUS_ORDER)
_NO_TAGS: dict[str, str] = {}


def _is_whole(line: dict[str, Any]) -> bool:
    get = line.get
    for key, kind in _REQUIRED:
        if not isinstance(get(key), kind):
            return False
    return True


def _is_first_format(line: dict[str, Any]) -> bool:
    return (isinstance(line.get("training_hours"), (int, float))
            and isinstance(line.get("num_gpus"), int)
            and isinstance(line.get("finished_at"), (str, type(None))))


def _is_possible(line: dict[str, Any], small_integers: bool = False) -> bool:
    """Whether the figures and ids of a line are ones a run can have: no
    negative hours or costs, at least one GPU, a known status, ids that can
    be told apart, and numbers a float holds (``small_integers``: the line
    was read knowing that its integers have at most 18 digits)."""
    get = line.get
    for key in _TEXT:
        value = get(key)
        if value is not None and type(value) is not str:
            return False
    rank = get("rank")
    if rank is not None and type(rank) is not int:
        return False
    ids = get("rank_run_ids")
    if ids is not None and (type(ids) is not list or not all(type(i) is str for i in ids)):
        return False
    if get("status", "finished") not in _STATUSES:
        return False
    tags = get("tags", _NO_TAGS)
    # The keys of a JSON object are text: only the values need a look.
    if type(tags) is not dict or (tags and not all(type(value) is str
                                                   for value in tags.values())):
        return False
    # A figure that is not a finite number is shown as not known; one below
    # zero is no figure of a run.
    hours, gpus = line["training_hours"], line["num_gpus"]
    if type(hours) is bool or hours < 0 or type(gpus) is bool or gpus < 1:
        return False
    for key in _AMOUNTS:
        value = get(key)
        if value is not None and type(value) in (int, float) and value < 0:
            return False
    if small_integers:
        return True
    # A 310-digit integer is valid JSON, and no figure. Compared with the
    # bound, not converted: no exception is raised for the common case.
    for value in line.values():
        if type(value) is int and not -_NO_FLOAT < value < _NO_FLOAT:
            return False
    return True


# The smallest integer float() overflows on: 2**1024 less half the last
# step of the largest float, which rounds up to 2**1024 (ties to even).
_NO_FLOAT = 2 ** 1024 - 2 ** 970


_DECODER = json.JSONDecoder()
_decode, _raw_decode = _DECODER.decode, _DECODER.raw_decode


def _json_value(text: str) -> Any:
    """``json.loads(text)`` for text without a byte order mark. A line as
    the writer makes it (one value from its first character, then at most
    its newline) is read at once, without decode's search for space."""
    try:
        value, end = _raw_decode(text)
        if end == len(text) or (end == len(text) - 1 and text[end] == "\n"):
            return value
    except (ValueError, RecursionError):
        pass
    # Anything else (space before the value, something after it, no value
    # at all) is decode's to judge.
    return _decode(text)


def _record(raw: bytes) -> dict[str, Any] | None:
    """The record a raw line holds, or None when it is not a whole, possible one."""
    # An object of plain JSON, as the writer makes it, is read by compiled
    # code; any other line (or every line, in a build without its speed-only
    # shortcuts) is decoded here.
    line = _line_scan.record(raw)
    if line is not None:
        return _judged(line, small_integers=True)
    try:
        text = raw.decode("utf-8", "surrogatepass")
    except ValueError:
        return None
    return _parsed(text)


def _parsed(text: str) -> dict[str, Any] | None:
    """The record a line's text holds, or None when it is not a whole, possible one."""
    try:
        # As json.loads reads bytes: a byte order mark is not part of the line.
        line = _json_value(text[1:] if text.startswith("\ufeff") else text)
    except (ValueError, RecursionError):
        # RecursionError: a line of nothing but brackets.
        return None
    return _judged(line)


def _judged(value: Any, small_integers: bool = False) -> dict[str, Any] | None:
    """The record of a line's JSON value, or None when it is not a whole,
    possible one (``small_integers``: see ``_is_possible``)."""
    if not isinstance(value, dict):
        return None
    line: dict[str, Any] = value
    if not (_is_whole(line) if "schema" in line else _is_first_format(line)):
        return None
    if not _is_possible(line, small_integers):
        return None
    if "schema" not in line:
        line = {**_FIRST_FORMAT, **line, "updated_at": line.get("finished_at")}
    # Lines written before runs had tags have none.
    if "tags" not in line:
        line["tags"] = {}
    return line


# The start of a line as the writer makes it: the run's id at a place no
# string before it can reach.
_WRITTEN = re.compile(rb'\{"schema": [0-9]+, "run_id": "([^"\\]*)", ')
# A whole line with that start and a closing brace before its newline, found
# at every line start of a block at once. Its id may hold what the writer's
# may not (a backslash, a newline): such a block is judged line by line.
_WRITTEN_LINE = re.compile(rb'^\{"schema": [0-9]+, "run_id": "([^"]*)", .*\}\n', re.MULTILINE)
# Every byte but braces, backslashes and newlines: deleted from a block, they
# leave the shape of each of its lines.
_NOT_SHAPE = bytes(sorted(set(range(256)) - set(b"{}\\\n")))

_Key = bytes | tuple[int, int]

# Below this, a file is scanned in one process: a second costs more than it saves.
_SHARED_SCAN_BYTES = 32 << 20

# Lines this close behind one read are read with it: fewer reads cost more
# than the bytes between.
_CLOSE_BYTES = 1 << 14

# Read at a time: large enough that a block holds many lines and that the
# compiled scan shares it among the processors, and no longer than a longest
# line (``_pieces``).
_BLOCK_BYTES = 1 << 20

# Where a line is, as one int: its number, its offset and its length in
# bytes. A run's entry is one, negative when the line may be a rank's or a
# job's. Offsets below 2**48 (256 TiB).
_LENGTH_BITS = (_MAX_LINE_BYTES + 1).bit_length()
_OFFSET_BITS = 48


def _span(number: int, offset: int, length: int) -> int:
    return (number << _OFFSET_BITS | offset) << _LENGTH_BITS | length


def _where(span: int) -> tuple[int, int, int]:
    """The number, offset and length of the line at ``span`` (of either sign)."""
    span = abs(span)
    return (span >> (_LENGTH_BITS + _OFFSET_BITS),
            span >> _LENGTH_BITS & ((1 << _OFFSET_BITS) - 1), span & ((1 << _LENGTH_BITS) - 1))


def _pieces(fd: int, start: int = 0, stop: int | None = None) -> Iterator[
        tuple[bytes | None, int, int]]:
    """The file from ``start`` (a line's start) to ``stop`` (another's, or
    its end), as ``(block, end, offset)``: ``block[:end]`` is whole lines
    found at ``offset`` (the file's last line may lack its newline), or
    ``block`` is None for one line longer than any record, of ``end`` bytes,
    passed over without being held in memory."""
    limit = _MAX_LINE_BYTES
    offset = start
    # No block is longer than a longest line and its newline: a line it holds
    # whole is within the limit.
    size = block_size = min(_BLOCK_BYTES, limit + 1)
    while (stop is None or offset < stop) and (block := os.pread(
            fd, size if stop is None else min(size, stop - offset), offset)):
        end = block.rfind(b"\n") + 1
        if not end and len(block) == size:
            if size <= limit:
                # A line longer than a block: read again with room for the longest.
                size = limit + 1
                continue
            end = _line_end(fd, offset + size) - offset
            yield None, end, offset
        else:
            # Without a newline and shorter than asked for: the file's end.
            end = end or len(block)
            yield block, end, offset
        offset += end
        size = block_size


def _line_end(fd: int, offset: int) -> int:
    """The offset just past the next newline from ``offset``, or the file's end."""
    while chunk := os.pread(fd, 1 << 20, offset):
        newline = chunk.find(b"\n")
        if newline != -1:
            return offset + newline + 1
        offset += len(chunk)
    return offset


def _lines(block: bytes, end: int) -> Iterator[tuple[int, int]]:
    """Where each line of ``block[:end]`` starts, and where it stops (past its newline)."""
    start = 0
    while start < end:
        stop = block.find(b"\n", start, end) + 1 or end
        yield start, stop
        start = stop


def _key(line: dict[str, Any], file_index: int, number: int) -> _Key:
    # Run ids are kept as the bytes a writer writes them as (UTF-8), so that
    # a line read whole and one read by its start give the same key.
    run_id = line["run_id"]
    if isinstance(run_id, str):
        return run_id.encode("utf-8", "surrogatepass")
    return (file_index, number)


def _plain(raw: bytes, start: int) -> bool | None:
    """For a line that starts as the writer's (its id ends at ``start``):
    whether its scope is ``"process"`` when it has the writer's shape, else
    None (it must be parsed to be known). The shape: a closing brace, as many
    braces opened as closed (a line torn just after an inner object's end
    has fewer), no escape (so that every quote starts or ends a string, and
    no ``\\u`` spells a key), and no other ``"run_id"`` key."""
    if not (raw.endswith(b"}\n") or raw.endswith(b"}")) or b"\\" in raw \
            or raw.find(b'"run_id"', start) != -1 or raw.count(b"{") != raw.count(b"}"):
        return None
    scope = raw.find(b'"scope": "', start)
    return scope != -1 and raw.startswith(b'process"', scope + 10) \
        and raw.find(b'"scope"', scope + 7) == -1


def _second(item: tuple[bytes, int]) -> int:
    return item[1]


class _Spans:
    """Spans (``_span``) in about 20 bytes each, where a dict of them costs
    some 140 bytes a run with its keys: a report over a million runs keeps
    this while its rows pile up."""

    __slots__ = ("_numbers", "_offsets", "_lengths")

    def __init__(self, last: dict[_Key, int]) -> None:
        """The spans of ``last`` in its order, taken out of it one by one, so
        that the two are never held whole together."""
        self._numbers, self._offsets, self._lengths = array("q"), array("q"), array("l")
        while last:
            span = last.popitem()[1]  # the last first
            number, offset, length = _where(span)
            self._numbers.append(number)
            self._offsets.append(offset)
            # A negative length keeps the span's sign (lines are never empty).
            self._lengths.append(-length if span < 0 else length)
        for backwards in (self._numbers, self._offsets, self._lengths):
            backwards.reverse()

    def __len__(self) -> int:
        return len(self._numbers)

    def where(self, index: int) -> tuple[int, int, int]:
        """``_where`` of the span at ``index``, without making it."""
        return self._numbers[index], self._offsets[index], abs(self._lengths[index])

    def reach(self, index: int) -> int:
        """How many bytes from the line at ``index`` hold it and the lines of
        the places after it that follow it closely in the file, up to a
        block: read at once, they cost one read for many runs."""
        offsets, lengths = self._offsets, self._lengths
        start = offsets[index]
        stop = start + abs(lengths[index])
        for following in range(index + 1, len(offsets)):
            offset = offsets[following]
            end = offset + abs(lengths[following])
            if not stop <= offset <= stop + _CLOSE_BYTES or end - start > _BLOCK_BYTES:
                break
            stop = end
        return stop - start

    def negative(self) -> list[int]:
        """The places of the spans that are negative: lines that may be a
        rank's or a job's, which most files hold none of."""
        if min(self._lengths, default=1) > 0:
            return []
        return [index for index, length in enumerate(self._lengths) if length < 0]


class _File:
    """One results file, scanned once: where each run's last line is.

    Only the last line of each run is parsed, after the scan. A line is read
    by its start (the run id) when it has the writer's shape (``_plain``).
    Any other line is parsed while scanning, so that torn lines are found
    and named there. A kept last line that turns out not to
    be a whole record (garbled inside) is named, and the file is read once
    more, whole, for the runs' previous lines.

    The file is read in blocks. A block whose lines all have the writer's
    shape is judged at once (``_compiled``, else ``_fast``); any other
    block, line by line (``_each``), with the same outcome.
    """

    line_word = "line"

    def __init__(self, path: str | os.PathLike[str], index: int,
                 bad: list[tuple[int, int]], shares: int = 1) -> None:
        self.shown = os.fsdecode(path)
        self.index = index
        self._bad = bad
        self._warned: set[int] = set()
        # Run key -> the span of its last line (``_span``).
        self.last: dict[_Key, int] = {}
        self._spans: _Spans | None = None
        self._fallback: dict[_Key, int] | None = None
        # The last lines read at once (``latest_of``) and where they start.
        self._read: bytes = b""
        self._read_at = 0
        results: BinaryIO = open(path, "rb")
        try:
            if not results.seekable():
                # A pipe: kept in a temporary file, to come back to the last lines.
                spool = tempfile.TemporaryFile()
                shutil.copyfileobj(results, spool)
                spool.flush()
                results.close()
                results = spool
            self._fd = results.fileno()
            size = os.fstat(self._fd).st_size
            if shares > 1 and size >= _SHARED_SCAN_BYTES:
                self._scan_in_shares(shares, size)
            else:
                self._scan()
        except BaseException:
            results.close()
            raise
        self._file = results

    def close(self) -> None:
        self._file.close()

    def _warn(self, number: int) -> None:
        if number not in self._warned:
            self._warned.add(number)
            self._bad.append((self.index, number))

    def _scan(self, start: int = 0, stop: int | None = None) -> int:
        """Scans the lines from ``start`` to ``stop`` (line starts), numbered
        from 1 there; how many there were."""
        number = 0
        for block, end, offset in _pieces(self._fd, start, stop):
            if block is None:
                number += 1
                self._warn(number)
                continue
            lines = self._compiled(block, end, offset, number)
            if lines is None:
                lines = self._fast(block, end, offset, number)
            if lines is None:
                lines = self._each(block, end, offset, number)
            number += lines
        return number

    def _scan_in_shares(self, shares: int, size: int) -> None:
        """``_scan`` of the whole file, its shares (cut at line starts) each
        scanned in a process of its own, then put together in order."""
        bounds = sorted({0, size, *(_line_end(self._fd, size * part // shares)
                                    for part in range(1, shares))})
        bad = self._bad

        def share(part: int) -> tuple[int, list[tuple[_Key, int]], list[tuple[int, int]]]:
            # Numbered from the share's start; in this process too, apart.
            self.last, self._warned, self._bad = {}, set(), []
            lines = self._scan(bounds[part], bounds[part + 1])
            return lines, list(self.last.items()), self._bad

        shared = _parts.in_parts(share, len(bounds) - 1)
        self.last, self._warned, self._bad = {}, set(), bad
        before = 0
        for lines, last, found_bad in shared:
            # A later share's line of a run is its newer: it takes the run's
            # place from the earlier share, as one scan would.
            shift = before << (_OFFSET_BITS + _LENGTH_BITS)
            for key, span in last:
                if isinstance(key, tuple):
                    key = (key[0], key[1] + before)
                self.last[key] = span + shift if span > 0 else span - shift
            for _, number in found_bad:
                self._warn(number + before)
            before += lines

    def _compiled(self, block: bytes, end: int, offset: int, number: int) -> int | None:
        """``_fast`` in compiled code (``tarnwick._line_scan``), which may
        decline (None, keeping nothing): built without its speed-only
        shortcuts, it always does."""
        found = _line_scan.last_lines(block, end)
        if found is None:
            return None
        count, runs = found
        last = self.last
        for run_id, index, start, stop, process in runs:
            span = _span(number + index + 1, offset + start, stop - start)
            last[run_id] = span if process else -span
        return count

    def _fast(self, block: bytes, end: int, offset: int, number: int) -> int | None:
        """The number of lines in ``block[:end]`` (the lines after line
        ``number``, at ``offset``) when each of them has the writer's shape,
        with every run's last line among them kept; None, keeping nothing,
        when some line must be judged on its own.

        ``_plain``'s conditions, checked on the whole block: each line's
        start and closing brace by one search, its braces and escapes by its
        shape, and no second ``"run_id"`` as the block holds one a line. Only
        the scope of each run's last line is looked for."""
        if block[end - 1] != ord("\n"):
            return None
        shapes = block.translate(None, _NOT_SHAPE).split(b"\n")
        shapes.pop()  # of the part line after the block's last newline
        count = len(shapes)
        for shape in set(shapes):
            if b"\\" in shape or shape.count(b"{") != shape.count(b"}"):
                return None
        ids = _WRITTEN_LINE.findall(block, 0, end)
        if len(ids) != count or block.count(b'"run_id"', 0, end) != count:
            return None
        # Each run's last line in the block, in the order of their first lines.
        runs: dict[bytes, int] = dict(zip(ids, range(count), strict=True))
        # From the block's end back: each run's line is the last that starts
        # with its id before the line found after it, as every "run_id" in
        # the block is a line's own.
        below = end
        for run_id, index in sorted(runs.items(), key=_second, reverse=True):
            at = block.rfind(b'"run_id": "' + run_id + b'", ', 0, below)
            start = block.rfind(b"\n", 0, at) + 1
            stop = block.index(b"\n", at) + 1
            scope = block.find(b'"scope": "', at + 14 + len(run_id), stop)
            span = _span(number + index + 1, offset + start, stop - start)
            runs[run_id] = span if (scope != -1 and block.startswith(b'process"', scope + 10)
                                    and block.find(b'"scope"', scope + 7, stop) == -1) else -span
            below = start
        self.last.update(runs.items())
        return count

    def _each(self, block: bytes, end: int, offset: int, number: int) -> int:
        """The lines of ``block[:end]`` judged one by one; how many there were."""
        last, match, first = self.last, _WRITTEN.match, number
        for start, stop in _lines(block, end):
            number += 1
            raw = block[start:stop]
            span = _span(number, offset + start, stop - start)
            found = match(raw)
            if found is not None:
                plain = _plain(raw, found.end())
                if plain is not None:
                    last[found.group(1)] = span if plain else -span
                    continue
            if not raw.strip():
                continue
            line = _record(raw)
            if line is None:
                self._warn(number)
                continue
            last[_key(line, self.index, number)] = span if line.get("scope") == "process" else -span
        return number - first

    def read(self, span: int) -> dict[str, Any] | None:
        _, offset, length = _where(span)
        return _record(os.pread(self._fd, length, offset))

    def latest(self, span: int, key: _Key | None = None) -> dict[str, Any] | None:
        """The last whole line of the run whose last line is at ``span``, or
        None when it has none. Without its ``key`` (a file read alone keeps
        none), the key is the line's start."""
        return self.latest_at(_where(span), key)

    def latest_of(self, index: int) -> dict[str, Any] | None:
        """``latest`` of the run at ``index`` of the compact index, its line
        read at once with those of the runs after it that follow closely."""
        spans = self.compact()
        number, offset, length = spans.where(index)
        at = offset - self._read_at
        if at < 0 or at + length > len(self._read):
            self._read, self._read_at = os.pread(self._fd, spans.reach(index), offset), offset
            at = 0
        return self.latest_at((number, offset, length), raw=self._read[at:at + length])

    def latest_at(self, where: tuple[int, int, int], key: _Key | None = None,
                  raw: bytes | None = None) -> dict[str, Any] | None:
        """``latest`` of the span whose number, offset and length are
        ``where``; ``raw``: its bytes, when already read."""
        number, offset, length = where
        if raw is None:
            raw = os.pread(self._fd, length, offset)
        line = _record(raw)
        if line is not None:
            return line
        self._warn(number)
        if key is None:
            # Kept unparsed, so read by its start: the writer's.
            found = _WRITTEN.match(raw)
            if found is None:
                return None
            key = found.group(1)
        if self._fallback is None:
            self._fallback = self._rescan()
        span = self._fallback.get(key, 0)
        return self.read(span) if span else None

    def compact(self) -> _Spans:
        """The spans of the runs' last lines in order, without their keys: all
        a file read alone needs. The keyed index is let go (made once)."""
        if self._spans is None:
            self._spans = _Spans(self.last)
            self.last = {}
        return self._spans

    def _rescan(self) -> dict[_Key, int]:
        """Each run's last whole line, every line parsed."""
        found: dict[_Key, int] = {}
        number = 0
        for block, end, offset in _pieces(self._fd):
            if block is None:
                number += 1  # named by the scan
                continue
            for start, stop in _lines(block, end):
                number += 1
                raw = block[start:stop]
                if not raw.strip():
                    continue
                line = _record(raw)
                if line is None:
                    self._warn(number)
                else:
                    found[_key(line, self.index, number)] = _span(number, offset + start,
                                                                  stop - start)
        return found


class _Store:
    """A PostgreSQL store, read as a file is: the same index of each run's
    last line (``last``, by run id; its place in the store's order, negative
    when the run may be a rank's or a job's) and the same ``latest``. A last
    line that is no whole record is named by its id, and the run's earlier
    lines stand in, newest first."""

    line_word = "line id"

    def __init__(self, uri: str, index: int, bad: list[tuple[int, int]]) -> None:
        self.shown = _postgres.shown(uri)
        self.index = index
        self._bad = bad
        self.last: dict[_Key, int] = {}
        self._store = _store_read.Store(uri)

    def read_index(self, narrowing: _store_read.Narrowing | None,
                   elsewhere: Collection[str]) -> None:
        last = self.last
        for position, (run_id, line_id) in enumerate(self._store.index(narrowing, elsewhere)):
            place = position + 1
            last[run_id.encode("utf-8", "surrogatepass")] = -place if line_id < 0 else place

    @property
    def passed_over(self) -> int:
        return self._store.passed_over

    def close(self) -> None:
        self._store.close()

    def latest(self, place: int, key: _Key) -> dict[str, Any] | None:
        """The last whole line of the run ``key`` at ``place`` (its ``last``
        entry), or None when it has none."""
        position = abs(place) - 1
        text = self._store.text(position)
        line = _stored(text)
        if line is not None:
            return line
        self._bad.append((self.index, abs(self._store.line_ids[position])))
        assert isinstance(key, bytes)
        for line_id, text in self._store.earlier(position, key.decode("utf-8", "surrogatepass")):
            line = _stored(text)
            if line is not None:
                return line
            self._bad.append((self.index, line_id))
        return None


def _stored(text: str | None) -> dict[str, Any] | None:
    # A stored line is held to a file line's bounds.
    if text is None or len(text) > _MAX_LINE_BYTES:
        return None
    return _parsed(text)


def _is_lost(line: dict[str, Any], now: datetime.datetime) -> bool:
    interval = line.get("checkpoint_seconds")
    if line.get("status") != "running" or not isinstance(interval, (int, float)):
        return False
    try:
        # A time without a zone (not written here) cannot be compared: not judged.
        age = now - datetime.datetime.fromisoformat(line["updated_at"])
    except (TypeError, ValueError, KeyError, OverflowError):
        return False
    # Exactly twice the interval is still running: a checkpoint may be that late.
    return age.total_seconds() > 2 * interval


def iter_runs(path: str | os.PathLike[str], *more_paths: str | os.PathLike[str],
              now: datetime.datetime | None = None,
              narrowing: Narrowing | None = None) -> Iterator[dict[str, Any]]:
    """The runs of the results file at ``path``, in the order of their first
    lines (a run's first line is written when it starts, unless its
    checkpoints were turned off). ``path`` may be a PostgreSQL store's URI
    (``postgresql://user@host:port/dbname``), read as a file holding the
    same lines; a database no run has written to holds no runs.

    With ``more_paths``, the runs of all the files and stores as one: a job
    whose ranks wrote to different files is one run, and a run found in
    several (a copy, or a final line a store could not take, kept in a
    file) is its newest line. A run of the first format, which has no id,
    is known by its name and end: of its copies, the first read.

    ``now`` (an aware datetime; default: the current time) is the moment a
    ``"running"`` line is judged ``"lost"`` against. ``narrowing`` lets a
    store (when only one is given) leave out of its query runs a report
    will not show; the runs given still need the report's own filters, and
    ``narrowing.passed_over`` says how many were left out. OSError when a
    file cannot be read, ConnectionError when a store cannot; ValueError for
    a malformed URI, ImportError when psycopg is missing,
    ``_postgres.StoreSchemaError`` for a store's tables of another version.
    """
    if now is None:
        now = datetime.datetime.now(datetime.UTC)
    names = (path, *more_paths)
    uris = [name for name in names if _postgres.is_uri(name)]
    for uri in uris:
        _postgres.check_uri(str(uri))
    bad: list[tuple[int, int]] = []
    sources: list[_File | _Store] = []
    try:
        for index, name in enumerate(names):
            sources.append(_Store(name, index, bad) if isinstance(name, str) and name in uris
                           else _File(name, index, bad))
        stores = [source for source in sources if isinstance(source, _Store)]
        # A run a file also holds may be newer there: never left out. With
        # two stores, each would need the other's runs first.
        pushed = narrowing if len(stores) == 1 else None
        elsewhere = _ids_of([source for source in sources if isinstance(source, _File)]) \
            if pushed is not None and pushed.active() else []
        for store in stores:
            store.read_index(pushed, elsewhere)
        if pushed is not None:
            pushed.passed_over = stores[0].passed_over
        runs = _runs(sources, now)
        yield from _first_copies(runs) if more_paths else runs
    finally:
        for opened in sources:
            opened.close()
        # Named in the order of the files and their lines, whenever found.
        for index, number in sorted(bad):
            logger.warning("%s: %s %d is not a whole record; skipped",
                           sources[index].shown, sources[index].line_word, number)


class FileRuns:
    """The runs of one results file read alone, as ``iter_runs`` gives them,
    in shares that other processes may read: the file is scanned here, once,
    before they part (``tarnwick._parts``).

        with FileRuns(path) as file:
            first, second = file.runs(0, 2), file.runs(1, 2)

    The lines that are no whole records are named when it closes, each once,
    with those ``add_bad`` brings from the other processes.
    """

    def __init__(self, path: str | os.PathLike[str], now: datetime.datetime | None = None,
                 shares: int = 1) -> None:
        """Scans the file, a large one in ``shares`` shares, one process each."""
        self._now = now if now is not None else datetime.datetime.now(datetime.UTC)
        self.bad: list[tuple[int, int]] = []
        self._file = _File(path, 0, self.bad, shares)
        self._file.compact()

    def __len__(self) -> int:
        return len(self._file.compact())

    def runs(self, part: int, parts: int) -> Iterator[dict[str, Any]]:
        """The runs of share ``part`` of ``parts``: their lines read and judged."""
        return _runs([self._file], self._now, (part, parts))

    def add_bad(self, bad: Iterable[tuple[int, int]]) -> None:
        self.bad.extend(bad)

    def close(self) -> None:
        self._file.close()
        # Every share reads the rank lines and job records: named once.
        for _, number in sorted(set(self.bad)):
            logger.warning("%s: line %d is not a whole record; skipped", self._file.shown, number)
        self.bad.clear()

    def __enter__(self) -> "FileRuns":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _ids_of(files: list[_File]) -> list[str]:
    """The run ids the files hold, as a store keeps them."""
    ids: set[str] = set()
    for each in files:
        for key in each.last:
            if isinstance(key, bytes):
                try:
                    ids.add(key.decode("utf-8"))
                except UnicodeDecodeError:
                    continue  # no text a store holds
    return sorted(ids)


def _runs(files: list[_File | _Store], now: datetime.datetime,
          share: tuple[int, int] = (0, 1)) -> Iterator[dict[str, Any]]:
    """The runs of ``files``; of a file read alone, those of ``share`` (part
    k of n): the runs whose places are the k-th of n equal shares of its
    runs in order, a job in its first rank's run's place. Rank lines and
    job records are read in every share."""
    keys: Iterable[Any]
    # The runs given of the keys: a file read alone gives its share.
    shown: Iterable[Any]
    only = files[0] if len(files) == 1 else None
    if isinstance(only, _File):
        # A file read alone: each run is its place in the file's compact
        # index, with no key kept per run.
        spans = only.compact()
        keys = range(len(spans))
        part, parts = share
        shown = keys[len(keys) * part // parts:len(keys) * (part + 1) // parts]

        def last_line(key: Any) -> dict[str, Any] | None:
            return only.latest_of(key)

        of_a_job: Iterable[Any] = spans.negative()
    else:
        # Each run with the sources that hold it, in the order of first
        # lines; a store read alone is its own index.
        holders: dict[_Key, _File | _Store | list[_File | _Store]] = {}
        if only is None:
            for each in files:
                for run_key in each.last:
                    held = holders.get(run_key)
                    holders[run_key] = each if held is None else (
                        [*held, each] if isinstance(held, list) else [held, each])
        keys = shown = holders if only is None else only.last

        def holder(key: Any) -> _File | _Store | list[_File | _Store]:
            return holders[key] if only is None else only

        def last_line(key: Any) -> dict[str, Any] | None:
            held = holder(key)
            if not isinstance(held, list):
                return held.latest(held.last[key], key)
            # Within a file the later line is the newer; between files, the
            # one updated last.
            line = None
            for each in held:
                other = each.latest(each.last[key], key)
                if other is not None and (line is None or (other["updated_at"] or "")
                                          >= (line["updated_at"] or "")):
                    line = other
            return line

        def may_be_of_a_job(key: Any) -> bool:
            held = holder(key)
            if not isinstance(held, list):
                return held.last[key] < 0
            return any(each.last[key] < 0 for each in held)

        of_a_job = [key for key in keys if may_be_of_a_job(key)]

    def latest(key: Any) -> dict[str, Any] | None:
        line = last_line(key)
        if line is not None and _is_lost(line, now):
            line["status"] = "lost"
        return line

    # Rank lines and job records are few: read first, so that a job is known
    # before its ranks' place comes.
    early = {key: latest(key) for key in of_a_job}
    of_jobs = [line for line in early.values()
               if line is not None and line.get("scope") in ("rank", "job")]
    # The rank lines a job record stands for, by their run ids; records
    # written before they listed them cover the ranks' runs by time.
    listed: set[str] = set()
    recorded: dict[str, list[tuple[str, str]]] = {}
    for line in of_jobs:
        if line.get("scope") == "job" and line.get("job_id") is not None:
            if line.get("rank_run_ids") is not None:
                listed.update(line["rank_run_ids"])
            else:
                recorded.setdefault(line["job_id"], []).append(
                    (line["started_at"], line["updated_at"]))
    # The rank lines of a job without its record add up: the n-th run of each
    # rank (in the order of first lines) with the n-th of the others, as one
    # launched job may track several runs in turn (a sweep), or start again.
    groups: dict[tuple[str, int], list[dict[str, Any]]] = {}
    group_of: dict[int, tuple[str, int] | None] = {}
    for line, group in _rank_groups(line for line in of_jobs
                                    if line["run_id"] not in listed):
        group_of[id(line)] = group
        if group is not None:
            groups.setdefault(group, []).append(line)

    for key in shown:
        found = early[key] if key in early else latest(key)
        if found is None:
            continue
        line = found
        if line.get("scope") == "rank" and line["run_id"] in listed:
            continue
        group = group_of.get(id(line)) if line.get("scope") == "rank" else None
        if group is None:
            yield line
        elif groups[group][0] is line and not _covered(groups[group], recorded):
            # In the place of its first rank's run.
            try:
                job = _jobs.combine(groups[group])
            except (KeyError, TypeError, ValueError, ArithmeticError):
                # Lines whole enough to read but not to price again: each
                # rank's own figures still count, once.
                logger.warning("job %r: its ranks' lines cannot be added up; "
                               "each rank is a run of its own", group[0])
                yield from groups[group]
                continue
            yield job


def _first_copies(runs: Iterable[dict[str, Any]]) -> Iterator[dict[str, Any]]:
    """``runs`` without the copies of a run of the first format, which has no
    id: the same name and end is the same run."""
    seen: set[str] = set()
    for run in runs:
        if run["run_id"] is None and isinstance(run.get("finished_at"), str):
            key = f"{run.get('run_name')}\0{run['finished_at']}"
            if key in seen:
                continue
            seen.add(key)
        yield run


def _rank_groups(lines: Iterable[dict[str, Any]]) -> Iterator[
        tuple[dict[str, Any], tuple[str, int] | None]]:
    """Each line with its job's run (job id, n) when it is a rank's line, else None."""
    counts: dict[tuple[str, Any], int] = {}
    for line in lines:
        job_id = line.get("job_id")
        if line.get("scope") != "rank" or job_id is None:
            yield line, None
            continue
        rank = (job_id, line.get("rank"))
        counts[rank] = counts.get(rank, 0) + 1
        yield line, (job_id, counts[rank])


def _covered(group: list[dict[str, Any]], recorded: dict[str, list[tuple[str, str]]]) -> bool:
    """Whether a job record of the same job spans the start of these ranks' run."""
    records = recorded.get(group[0]["job_id"], [])
    try:
        start = min(_moment(line["started_at"]) for line in group)
        return any(_moment(first) <= start <= _moment(last) for first, last in records)
    except (TypeError, ValueError):
        # Times that cannot be told apart: any record of the job stands for it.
        return bool(records)


def _moment(text: str) -> datetime.datetime:
    return datetime.datetime.fromisoformat(text)


def read_runs(path: str | os.PathLike[str], *more_paths: str | os.PathLike[str],
              now: datetime.datetime | None = None) -> list[dict[str, Any]]:
    """``list(iter_runs(path, *more_paths, now=now))``: one dict per run,
    newest data of each. Any of the paths may be a PostgreSQL store's URI."""
    return list(iter_runs(path, *more_paths, now=now))
