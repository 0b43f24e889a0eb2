"""One run as the runs report shows it, and runs added up.

A run dict as :mod:`tarnwick.records` reads it becomes a :class:`RunRow`; a
:class:`Group` adds rows up, and a :class:`Summary` is what every output of
the report draws from. A figure a record leaves null (never measured, or not
a finite number) stays ``None`` here: it is never counted as 0.
"""

from __future__ import annotations

import dataclasses
import datetime
import functools
import math
import struct
import sys
from collections import Counter
from collections.abc import Callable, Iterable, Mapping
from typing import Any, NamedTuple

from tarnwick import _line_scan

__all__ = ["MARKED_STATUSES", "STATUSES", "UNNAMED", "Group", "RowsData", "RunRow", "RunValues",
           "Summary", "TagSet", "beyond_shown", "local_time", "row_of", "rows_data",
           "rows_from_data"]

STATUSES = ("finished", "failed", "interrupted", "running", "lost")
# Runs that did not end as planned: reports mark them wherever they show a run.
MARKED_STATUSES = frozenset({"failed", "interrupted", "lost"})

# How a run without a name is shown and grouped.
UNNAMED = "(unnamed)"

# A run's tags: (key, value) pairs in key order.
TagSet = tuple[tuple[str, str], ...]


# A row's figures, times and ids packed in one bytes object: a report over a
# million runs keeps every row, and a float, a datetime and a str each cost
# an object of their own. NaN stands for an unknown figure (figures are
# finite), a length of -1 for an absent id, an offset of _NO_TIME for no time.
_PACKED = struct.Struct("<6d2q2q2i")
# The start alone: its wall time and its offset, read without the rest.
_START = struct.Struct("<q8xq")
_START_AT = 48
_NO_TIME = -(2 ** 63)
_MICROSECOND = datetime.timedelta(microseconds=1)
# Microseconds from 0001-01-01 to the first day of the proleptic calendar's ordinals.
_ORDINAL_ONE_US = 86_400_000_000


@functools.lru_cache(maxsize=256)
def _zero(offset_us: int) -> datetime.datetime:
    """0001-01-01 00:00 of the wall clock at ``offset_us`` from UTC."""
    zone = datetime.UTC if offset_us == 0 else datetime.timezone(
        datetime.timedelta(microseconds=offset_us))
    return datetime.datetime.min.replace(tzinfo=zone)


def _pack_time(moment: datetime.datetime | None) -> tuple[int, int]:
    if moment is None:
        return 0, _NO_TIME
    offset = moment.utcoffset()
    wall = ((moment.toordinal() * 86_400 + moment.hour * 3_600 + moment.minute * 60
             + moment.second) * 1_000_000 + moment.microsecond - _ORDINAL_ONE_US)
    return wall, 0 if offset is None else offset // _MICROSECOND


def _unpack_time(wall_us: int, offset_us: int) -> datetime.datetime | None:
    if offset_us == _NO_TIME:
        return None
    return _zero(offset_us) + datetime.timedelta(microseconds=wall_us)


def _pack_text(text: str | None) -> bytes:
    # surrogatepass: a JSON string may hold a lone surrogate, kept as read.
    return b"" if text is None else text.encode("utf-8", "surrogatepass")


def _pack(run_id: str | None, name: str | None, started: datetime.datetime | None,
          ended: datetime.datetime | None, hours: float | None, baseline_usd: float | None,
          tarnwick_usd: float | None, saved_usd: float | None, saved_pct: float | None,
          vram_saved_gb: float | None) -> bytes:
    run_id_bytes, name_bytes = _pack_text(run_id), _pack_text(name)
    nan = math.nan
    (start_wall, start_offset), (end_wall, end_offset) = _pack_time(started), _pack_time(ended)
    return _PACKED.pack(
        nan if hours is None else hours, nan if baseline_usd is None else baseline_usd,
        nan if tarnwick_usd is None else tarnwick_usd, nan if saved_usd is None else saved_usd,
        nan if saved_pct is None else saved_pct, nan if vram_saved_gb is None else vram_saved_gb,
        start_wall, end_wall, start_offset, end_offset,
        -1 if run_id is None else len(run_id_bytes),
        -1 if name is None else len(name_bytes)) + run_id_bytes + name_bytes


def _figure(value: float) -> float | None:
    return None if value != value else value


# What rows share: many runs have the same status, GPU type, scope, counts,
# error, notes and tags, kept once for all of them up to a bound on how many
# such kinds are kept.
_Kind = tuple[str, str | None, str | None, int | None, int | None, int | None, str | None,
              tuple[str, ...], TagSet]
_KINDS: dict[_Kind, _Kind] = {}
_KINDS_MAX = 4096


def _kind(kind: _Kind) -> _Kind:
    if len(_KINDS) < _KINDS_MAX:
        return _KINDS.setdefault(kind, kind)
    return _KINDS.get(kind, kind)


class RunValues(NamedTuple):
    """Every field of a :class:`RunRow` at once, unpacked: for outputs that
    show them all."""

    run_id: str | None
    name: str | None
    status: str
    started: datetime.datetime | None
    ended: datetime.datetime | None
    hours: float | None
    num_gpus: int | None
    gpu_type: str | None
    gpu_hours: float | None
    baseline_usd: float | None
    tarnwick_usd: float | None
    saved_usd: float | None
    saved_pct: float | None
    vram_saved_gb: float | None
    scope: str | None
    world_size: int | None
    nodes: int | None
    error: str | None
    notes: tuple[str, ...]
    tags: TagSet


def _gpu_hours(hours: float | None, num_gpus: int | None) -> float | None:
    if hours is None or num_gpus is None:
        return None
    return hours * num_gpus


class RunRow:
    """One run as the reports show it. A figure the record does not hold is None.

    Held in two objects: the figures, times and ids packed, and the rest
    shared with rows alike (``_kind``). A field is unpacked when read;
    :meth:`values` unpacks them all at once.
    """

    __slots__ = ("_kind", "_packed")

    def __init__(self, run_id: str | None, name: str | None, status: str,
                 started: datetime.datetime | None, ended: datetime.datetime | None,
                 hours: float | None, num_gpus: int | None, gpu_type: str | None,
                 baseline_usd: float | None, tarnwick_usd: float | None,
                 saved_usd: float | None, saved_pct: float | None,
                 vram_saved_gb: float | None = None, scope: str | None = None,
                 world_size: int | None = None, nodes: int | None = None,
                 error: str | None = None, notes: tuple[str, ...] = (),
                 tags: TagSet = ()) -> None:
        # What the record says of the run beside its figures: the type of the
        # error that ended it, its notes ("1 of 2 ranks recorded", ...) and
        # its tags, one tuple shared by the runs of a tag set.
        self._kind = _kind((status, gpu_type, scope, num_gpus, world_size, nodes, error, notes,
                            tags))
        self._packed = _pack(run_id, name, started, ended, hours, baseline_usd, tarnwick_usd,
                             saved_usd, saved_pct, vram_saved_gb)

    @classmethod
    def _made(cls, kind: _Kind, packed: bytes) -> RunRow:
        # row_of's way in: its kind and packing already made, no keywords to sort out.
        row = cls.__new__(cls)
        row._kind = kind
        row._packed = packed
        return row

    def packed(self) -> tuple[tuple[Any, ...], bytes]:
        """The row's kind (as :meth:`shown` gives it) and its figures, times
        and ids packed, as compiled code writes them out."""
        return self._kind, self._packed

    def _fields(self) -> tuple[Any, ...]:
        return _PACKED.unpack_from(self._packed)

    def shown(self) -> tuple[tuple[Any, ...], str | None, str | None, datetime.datetime | None,
                             tuple[float, ...]]:
        """What an output that writes every run needs, at the least cost:
        the row's kind (status, GPU type, scope, GPU count, world size,
        nodes, error, notes, tags; one tuple shared with the rows alike),
        its id, name and start, and its figures (hours, baseline, with
        Tarnwick, saved, saved %, VRAM saved) with NaN for an unknown one."""
        fields = _PACKED.unpack_from(self._packed)
        run_id, name = self._texts((fields[10], fields[11]))
        return (self._kind, run_id, name, _unpack_time(fields[6], fields[8]), fields[:6])

    def _texts(self, lengths: tuple[int, int]) -> tuple[str | None, str | None]:
        run_id_length, name_length = lengths
        packed, begin = self._packed, _PACKED.size
        run_id = name = None
        if run_id_length >= 0:
            run_id = packed[begin:begin + run_id_length].decode("utf-8", "surrogatepass")
            begin += run_id_length
        if name_length >= 0:
            name = packed[begin:begin + name_length].decode("utf-8", "surrogatepass")
        return run_id, name

    def values(self) -> RunValues:
        """Every field, unpacked once."""
        (hours, baseline_usd, tarnwick_usd, saved_usd, saved_pct, vram_saved_gb,
         start_wall, end_wall, start_offset, end_offset, *lengths) = self._fields()
        status, gpu_type, scope, num_gpus, world_size, nodes, error, notes, tags = self._kind
        run_id, name = self._texts((lengths[0], lengths[1]))
        hours = _figure(hours)
        return RunValues(
            run_id, name, status, _unpack_time(start_wall, start_offset),
            _unpack_time(end_wall, end_offset), hours, num_gpus, gpu_type,
            _gpu_hours(hours, num_gpus), _figure(baseline_usd), _figure(tarnwick_usd),
            _figure(saved_usd), _figure(saved_pct), _figure(vram_saved_gb), scope, world_size,
            nodes, error, notes, tags)

    @property
    def run_id(self) -> str | None:
        return self._texts(self._fields()[10:12])[0]

    @property
    def name(self) -> str | None:
        return self._texts(self._fields()[10:12])[1]

    @property
    def status(self) -> str:
        return self._kind[0]

    @property
    def gpu_type(self) -> str | None:
        return self._kind[1]

    @property
    def scope(self) -> str | None:
        return self._kind[2]

    @property
    def num_gpus(self) -> int | None:
        return self._kind[3]

    @property
    def world_size(self) -> int | None:
        return self._kind[4]

    @property
    def nodes(self) -> int | None:
        return self._kind[5]

    @property
    def error(self) -> str | None:
        return self._kind[6]

    @property
    def notes(self) -> tuple[str, ...]:
        return self._kind[7]

    @property
    def tags(self) -> TagSet:
        return self._kind[8]

    @property
    def hours(self) -> float | None:
        return _figure(self._fields()[0])

    @property
    def baseline_usd(self) -> float | None:
        return _figure(self._fields()[1])

    @property
    def tarnwick_usd(self) -> float | None:
        return _figure(self._fields()[2])

    @property
    def saved_usd(self) -> float | None:
        return _figure(self._fields()[3])

    @property
    def saved_pct(self) -> float | None:
        return _figure(self._fields()[4])

    @property
    def vram_saved_gb(self) -> float | None:
        return _figure(self._fields()[5])

    @property
    def started(self) -> datetime.datetime | None:  # aware
        fields = self._fields()
        return _unpack_time(fields[6], fields[8])

    @property
    def ended(self) -> datetime.datetime | None:  # aware; the last time the run was seen
        fields = self._fields()
        return _unpack_time(fields[7], fields[9])

    @property
    def start_order(self) -> int:
        """The start as microseconds of UTC, for ordering rows without
        making a datetime of each; a run without a start comes first."""
        wall, offset = _START.unpack_from(self._packed, _START_AT)
        if offset == _NO_TIME:
            return _NO_TIME
        return int(wall - offset)

    @property
    def gpu_hours(self) -> float | None:
        return _gpu_hours(self.hours, self.num_gpus)


# Rows as plain data, for another process to send: the distinct kinds, each
# row's kind by its place among them, and each row's packed bytes. Pickled,
# that is a tenth of the time of the rows themselves.
RowsData = tuple[list["_Kind"], list[int], list[bytes]]


def rows_data(rows: Iterable[RunRow]) -> RowsData:
    """``rows`` as plain data (``rows_from_data`` makes them again)."""
    kinds: dict[int, tuple[int, _Kind]] = {}
    places, packed = [], []
    for row in rows:
        kind = row._kind
        place = kinds.get(id(kind))
        if place is None:
            place = kinds[id(kind)] = (len(kinds), kind)
        places.append(place[0])
        packed.append(row._packed)
    return [kind for _, kind in kinds.values()], places, packed


def rows_from_data(data: RowsData) -> list[RunRow]:
    kinds, places, packed = data
    made = RunRow._made
    return [made(kinds[place], bytes_) for place, bytes_ in zip(places, packed, strict=True)]


def _number(value: Any) -> float | None:
    if type(value) is float:
        return value if math.isfinite(value) else None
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
        moment = moment.replace(tzinfo=datetime.UTC)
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
    # A record whose times and values are as the writer writes them is packed
    # by compiled code; any other (every one, in a build without its
    # speed-only shortcuts) here, the same way.
    packed = _line_scan.row(run)
    if packed is not None:
        return RunRow._made(_kind_of(run.get), packed)
    return _row_here(run)


def _row_here(run: Mapping[str, Any]) -> RunRow:
    get = run.get
    hours = _number(get("training_hours"))
    started = _time(get("started_at"))
    finished = _time(get("finished_at"))
    ended = finished or _time(get("updated_at"))
    if started is None or ended is None:
        # Lines of the older format hold only the end and the duration.
        span = _span(hours)
        try:
            if started is None and finished is not None and span is not None:
                started = finished - span
            if ended is None and started is not None and span is not None:
                ended = started + span
        except OverflowError:
            pass
    return RunRow._made(_kind_of(get), _pack(
        _text(get("run_id")), _text(get("run_name")), started, ended, hours,
        _number(get("baseline_total_cost_usd")), _number(get("tarnwick_total_cost_usd")),
        _number(get("cost_savings_usd")), _number(get("cost_savings_pct")),
        _number(get("vram_savings_gb"))))


# The kind of a run by the values its record holds, for runs without notes:
# most runs are of a few kinds. The types of the counts are part of the key,
# as 1, 1.0 and True are equal but only one of them is a count.
_KIND_OF: dict[tuple[Any, ...], _Kind] = {}


def _kind_of(get: Callable[[str], Any]) -> _Kind:
    """The kind of the run whose record's values ``get`` gives, as
    ``RunRow(...)`` makes it."""
    status, gpu_type, scope, error = get("status"), get("gpu_type"), get("scope"), get("error")
    num_gpus, world_size, nodes = get("num_gpus"), get("world_size"), get("nodes")
    notes, tags = get("notes"), get("tags")
    key: tuple[Any, ...] | None = None
    if not notes:
        key = (status, gpu_type, scope, error, num_gpus, type(num_gpus), world_size,
               type(world_size), nodes, type(nodes),
               tuple(tags.items()) if type(tags) is dict else tags)
        try:
            found = _KIND_OF.get(key)
        except TypeError:
            # A list or an object where text or a count belongs: no kind kept.
            key = None
        else:
            if found is not None:
                return found
    shared_status = _shared(status)
    kind = _kind((shared_status if shared_status in STATUSES else "finished", _shared(gpu_type),
                  _shared(scope), _count(num_gpus), _count(world_size), _count(nodes),
                  _text(error), _texts(notes), _tag_set(tags)))
    if key is not None and len(_KIND_OF) < _KINDS_MAX:
        _KIND_OF[key] = kind
    return kind


# Runs are tagged by a few teams and projects: one tuple per distinct tag
# set, up to a bound, found by the pairs as a line holds them (in key order,
# as written) without sorting them again.
_TAG_SETS: dict[tuple[Any, ...], TagSet] = {(): ()}


def _tag_set(value: Any) -> TagSet:
    if not isinstance(value, dict) or not value:
        return ()
    written = tuple(value.items())
    try:
        shared = _TAG_SETS.get(written)
        kept = True
    except TypeError:
        # A value that is no text (a list): never kept, nor looked up.
        shared, kept = None, False
    if shared is not None:
        return shared
    pairs = tuple(sorted((k, v) for k, v in written if isinstance(k, str) and isinstance(v, str)))
    if len(_TAG_SETS) >= _SHARED_MAX:
        return pairs
    pairs = _TAG_SETS.setdefault(pairs, pairs)
    if kept:
        _TAG_SETS[written] = pairs
    return pairs


def _texts(value: Any) -> tuple[str, ...]:
    if not value or not isinstance(value, list):
        return ()
    return tuple(v for v in value if isinstance(v, str))


def _order_of(moment: datetime.datetime) -> int:
    """An aware time as microseconds of UTC, as rows order their starts."""
    wall, offset = _pack_time(moment)
    return wall - offset


def beyond_shown(rows: Iterable[RunRow]) -> tuple[bool, list[datetime.datetime]]:
    """What of ``rows`` an output may not be able to show, found without
    unpacking each row whole: whether the GPU-hours of one are past the
    float range, and the starts in the first or last year of the calendar
    (which local time may not hold)."""
    huge, edge = False, []
    unpack, start = _PACKED.unpack_from, _START.unpack_from
    for row in rows:
        packed = row._packed
        hours = unpack(packed)[0]
        if not huge and hours == hours:
            num_gpus = row._kind[3]
            huge = num_gpus is not None and not math.isfinite(hours * num_gpus)
        wall, offset = start(packed, _START_AT)
        if offset != _NO_TIME and not _YEAR_TWO_US <= wall < _YEAR_9999_US:
            moment = _unpack_time(wall, offset)
            assert moment is not None
            edge.append(moment)
    return huge, edge


# Wall times (microseconds from 0001-01-01) at which the calendar's second
# and last years begin.
_YEAR_TWO_US = 365 * 86_400_000_000
_YEAR_9999_US = (datetime.date(9999, 1, 1).toordinal() - 1) * 86_400_000_000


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
    # ``latest`` as microseconds of UTC: rows are compared by it, and only
    # a newer one is made a datetime.
    _latest_order: int | None = dataclasses.field(default=None, repr=False, compare=False)

    def add(self, row: RunRow) -> None:
        # One unpacking of the row's figures for all its sums.
        fields = row._fields()
        hours = _figure(fields[0])
        self.runs += 1
        self.hours = _add(self.hours, hours)
        self.gpu_hours = _add(self.gpu_hours, _gpu_hours(hours, row._kind[3]))
        self.baseline_usd = _add(self.baseline_usd, _figure(fields[1]))
        self.tarnwick_usd = _add(self.tarnwick_usd, _figure(fields[2]))
        self.saved_usd = _add(self.saved_usd, _figure(fields[3]))
        self.statuses[row._kind[0]] += 1
        offset = fields[8]
        if offset == _NO_TIME:
            return
        # Aware times compare as moments of UTC: these are the same.
        order = fields[6] - offset
        if self.latest is None or order > (self._latest_order if self._latest_order is not None
                                           else _order_of(self.latest)):
            self.latest = _unpack_time(fields[6], offset)
            self._latest_order = order

    def merge(self, other: Group) -> None:
        """Add the runs of ``other`` to these."""
        self.runs += other.runs
        self.hours = _add(self.hours, other.hours)
        self.gpu_hours = _add(self.gpu_hours, other.gpu_hours)
        self.baseline_usd = _add(self.baseline_usd, other.baseline_usd)
        self.tarnwick_usd = _add(self.tarnwick_usd, other.tarnwick_usd)
        self.saved_usd = _add(self.saved_usd, other.saved_usd)
        self.statuses.update(other.statuses)
        if other.latest is not None and (self.latest is None or other.latest > self.latest):
            self.latest = other.latest
            self._latest_order = other._latest_order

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


def local_time(moment: datetime.datetime | None) -> datetime.datetime | None:
    """``moment`` in local time; None when that falls off the calendar (a
    start in year 9999 seen east of UTC)."""
    if moment is None:
        return None
    try:
        return moment.astimezone()
    except (OverflowError, ValueError):
        return None
