"""Reading a PostgreSQL results store back: the index of each run's last
line, those lines' text in batches, a run's earlier lines, and a report's
filters turned into the index query where that is exact.

The rules a run is read by (lost runs, jobs, lines that are no record) are
:mod:`tarnwick.records`'; this module answers its questions from the tables
:mod:`tarnwick._postgres` describes, in one read-only snapshot, so that
writers appending meanwhile never show a run half-updated. It never creates
the tables: a database no run has written to holds no runs.

A :class:`Narrowing` lets the index query pass over runs of the store's own
(scope ``"process"``) that a report's filters surely drop. It relies on the
index row of a run describing its last line, as a writer leaves it; rank and
job lines (few) are always read, as are runs other sources also hold, since
a newer line elsewhere may change what such a run is. Whatever is passed
over, the report filters what it is given again.
"""

from __future__ import annotations

import array
import contextlib
import dataclasses
import datetime
import json
from collections.abc import Collection, Iterator
from typing import Any

from tarnwick import _postgres

__all__ = ["Narrowing", "Store", "like_pattern"]

# Lines fetched by one query: few round trips, a bounded amount held.
_BATCH = 2000
# How far past a missing line a batch looks for more of the same kind.
_LOOKAHEAD = 4 * _BATCH
# Earlier lines of a run fetched at a time, newest first.
_EARLIER = 64


@dataclasses.dataclass
class Narrowing:
    """Which runs a report keeps, for a store to pass over the others in its
    query: runs started at ``since`` or later, before ``until`` (or at it,
    with ``until_inclusive``), named to match the glob ``name``, of one of
    ``statuses``, tagged with every (key, value) of ``tags``; with
    ``newest``, only that many runs, the newest by start, are shown. The
    reader sets ``passed_over``: how many runs it left out."""

    since: datetime.datetime | None = None
    until: datetime.datetime | None = None
    until_inclusive: bool = False
    name: str | None = None
    statuses: frozenset[str] | None = None
    tags: tuple[tuple[str, str], ...] = ()
    newest: int | None = None
    passed_over: int = dataclasses.field(default=0, compare=False)

    def active(self) -> bool:
        return bool(self.tags) or any(value is not None for value in (
            self.since, self.until, self.name, self.statuses, self.newest))


def like_pattern(glob: str) -> tuple[str, bool]:
    """A LIKE pattern for the names the shell-style ``glob`` matches (as
    ``fnmatch.fnmatchcase``), and whether it matches exactly those. A glob
    with a ``[set]`` gives the pattern of its literal start: a wider match."""
    pattern: list[str] = []
    for char in glob:
        if char == "[":
            return "".join(pattern) + "%", False
        if char == "*":
            pattern.append("%")
        elif char == "?":
            pattern.append("_")
        elif char in "%_\\":
            pattern.append("\\" + char)
        else:
            pattern.append(char)
    return "".join(pattern), True


def _kept(narrowing: Narrowing) -> tuple[str, dict[str, Any], bool]:
    """The condition a process run's index row meets when the report may
    keep it, its parameters, and whether every row meeting it that has a
    start is kept by the report."""
    conditions = ["TRUE"]
    params: dict[str, Any] = {}
    exact = True
    if narrowing.statuses is not None:
        statuses = set(narrowing.statuses)
        # A running line may read as lost, by its age: either asks for
        # running lines, and only both together are told apart exactly.
        exact = ("running" in statuses) == ("lost" in statuses)
        if "lost" in statuses:
            statuses.add("running")
        # A line without a status is a finished run's.
        conditions.append("coalesce(status, 'finished') = ANY(%(statuses)s)")
        params["statuses"] = sorted(statuses)
    if narrowing.since is not None:
        conditions.append("(started_at IS NULL OR started_at >= %(since)s)")
        params["since"] = narrowing.since
    if narrowing.until is not None:
        bound = "<=" if narrowing.until_inclusive else "<"
        conditions.append(f"(started_at IS NULL OR started_at {bound} %(until)s)")
        params["until"] = narrowing.until
    if narrowing.name is not None:
        pattern, exact_name = like_pattern(narrowing.name)
        exact = exact and exact_name
        conditions.append("coalesce(run_name, '') LIKE %(name)s")
        params["name"] = pattern
    if narrowing.tags:
        # The index holds the last line's tags as the line does: containment
        # is the report's "every pair matches".
        conditions.append("tags @> %(tags)s::jsonb")
        params["tags"] = json.dumps(dict(narrowing.tags))
    return " AND ".join(conditions), params, exact


def _index_query(narrowing: Narrowing | None,
                 elsewhere: Collection[str]) -> tuple[str, dict[str, Any]]:
    select = ("SELECT run_id, last_id, scope IS DISTINCT FROM 'process' "
              "FROM tarnwick_runs")
    if narrowing is None or not narrowing.active():
        return select + " ORDER BY first_id", {}
    kept, params, exact = _kept(narrowing)
    always = "scope IS DISTINCT FROM 'process'"
    own = "TRUE"
    if elsewhere:
        always += " OR run_id = ANY(%(elsewhere)s::text[])"
        own = "NOT run_id = ANY(%(elsewhere)s::text[])"
        params["elsewhere"] = list(elsewhere)
    if narrowing.newest is not None and exact:
        # Runs older than the newest N this store alone shows cannot be
        # among the newest N; runs without a start are kept, as the report
        # places them by what their lines say.
        kept += (" AND (started_at IS NULL OR started_at >= (SELECT min(started_at) FROM ("
                 "SELECT started_at FROM tarnwick_runs WHERE scope = 'process' "
                 f"AND started_at IS NOT NULL AND {own} AND {kept} "
                 "ORDER BY started_at DESC LIMIT %(newest)s) AS newest))")
        params["newest"] = narrowing.newest
    return f"{select} WHERE {always} OR ({kept}) ORDER BY first_id", params


class Store:
    """One store, read in one snapshot. ``index()`` gives each run's id and
    the id of its last line (negative when the run may be a rank's or a
    job's) in the order of the runs' first lines; a run is known after that
    by its place in that order. ``passed_over`` is how many runs of its own
    the narrowing left out. ConnectionError when the store cannot be read;
    StoreSchemaError for tables of another version."""

    def __init__(self, uri: str) -> None:
        self.shown = _postgres.shown(uri)
        self.line_ids = array.array("q")
        self.passed_over = 0
        self._cache: dict[int, str] = {}
        self._fetched = bytearray()
        self._connection = _postgres.connect(uri, **_postgres.KEEPALIVES)
        try:
            with self._answers():
                psycopg = _postgres.psycopg()
                self._connection.isolation_level = psycopg.IsolationLevel.REPEATABLE_READ
                self._connection.read_only = True
                self._tables = _postgres.check_version(self._connection)
        except BaseException:
            self.close()
            raise

    def index(self, narrowing: Narrowing | None = None,
              elsewhere: Collection[str] = ()) -> Iterator[tuple[str, int]]:
        """Each run's id and signed last line id, read once. ``elsewhere``:
        the run ids other sources hold, never passed over."""
        if not self._tables:
            return
        query, params = _index_query(narrowing, elsewhere)
        own = 0
        with self._answers(), self._connection.cursor(name="tarnwick_index") as cursor:
            cursor.itersize = 20_000
            cursor.execute(query, params)
            for run_id, line_id, of_job in cursor:
                signed = -line_id if of_job else line_id
                self.line_ids.append(signed)
                own += not of_job
                yield run_id, signed
        self._fetched = bytearray(len(self.line_ids))
        if narrowing is not None and narrowing.active():
            with self._answers():
                row = self._connection.execute(
                    "SELECT count(*) FROM tarnwick_runs WHERE scope = 'process'").fetchone()
            self.passed_over = int(row[0]) - own

    @contextlib.contextmanager
    def _answers(self) -> Iterator[None]:
        """psycopg's errors as one ConnectionError line naming the store."""
        psycopg = _postgres.psycopg()
        try:
            yield
        except psycopg.Error as error:
            raise ConnectionError(f"cannot read the PostgreSQL store {self.shown}: "
                                  f"{_postgres.reason(error)}") from None

    def text(self, position: int) -> str | None:
        """The text of the last line of the run at ``position``; None when
        the store no longer holds it. Fetched with the next lines of the same
        kind (a run's or a job's) not yet fetched, as the reader asks for
        them in that order."""
        if not self._fetched[position]:
            self._fetch(position)
        return self._cache.pop(position, None)

    def _fetch(self, position: int) -> None:
        ids, fetched = self.line_ids, self._fetched
        of_job = ids[position] < 0
        wanted = {abs(ids[position]): position}
        fetched[position] = 1
        stop = min(len(ids), position + _LOOKAHEAD)
        for other in range(position + 1, stop):
            if len(wanted) == _BATCH:
                break
            if not fetched[other] and (ids[other] < 0) == of_job:
                wanted[abs(ids[other])] = other
                fetched[other] = 1
        with self._answers():
            rows = self._connection.execute(
                "SELECT id, line FROM tarnwick_lines WHERE id = ANY(%s)", (list(wanted),))
            for line_id, line in rows:
                self._cache[wanted[line_id]] = line

    def earlier(self, position: int, run_id: str) -> Iterator[tuple[int, str]]:
        """The lines of the run ``run_id`` (at ``position``) before its last,
        newest first, with their ids."""
        below = abs(self.line_ids[position])
        while True:
            with self._answers():
                rows = self._connection.execute(
                    "SELECT id, line FROM tarnwick_lines WHERE run_id = %s AND id < %s "
                    "ORDER BY id DESC LIMIT %s", (run_id, below, _EARLIER)).fetchall()
            yield from rows
            if len(rows) < _EARLIER:
                return
            below = rows[-1][0]

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self._connection.close()
