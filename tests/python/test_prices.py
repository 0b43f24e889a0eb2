"""Price sheets: reading, checking and loading them into the catalogue tables."""

import pytest

from tarnwick.prices import GpuPrice, load_prices, read_price_sheet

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


@pytest.mark.parametrize("text, problem", [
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
])
def test_bad_sheet_is_refused_whole_with_one_line(ca, sheet, text, problem):
    # A good row first: a bad sheet changes nothing, not even that row.
    path = sheet('[V100]\nusd_per_hour = 9.0\n' + text)
    before = (dict(ca.GPU_HOURLY_COSTS), dict(ca.GPU_VRAM_CAPACITY))
    with pytest.raises(ValueError) as exc:
        load_prices(path)
    assert str(exc.value) == f"{path}: {problem}"
    assert (ca.GPU_HOURLY_COSTS, ca.GPU_VRAM_CAPACITY) == before


@pytest.mark.parametrize("make_path, problem", [
    (lambda sheet, tmp: tmp / "missing.toml",
     "cannot read the price sheet: No such file or directory"),
    (lambda sheet, tmp: tmp, "cannot read the price sheet: Is a directory"),
    (lambda sheet, tmp: sheet(b'[T4]\nusd_per_hour = 0.5 # \xff\n', mode="wb"),
     "not valid TOML: the file is not UTF-8 text"),
])
def test_unreadable_sheet(tmp_path, sheet, make_path, problem):
    path = make_path(sheet, tmp_path)
    with pytest.raises(ValueError) as exc:
        read_price_sheet(path)
    assert str(exc.value) == f"{path}: {problem}"


def test_path_that_would_break_the_line_is_quoted(tmp_path):
    path = tmp_path / "a\nb.toml"
    with pytest.raises(ValueError) as exc:
        read_price_sheet(path)
    assert str(exc.value) == f"{str(path)!r}: cannot read the price sheet: No such file or directory"
    assert "\n" not in str(exc.value)


def test_read_checks_without_changing_the_tables(ca, sheet):
    before = (dict(ca.GPU_HOURLY_COSTS), dict(ca.GPU_VRAM_CAPACITY))
    # A new type without vram_gb is only refused when loading.
    assert read_price_sheet(sheet('[L40S]\nusd_per_hour = 1\n')) == {"L40S": GpuPrice(1.0, None)}
    assert (ca.GPU_HOURLY_COSTS, ca.GPU_VRAM_CAPACITY) == before
