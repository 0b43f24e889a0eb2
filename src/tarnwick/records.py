"""Reading a results file back: one dict per run, each job counted once.

    from tarnwick.records import read_runs

    for run in read_runs("runs.jsonl"):
        print(run["run_name"], run["status"], run["tarnwick_total_cost_usd"])

The file is read line by line: memory grows with the number of runs, not
with the number of lines. Each run is the last line written with its
``run_id``. A run whose last line says ``"running"`` and was written more
than twice its checkpoint interval ago comes back as ``"lost"``: its process
ended without saying so (killed, or its machine went away). A line that is
not a whole JSON object (torn by a disk that failed, or garbled) is skipped
with one warning on the ``tarnwick.records`` logger naming its line number.
Lines without ``schema`` (the first format, one line per finished run) come
back as finished runs with ``schema`` 1 and ``run_id`` None.

A distributed job is one run: its job record (``scope`` ``"job"``) when rank 0
wrote one, else its ranks' lines added up by the rules of ``tarnwick._jobs``.
Runs tracked in turn within one launched job (a sweep, a restart) share its
id and are runs of their own: each rank's n-th run adds up with the others' n-th.
Given several files (each node's own, say), a job is one run across them.
"""

import datetime
import json
import logging
import os
from collections.abc import Iterable, Iterator
from typing import Any, BinaryIO

from tarnwick import _jobs

__all__ = ["iter_runs", "read_runs"]

logger = logging.getLogger("tarnwick.records")

# What a first-format line lacks, filled in so that every run has every key.
_FIRST_FORMAT = {
    "schema": 1, "run_id": None, "run_name": None, "status": "finished", "scope": "process",
    "started_at": None, "updated_at": None, "finished_at": None, "host": None, "pid": None,
    "job_id": None, "rank": None, "local_rank": None, "world_size": 1, "nodes": 1,
    "checkpoint_seconds": None,
    "measured": {"baseline_vram_gb": True, "tarnwick_vram_gb": True,
                 "throughput_overhead_pct": True},
    "error": None, "notes": ["written in the first record format"], "prices": None,
}


# A record line is a few kB; anything far longer is garbage, not a run.
from tarnwick._results_file import MAX_LINE_BYTES as _MAX_LINE_BYTES  # noqa: E402

# What a reader relies on in a line of the current format.
_REQUIRED = {"run_id": str, "status": str, "measured": dict, "started_at": str,
             "updated_at": str, "training_hours": (int, float), "num_gpus": int}


def _is_whole(line: dict[str, Any]) -> bool:
    return all(isinstance(line.get(key), kind) for key, kind in _REQUIRED.items())


def _is_first_format(line: dict[str, Any]) -> bool:
    return (isinstance(line.get("training_hours"), (int, float))
            and isinstance(line.get("num_gpus"), int)
            and isinstance(line.get("finished_at"), (str, type(None))))


def _raw_lines(results: BinaryIO) -> Iterator[bytes | None]:
    """The file's lines; None for one longer than any record, which is
    passed over without being held in memory."""
    while raw := results.readline(_MAX_LINE_BYTES + 1):
        if len(raw) <= _MAX_LINE_BYTES or raw.endswith(b"\n"):
            yield raw
            continue
        while raw and not raw.endswith(b"\n"):
            raw = results.readline(_MAX_LINE_BYTES)
        yield None


def _lines(path: str | os.PathLike[str]) -> Iterator[dict[str, Any]]:
    """The records of the file in order, torn lines skipped with a warning."""
    shown = os.fsdecode(path)
    with open(path, "rb") as results:
        for number, raw in enumerate(_raw_lines(results), 1):
            if raw is not None and not raw.strip():
                continue
            try:
                line = json.loads(raw) if raw is not None else None
            except ValueError:
                line = None
            if not isinstance(line, dict) or not (
                    _is_whole(line) if "schema" in line else _is_first_format(line)):
                logger.warning("%s: line %d is not a whole record; skipped", shown, number)
                continue
            if "schema" not in line:
                line = {**_FIRST_FORMAT, **line, "updated_at": line.get("finished_at")}
            yield line


def _is_lost(line: dict[str, Any], now: datetime.datetime) -> bool:
    interval = line.get("checkpoint_seconds")
    if line.get("status") != "running" or not isinstance(interval, (int, float)):
        return False
    try:
        # A time without a zone (not written here) cannot be compared: not judged.
        age = now - datetime.datetime.fromisoformat(line["updated_at"])
    except (TypeError, ValueError, KeyError):
        return False
    return age.total_seconds() > 2 * interval


def iter_runs(path: str | os.PathLike[str], *more_paths: str | os.PathLike[str],
              now: datetime.datetime | None = None) -> Iterator[dict[str, Any]]:
    """The runs of the results file at ``path``, in the order of their first
    lines (a run's first line is written when it starts, unless its
    checkpoints were turned off).

    With ``more_paths``, the runs of all the files as one: a job whose ranks
    wrote to different files is one run, and a run found in several files
    (a copy) is its newest line.

    ``now`` (an aware datetime; default: the current time) is the moment a
    ``"running"`` line is judged ``"lost"`` against. OSError when a file
    cannot be read.
    """
    if now is None:
        now = datetime.datetime.now(datetime.timezone.utc)
    # The last line of each run; first-format lines are runs of their own.
    runs: dict[Any, dict[str, Any]] = {}
    kept_from: dict[Any, int] = {}
    number = 0
    for index, each in enumerate((path, *more_paths)):
        for line in _lines(each):
            number += 1
            key = line["run_id"] if line["run_id"] is not None else number
            kept = runs.get(key)
            # Within a file the later line is the newer; between files, the
            # one updated last.
            if kept is None or kept_from[key] == index or line["updated_at"] >= kept["updated_at"]:
                runs[key], kept_from[key] = line, index

    for line in runs.values():
        if _is_lost(line, now):
            line["status"] = "lost"
    # The rank lines of a job without its record add up: the n-th run of each
    # rank (in the order of first lines) with the n-th of the others, as one
    # launched job may track several runs in turn (a sweep), or start again.
    groups: dict[tuple[str, int], list[dict[str, Any]]] = {}
    for line, group in _rank_groups(runs.values()):
        if group is not None:
            groups.setdefault(group, []).append(line)
    # What the job records cover: from their first rank's start to their last one's end.
    recorded: dict[str, list[tuple[str, str]]] = {}
    for line in runs.values():
        if line.get("scope") == "job" and line.get("job_id") is not None:
            recorded.setdefault(line["job_id"], []).append(
                (line["started_at"], line["updated_at"]))

    for line, group in _rank_groups(runs.values()):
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
