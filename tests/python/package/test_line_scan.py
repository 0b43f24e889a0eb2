"""tarnwick._line_scan.record: a line of plain JSON read as json reads it, or declined."""

import json
import math

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from tarnwick import _line_scan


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
