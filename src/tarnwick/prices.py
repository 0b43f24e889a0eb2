"""Price sheets: the user's own hourly prices and memory sizes, read from TOML.

A sheet holds one table per GPU type::

    ["A100 40GB"]
    usd_per_hour = 1.49

    ["L40S"]
    usd_per_hour = 1.1
    vram_gb = 48

``usd_per_hour`` is required; ``vram_gb`` may be left out for a type the
catalogue already lists. ``load_prices`` writes a sheet into the catalogue
tables of ``tarnwick.cost_attribution``; ``read_price_sheet`` only checks it.
Every problem is a ``ValueError`` with one line naming the file, the GPU type
and what is wrong.
"""

import dataclasses
import math
import os
import tomllib
import unicodedata

__all__ = ["GpuPrice", "is_printable_name", "load_prices", "read_price_sheet"]

_KEYS = ("usd_per_hour", "vram_gb")
# Characters that would break a report line or act on the terminal: control
# and format characters, line and paragraph separators, lone surrogates.
_UNPRINTABLE_CATEGORIES = frozenset({"Cc", "Cf", "Cs", "Zl", "Zp"})


@dataclasses.dataclass(frozen=True)
class GpuPrice:
    """One row of a price sheet."""

    usd_per_hour: float
    """Price of one GPU of the type for one hour, in US dollars."""
    vram_gb: int | None
    """Memory of one GPU in GB; None keeps the catalogue's figure."""


def is_printable_name(name):
    """True when ``name`` is non-empty and free of control characters, so it
    can stand on one line of a report or a message."""
    return bool(name) and not any(
        unicodedata.category(ch) in _UNPRINTABLE_CATEGORIES for ch in name)


def _shown_path(path):
    text = os.fsdecode(path)
    # A path is echoed as typed unless that would split or garble the line.
    return text if is_printable_name(text) else repr(text)


def _is_number(value):
    # TOML booleans arrive as bool, which is an int to Python.
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _row(values):
    """The GpuPrice of one table; ValueError saying what is wrong otherwise."""
    if not isinstance(values, dict):
        raise ValueError(
            f"must be a table with usd_per_hour and optionally vram_gb, got {values!r}")
    unknown = [key for key in values if key not in _KEYS]
    if unknown:
        raise ValueError(
            f"unknown key {unknown[0]!r} (allowed: {', '.join(_KEYS)})")
    if "usd_per_hour" not in values:
        raise ValueError("usd_per_hour is missing")
    usd = values["usd_per_hour"]
    if not _is_number(usd) or not math.isfinite(usd) or usd < 0:
        raise ValueError(
            f"usd_per_hour must be a finite number of at least 0, got {usd!r}")
    vram = values.get("vram_gb")
    if vram is not None and (not isinstance(vram, int) or isinstance(vram, bool) or vram < 1):
        raise ValueError(f"vram_gb must be a whole number of at least 1, got {vram!r}")
    return GpuPrice(float(usd), vram)


def read_price_sheet(path):
    """Read and check the price sheet at ``path``; change nothing.

    Returns a dict from GPU type name to GpuPrice, in the sheet's order.
    """
    shown = _shown_path(path)
    try:
        with open(path, "rb") as sheet:
            document = tomllib.load(sheet)
    except OSError as exc:
        raise ValueError(f"{shown}: cannot read the price sheet: {exc.strerror}") from None
    except UnicodeDecodeError:
        raise ValueError(f"{shown}: not valid TOML: the file is not UTF-8 text") from None
    except tomllib.TOMLDecodeError as exc:
        raise ValueError(f"{shown}: not valid TOML: {exc}") from None

    rows = {}
    for name, values in document.items():
        if not is_printable_name(name):
            raise ValueError(f"{shown}: GPU type {name!r}: a GPU type name must be "
                             "non-empty and free of control characters")
        try:
            rows[name] = _row(values)
        except ValueError as exc:
            raise ValueError(f"{shown}: GPU type {name!r}: {exc}") from None
    return rows


def load_prices(path):
    """Write the price sheet at ``path`` into the catalogue tables.

    The sheet is checked whole before any table changes, so a bad sheet
    changes nothing. Returns the rows as ``read_price_sheet`` does.
    """
    from tarnwick import cost_attribution

    rows = read_price_sheet(path)
    capacities = cost_attribution.GPU_VRAM_CAPACITY
    for name, row in rows.items():
        if row.vram_gb is None and name not in capacities:
            raise ValueError(
                f"{_shown_path(path)}: GPU type {name!r}: vram_gb is missing, and the "
                "catalogue does not list this type")
    for name, row in rows.items():
        cost_attribution.GPU_HOURLY_COSTS[name] = row.usd_per_hour
        if row.vram_gb is not None:
            capacities[name] = row.vram_gb
    return rows
