"""tarnwick._line_scan: a line of plain JSON read as json reads it, a row
packed and a run written as the report's Python does it; or declined."""

import datetime
import json
import math
import struct

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from tarnwick import _line_scan, runs_model, runs_text


def _enabled():
    # Built without its speed-only shortcuts, the reader declines every line.
    return _line_scan.record(b'{"a": 1}') is not None


def same(a, b):
    """Equal, and of the same types all the way down: 1, 1.0 and True differ,
    as do 0.0 and -0.0; NaN equals NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b


def decoded(line):
    """What the reader gets from json, or None where json refuses the line."""
    try:
        return json.loads(line.decode("utf-8", "surrogatepass"))
    except ValueError:
        return None


def _objects(keys, scalars):
    values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=4)
                          | st.dictionaries(keys, inner, max_size=4), max_leaves=12)
    return st.dictionaries(keys, values, max_size=6)


# Objects as the writer makes them (plain keys, finite numbers, text without
# control characters), and objects of anything JSON holds.
_PLAIN = _objects(st.text("abc_", max_size=4), st.none() | st.booleans()
                  | st.integers(-(10 ** 18), 10 ** 18) | st.floats(allow_nan=False, allow_infinity=False)
                  | st.text(st.characters(codec="utf-8", exclude_categories=["Cc"]), max_size=8))
_ANY = _objects(st.text(max_size=6), st.none() | st.booleans() | st.integers() | st.floats()
                | st.text(st.characters(codec="utf-8") | st.characters(categories=["Cs"]), max_size=8))


def _line(value, ascii_only, compact):
    text = json.dumps(value, ensure_ascii=ascii_only,
                      separators=(",", ":") if compact else None)
    return text.encode("utf-8", "surrogatepass")


@pytest.mark.skipif(not _enabled(), reason="built without the speed-only shortcuts")
@given(value=_PLAIN | _ANY, ascii_only=st.booleans(), compact=st.booleans(),
       cut=st.just(0) | st.integers(1, 40),
       junk=st.sampled_from([b"", b" ", b"\n", b"\r\n", b"x", b"}", b"\x00"]))
@settings(max_examples=600, deadline=None)
@example(value={"a": 1e22, "b": -0.0, "c": 9007199254740993, "d": 1e23}, ascii_only=True,
         compact=False, cut=0, junk=b"")
def test_a_line_reads_as_json_reads_it_or_is_declined(value, ascii_only, compact, cut, junk):
    """Whatever it reads is what json reads, number types and signs included;
    what json refuses, it never reads."""
    line = _line(value, ascii_only, compact)
    line = line[:len(line) - cut] + junk
    read = _line_scan.record(line)
    if read is not None:
        assert same(read, decoded(line)), line


@pytest.mark.skipif(not _enabled(), reason="built without the speed-only shortcuts")
@pytest.mark.parametrize("line", [
    b'{"schema": 2, "run_id": "a", "training_hours": 0.1, "num_gpus": 4, "notes": [],'
    b' "measured": {"a": true}, "error": null, "x": -0.0, "y": 1E+2, "z": false}\n',
    '{"name": "caf\u00e9 \u6f22\u5b57", "n": -0, "big": 123456789012345678}'.encode(),
    b'  {"a": [1, [2, {"b": []}]], "a": 2}  \r\n',  # a repeated key: the last value, first place
    b'{"s": "\xed\xa0\x80"}',  # a lone surrogate as three bytes: kept, as the reader decodes
])
def test_the_writers_lines_are_read_here(line):
    read = _line_scan.record(line)
    assert read is not None
    assert same(read, decoded(line))


@pytest.mark.parametrize("line", [
    b'{"a": "\\u00e9"}',            # an escape
    b'{"a": NaN}', b'{"a": -Infinity}',
    b'{"a": 1234567890123456789}',  # more digits than a 64-bit integer always holds
    b'{"a": "tab\there"}',          # a control character json refuses
    b'{"a": "\xff"}',               # no UTF-8
    b'\xef\xbb\xbf{"a": 1}',        # a byte order mark
    b'[1, 2]', b'"text"', b"", b"  ", b'{"a": 1', b'{"a": 1}}', b'{"a": 01}', b'{"a": 1.}',
    b'{"a": .5}', b'{"a": 1e}', b'{"a": tru}', b'{a: 1}', b'{"a" 1}', b'{"a": 1,}',
    b'{"a": [1,]}', b'{"a": 1} {"b": 2}',
    b'{"a": ' + b"[" * 40 + b"]" * 40 + b"}",  # nested deeper than the writer ever writes
])
def test_anything_else_is_left_to_json(line):
    assert _line_scan.record(line) is None


def test_only_bytes_are_read():
    with pytest.raises(TypeError):
        _line_scan.record('{"a": 1}')


# Times as records hold them: the writer's form, its variants that
# fromisoformat also reads, and text that is no time.
_WRITTEN_TIMES = (st.datetimes(min_value=datetime.datetime(1, 1, 1), timezones=st.sampled_from([
    datetime.UTC, datetime.timezone(datetime.timedelta(hours=5, minutes=30)),
    datetime.timezone(datetime.timedelta(hours=-23, minutes=-59)),
    datetime.timezone(datetime.timedelta(seconds=-3601))])).map(datetime.datetime.isoformat)
    | st.datetimes(min_value=datetime.datetime(1, 1, 1)).map(datetime.datetime.isoformat))
_TIMES = (_WRITTEN_TIMES
    | st.sampled_from(["2026-01-01T00:00:00Z", "2026-01-01", "2026-02-30T00:00:00", "0000-01-01T00:00:00",
                       "2026-01-01T00:00:00.123+00:00", "2026-01-01 10:00:00", "yesterday", ""])
    | st.none() | st.integers() | st.just(["2026-01-01T00:00:00"]))
# Figures: what the writer writes and what a hostile line holds instead.
_FIGURE = (st.floats() | st.integers(-(10 ** 320), 10 ** 320) | st.booleans() | st.none()
           | st.decimals(places=3, min_value=-(10 ** 12), max_value=10 ** 12, allow_nan=False).map(float)
           | st.text(max_size=2) | st.just([1.0]) | st.just({"a": 1}))
_TEXT = (st.text(st.characters(codec="utf-8"), max_size=8) | st.text(st.characters(categories=["Cs"]), max_size=2)
         | st.none() | st.integers() | st.just(["id"]))
_OTHER_FIELDS = {
    **{key: _FIGURE for key in ("training_hours", "baseline_total_cost_usd", "tarnwick_total_cost_usd",
                               "cost_savings_usd", "cost_savings_pct", "vram_savings_gb")},
    "run_id": _TEXT, "run_name": _TEXT,
    "num_gpus": st.none() | st.integers(-1, 10 ** 20) | st.just(4.0),
    "status": st.sampled_from(["finished", "running", "FAILED"]), "notes": st.just(["a note"]),
}
# Any fields at all, and records with a start and an end as a writer leaves them.
_RECORDS = st.fixed_dictionaries({}, optional={
    **_OTHER_FIELDS, **{key: _TIMES for key in ("started_at", "finished_at", "updated_at")}}) \
    | st.fixed_dictionaries({"started_at": _WRITTEN_TIMES, "updated_at": _WRITTEN_TIMES},
                            optional={**_OTHER_FIELDS, "finished_at": _TIMES})


@pytest.mark.skipif(not _enabled(), reason="built without the speed-only shortcuts")
@given(record=_RECORDS)
@settings(max_examples=800, deadline=None)
@example(record={"training_hours": 2.0, "started_at": "2043-02-10T21:00:00+00:00",
                 "updated_at": "2043-02-10T23:00:00+00:00", "run_id": "a", "run_name": "r"})
def test_a_row_is_packed_as_row_of_packs_it_or_is_declined(record):
    packed = _line_scan.row(record)
    if packed is not None:
        assert packed == runs_model._row_here(record)._packed


def _row(values):
    (run_id, name, started, hours, gpus, baseline, saved) = values
    return runs_model.RunRow(run_id, name, "finished", started, started, hours, gpus, "T4",
                             baseline, None if baseline is None else baseline - saved, saved,
                             None if baseline is None else 18.4, 22.0, tags=(("team", "a"),),
                             notes=("1 of 2 ranks recorded",))


_ROWS = st.tuples(
    _TEXT.filter(lambda v: v is None or isinstance(v, str)), _TEXT.filter(lambda v: v is None or isinstance(v, str)),
    st.none() | st.datetimes(min_value=datetime.datetime(1, 1, 2), max_value=datetime.datetime(9998, 12, 31),
                             timezones=st.sampled_from([datetime.UTC, datetime.timezone(
                                 datetime.timedelta(hours=-8)), datetime.timezone(datetime.timedelta(seconds=90))])),
    st.none() | st.floats(0, 1e20) | st.decimals(places=2, min_value=0, max_value=10 ** 6).map(float),
    st.none() | st.integers(1, 10 ** 400) | st.just(2 ** 1023 * 2 - 1),
    st.none() | st.floats(0, 1e300) | st.decimals(places=4, min_value=0, max_value=10 ** 9).map(float),
    st.floats(-10, 10, allow_nan=False))


@pytest.mark.skipif(not _enabled(), reason="built without the speed-only shortcuts")
@given(values=_ROWS)
@settings(max_examples=800, deadline=None)
@example(values=("a\x00\"\\", "caf\u00e9 \ud800", datetime.datetime(2043, 2, 10, 21, tzinfo=datetime.UTC),
                 2.0, 4, 12.0, 2.208))
def test_a_run_is_written_as_the_report_writes_it_or_is_declined(values):
    row = _row(values)
    kind, packed = row.packed()
    _, after_name, after_hours, end = runs_text._kind_texts(kind)
    try:
        expected = runs_text._run_text_here(row)
    except (ValueError, OverflowError):
        expected = None  # a figure json refuses, or a count no float holds: never written here
    text = _line_scan.run_text(packed, kind[3], after_name, after_hours, end)
    if text is not None:
        assert text == expected


@pytest.mark.skipif(not _enabled(), reason="built without the speed-only shortcuts")
@pytest.mark.parametrize("record", [
    {"started_at": "2043-02-10T21:00:00+00:00", "finished_at": "2043-02-10T23:00:00+00:00",
     "training_hours": 2.0, "baseline_total_cost_usd": 12.0, "tarnwick_total_cost_usd": 9.792,
     "cost_savings_usd": 2.208, "cost_savings_pct": 18.4, "vram_savings_gb": 22.0, "num_gpus": 4,
     "run_id": "0000c34f", "run_name": "run-44"},
    {"started_at": "2026-12-18T09:15:02.125000-08:00", "updated_at": "2026-12-18T10:00:00-08:00",
     "finished_at": None, "training_hours": 0.75, "baseline_total_cost_usd": None,
     "cost_savings_usd": 0.0001, "run_id": "caf\u00e9", "run_name": None, "num_gpus": 1},
    # Products as a tracker makes them: 17 digits, and an exponent.
    {"started_at": "2026-01-01T03:00:00+00:00", "updated_at": "2026-01-01T03:06:00+00:00",
     "training_hours": 0.1, "baseline_total_cost_usd": 0.6000000000000001,
     "tarnwick_total_cost_usd": 0.48960000000000004, "cost_savings_usd": 1.104e-05,
     "cost_savings_pct": 1e+16, "num_gpus": 3, "run_id": "r", "run_name": "n"},
])
def test_the_writers_runs_take_the_compiled_way(record):
    """The compiled way is taken for what the writer writes, and gives the
    report's text: a run of the JSON report made there is the one json
    itself lays out."""
    packed = _line_scan.row(record)
    assert packed is not None
    row = runs_model.row_of(record)
    kind, _ = row.packed()
    _, after_name, after_hours, end = runs_text._kind_texts(kind)
    text = _line_scan.run_text(packed, kind[3], after_name, after_hours, end)
    assert text is not None
    # At its place in the list, two levels in.
    laid_out = json.dumps(runs_text.run_object(row), indent=2, ensure_ascii=False)
    assert text == laid_out.replace("\n", "\n    ")


_ANY_TIME = st.tuples(st.integers(-(2 ** 63) + 1, 2 ** 63 - 1) | st.integers(0, 315_537_897_599_999_999),
                      st.sampled_from([-(2 ** 63), 0, 60_000_000, -86_400_000_000, 86_400_000_000, 1]))


@pytest.mark.skipif(not _enabled(), reason="built without the speed-only shortcuts")
@given(figures=st.lists(st.floats(width=64) | st.integers(0, 2 ** 64 - 1).map(
           lambda bits: struct.unpack("<d", struct.pack("<Q", bits))[0]), min_size=6, max_size=6),
       start=_ANY_TIME, end=_ANY_TIME, texts=st.lists(st.binary(max_size=6), min_size=2, max_size=2),
       lengths=st.none() | st.lists(st.integers(-3, 8), min_size=2, max_size=2),
       num_gpus=st.none() | st.integers(0, 2 ** 1100))
@settings(max_examples=500, deadline=None)
def test_any_packed_bytes_are_written_as_the_report_writes_them_or_declined(
        figures, start, end, texts, lengths, num_gpus):
    """Packed bytes no row would hold (any figures, times, lengths and text
    bytes): written as the report's Python writes them, declined, or refused
    with the decoding error the report would raise too."""
    # Without lengths, those of the texts.
    lengths = lengths or [len(t) for t in texts]
    packed = struct.pack("<6d2q2q2i", *figures, start[0], end[0], start[1], end[1], *lengths) \
        + b"".join(texts)
    kind = ("finished", "T4", "process", num_gpus, None, None, None, (), ())
    _, after_name, after_hours, end_text = runs_text._kind_texts(kind)
    try:
        text = _line_scan.run_text(packed, num_gpus, after_name, after_hours, end_text)
    except UnicodeDecodeError:
        return
    if text is not None:
        assert text == runs_text._run_text_here(runs_model.RunRow._made(kind, packed))
