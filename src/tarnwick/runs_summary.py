"""Which runs the runs report shows, in what order, and added up how.

The summary streams over the runs: with ``--limit`` or ``--group-by`` it
keeps only what it will show, so a results file of any length is summarised
in bounded memory.
"""

from __future__ import annotations

import dataclasses
import datetime
import fnmatch
import heapq
import math
import operator
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any

from tarnwick._tags import check_key
from tarnwick.runs_model import UNNAMED, Group, RunRow, Summary, TagSet, local_time, row_of

__all__ = ["GROUP_BY", "TAG_GROUP", "UNKNOWN", "Filters", "check_group_by", "group_key",
           "parse_date", "summarise", "summarise_rows", "untagged"]

GROUP_BY = ("name", "day", "week", "gpu")
# ``tag:KEY`` groups by the value of a tag.
TAG_GROUP = "tag:"
# The group of a run whose GPU type or start is not known.
UNKNOWN = "unknown"


def untagged(key: str) -> str:
    """The group of the runs without a ``key`` tag, as every output names it."""
    return f"(no {key} tag)"


def check_group_by(text: str) -> str:
    """``text`` when it is one of ``GROUP_BY`` or ``tag:KEY``; else ValueError."""
    if text in GROUP_BY:
        return text
    if text.startswith(TAG_GROUP):
        check_key(text[len(TAG_GROUP):])
        return text
    raise ValueError(f"must be one of {', '.join(GROUP_BY)} or tag:KEY, got {text!r}")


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
    # (key, value) pairs a run must all have.
    tags: TagSet = ()

    def active(self) -> bool:
        return bool(self.tags) or any(
            v is not None for v in (self.since, self.until, self.name, self.statuses))

    def keeps(self, row: RunRow) -> bool:
        if self.statuses is not None and row.status not in self.statuses:
            return False
        if self.tags and not all(tag in row.tags for tag in self.tags):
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


def group_key(row: RunRow, group_by: str) -> str:
    """The group a run falls in: its name, local day or ISO week, GPU type,
    or the value of its tag (``tag:KEY``)."""
    if group_by == "name":
        return row.name if row.name is not None else UNNAMED
    if group_by.startswith(TAG_GROUP):
        key = group_by[len(TAG_GROUP):]
        for tag, value in row.tags:
            if tag == key:
                return value
        return untagged(key)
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


# Runs without a known start go last. One int per row, not a tuple and a
# datetime: sorting a million rows makes a key for each at once, here
# without a call of ours in between.
_newest_first: Callable[[RunRow], int] = operator.attrgetter("start_order")


def _group_order(group_by: str) -> Callable[[Group], Any]:
    if group_by in ("day", "week"):
        # Newest period first, "unknown" last (ISO dates sort as text).
        return lambda g: (g.key != UNKNOWN, g.key if g.key != UNKNOWN else "")
    # Where the money went: the dearest group first.
    return lambda g: (g.tarnwick_usd if g.tarnwick_usd is not None else -math.inf,
                      g.runs, g.key)


def summarise(runs: Iterable[Mapping[str, Any]], filters: Filters = Filters(), *,
              group_by: str | None = None, limit: int | None = None,
              keep_rows: bool = True) -> Summary:
    """``summarise_rows`` of the rows of ``runs``, each made as it comes."""
    return summarise_rows(map(row_of, runs), filters, group_by=group_by, limit=limit,
                          keep_rows=keep_rows)


def summarise_rows(rows: Iterable[RunRow], filters: Filters = Filters(), *,
                   group_by: str | None = None, limit: int | None = None,
                   keep_rows: bool = True) -> Summary:
    """Filter, order, limit and add up the rows of runs in one pass.

    Without ``group_by`` the rows are the newest ``limit`` runs (all without
    a limit); with it, the groups are the first ``limit`` groups in their
    order, and ``rows`` the runs in them when ``keep_rows``. The totals are
    those of what is shown.
    """
    if group_by is not None:
        try:
            check_group_by(group_by)
        except ValueError as exc:
            raise ValueError(f"group_by {exc}") from None
    read = 0

    def selected() -> Iterator[RunRow]:
        nonlocal read
        keeps = filters.keeps if filters.active() else None
        for row in rows:
            read += 1
            if keeps is None or keeps(row):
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
        totals.merge(group)
    return Summary(rows=kept, totals=totals, read=read, group_by=group_by,
                   groups=shown, rows_kept=keep_rows)
