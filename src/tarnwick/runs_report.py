"""What the runs in results files cost: rows, groups and totals, as a table, CSV or JSON.

This is the logic of ``python -m tarnwick runs``. Runs are read with
:mod:`tarnwick.records`, which already gives one run per ``run_id`` and counts
a distributed job once. The summary streams over them: with ``--limit`` or
``--group-by`` it keeps only what it will show, so a results file of any
length is summarised in bounded memory.

A figure a record leaves null (never measured, or not a finite number) stays
``None`` here and prints as ``-``: it is never counted as 0.
"""

from __future__ import annotations

import csv
import dataclasses
import datetime
import errno
import fnmatch
import heapq
import io
import json
import logging
import math
import os
import stat
import sys
import unicodedata
from collections import Counter
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any

from tarnwick._money import HUGE, AmountTexts

__all__ = [
    "GROUP_BY", "MARKED_STATUSES", "STATUSES", "Filters", "Group", "RunRow", "Summary",
    "csv_text", "json_object", "local_time", "money_texts", "parse_date",
    "read_runs_of", "row_of", "summarise", "table_text", "terminal_text",
]

logger = logging.getLogger(__name__)

STATUSES = ("finished", "failed", "interrupted", "running", "lost")
# Runs that did not end as planned: reports mark them wherever they show a run.
MARKED_STATUSES = frozenset({"failed", "interrupted", "lost"})
GROUP_BY = ("name", "day", "week", "gpu")

UNNAMED = "(unnamed)"
UNKNOWN = "unknown"
# Names longer than this are cut in the text table; CSV and JSON keep them whole.
NAME_WIDTH = 40


@dataclasses.dataclass(frozen=True, slots=True)
class RunRow:
    """One run as the reports show it. A figure the record does not hold is None."""

    run_id: str | None
    name: str | None
    status: str
    started: datetime.datetime | None  # aware
    ended: datetime.datetime | None    # aware; the last time the run was seen
    hours: float | None
    num_gpus: int | None
    gpu_type: str | None
    baseline_usd: float | None
    tarnwick_usd: float | None
    saved_usd: float | None
    saved_pct: float | None
    vram_saved_gb: float | None = None
    scope: str | None = None
    world_size: int | None = None
    nodes: int | None = None
    # What the record says of the run beside its figures: the type of the
    # error that ended it, and its notes ("1 of 2 ranks recorded", ...).
    error: str | None = None
    notes: tuple[str, ...] = ()

    @property
    def gpu_hours(self) -> float | None:
        if self.hours is None or self.num_gpus is None:
            return None
        return self.hours * self.num_gpus


def _number(value: Any) -> float | None:
    # bool is an int, but a flag is never a figure.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        value = float(value)
    except OverflowError:
        # An integer of some 310 digits: no figure.
        return None
    return value if math.isfinite(value) else None


def _count(value: Any) -> int | None:
    # A count must multiply into a float figure.
    if isinstance(value, bool) or not isinstance(value, int) or not (
            0 <= value <= sys.float_info.max):
        return None
    return value


def _text(value: Any) -> str | None:
    return value if isinstance(value, str) else None


# Many runs share a status, a GPU type and a scope: one string each for all
# the rows kept, up to a bound on how many such strings are kept.
_SHARED: dict[str, str] = {status: status for status in STATUSES}
_SHARED_MAX = 4096


def _shared(value: Any) -> str | None:
    if not isinstance(value, str):
        return None
    if len(_SHARED) < _SHARED_MAX:
        return _SHARED.setdefault(value, value)
    return _SHARED.get(value, value)


def _time(value: Any) -> datetime.datetime | None:
    if not isinstance(value, str):
        return None
    try:
        moment = datetime.datetime.fromisoformat(value)
    except ValueError:
        return None
    # Records are written in UTC; a time without an offset is read as UTC too.
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment


def _span(hours: float | None) -> datetime.timedelta | None:
    if hours is None:
        return None
    try:
        return datetime.timedelta(hours=hours)
    except OverflowError:
        return None


def row_of(run: Mapping[str, Any]) -> RunRow:
    """The row of one run dict as ``tarnwick.records`` reads it."""
    hours = _number(run.get("training_hours"))
    started = _time(run.get("started_at"))
    finished = _time(run.get("finished_at"))
    ended = finished or _time(run.get("updated_at"))
    span = _span(hours)
    # Lines of the older format hold only the end and the duration.
    try:
        if started is None and finished is not None and span is not None:
            started = finished - span
        if ended is None and started is not None and span is not None:
            ended = started + span
    except OverflowError:
        pass
    status = _shared(run.get("status"))
    return RunRow(
        run_id=_text(run.get("run_id")),
        name=_text(run.get("run_name")),
        status=status if status in STATUSES else "finished",
        started=started,
        ended=ended,
        hours=hours,
        num_gpus=_count(run.get("num_gpus")),
        gpu_type=_shared(run.get("gpu_type")),
        baseline_usd=_number(run.get("baseline_total_cost_usd")),
        tarnwick_usd=_number(run.get("tarnwick_total_cost_usd")),
        saved_usd=_number(run.get("cost_savings_usd")),
        saved_pct=_number(run.get("cost_savings_pct")),
        vram_saved_gb=_number(run.get("vram_savings_gb")),
        scope=_shared(run.get("scope")),
        world_size=_count(run.get("world_size")),
        nodes=_count(run.get("nodes")),
        error=_text(run.get("error")),
        notes=_texts(run.get("notes")),
    )


def _texts(value: Any) -> tuple[str, ...]:
    if not isinstance(value, list):
        return ()
    return tuple(v for v in value if isinstance(v, str))


# --- reading -------------------------------------------------------------


def check_readable(path: str) -> None:
    """Raise OSError when ``path`` cannot be opened for reading, before any
    other file is read. A device is refused: /dev/zero would never end a
    line. A pipe is read, so that process substitution works."""
    mode = os.stat(path).st_mode
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        raise OSError(errno.EINVAL, "it is a device, not a results file", path)
    with open(path, "rb"):
        pass


def _run_key(run: Mapping[str, Any]) -> tuple[str, str] | None:
    # Not the job id: one launched job may track several runs, each of its own.
    if isinstance(run.get("run_id"), str):
        return ("run", run["run_id"])
    # Lines of the older format have no id: the same name and end is the same run.
    if isinstance(run.get("finished_at"), str):
        return ("line", f"{run.get('run_name')}\0{run['finished_at']}")
    return None


def read_runs_of(paths: Sequence[str]) -> Iterator[Mapping[str, Any]]:
    """The runs of every file in ``paths``, each run and each job once.

    The files are read as one by ``tarnwick.records.iter_runs``, so that a job
    whose ranks wrote files of their own (one per node) adds up across them.
    One file is streamed. Of several, copies of the same run (also of the
    older format, which has no id) are kept once: the one seen last (latest
    ``updated_at``), so these are gathered first.
    """
    from tarnwick.records import iter_runs

    if len(paths) == 1:
        yield from iter_runs(paths[0])
        return
    seen: dict[tuple[str, str], Mapping[str, Any]] = {}
    for run in iter_runs(*paths):
        key = _run_key(run)
        if key is None:
            yield run
            continue
        kept = seen.get(key)
        if kept is None or str(run.get("updated_at") or "") > str(kept.get("updated_at") or ""):
            seen[key] = run
    yield from seen.values()


# --- selecting and adding up ---------------------------------------------


def parse_date(text: str, *, end: bool = False) -> datetime.datetime:
    """An ISO date or date and time, as an aware moment in local time.

    A bare date means the start of that day, or with ``end`` the start of the
    next day, so that ``--until 2026-12-16`` takes in the whole day. A time
    without an offset is local time. Raises ValueError.
    """
    try:
        day = datetime.date.fromisoformat(text)
    except ValueError:
        pass
    else:
        try:
            if end:
                day += datetime.timedelta(days=1)
            return datetime.datetime.combine(day, datetime.time()).astimezone()
        except (OverflowError, ValueError):
            raise ValueError(f"{text!r} is past the edge of the calendar in local time") from None
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        raise ValueError(f"must be an ISO date such as 2026-12-01 "
                         f"(or a date and time), got {text!r}") from None
    if moment.tzinfo is not None:
        return moment
    try:
        return moment.astimezone()
    except (OverflowError, ValueError):
        raise ValueError(f"{text!r} is past the edge of the calendar in local time") from None


@dataclasses.dataclass(frozen=True)
class Filters:
    """Which runs to show. ``until`` is exclusive for a bare date (see parse_date)."""

    since: datetime.datetime | None = None
    until: datetime.datetime | None = None
    until_inclusive: bool = False
    name: str | None = None
    statuses: frozenset[str] | None = None

    def active(self) -> bool:
        return any(v is not None for v in (self.since, self.until, self.name, self.statuses))

    def keeps(self, row: RunRow) -> bool:
        if self.statuses is not None and row.status not in self.statuses:
            return False
        if self.name is not None and not fnmatch.fnmatchcase(row.name or "", self.name):
            return False
        if self.since is not None or self.until is not None:
            if row.started is None:
                return False
            if self.since is not None and row.started < self.since:
                return False
            if self.until is not None:
                if row.started > self.until or (row.started == self.until
                                                and not self.until_inclusive):
                    return False
        return True


def _add(total: float | None, value: float | None) -> float | None:
    # A sum of unmeasured figures stays unmeasured, not 0.
    if value is None:
        return total
    return value if total is None else total + value


@dataclasses.dataclass(slots=True)
class Group:
    """Runs added up: one group of ``--group-by``, or the totals."""

    key: str
    runs: int = 0
    hours: float | None = None
    gpu_hours: float | None = None
    baseline_usd: float | None = None
    tarnwick_usd: float | None = None
    saved_usd: float | None = None
    latest: datetime.datetime | None = None
    statuses: Counter[str] = dataclasses.field(default_factory=Counter)

    def add(self, row: RunRow) -> None:
        self.runs += 1
        self.hours = _add(self.hours, row.hours)
        self.gpu_hours = _add(self.gpu_hours, row.gpu_hours)
        self.baseline_usd = _add(self.baseline_usd, row.baseline_usd)
        self.tarnwick_usd = _add(self.tarnwick_usd, row.tarnwick_usd)
        self.saved_usd = _add(self.saved_usd, row.saved_usd)
        self.statuses[row.status] += 1
        if row.started is not None and (self.latest is None or row.started > self.latest):
            self.latest = row.started

    @property
    def saved_pct(self) -> float | None:
        # As the report does it: savings over the baseline cost.
        if self.saved_usd is None or self.baseline_usd is None or self.baseline_usd <= 0:
            return None
        return self.saved_usd / self.baseline_usd * 100.0

    @property
    def marked(self) -> dict[str, int]:
        """How many of its runs did not end as planned, by status."""
        return {s: self.statuses[s] for s in STATUSES if s in MARKED_STATUSES and self.statuses[s]}


def group_key(row: RunRow, group_by: str) -> str:
    """The group a run falls in: its name, local day or ISO week, or GPU type."""
    if group_by == "name":
        return row.name if row.name is not None else UNNAMED
    if group_by == "gpu":
        return row.gpu_type if row.gpu_type is not None else UNKNOWN
    local = local_time(row.started)
    if local is None:
        return UNKNOWN
    day = local.date()
    if group_by == "day":
        return day.isoformat()
    year, week, _ = day.isocalendar()
    return f"{year}-W{week:02d}"


def _newest_first(row: RunRow) -> tuple[bool, datetime.datetime]:
    # Runs without a known start go last.
    return (row.started is not None,
            row.started or datetime.datetime.min.replace(tzinfo=datetime.timezone.utc))


def _group_order(group_by: str) -> Callable[[Group], Any]:
    if group_by in ("day", "week"):
        # Newest period first, "unknown" last (ISO dates sort as text).
        return lambda g: (g.key != UNKNOWN, g.key if g.key != UNKNOWN else "")
    # Where the money went: the dearest group first.
    return lambda g: (g.tarnwick_usd if g.tarnwick_usd is not None else -math.inf,
                      g.runs, g.key)


@dataclasses.dataclass
class Summary:
    """What a report shows: runs newest first, groups in their order, totals
    of what is shown, and how many runs were read before filtering."""

    rows: list[RunRow]
    totals: Group
    read: int
    group_by: str | None = None
    groups: list[Group] | None = None
    # Whether ``rows`` holds every run shown (with groups it may be left out).
    rows_kept: bool = True


def summarise(runs: Iterable[Mapping[str, Any]], filters: Filters = Filters(), *,
              group_by: str | None = None, limit: int | None = None,
              keep_rows: bool = True) -> Summary:
    """Filter, order, limit and add up ``runs`` in one pass.

    Without ``group_by`` the rows are the newest ``limit`` runs (all without
    a limit); with it, the groups are the first ``limit`` groups in their
    order, and ``rows`` the runs in them when ``keep_rows``. The totals are
    those of what is shown.
    """
    if group_by is not None and group_by not in GROUP_BY:
        raise ValueError(f"group_by must be one of {', '.join(GROUP_BY)}, got {group_by!r}")
    read = 0

    def selected() -> Iterator[RunRow]:
        nonlocal read
        for run in runs:
            read += 1
            row = row_of(run)
            if filters.keeps(row):
                yield row

    if group_by is None:
        if limit is None:
            rows = sorted(selected(), key=_newest_first, reverse=True)
        else:
            # A heap of the newest rows: memory for `limit` rows, whatever the input.
            rows = heapq.nlargest(limit, selected(), key=_newest_first)
        totals = Group("total")
        for row in rows:
            totals.add(row)
        return Summary(rows=rows, totals=totals, read=read)

    groups: dict[str, Group] = {}
    kept: list[RunRow] = []
    for row in selected():
        key = group_key(row, group_by)
        group = groups.get(key)
        if group is None:
            group = groups[key] = Group(key)
        group.add(row)
        if keep_rows:
            kept.append(row)
    shown = sorted(groups.values(), key=_group_order(group_by), reverse=True)
    if limit is not None:
        shown = shown[:limit]
        keys = {g.key for g in shown}
        kept = [row for row in kept if group_key(row, group_by) in keys]
    kept.sort(key=_newest_first, reverse=True)
    totals = Group("total")
    for group in shown:
        totals.runs += group.runs
        totals.hours = _add(totals.hours, group.hours)
        totals.gpu_hours = _add(totals.gpu_hours, group.gpu_hours)
        totals.baseline_usd = _add(totals.baseline_usd, group.baseline_usd)
        totals.tarnwick_usd = _add(totals.tarnwick_usd, group.tarnwick_usd)
        totals.saved_usd = _add(totals.saved_usd, group.saved_usd)
        totals.statuses.update(group.statuses)
        if group.latest is not None and (totals.latest is None or group.latest > totals.latest):
            totals.latest = group.latest
    return Summary(rows=kept, totals=totals, read=read, group_by=group_by,
                   groups=shown, rows_kept=keep_rows)


# --- formatting ----------------------------------------------------------


def finite(value: float | None) -> float | None:
    """A figure as the outputs show it: a sum past the float range is not
    available, like a figure never measured."""
    return value if value is None or math.isfinite(value) else None


def local_time(moment: datetime.datetime | None) -> datetime.datetime | None:
    """``moment`` in local time; None when that falls off the calendar (a
    start in year 9999 seen east of UTC)."""
    if moment is None:
        return None
    try:
        return moment.astimezone()
    except (OverflowError, ValueError):
        return None


def money_texts(summary: Summary, *, grouping: bool = False,
                shown: int | None = None) -> AmountTexts:
    """The texts of every amount ``summary`` shows (of its first ``shown``
    rows and groups), printed together: no two different amounts alike, no
    non-zero one as zero."""
    values: list[float | None] = []
    for row in summary.rows[:shown]:
        values += (row.baseline_usd, row.tarnwick_usd, row.saved_usd)
    for group in [*(summary.groups or ())[:shown], summary.totals]:
        values += (group.baseline_usd, group.tarnwick_usd, group.saved_usd)
    return AmountTexts(values, grouping=grouping)


def percent(value: float | None) -> str:
    value = finite(value)
    return "-" if value is None else f"{value:.1f}"


def hours_text(value: float | None) -> str:
    value = finite(value)
    if value is None:
        return "-"
    return f"{value:.2f}" if abs(value) < HUGE else f"{value:.3e}"


def gigabytes(value: float | None) -> str:
    """Memory as the report prints it, one decimal; ``-`` when not measured."""
    value = finite(value)
    return "-" if value is None else f"{value:.1f} GB"


def local_start(row_or_time: RunRow | datetime.datetime | None) -> str:
    """A start in local time to the minute, or ``-``."""
    moment = row_or_time.started if isinstance(row_or_time, RunRow) else row_or_time
    local = local_time(moment)
    # isoformat, not strftime: the year 1 is 0001 there.
    return "-" if local is None else local.isoformat(sep=" ", timespec="minutes")[:16]


def terminal_text(text: str) -> str:
    """The user's free text (a name, a GPU type, a note) as it may reach a
    terminal: a control character, an escape sequence's start among them,
    becomes ``?``."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else "?" for c in text)


def text_width(text: str) -> int:
    """Columns ``text`` takes in a terminal: wide (CJK) characters two,
    combining marks none."""
    if text.isascii():
        # Nearly every cell: no table lookup per character.
        return len(text)
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def _cut(text: str, width: int) -> str:
    if text_width(text) <= width:
        return text
    kept, used = [], 0
    for c in text:
        used += text_width(c)
        if used > width - 3:
            break
        kept.append(c)
    return "".join(kept) + "..."


def gpus_text(row: RunRow) -> str:
    """Count × type, as the report writes the GPUs of a run."""
    count = "-" if row.num_gpus is None else str(row.num_gpus)
    return f"{count}× {terminal_text(row.gpu_type) if row.gpu_type is not None else '-'}"


def display_name(name: str | None, width: int | None = NAME_WIDTH) -> str:
    if name is None:
        return UNNAMED
    name = terminal_text(name)
    return name if width is None else _cut(name, width)


def run_notes(row: RunRow) -> list[str]:
    """What the record says of the run beside its figures, error first."""
    return ([f"ended by {row.error}"] if row.error else []) + list(row.notes)


def notes_text(row: RunRow) -> str:
    return "; ".join(terminal_text(note) for note in run_notes(row))


def marked_text(counts: Mapping[str, int]) -> str:
    """``1 failed, 2 lost``, or ``-`` when every run ended as planned."""
    return ", ".join(f"{n} {s}" for s, n in counts.items()) or "-"


# The notes column of the table holds a mark; the texts follow the table.
RUN_COLUMNS = ("name", "status", "notes", "start", "hours", "GPUs", "VRAM saved",
               "baseline $", "with Tarnwick $", "saved $", "saved %")
GROUP_COLUMNS = ("runs", "hours", "GPU-hours", "baseline $", "with Tarnwick $",
                 "saved $", "saved %", "not finished")
# Text columns are left-aligned, figures right-aligned.
_RUN_LEFT = {0, 1, 2, 3, 5}
RUN_NUMERIC = frozenset(range(len(RUN_COLUMNS))) - _RUN_LEFT
GROUP_NUMERIC = frozenset(range(1, 8))
_GROUP_LEFT = {0, 8}


def run_cells(row: RunRow, money: Callable[[float | None], str],
              name_width: int | None = NAME_WIDTH, mark: str = "") -> list[str]:
    """The cells of a run in ``RUN_COLUMNS``; ``mark`` goes in the notes column."""
    return [display_name(row.name, name_width), row.status, mark, local_start(row),
            hours_text(row.hours), gpus_text(row), gigabytes(row.vram_saved_gb),
            money(row.baseline_usd),
            money(row.tarnwick_usd), money(row.saved_usd), percent(row.saved_pct)]


def group_cells(group: Group, money: Callable[[float | None], str]) -> list[str]:
    return [display_name(group.key), str(group.runs), hours_text(group.hours),
            hours_text(group.gpu_hours), money(group.baseline_usd), money(group.tarnwick_usd),
            money(group.saved_usd), percent(group.saved_pct), marked_text(group.marked)]


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def total_run_cells(totals: Group, money: Callable[[float | None], str]) -> list[str]:
    gpu_hours = finite(totals.gpu_hours)
    gpu_hours_text = "" if gpu_hours is None else f"{hours_text(gpu_hours)} GPU-h"
    # Memory saved by different runs does not add up to anything.
    return ["total", _plural(totals.runs, "run"), "", "", hours_text(totals.hours),
            gpu_hours_text, "", money(totals.baseline_usd), money(totals.tarnwick_usd),
            money(totals.saved_usd), percent(totals.saved_pct)]


def _aligned(header: Sequence[str], body: Sequence[Sequence[str]],
             footer: Sequence[str], left: set[int]) -> str:
    everything = [header, *body, footer]
    widths = [max(text_width(cells[i]) for cells in everything) for i in range(len(header))]

    def line(cells: Sequence[str]) -> str:
        # Padded by the columns a cell takes, not its characters: a CJK name
        # is twice as wide as it is long.
        return "  ".join(cell + " " * (w - text_width(cell)) if i in left
                         else " " * (w - text_width(cell)) + cell
                         for i, (cell, w) in enumerate(zip(cells, widths))).rstrip()

    rule = "  ".join("-" * w for w in widths)
    return "\n".join([line(header), *(line(cells) for cells in body), rule, line(footer)])


def table_text(summary: Summary) -> str:
    """The aligned table: one line per run (or group), then the totals line;
    under it the notes of the runs marked in the notes column."""
    money = money_texts(summary)
    if summary.groups is None:
        body, notes = [], []
        for row in summary.rows:
            text = notes_text(row)
            mark = ""
            if text:
                notes.append(text)
                mark = f"[{len(notes)}]"
            body.append(run_cells(row, money, mark=mark))
        table = _aligned(RUN_COLUMNS, body, total_run_cells(summary.totals, money), _RUN_LEFT)
        if notes:
            table += "\n\nnotes:\n" + "\n".join(
                f"  [{i}] {text}" for i, text in enumerate(notes, 1))
        return table
    header = (str(summary.group_by), *GROUP_COLUMNS)
    return _aligned(header, [group_cells(g, money) for g in summary.groups],
                    group_cells(dataclasses.replace(summary.totals, key="total"), money),
                    _GROUP_LEFT)


def _iso(moment: datetime.datetime | None) -> str | None:
    return None if moment is None else moment.isoformat()


def run_object(row: RunRow) -> dict[str, Any]:
    return {
        "run_id": row.run_id, "run_name": row.name, "status": row.status,
        "started_at": _iso(row.started), "training_hours": row.hours,
        "num_gpus": row.num_gpus, "gpu_type": row.gpu_type, "gpu_hours": finite(row.gpu_hours),
        "baseline_cost_usd": row.baseline_usd, "tarnwick_cost_usd": row.tarnwick_usd,
        "cost_savings_usd": row.saved_usd, "cost_savings_pct": row.saved_pct,
        "vram_savings_gb": row.vram_saved_gb, "scope": row.scope, "world_size": row.world_size, "nodes": row.nodes,
        "error": row.error, "notes": list(row.notes),
    }


def _sums(group: Group) -> dict[str, Any]:
    return {"runs": group.runs, "training_hours": finite(group.hours),
            "gpu_hours": finite(group.gpu_hours),
            "baseline_cost_usd": finite(group.baseline_usd),
            "tarnwick_cost_usd": finite(group.tarnwick_usd),
            "cost_savings_usd": finite(group.saved_usd),
            "cost_savings_pct": finite(group.saved_pct)}


TOTALS_KEYS = ("runs", "gpu_hours", "baseline_cost_usd", "tarnwick_cost_usd", "cost_savings_usd")


def json_object(summary: Summary) -> dict[str, Any]:
    """``{"runs": [...], "totals": {...}}``, and with groups ``group_by`` and
    ``groups`` too; ``totals`` holds the ``TOTALS_KEYS``. Unknown figures are null."""
    out: dict[str, Any] = {"runs": [run_object(row) for row in summary.rows]}
    if summary.groups is not None:
        out["group_by"] = summary.group_by
        out["groups"] = [{"group": g.key, **_sums(g),
                          "statuses": {s: g.statuses[s] for s in STATUSES if g.statuses[s]}}
                         for g in summary.groups]
    # Exactly the documented keys: other programs read them.
    totals = _sums(summary.totals)
    out["totals"] = {key: totals[key] for key in TOTALS_KEYS}
    return out


def _csv_figure(value: float | int | None) -> str:
    # Full precision for spreadsheets; an unknown figure is an empty cell, not 0.
    return "" if value is None or not math.isfinite(value) else repr(value)


# A spreadsheet reads a cell beginning with one of these as a formula.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def _csv_cell(text: str | None) -> str:
    """A text cell (a name, GPU type, note or status) as CSV holds it: one a
    spreadsheet would run as a formula gets a leading ``'``. Figures are
    never text cells, so a negative amount stays a number."""
    if text is None:
        return ""
    return "'" + text if text.startswith(_FORMULA_START) else text


CSV_RUN_HEADER = ("run_id", "name", "status", "started_at", "training_hours", "num_gpus",
                  "gpu_type", "gpu_hours", "baseline_cost_usd", "tarnwick_cost_usd",
                  "cost_savings_usd", "cost_savings_pct", "vram_savings_gb", "error", "notes")
CSV_GROUP_HEADER = ("group", "runs", *STATUSES, "training_hours", "gpu_hours",
                    "baseline_cost_usd", "tarnwick_cost_usd", "cost_savings_usd",
                    "cost_savings_pct")


class _CsvWriter:
    """csv.writer with lines ending in ``\n``, which then leaves a carriage
    return in a cell unquoted and the file unreadable: such a row is quoted
    whole."""

    def __init__(self, buffer: io.StringIO) -> None:
        self._minimal = csv.writer(buffer, lineterminator="\n")
        self._quoted = csv.writer(buffer, lineterminator="\n", quoting=csv.QUOTE_ALL)

    def writerow(self, cells: Sequence[Any]) -> None:
        quoted = any(isinstance(c, str) and "\r" in c for c in cells)
        (self._quoted if quoted else self._minimal).writerow(cells)


def csv_text(summary: Summary, *, terminal: bool = False) -> str:
    """The rows (or groups) as CSV with a header line; start times are local
    ISO 8601 with their offset, notes one cell joined by ``; ``. For a
    ``terminal``, text cells have their control characters shown as ``?``."""
    def csv_cell(text: str | None) -> str:
        return _csv_cell(text if text is None or not terminal else terminal_text(text))

    buffer = io.StringIO()
    writer = _CsvWriter(buffer)
    if summary.groups is None:
        writer.writerow(CSV_RUN_HEADER)
        for row in summary.rows:
            writer.writerow([
                csv_cell(row.run_id), csv_cell(row.name), csv_cell(row.status),
                _iso(local_time(row.started)) or "",
                _csv_figure(row.hours), _csv_figure(row.num_gpus), csv_cell(row.gpu_type),
                _csv_figure(row.gpu_hours), _csv_figure(row.baseline_usd),
                _csv_figure(row.tarnwick_usd), _csv_figure(row.saved_usd),
                _csv_figure(row.saved_pct), _csv_figure(row.vram_saved_gb),
                csv_cell(row.error), csv_cell("; ".join(row.notes))])
    else:
        writer.writerow((summary.group_by, *CSV_GROUP_HEADER[1:]))
        for g in summary.groups:
            writer.writerow([
                csv_cell(g.key), g.runs, *(g.statuses[s] for s in STATUSES),
                _csv_figure(g.hours), _csv_figure(g.gpu_hours), _csv_figure(g.baseline_usd),
                _csv_figure(g.tarnwick_usd), _csv_figure(g.saved_usd),
                _csv_figure(g.saved_pct)])
    return buffer.getvalue()


def no_runs_text(summary: Summary, paths: Sequence[str], filters: Filters) -> str:
    """The one line printed instead of an empty table."""
    where = repr(paths[0]) if len(paths) == 1 else f"the {len(paths)} files"
    if summary.read == 0:
        return f"No runs in {where}."
    return f"No runs match the filters ({_plural(summary.read, 'run')} in {where})."


# --- the command ---------------------------------------------------------


def _plot_format(path: str) -> str | None:
    suffix = path.rsplit(".", 1)[-1].lower() if "." in path else ""
    return suffix if suffix in ("png", "svg") else None


def run_command(args: Any, error: Callable[[str], None]) -> int:
    """``python -m tarnwick runs``: ``args`` as the command line parsed them;
    ``error`` ends the command with status 2 and one line."""
    if args.plot is not None and _plot_format(args.plot) is None:
        error(f"argument --plot: must name a .png or .svg file, got {args.plot!r}")
    if args.plot is not None:
        from tarnwick import runs_charts
        try:
            runs_charts.require_matplotlib()
        except ImportError as exc:
            error(f"argument --plot: {exc}")
    since = until = None
    for option, text in (("since", args.since), ("until", args.until)):
        if text is None:
            continue
        try:
            moment = parse_date(text, end=option == "until")
        except ValueError as exc:
            error(f"argument --{option}: {terminal_text(str(exc))}")
            return 2
        if option == "since":
            since = moment
        else:
            until = moment
    if since is not None and until is not None and since >= until:
        error(f"argument --since: {args.since} is not before --until {args.until}")
    filters = Filters(since=since, until=until,
                      until_inclusive=not _is_bare_date(args.until), name=args.name,
                      statuses=None if not args.status else frozenset(args.status))
    for path in args.files:
        try:
            check_readable(path)
        except OSError as exc:
            error(f"argument FILE: cannot read {path!r}: {exc.strerror or exc}")

    # Rows of every run are needed for the page's chart of savings over time
    # and for JSON; a plain grouped table keeps only its groups.
    keep_rows = args.group_by is None or args.json or args.html is not None
    # Torn lines are reported by tarnwick.records on its logger, one line each.
    try:
        summary = summarise(read_runs_of(args.files), filters, group_by=args.group_by,
                            limit=args.limit, keep_rows=keep_rows)
    except OSError as exc:
        name = exc.filename if exc.filename is not None else args.files[0]
        error(f"argument FILE: cannot read {name!r}: {exc.strerror or exc}")
        return 2

    warn_unshown(summary)
    # Files first: a file that cannot be written is an error with nothing printed.
    if args.html is not None or args.plot is not None:
        from tarnwick import runs_charts

        # One word on a missing font for the page and the chart together.
        with runs_charts.missing_glyphs_named():
            _write_outputs(args, summary, error)
    empty = summary.totals.runs == 0
    if args.json:
        # Written as it is encoded: the text of every run is never held whole.
        encoder = json.JSONEncoder(indent=2, ensure_ascii=False, allow_nan=False)
        sys.stdout.writelines(encoder.iterencode(json_object(summary)))
        sys.stdout.write("\n")
    elif args.csv:
        # Piped, the cells stay as the records hold them.
        sys.stdout.write(csv_text(summary, terminal=sys.stdout.isatty()))
    elif not empty:
        sys.stdout.write(table_text(summary) + "\n")
    if empty:
        # Machine-readable output stays valid; the note goes beside it.
        stream = sys.stderr if (args.json or args.csv) else sys.stdout
        stream.write(no_runs_text(summary, args.files, filters) + "\n")
    return 0


def warn_unshown(summary: Summary) -> None:
    """One warning for each kind of figure the outputs show as not available
    although the record holds it: a sum past the float range, a start that
    local time cannot hold."""
    groups = [*(summary.groups or ()), summary.totals]
    sums = [(g.hours, g.gpu_hours, g.baseline_usd, g.tarnwick_usd, g.saved_usd)
            for g in groups] + [(row.gpu_hours,) for row in summary.rows]
    if any(v is not None and not math.isfinite(v) for figures in sums for v in figures):
        logger.warning("a sum is past the largest number a float holds: "
                       "it is shown as not available")
    # Only the first and last years can fall off the calendar.
    edge = sum(1 for row in summary.rows
               if row.started is not None and row.started.year in (1, 9999)
               and local_time(row.started) is None)
    if edge:
        logger.warning("%s at the edge of the calendar cannot be shown in local time: "
                       "shown as not available", _plural(edge, "start"))


def _is_bare_date(text: str | None) -> bool:
    if text is None:
        return True
    try:
        datetime.date.fromisoformat(text)
    except ValueError:
        return False
    return True


def _write_outputs(args: Any, summary: Summary, error: Callable[[str], None]) -> None:
    from tarnwick import runs_charts

    if args.plot is not None:
        try:
            runs_charts.save_bar_chart(summary, args.plot)
        except OSError as exc:
            error(f"argument --plot: cannot write {args.plot!r}: {exc.strerror or exc}")
    if args.html is not None:
        from tarnwick import runs_html

        page = runs_html.render_page(summary, args.files)
        try:
            with open(args.html, "w", encoding="utf-8") as out:
                out.write(page)
        except OSError as exc:
            error(f"argument --html: cannot write {args.html!r}: {exc.strerror or exc}")

