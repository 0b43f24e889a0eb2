"""Price sheets: the user's own hourly prices and memory sizes, read from TOML.

A sheet holds one table per GPU type, and may say where its prices come from::

    source = "our negotiated rates"
    as_of = 2026-11-30

    ["A100 40GB"]
    usd_per_hour = 1.49

    ["L40S"]
    usd_per_hour = 1.1
    vram_gb = 48

``usd_per_hour`` is required; ``vram_gb`` may be left out for a type the
catalogue already lists. ``source`` (a string) and ``as_of`` (a TOML date or
a string) are top-level values, and a GPU type is always a table, so the two
never collide. A sheet may instead group its GPU types by provider, one
section per provider (``[aws."A100 40GB"]``); ``provider=`` picks one.

``open_price_sheet`` reads and checks a sheet; ``read_price_sheet`` returns
just its rows; ``load_prices`` writes them into the catalogue tables of
``tarnwick.cost_attribution``. Every problem is a ``ValueError`` with one
line naming the file and, where there is one, the GPU type.
"""

import dataclasses
import datetime
import hashlib
import math
import os
import re
import reprlib
import stat
import sys
import tomllib
import unicodedata
import uuid
from typing import TypeGuard

__all__ = [
    "MAX_SHEET_BYTES", "GpuPrice", "PriceSheet", "apply_price_sheet", "is_printable_name",
    "load_prices", "open_price_sheet", "read_price_sheet",
]

MAX_SHEET_BYTES = 16 * 2 ** 20
"""Largest price sheet read, in bytes (16 MiB); a real one is a few kB."""

_KEYS = ("usd_per_hour", "vram_gb")
_METADATA_KEYS = ("source", "as_of")
# Sheet metadata lands in every record of a run, so it stays short.
_MAX_METADATA_CHARS = 200
# Characters that would break a report line or act on the terminal: control
# and format characters, line and paragraph separators, lone surrogates.
_UNPRINTABLE_CATEGORIES = frozenset({"Cc", "Cf", "Cs", "Zl", "Zp"})
# Provider names listed in one message, at most.
_LISTED_PROVIDERS = 10

PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]


@dataclasses.dataclass(frozen=True)
class GpuPrice:
    """One row of a price sheet."""

    usd_per_hour: float
    """Price of one GPU of the type for one hour, in US dollars."""
    vram_gb: int | None
    """Memory of one GPU in GB; None keeps the catalogue's figure."""


@dataclasses.dataclass(frozen=True)
class PriceSheet:
    """A checked price sheet and what identifies it."""

    path: str
    """The path the sheet was read from, as given."""
    sha256: str
    """SHA-256 of the file's bytes, in hex: tells later which sheet priced a run."""
    source: str | None
    """The sheet's own ``source``, if it declares one."""
    as_of: str | None
    """The sheet's ``as_of``, ISO 8601 for a TOML date, if it declares one."""
    provider: str | None
    """The provider section the rows come from; None for a sheet without them."""
    rows: dict[str, GpuPrice]
    """GPU type name to its price, in the sheet's order."""


def is_printable_name(name: str) -> bool:
    """True when ``name`` is non-empty and free of control characters, so it
    can stand on one line of a report or a message."""
    return bool(name) and not any(
        unicodedata.category(ch) in _UNPRINTABLE_CATEGORIES for ch in name)


def _shown_path(path: PathArg) -> str:
    text = os.fsdecode(path)
    # A path is echoed as typed unless that would split or garble the line.
    return text if is_printable_name(text) else repr(text)


class _LongInteger:
    """Stands in for an integer of more digits than ``int`` will parse."""

    def __init__(self, digits: int, negative: bool) -> None:
        sign = "negative " if negative else ""
        self.description = f"a {sign}number of {digits} digits"

    def __repr__(self) -> str:
        return f"<{self.description}>"


class _ShortRepr(reprlib.Repr):
    """repr() cut short, so that no value can swamp the message line."""

    def __init__(self) -> None:
        super().__init__()
        self.maxlevel = 3
        self.maxstring = self.maxother = self.maxlong = 40
        self.maxlist = self.maxdict = 4


_SHORT_REPR = _ShortRepr()


def _describe(value: object) -> str:
    if isinstance(value, _LongInteger):
        return value.description
    if isinstance(value, int) and not isinstance(value, bool):
        text = str(value)
        if len(text) > 40:
            return _LongInteger(len(text.lstrip("-")), value < 0).description
    return _SHORT_REPR.repr(value)


def _is_number(value: object) -> TypeGuard[int | float]:
    # TOML booleans arrive as bool, which is an int to Python.
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _rate(value: object) -> float | None:
    """The price as a float, or None when it is not a finite number >= 0."""
    if not _is_number(value):
        return None
    try:
        rate = float(value)
    except OverflowError:  # an integer beyond any double
        return None
    return rate if math.isfinite(rate) and rate >= 0 else None


def _whole_gb(value: object) -> int | None:
    """The memory size as an int, or None when it is not a whole number >= 1."""
    if isinstance(value, float) and math.isfinite(value) and value.is_integer():
        value = int(value)
    if isinstance(value, int) and not isinstance(value, bool) and value >= 1:
        return value
    return None


def _row(values: object) -> GpuPrice:
    """The GpuPrice of one table; ValueError saying what is wrong otherwise."""
    if not isinstance(values, dict):
        raise ValueError("must be a table with usd_per_hour and optionally vram_gb, "
                         f"got {_describe(values)}")
    unknown = [key for key in values if key not in _KEYS]
    if unknown:
        raise ValueError(
            f"unknown key {_describe(unknown[0])} (allowed: {', '.join(_KEYS)})")
    if "usd_per_hour" not in values:
        raise ValueError("usd_per_hour is missing")
    usd = _rate(values["usd_per_hour"])
    if usd is None:
        raise ValueError("usd_per_hour must be a finite number of at least 0, "
                         f"got {_describe(values['usd_per_hour'])}")
    vram = None
    if "vram_gb" in values:
        vram = _whole_gb(values["vram_gb"])
        if vram is None:
            raise ValueError("vram_gb must be a whole number of at least 1, "
                             f"got {_describe(values['vram_gb'])}")
    return GpuPrice(usd, vram)


def _file_kind(mode: int) -> str:
    for is_kind, kind in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                          (stat.S_ISCHR, "a character device"),
                          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")):
        if is_kind(mode):
            return kind
    return "a special file"


def _read_bytes(path: PathArg, shown: str) -> bytes:
    too_large = f"it is larger than {MAX_SHEET_BYTES // 2 ** 20} MiB, the limit for a price sheet"

    def refused(problem: str) -> ValueError:
        return ValueError(f"{shown}: cannot read the price sheet: {problem}")

    def check(info: os.stat_result) -> None:
        if not stat.S_ISREG(info.st_mode):
            raise refused(f"it is {_file_kind(info.st_mode)}, not a regular file")
        if info.st_size > MAX_SHEET_BYTES:
            raise refused(too_large)

    try:
        info = os.stat(path)
    except OSError as exc:
        raise refused(exc.strerror or str(exc)) from None
    except ValueError:  # the OS takes no NUL in a path
        raise refused("the path holds a NUL character") from None
    # Checked before opening: opening a FIFO waits for a writer, and opening
    # a device can act on it.
    check(info)
    try:
        # Non-blocking all the same, in case the path is swapped in between.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as exc:
        raise refused(exc.strerror or str(exc)) from None
    with open(fd, "rb") as sheet:
        check(os.fstat(fd))
        try:
            # A file may grow after the check: one byte past the limit shows it.
            data = sheet.read(MAX_SHEET_BYTES + 1)
        except OSError as exc:
            raise refused(exc.strerror or str(exc)) from None
    if len(data) > MAX_SHEET_BYTES:
        raise refused(too_large)
    return data


def _parse_long_integers(text: str) -> dict[str, object] | None:
    """The document, with every integer of more digits than ``int`` parses
    as a _LongInteger; None when that does not make it parse."""
    limit = sys.get_int_max_str_digits()
    if not limit:
        return None
    marker = uuid.uuid4().hex
    integer = re.compile(rf"([+-]?)(\d(?:_?\d){{{limit},}})")

    def as_marker(match: re.Match[str]) -> str:
        digits = len(match.group(2).replace("_", ""))
        return f'"{marker}{match.group(1)}{digits}"'

    def restore(value: object) -> object:
        if isinstance(value, str) and value.startswith(marker):
            count = value[len(marker):]
            return _LongInteger(int(count.lstrip("-")), count.startswith("-"))
        if isinstance(value, dict):
            return {key: restore(item) for key, item in value.items()}
        if isinstance(value, list):
            return [restore(item) for item in value]
        return value

    try:
        document = tomllib.loads(integer.sub(as_marker, text))
        return {key: restore(item) for key, item in document.items()}
    except (ValueError, RecursionError):
        return None


def _parse(data: bytes, shown: str) -> dict[str, object]:
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{shown}: not valid TOML: the file is not UTF-8 text") from None
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise ValueError(f"{shown}: not valid TOML: {exc}") from None
    except RecursionError:
        raise ValueError(f"{shown}: arrays or inline tables are nested too deeply "
                         "for a price sheet") from None
    except ValueError:
        # int() refuses integers of more digits than sys.get_int_max_str_digits();
        # read them as such, so that the message can name the GPU type.
        document = _parse_long_integers(text)
        if document is None:
            raise ValueError(f"{shown}: not valid TOML: an integer has more than "
                             f"{sys.get_int_max_str_digits()} digits") from None
        return document


def _is_provider_section(values: object) -> TypeGuard[dict[str, object]]:
    # A GPU type's table holds prices; a provider's holds GPU types' tables.
    return (isinstance(values, dict) and not any(key in values for key in _KEYS)
            and any(isinstance(item, dict) for item in values.values()))


def _metadata(key: str, value: object) -> str:
    if key == "as_of" and isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, str) and is_printable_name(value) and len(value) <= _MAX_METADATA_CHARS:
        return value
    kind = "a TOML date or a string" if key == "as_of" else "a string"
    raise ValueError(f"{key} must be {kind} of 1 to {_MAX_METADATA_CHARS} characters "
                     f"without control characters, got {_describe(value)}")


def _rows(table: dict[str, object], shown: str, where: str = "") -> dict[str, GpuPrice]:
    rows = {}
    for name, values in table.items():
        if not is_printable_name(name):
            raise ValueError(f"{shown}: {where}GPU type {name!r}: a GPU type name must be "
                             "non-empty and free of control characters")
        try:
            rows[name] = _row(values)
        except ValueError as exc:
            raise ValueError(f"{shown}: {where}GPU type {name!r}: {exc}") from None
    return rows


def _listed(names: list[str]) -> str:
    shown = ", ".join(repr(name) for name in names[:_LISTED_PROVIDERS])
    more = len(names) - _LISTED_PROVIDERS
    return shown + (f" and {more} more" if more > 0 else "")


def open_price_sheet(path: PathArg, provider: str | None = None) -> PriceSheet:
    """Read and check the price sheet at ``path``; change nothing.

    For a sheet grouped by provider, ``provider`` names the section to take
    the rows from; it must be given for such a sheet, and only for one.
    The whole sheet is checked, every provider section included.
    """
    shown = _shown_path(path)
    data = _read_bytes(path, shown)
    document = _parse(data, shown)

    metadata: dict[str, str] = {}
    sections: dict[str, dict[str, GpuPrice]] = {}
    plain: dict[str, object] = {}
    for name, values in document.items():
        if name in _METADATA_KEYS and not isinstance(values, dict):
            try:
                metadata[name] = _metadata(name, values)
            except ValueError as exc:
                raise ValueError(f"{shown}: {exc}") from None
        elif _is_provider_section(values):
            if not is_printable_name(name):
                raise ValueError(f"{shown}: provider {name!r}: a provider name must be "
                                 "non-empty and free of control characters")
            sections[name] = _rows(values, shown, f"provider {name!r}: ")
        else:
            plain[name] = values
    rows = _rows(plain, shown)

    providers = list(sections)
    if providers and rows:
        raise ValueError(f"{shown}: GPU type {next(iter(rows))!r} stands outside the "
                         f"provider sections ({_listed(providers)}); in a sheet with "
                         "provider sections every GPU type belongs to one")
    if provider is None and providers:
        raise ValueError(f"{shown}: the sheet has provider sections ({_listed(providers)}); "
                         "name one as the provider")
    if provider is not None:
        if not providers:
            raise ValueError(f"{shown}: provider {provider!r} was asked for, but the sheet "
                             "has no provider sections")
        if provider not in sections:
            raise ValueError(f"{shown}: no provider section {provider!r}; the sheet has "
                             f"{_listed(providers)}")
        rows = sections[provider]
    return PriceSheet(path=os.fsdecode(path), sha256=hashlib.sha256(data).hexdigest(),
                      source=metadata.get("source"), as_of=metadata.get("as_of"),
                      provider=provider, rows=rows)


def read_price_sheet(path: PathArg, provider: str | None = None) -> dict[str, GpuPrice]:
    """Read and check the price sheet at ``path``; change nothing.

    Returns a dict from GPU type name to GpuPrice, in the sheet's order, of
    the sheet or of its section ``provider``.
    """
    return open_price_sheet(path, provider).rows


def apply_price_sheet(sheet: PriceSheet) -> None:
    """Write the rows of a checked sheet into the catalogue tables.

    A GPU type the catalogue does not list needs its ``vram_gb``; without it
    nothing changes and a ValueError names the type.
    """
    from tarnwick import cost_attribution

    capacities = cost_attribution.GPU_VRAM_CAPACITY
    where = "" if sheet.provider is None else f"provider {sheet.provider!r}: "
    for name, row in sheet.rows.items():
        if row.vram_gb is None and name not in capacities:
            raise ValueError(
                f"{_shown_path(sheet.path)}: {where}GPU type {name!r}: vram_gb is missing, "
                "and the catalogue does not list this type")
    for name, row in sheet.rows.items():
        cost_attribution.GPU_HOURLY_COSTS[name] = row.usd_per_hour
        if row.vram_gb is not None:
            capacities[name] = row.vram_gb


def load_prices(path: PathArg, provider: str | None = None) -> dict[str, GpuPrice]:
    """Write the price sheet at ``path`` (its section ``provider``, for a
    sheet grouped by provider) into the catalogue tables.

    The sheet is checked whole before any table changes, so a bad sheet
    changes nothing. Returns the rows as ``read_price_sheet`` does.
    """
    sheet = open_price_sheet(path, provider)
    apply_price_sheet(sheet)
    return sheet.rows
