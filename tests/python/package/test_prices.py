"""Price sheets: reading, checking and loading them into the catalogue tables."""

import hashlib
import os
import sys
import threading

import pytest

from tarnwick.prices import (
    MAX_SHEET_BYTES,
    GpuPrice,
    PriceSheet,
    load_prices,
    open_price_sheet,
    read_price_sheet,
)

NUMBER = "usd_per_hour must be a finite number of at least 0, got"
WHOLE = "vram_gb must be a whole number of at least 1, got"
INT_DIGITS = sys.get_int_max_str_digits()

SHEET = """\
["A100 40GB"]
usd_per_hour = 1.49

["L40S"]
usd_per_hour = 1.1
vram_gb = 48

["Free tier"]
usd_per_hour = 0
vram_gb = 16
"""


@pytest.fixture
def sheet(tmp_path):
    def write(text, name="prices.toml", mode="w"):
        path = tmp_path / name
        with open(path, mode) as out:
            out.write(text)
        return path
    return write


def test_load_writes_rows_into_both_tables(ca, sheet):
    before = dict(ca.GPU_VRAM_CAPACITY)
    rows = load_prices(sheet(SHEET))
    assert rows == {"A100 40GB": GpuPrice(1.49, None), "L40S": GpuPrice(1.1, 48),
                    "Free tier": GpuPrice(0.0, 16)}
    assert (ca.GPU_HOURLY_COSTS["A100 40GB"], ca.GPU_VRAM_CAPACITY["A100 40GB"]) == (1.49, 40)
    # New types go after the shipped ones, prices as floats, sizes as ints.
    assert list(ca.GPU_HOURLY_COSTS)[-2:] == ["L40S", "Free tier"]
    assert list(ca.GPU_VRAM_CAPACITY) == [*before, "L40S", "Free tier"]
    assert type(ca.GPU_HOURLY_COSTS["Free tier"]) is float
    assert ca.GPU_VRAM_CAPACITY["L40S"] == 48
    # The next tracker prices from the loaded sheet.
    assert ca.CostTracker("L40S").gpu_hourly_rate == 1.1


# A good row, in every bad sheet: a bad sheet changes nothing, not even that row.
GOOD_ROW = '[V100]\nusd_per_hour = 9.0\n'

# A GPU type's table that is refused, and why.
BAD_TABLES = [
    ('[L40S]\nusd_per_hour = 1.1\n', "GPU type 'L40S': vram_gb is missing, and the "
                                     "catalogue does not list this type"),
    ('[[T4]]\nusd_per_hour = 0.5\n',
     "GPU type 'T4': must be a table with usd_per_hour and optionally vram_gb, "
     "got [{'usd_per_hour': 0.5}]"),
    ('[T4]\nvram_gb = 16\n', "GPU type 'T4': usd_per_hour is missing"),
    ('[T4]\nusd_per_hour = 0.5\nprice = 1\n',
     "GPU type 'T4': unknown key 'price' (allowed: usd_per_hour, vram_gb)"),
    ('[T4]\nusd_per_hour = "0.5"\n',
     "GPU type 'T4': usd_per_hour must be a finite number of at least 0, got '0.5'"),
    ('[T4]\nusd_per_hour = -0.5\n',
     "GPU type 'T4': usd_per_hour must be a finite number of at least 0, got -0.5"),
    ('[T4]\nusd_per_hour = nan\n',
     "GPU type 'T4': usd_per_hour must be a finite number of at least 0, got nan"),
    ('[T4]\nusd_per_hour = inf\n',
     "GPU type 'T4': usd_per_hour must be a finite number of at least 0, got inf"),
    ('[T4]\nusd_per_hour = true\n',
     "GPU type 'T4': usd_per_hour must be a finite number of at least 0, got True"),
    ('[T4]\nusd_per_hour = 0.5\nvram_gb = 16.5\n',
     "GPU type 'T4': vram_gb must be a whole number of at least 1, got 16.5"),
    ('[T4]\nusd_per_hour = 0.5\nvram_gb = 0\n',
     "GPU type 'T4': vram_gb must be a whole number of at least 1, got 0"),
    ('[T4]\nusd_per_hour = 0.5\nvram_gb = true\n',
     "GPU type 'T4': vram_gb must be a whole number of at least 1, got True"),
    ('[""]\nusd_per_hour = 0.5\n',
     "GPU type '': a GPU type name must be non-empty and free of control characters"),
    ('["A100\\n40GB"]\nusd_per_hour = 0.5\n',
     "GPU type 'A100\\n40GB': a GPU type name must be non-empty and free of control "
     "characters"),
    ('[T4\nusd_per_hour = 0.5\n',
     "not valid TOML: Expected ']' at the end of a table declaration (at line 3, column 4)"),
    # Integers beyond any double, and beyond the digits int() parses: the
    # message still names the GPU type, and no digits swamp the line.
    (f'[T4]\nusd_per_hour = {"9" * 400}\n', f"GPU type 'T4': {NUMBER} a number of 400 digits"),
    (f'[T4]\nusd_per_hour = -{"9" * 400}\n',
     f"GPU type 'T4': {NUMBER} a negative number of 400 digits"),
    (f'[T4]\nusd_per_hour = {"9" * 5000}\n', f"GPU type 'T4': {NUMBER} a number of 5000 digits"),
    (f'[T4]\nusd_per_hour = 1\nvram_gb = {"1_" * INT_DIGITS}1\n',
     f"GPU type 'T4': {WHOLE} a number of {INT_DIGITS + 1} digits"),
    (f'[T4]\nusd_per_hour = 1\nvram_gb = [{"9" * 5000}]\n',
     f"GPU type 'T4': {WHOLE} [<a number of 5000 digits>]"),
    # Nesting within reach of the parser is cut short; beyond it, one line all the same.
    (f'[T4]\nusd_per_hour = 1\nvram_gb = {"[" * 50}{"]" * 50}\n',
     f"GPU type 'T4': {WHOLE} [[[[...]]]]"),
    (f'[T4]\nusd_per_hour = 1\nvram_gb = {"[" * 5000}{"]" * 5000}\n',
     "arrays or inline tables are nested too deeply for a price sheet"),
    (f'[T4]\nusd_per_hour = 1\nvram_gb = {"{a=" * 5000}1{"}" * 5000}\n',
     "arrays or inline tables are nested too deeply for a price sheet"),
    (f'[T4]\nusd_per_hour = "{"x" * 5000}"\n',
     f"GPU type 'T4': {NUMBER} 'xxxxxxxxxxxxxxxxx...xxxxxxxxxxxxxxxxxx'"),
    (f'[T4]\nusd_per_hour = 1\n{"k" * 100} = 1\n',
     "GPU type 'T4': unknown key 'kkkkkkkkkkkkkkkkk...kkkkkkkkkkkkkkkkkk' "
     "(allowed: usd_per_hour, vram_gb)"),
    ('[T4]\nusd_per_hour = 1e400\n', f"GPU type 'T4': {NUMBER} inf"),
    ('[T4]\nusd_per_hour = 0.5\nvram_gb = 1e400\n', f"GPU type 'T4': {WHOLE} inf"),
    ('[T4]\nusd_per_hour = 0.5\nvram_gb = nan\n', f"GPU type 'T4': {WHOLE} nan"),
    ('[T4]\nusd_per_hour = 0.5\nvram_gb = 0.0\n', f"GPU type 'T4': {WHOLE} 0.0"),
    ('[T4]\nusd_per_hour = 0.5\nvram_gb = "16"\n', f"GPU type 'T4': {WHOLE} '16'"),
]

# A top-level value that is refused, and why.
BAD_TOP_LEVEL_VALUES = [
    # Top-level values other than the sheet's own metadata are GPU types.
    ('T4 = 0.5\n', "GPU type 'T4': must be a table with usd_per_hour and optionally "
                   "vram_gb, got 0.5"),
    ('source = 5\n', "source must be a string of 1 to 200 characters without control "
                      "characters, got 5"),
    ('source = ""\n', "source must be a string of 1 to 200 characters without control "
                       "characters, got ''"),
    ('source = "a\\nb"\n', "source must be a string of 1 to 200 characters without "
                            "control characters, got 'a\\nb'"),
    (f'source = "{"s" * 201}"\n', "source must be a string of 1 to 200 characters without "
                                 "control characters, got 'sssssssssssssssss...ssssssssssssssssss'"),
    ('as_of = 12:00:00\n', "as_of must be a TOML date or a string of 1 to 200 characters "
                           "without control characters, got datetime.time(12, 0)"),
    ('as_of = [2026-11-30]\n', "as_of must be a TOML date or a string of 1 to 200 "
                               "characters without control characters, got "
                               "[datetime.date(2026, 11, 30)]"),
]


@pytest.mark.parametrize("make_path, problem", [
    (lambda sheet, tmp: tmp / "missing.toml",
     "cannot read the price sheet: No such file or directory"),
    (lambda sheet, tmp: tmp, "cannot read the price sheet: it is a directory, not a regular file"),
    (lambda sheet, tmp: "/dev/zero",
     "cannot read the price sheet: it is a character device, not a regular file"),
    (lambda sheet, tmp: "/dev/null",
     "cannot read the price sheet: it is a character device, not a regular file"),
    (lambda sheet, tmp: sheet(b'[T4]\nusd_per_hour = 0.5 # \xff\n', mode="wb"),
     "not valid TOML: the file is not UTF-8 text"),
])
def test_unreadable_sheet(tmp_path, sheet, make_path, problem):
    path = make_path(sheet, tmp_path)
    with pytest.raises(ValueError) as exc:
        read_price_sheet(path)
    assert str(exc.value) == f"{path}: {problem}"


def test_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "prices.toml"
    os.mkfifo(fifo)
    outcome = []

    def read():
        try:
            read_price_sheet(fifo)
        except ValueError as exc:
            outcome.append(str(exc))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(10)
    if reader.is_alive():
        # Free the blocked reader: a writer lets its open() return, and closing
        # the writer ends its read.
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        reader.join(10)
        pytest.fail("reading the price sheet waited for a writer of the FIFO")
    assert outcome == [f"{fifo}: cannot read the price sheet: it is a FIFO, not a regular file"]


def test_size_limit_is_16_mib(sheet):
    row = "\n[T4]\nusd_per_hour = 0.5\n"
    assert MAX_SHEET_BYTES == 16 * 2 ** 20
    # A comment fills the sheet up to exactly the limit: still read.
    at_limit = sheet("#" + "x" * (MAX_SHEET_BYTES - 1 - len(row)) + row)
    assert os.path.getsize(at_limit) == MAX_SHEET_BYTES
    assert read_price_sheet(at_limit) == {"T4": GpuPrice(0.5, None)}
    # One byte more is refused, and so is a huge sparse file, without reading it.
    for size in (MAX_SHEET_BYTES + 1, 2 ** 40):
        with open(at_limit, "r+b") as out:
            out.truncate(size)
        with pytest.raises(ValueError) as exc:
            read_price_sheet(at_limit)
        assert str(exc.value) == (f"{at_limit}: cannot read the price sheet: it is larger "
                                  "than 16 MiB, the limit for a price sheet")


@pytest.mark.parametrize("name, problem", [
    ("a\nb.toml", "No such file or directory"),
    ("a\0b.toml", "the path holds a NUL character"),
])
def test_path_that_would_break_the_line_is_quoted(tmp_path, name, problem):
    path = tmp_path / name
    with pytest.raises(ValueError) as exc:
        read_price_sheet(path)
    assert str(exc.value) == f"{str(path)!r}: cannot read the price sheet: {problem}"
    assert "\n" not in str(exc.value)


def test_read_checks_without_changing_the_tables(ca, sheet):
    before = (dict(ca.GPU_HOURLY_COSTS), dict(ca.GPU_VRAM_CAPACITY))
    # A new type without vram_gb is only refused when loading.
    assert read_price_sheet(sheet('[L40S]\nusd_per_hour = 1\n')) == {"L40S": GpuPrice(1.0, None)}
    assert (ca.GPU_HOURLY_COSTS, ca.GPU_VRAM_CAPACITY) == before


def test_whole_number_float_is_a_memory_size(sheet):
    rows = read_price_sheet(sheet('[L40S]\nusd_per_hour = 1\nvram_gb = 48.0\n'
                                  '[T4]\nusd_per_hour = 0.5\nvram_gb = 16\n'))
    assert rows == {"L40S": GpuPrice(1.0, 48), "T4": GpuPrice(0.5, 16)}
    assert type(rows["L40S"].vram_gb) is int


PROVIDERS = """\
source = "negotiated rates, 2026 contract"
as_of = 2026-11-30

[aws."A100 40GB"]
usd_per_hour = 3.1

[aws.L40S]
usd_per_hour = 1.9
vram_gb = 48.0

[gcp."A100 40GB"]
usd_per_hour = 2.9
"""


def test_provider_section_is_picked_with_its_metadata(ca, sheet):
    path = sheet(PROVIDERS)
    before = dict(ca.GPU_HOURLY_COSTS)
    got = open_price_sheet(path, provider="aws")
    assert got == PriceSheet(
        path=str(path), sha256=hashlib.sha256(PROVIDERS.encode()).hexdigest(),
        source="negotiated rates, 2026 contract", as_of="2026-11-30", provider="aws",
        rows={"A100 40GB": GpuPrice(3.1, None), "L40S": GpuPrice(1.9, 48)})
    # Reading changes nothing; loading writes the picked section only.
    assert ca.GPU_HOURLY_COSTS == before
    assert read_price_sheet(path, provider="gcp") == {"A100 40GB": GpuPrice(2.9, None)}
    assert load_prices(path, provider="aws") == got.rows
    assert (ca.GPU_HOURLY_COSTS["A100 40GB"], ca.GPU_HOURLY_COSTS["L40S"]) == (3.1, 1.9)
    assert ca.GPU_VRAM_CAPACITY["L40S"] == 48


@pytest.mark.parametrize("text, source, as_of", [
    ('["A100 40GB"]\nusd_per_hour = 1.49\n', None, None),
    ('as_of = "2026 Q4"\n["A100 40GB"]\nusd_per_hour = 1.49\n', None, "2026 Q4"),
    ('source = "list prices"\nas_of = 2026-11-30T08:00:00Z\n', "list prices",
     "2026-11-30T08:00:00+00:00"),
    ('as_of = 2026-11-30T08:00:00\n', None, "2026-11-30T08:00:00"),
    # A table named like a metadata key is a GPU type.
    ('[source]\nusd_per_hour = 1\nvram_gb = 8\n', None, None),
])
def test_metadata_of_a_plain_sheet(sheet, text, source, as_of):
    path = sheet(text)
    got = open_price_sheet(path)
    assert (got.source, got.as_of, got.provider) == (source, as_of, None)
    assert got.sha256 == hashlib.sha256(path.read_bytes()).hexdigest()
    assert got.rows == read_price_sheet(path)


MANY = "".join(f"[p{i}.T4]\nusd_per_hour = 1\n" for i in range(12))


# A sheet grouped by provider that is refused, the provider asked for, and why.
BAD_PROVIDER_SHEETS = [
    (PROVIDERS, None,
     "the sheet has provider sections ('aws', 'gcp'); name one as the provider"),
    (MANY, None, "the sheet has provider sections ('p0', 'p1', 'p2', 'p3', 'p4', 'p5', "
                 "'p6', 'p7', 'p8', 'p9' and 2 more); name one as the provider"),
    (PROVIDERS, "azure", "no provider section 'azure'; the sheet has 'aws', 'gcp'"),
    (PROVIDERS, "AWS", "no provider section 'AWS'; the sheet has 'aws', 'gcp'"),
    (SHEET, "aws", "provider 'aws' was asked for, but the sheet has no provider sections"),
    ('[T4]\nusd_per_hour = 1\n[aws.T4]\nusd_per_hour = 2\n', "aws",
     "GPU type 'T4' stands outside the provider sections ('aws'); in a sheet with "
     "provider sections every GPU type belongs to one"),
    # Every section is checked, not only the one picked.
    ('[aws.T4]\nusd_per_hour = 1\n[gcp.T4]\nusd_per_hour = -1\n', "aws",
     f"provider 'gcp': GPU type 'T4': {NUMBER} -1"),
    ('aws = { T4 = { usd_per_hour = 1 }, A10 = 2 }\n', "aws",
     "provider 'aws': GPU type 'A10': must be a table with usd_per_hour and optionally "
     "vram_gb, got 2"),
    ('[aws."A100\\u001b40GB"]\nusd_per_hour = 1\n', "aws",
     "provider 'aws': GPU type 'A100\\x1b40GB': a GPU type name must be non-empty and "
     "free of control characters"),
    ('["a\\nws".T4]\nusd_per_hour = 1\n', "a\nws",
     "provider 'a\\nws': a provider name must be non-empty and free of control characters"),
    (f'[aws.T4]\nusd_per_hour = {"9" * 5000}\n', "aws",
     f"provider 'aws': GPU type 'T4': {NUMBER} a number of 5000 digits"),
    ('[aws.L40S]\nusd_per_hour = 1.1\n', "aws",
     "provider 'aws': GPU type 'L40S': vram_gb is missing, and the catalogue does not list "
     "this type"),
]


@pytest.mark.parametrize("text, provider, problem", [
    *[(GOOD_ROW + text, None, problem) for text, problem in BAD_TABLES],
    # Top-level values come before the first table, so the good row follows them.
    *[(text + GOOD_ROW, None, problem) for text, problem in BAD_TOP_LEVEL_VALUES],
    *BAD_PROVIDER_SHEETS,
])
def test_bad_sheet_is_refused_whole_with_one_line(ca, sheet, text, provider, problem):
    path = sheet(text)
    before = (dict(ca.GPU_HOURLY_COSTS), dict(ca.GPU_VRAM_CAPACITY))
    with pytest.raises(ValueError) as exc:
        load_prices(path, provider=provider)
    assert str(exc.value) == f"{path}: {problem}"
    assert (ca.GPU_HOURLY_COSTS, ca.GPU_VRAM_CAPACITY) == before
