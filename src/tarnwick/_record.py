"""The shape of a record line, defined once for the writer, the job record
and the readers: its version, its keys in order, and what bounds its text.

A line is a header (who, when, what status), a placement (where in a job),
the run's settings, notes, prices and tags, then the sixteen figures of a ``CostReport``.
"""

from __future__ import annotations

import datetime
import os
import socket
from typing import Any, Protocol

__all__ = ["FIRST_FORMAT", "MAX_NAME_CHARS", "MAX_NOTES", "MAX_TAGS", "MAX_TAG_KEY_CHARS",
           "MAX_TAG_VALUE_CHARS", "MEASUREMENTS", "NOTE_LENGTH", "REQUIRED", "SCHEMA",
           "check_length", "dropped_note", "error_name", "header", "header_of", "job_placement",
           "kept_notes", "note_text", "placement_fields"]

SCHEMA = 2
"""The version of the record format written now."""

MEASUREMENTS = ("baseline_vram_gb", "tarnwick_vram_gb", "throughput_overhead_pct")
"""The measurements a run is fed; ``measured`` says which of them were."""

# What a line holds is bounded, so that it stays far below the longest line a
# reader takes (``_results_file.MAX_LINE_BYTES``), even with every character
# written as a 12-byte escape.
NOTE_LENGTH = 200
MAX_NOTES = 100
MAX_NAME_CHARS = 1000
# Tags: keys are plain ASCII (never escaped), values at most 256 characters;
# twenty at their longest take some 64 kB.
MAX_TAGS = 20
MAX_TAG_KEY_CHARS = 64
MAX_TAG_VALUE_CHARS = 256

FIRST_FORMAT: dict[str, Any] = {
    "schema": 1, "run_id": None, "run_name": None, "status": "finished", "scope": "process",
    "started_at": None, "updated_at": None, "finished_at": None, "host": None, "pid": None,
    "job_id": None, "rank": None, "local_rank": None, "world_size": 1, "nodes": 1,
    "checkpoint_seconds": None,
    "measured": dict.fromkeys(MEASUREMENTS, True),
    "error": None, "notes": ["written in the first record format"], "prices": None,
    "tags": {},
}
"""What a line of the first format (one line per finished run, no ``schema``)
lacks, filled in by the readers so that every run has every key."""

REQUIRED: tuple[tuple[str, type | tuple[type, ...]], ...] = (
    ("run_id", str), ("status", str), ("measured", dict), ("started_at", str),
    ("updated_at", str), ("training_hours", (int, float)), ("num_gpus", int))
"""What a reader relies on in a line of the current format, with its type."""


class Place(Protocol):
    """Where a process stands in a job (``_distributed.Placement``)."""

    @property
    def rank(self) -> int | None: ...
    @property
    def local_rank(self) -> int | None: ...
    @property
    def world_size(self) -> int: ...


def header(run_id: str, run_name: str | None, status: str, started_at: datetime.datetime,
           updated_at: datetime.datetime,
           finished_at: datetime.datetime | None) -> dict[str, Any]:
    """The first keys of a line of this process."""
    return header_of(run_id, run_name, status, "process", started_at.isoformat(),
                     updated_at.isoformat(),
                     None if finished_at is None else finished_at.isoformat(),
                     socket.gethostname(), os.getpid())


def header_of(run_id: str, run_name: str | None, status: str, scope: str, started_at: str,
              updated_at: str, finished_at: str | None, host: str | None,
              pid: int | None) -> dict[str, Any]:
    """The first keys of a line, ``schema`` and ``run_id`` leading: the readers
    know a writer's line by that start."""
    return {"schema": SCHEMA, "run_id": run_id, "run_name": run_name, "status": status,
            "scope": scope, "started_at": started_at, "updated_at": updated_at,
            "finished_at": finished_at, "host": host, "pid": pid}


def placement_fields(place: Place | None, job_id: str | None) -> dict[str, Any]:
    """Where the line's process stands: a process of its own, or a rank."""
    if place is None or place.rank is None:
        return {"scope": "process", "job_id": None, "rank": None, "local_rank": None,
                "world_size": 1, "nodes": 1}
    return {"scope": "rank", "job_id": job_id, "rank": place.rank,
            "local_rank": place.local_rank, "world_size": place.world_size, "nodes": None}


def job_placement(job_id: str | None, world_size: int, nodes: int) -> dict[str, Any]:
    """Where a job record stands: the whole job, on ``nodes`` hosts."""
    return {"job_id": job_id, "rank": None, "local_rank": None, "world_size": world_size,
            "nodes": nodes}


def check_length(name: str, value: object) -> None:
    """Refuse a name (a run's, a GPU type's) longer than a line should hold."""
    if isinstance(value, str) and len(value) > MAX_NAME_CHARS:
        raise ValueError(f"{name} must be at most {MAX_NAME_CHARS} characters long, "
                         f"got {len(value)}")


def dropped_note(count: int) -> str:
    return f"{count} more notes dropped: a run keeps its first {MAX_NOTES}"


def kept_notes(notes: list[str]) -> list[str]:
    """The first ``MAX_NOTES`` of ``notes``, then one saying how many more
    were dropped."""
    if len(notes) <= MAX_NOTES:
        return list(notes)
    return [*notes[:MAX_NOTES], dropped_note(len(notes) - MAX_NOTES)]


def note_text(text: str) -> str:
    """A note as a line keeps it: one line, cut to ``NOTE_LENGTH``."""
    return " ".join(text.split())[:NOTE_LENGTH]


def error_name(exc_type: type[BaseException]) -> str:
    return exc_type.__name__[:NOTE_LENGTH]
