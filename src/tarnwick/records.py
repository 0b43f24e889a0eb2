"""Reading a results file back: one dict per run, each job counted once.

    from tarnwick.records import read_runs

    for run in read_runs("runs.jsonl"):
        print(run["run_name"], run["status"], run["tarnwick_total_cost_usd"])

The file is read line by line: memory grows with the number of runs, not
with the number of lines. Each run is the last line written with its
``run_id``; only those lines are parsed (a line is known by its start, the
writer's, when it has that shape). A line whose figures no run can have
(negative hours or costs, no GPU, an unknown status, an integer no float
holds, ids that are not text) is not a whole record either. A run whose
last line says ``"running"`` and was written more than twice its
checkpoint interval ago comes back as ``"lost"``: its process ended without
saying so (killed, or its machine went away). A line that is
not a whole JSON object (torn by a disk that failed, or garbled) is skipped
with one warning on the ``tarnwick.records`` logger naming its line number.
Lines without ``schema`` (the first format, one line per finished run) come
back as finished runs with ``schema`` 1 and ``run_id`` None.

A distributed job is one run: its job record (``scope`` ``"job"``) when rank 0
wrote one, which stands for the rank lines whose ids its ``rank_run_ids``
lists (a record without that list, of an older writer, for its job's ranks
that started while it ran), else its ranks' lines added up by the rules of ``tarnwick._jobs``.
Runs tracked in turn within one launched job (a sweep, a restart) share its
id and are runs of their own: each rank's n-th run adds up with the others' n-th.
Given several files (each node's own, say), a job is one run across them.
"""

import array
import datetime
import json
import logging
import os
import re
import shutil
import tempfile
from collections.abc import Iterable, Iterator
from typing import Any, BinaryIO

from tarnwick import _jobs
from tarnwick._record import FIRST_FORMAT as _FIRST_FORMAT
from tarnwick._record import REQUIRED as _REQUIRED

__all__ = ["iter_runs", "read_runs"]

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
# An integer of this many digits may be more than a float holds: then it is
# looked at closely. A line is searched once, faster than its values are.
_MANY_DIGITS = re.compile(rb"[0-9]{300}")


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


def _is_possible(line: dict[str, Any], raw: bytes) -> bool:
    """Whether the figures and ids of a line are ones a run can have: no
    negative hours or costs, at least one GPU, a known status, ids that can
    be told apart, and numbers a float holds."""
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
    # A figure that is not a finite number is shown as not known; one below
    # zero is no figure of a run.
    hours, gpus = line["training_hours"], line["num_gpus"]
    if type(hours) is bool or hours < 0 or type(gpus) is bool or gpus < 1:
        return False
    for key in _AMOUNTS:
        value = get(key)
        if value is not None and type(value) in (int, float) and value < 0:
            return False
    # A 310-digit integer is valid JSON, and no figure.
    return _MANY_DIGITS.search(raw) is None or all(
        _fits(value) for value in line.values() if type(value) is int)


def _fits(value: int) -> bool:
    try:
        float(value)
    except OverflowError:
        return False
    return True


_decode = json.JSONDecoder().decode


def _record(raw: bytes) -> dict[str, Any] | None:
    """The record a raw line holds, or None when it is not a whole, possible one."""
    try:
        text = raw.decode("utf-8", "surrogatepass")
        # As json.loads reads bytes: a byte order mark is not part of the line.
        line = _decode(text[1:] if text.startswith("\ufeff") else text)
    except (ValueError, RecursionError):
        # RecursionError: a line of nothing but brackets.
        return None
    if not isinstance(line, dict) or not (
            _is_whole(line) if "schema" in line else _is_first_format(line)):
        return None
    if not _is_possible(line, raw):
        return None
    if "schema" not in line:
        line = {**_FIRST_FORMAT, **line, "updated_at": line.get("finished_at")}
    return line


def _raw_lines(results: BinaryIO) -> Iterator[tuple[bytes | None, int]]:
    """The file's lines with their lengths in bytes; None for one longer than
    any record, which is passed over without being held in memory."""
    while raw := results.readline(_MAX_LINE_BYTES + 1):
        if len(raw) <= _MAX_LINE_BYTES or raw.endswith(b"\n"):
            yield raw, len(raw)
            continue
        length = len(raw)
        while raw and not raw.endswith(b"\n"):
            raw = results.readline(_MAX_LINE_BYTES)
            length += len(raw)
        yield None, length


# The start of a line as the writer makes it: the run's id at a place no
# string before it can reach.
_WRITTEN = re.compile(rb'\{"schema": [0-9]+, "run_id": "([^"\\]*)", ')


# What a run is known by: its id, else where its line is.
_Key = bytes | tuple[int, int]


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


class _File:
    """One results file, scanned once: where each run's last line is.

    Only the last line of each run is parsed, after the scan. A line is read
    by its start (the run id) when it has the writer's shape (``_plain``).
    Any other line is parsed while scanning, so that torn lines are found
    and named there. A kept last line that turns out not to
    be a whole record (garbled inside) is named, and the file is read once
    more, whole, for the runs' previous lines.
    """

    def __init__(self, path: str | os.PathLike[str], index: int,
                 bad: list[tuple[int, int]]) -> None:
        self.shown = os.fsdecode(path)
        self.index = index
        self._bad = bad
        self._warned: set[int] = set()
        self._offsets = array.array("q")
        # Run key -> line number of its last line, negative when the line may
        # be a rank's or a job's (those are read before the others).
        self.last: dict[_Key, int] = {}
        self._fallback: dict[_Key, int] | None = None
        results = open(path, "rb", buffering=1 << 16)
        try:
            if not results.seekable():
                # A pipe: kept in a temporary file, to come back to the last lines.
                spool = tempfile.TemporaryFile()
                shutil.copyfileobj(results, spool)
                results.close()
                results = spool
                results.seek(0)
            self._scan(results)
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

    def _scan(self, results: BinaryIO) -> None:
        offsets, last, match = self._offsets, self.last, _WRITTEN.match
        position = number = 0
        for raw, length in _raw_lines(results):
            number += 1
            offsets.append(position)
            position += length
            if raw is None:
                self._warn(number)
                continue
            found = match(raw)
            if found is not None:
                plain = _plain(raw, found.end())
                if plain is not None:
                    last[found.group(1)] = number if plain else -number
                    continue
            if not raw.strip():
                continue
            line = _record(raw)
            if line is None:
                self._warn(number)
                continue
            plain = line.get("scope") == "process"
            last[_key(line, self.index, number)] = number if plain else -number

    def read(self, number: int) -> dict[str, Any] | None:
        self._file.seek(self._offsets[number - 1])
        return _record(self._file.readline(_MAX_LINE_BYTES + 1))

    def latest(self, key: _Key) -> dict[str, Any] | None:
        """The run's last whole line, or None when it has none."""
        number = abs(self.last[key])
        line = self.read(number)
        if line is not None:
            return line
        self._warn(number)
        if self._fallback is None:
            self._fallback = self._rescan()
        number = self._fallback.get(key, 0)
        return self.read(number) if number else None

    def _rescan(self) -> dict[_Key, int]:
        """Each run's last whole line, every line parsed."""
        found: dict[_Key, int] = {}
        self._file.seek(0)
        for number, (raw, _) in enumerate(_raw_lines(self._file), 1):
            if raw is None or not raw.strip():
                continue
            line = _record(raw)
            if line is None:
                self._warn(number)
            else:
                found[_key(line, self.index, number)] = number
        return found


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
              now: datetime.datetime | None = None) -> Iterator[dict[str, Any]]:
    """The runs of the results file at ``path``, in the order of their first
    lines (a run's first line is written when it starts, unless its
    checkpoints were turned off).

    With ``more_paths``, the runs of all the files as one: a job whose ranks
    wrote to different files is one run, and a run found in several files
    (a copy) is its newest line. A run of the first format, which has no
    id, is known by its name and end: of its copies, the first read.

    ``now`` (an aware datetime; default: the current time) is the moment a
    ``"running"`` line is judged ``"lost"`` against. OSError when a file
    cannot be read.
    """
    if now is None:
        now = datetime.datetime.now(datetime.UTC)
    bad: list[tuple[int, int]] = []
    files: list[_File] = []
    try:
        for index, name in enumerate((path, *more_paths)):
            files.append(_File(name, index, bad))
        runs = _runs(files, now)
        yield from _first_copies(runs) if more_paths else runs
    finally:
        for opened in files:
            opened.close()
        # Named in the order of the files and their lines, whenever found.
        for index, number in sorted(bad):
            logger.warning("%s: line %d is not a whole record; skipped",
                           files[index].shown, number)


def _runs(files: list[_File], now: datetime.datetime) -> Iterator[dict[str, Any]]:
    # Each run with the files that hold it, in the order of first lines. A
    # single file holds every run: its own index serves, with no entry per run.
    single = files[0] if len(files) == 1 else None
    holders: dict[_Key, _File | list[_File]] = {}
    if single is None:
        for each in files:
            for key in each.last:
                held = holders.get(key)
                holders[key] = each if held is None else (
                    [*held, each] if isinstance(held, list) else [held, each])
    keys: Iterable[_Key] = holders if single is None else single.last

    def latest(key: _Key) -> dict[str, Any] | None:
        held = holders[key] if single is None else single
        if isinstance(held, _File):
            line = held.latest(key)
        else:
            # Within a file the later line is the newer; between files, the
            # one updated last.
            line = None
            for each in held:
                other = each.latest(key)
                if other is not None and (line is None or (other["updated_at"] or "")
                                          >= (line["updated_at"] or "")):
                    line = other
        if line is not None and _is_lost(line, now):
            line["status"] = "lost"
        return line

    def may_be_of_a_job(key: _Key) -> bool:
        held = holders[key] if single is None else single
        if isinstance(held, _File):
            return held.last[key] < 0
        return any(each.last[key] < 0 for each in held)

    # Rank lines and job records are few: read first, so that a job is known
    # before its ranks' place comes.
    early = {key: latest(key) for key in keys if may_be_of_a_job(key)}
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

    for key in keys:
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
    newest data of each."""
    return list(iter_runs(path, *more_paths, now=now))
