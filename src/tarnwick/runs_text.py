"""The runs report as text: the aligned table, CSV and JSON.

The table is for a terminal: the user's text in it has its control
characters shown as ``?``. CSV and JSON keep every run whole, with full
precision, and an unknown figure empty or null.
"""

from __future__ import annotations

import csv
import dataclasses
import datetime
import io
import json
import math
from collections.abc import Callable, Sequence
from typing import Any, TextIO

from tarnwick import _line_scan
from tarnwick._table import aligned, aligned_line, text_width
from tarnwick.runs_cells import (
    GROUP_COLUMNS,
    GROUP_LEFT,
    RUN_COLUMNS,
    RUN_LEFT,
    finite,
    group_cells,
    money_texts,
    notes_text,
    plural,
    run_cells,
    terminal_text,
    total_run_cells,
)
from tarnwick.runs_model import STATUSES, Group, RunRow, Summary, TagSet, local_time

__all__ = ["CSV_GROUP_HEADER", "CSV_RUN_HEADER", "TOTALS_KEYS", "csv_text",
           "json_object", "no_runs_text", "table_text", "write_csv", "write_json", "write_table"]


def _ruled(header: Sequence[str], body: Sequence[Sequence[str]], footer: Sequence[str],
           left: frozenset[int]) -> str:
    # The totals line under a rule.
    return "\n".join(aligned([header, *body, footer], left, rule_before=len(body) + 1))


def table_text(summary: Summary) -> str:
    """The aligned table: one line per run (or group), then the totals line;
    under it the notes of the runs marked in the notes column."""
    out = io.StringIO()
    write_table(summary, out)
    return out.getvalue()[:-1]


# A run's cells are kept as one text, these between them, until the widths
# of the columns are known: a table of a million runs holds a text a run,
# not a list of a dozen. A run whose cells hold one (none should: the
# user's text has its control characters shown as ``?``) keeps its list.
_BETWEEN_CELLS = "\n"
# Lines written at a time.
_LINES_A_WRITE = 512


def write_table(summary: Summary, out: TextIO) -> None:
    """Write :func:`table_text` and a newline to ``out``, the runs' lines some
    at a time: the table is never held whole."""
    money = money_texts(summary)
    if summary.groups is not None:
        # Groups are few: their table is made whole.
        header = (str(summary.group_by), *GROUP_COLUMNS)
        out.write(_ruled(header, [group_cells(g, money) for g in summary.groups],
                         group_cells(dataclasses.replace(summary.totals, key="total"), money),
                         GROUP_LEFT) + "\n")
        return
    widths = [text_width(cell) for cell in RUN_COLUMNS]
    kept: list[str | list[str]] = []
    notes: list[str] = []
    for row in summary.rows:
        text = notes_text(row)
        mark = ""
        if text:
            notes.append(text)
            mark = f"[{len(notes)}]"
        cells = run_cells(row, money, mark=mark)
        widths = [max(w, text_width(cell)) for w, cell in zip(widths, cells, strict=True)]
        joined = _BETWEEN_CELLS.join(cells)
        kept.append(joined if joined.count(_BETWEEN_CELLS) == len(cells) - 1 else cells)
    footer = total_run_cells(summary.totals, money)
    widths = [max(w, text_width(cell)) for w, cell in zip(widths, footer, strict=True)]
    out.write(aligned_line(RUN_COLUMNS, widths, RUN_LEFT))
    for first in range(0, len(kept), _LINES_A_WRITE):
        out.write("".join("\n" + aligned_line(
            cells.split(_BETWEEN_CELLS) if isinstance(cells, str) else cells, widths, RUN_LEFT)
            for cells in kept[first:first + _LINES_A_WRITE]))
    # The totals line under a rule.
    rule = "  ".join("-" * w for w in widths)
    out.write(f"\n{rule}\n{aligned_line(footer, widths, RUN_LEFT)}\n")
    if notes:
        out.write("\nnotes:\n" + "".join(f"  [{i}] {text}\n" for i, text in enumerate(notes, 1)))


def _iso(moment: datetime.datetime | None) -> str | None:
    return None if moment is None else moment.isoformat()


def run_object(row: RunRow) -> dict[str, Any]:
    v = row.values()
    return {
        "run_id": v.run_id, "run_name": v.name, "status": v.status,
        "started_at": _iso(v.started), "training_hours": v.hours,
        "num_gpus": v.num_gpus, "gpu_type": v.gpu_type, "gpu_hours": finite(v.gpu_hours),
        "baseline_cost_usd": v.baseline_usd, "tarnwick_cost_usd": v.tarnwick_usd,
        "cost_savings_usd": v.saved_usd, "cost_savings_pct": v.saved_pct,
        "vram_savings_gb": v.vram_saved_gb, "scope": v.scope, "world_size": v.world_size,
        "nodes": v.nodes, "tags": dict(v.tags),
        "error": v.error, "notes": list(v.notes),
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


# The C string encoder: json's indented output otherwise runs in pure Python.
_quoted = json.encoder.encode_basestring


def _scalar(value: Any) -> str:
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, str):
        return _quoted(value)
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"Out of range float values are not JSON compliant: {value!r}")
        return float.__repr__(value)
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _laid_out(value: Any, level: int) -> str:
    # The layout of json.dumps(indent=2) for a value at nesting ``level``.
    if isinstance(value, dict):
        if not value:
            return "{}"
        inner = "\n" + "  " * (level + 1)
        return ("{" + inner + ("," + inner).join(
            _quoted(key) + ": " + _laid_out(item, level + 1) for key, item in value.items())
            + "\n" + "  " * level + "}")
    if isinstance(value, list):
        if not value:
            return "[]"
        inner = "\n" + "  " * (level + 1)
        return ("[" + inner + ("," + inner).join(_laid_out(item, level + 1) for item in value)
                + "\n" + "  " * level + "]")
    return _scalar(value)


# The text between a run's fields at their indent in the ``runs`` list.
_NEXT = ",\n      "
# A run's fields as run_object names them, in groups: what the row's kind
# decides (written once per kind) between what each run has of its own.
_FIGURES = ("gpu_hours", "baseline_cost_usd", "tarnwick_cost_usd", "cost_savings_usd",
            "cost_savings_pct", "vram_savings_gb")
# The figures after the GPUs, as float repr writes them; NaN (an unknown
# figure) is then made null, as no key among them holds "nan".
_FIGURES_TEXT = _NEXT.join(f"{_quoted(key)}: %r" for key in _FIGURES)
_RUN_TEXT = ('{\n      "run_id": %s' + _NEXT + '"run_name": %s%s%s' + _NEXT
             + '"training_hours": %s%s%s%s')
_KINDS: dict[int, tuple[tuple[Any, ...], str, str, str]] = {}
_KINDS_MAX = 4096


def _field(key: str, value: Any) -> str:
    # A field of a run at its indent, as json.dumps(indent=2) writes it.
    return _quoted(key) + ": " + _laid_out(value, 3)


def _kind_texts(kind: tuple[Any, ...]) -> tuple[tuple[Any, ...], str, str, str]:
    """The text of what ``kind`` decides in each run of that kind: after the
    name, after the hours, and after the figures (the run's end)."""
    found = _KINDS.get(id(kind))
    if found is not None and found[0] is kind:
        return found
    status, gpu_type, scope, num_gpus, world_size, nodes, error, notes, tags = kind
    texts = (kind,
             _NEXT + _field("status", status) + _NEXT + '"started_at": ',
             _NEXT + _field("num_gpus", num_gpus) + _NEXT + _field("gpu_type", gpu_type) + _NEXT,
             "".join(_NEXT + _field(key, value) for key, value in (
                 ("scope", scope), ("world_size", world_size), ("nodes", nodes),
                 ("tags", dict(tags)), ("error", error), ("notes", list(notes))))
             + "\n    }")
    # Kept with the kind itself, so that its id stays its own.
    if len(_KINDS) < _KINDS_MAX:
        _KINDS[id(kind)] = texts
    return texts


def _run_text(row: RunRow) -> str:
    """A run of the ``runs`` list as ``json.dumps(indent=2)`` lays out
    :func:`run_object`: the text of the row's kind kept, its own fields
    written straight from the row."""
    kind, packed = row.packed()
    _, after_name, after_hours, end = _kind_texts(kind)
    # Compiled code writes the row's own fields unless one is an infinite
    # figure or a start it leaves to the host's formatting; then (and in a
    # build without its speed-only shortcuts) they are written here.
    text = _line_scan.run_text(packed, kind[3], after_name, after_hours, end)
    return text if text is not None else _run_text_here(row)


def _run_text_here(row: RunRow) -> str:
    kind, run_id, name, started, figures = row.shown()
    hours, baseline, tarnwick, saved, saved_pct, vram = figures
    num_gpus = kind[3]
    gpu_hours = math.nan if num_gpus is None else hours * num_gpus
    if not math.isfinite(gpu_hours):
        gpu_hours = math.nan  # finite(): past the float range is not available
    rest = _FIGURES_TEXT % (gpu_hours, baseline, tarnwick, saved, saved_pct, vram)
    hours_text = "null" if hours != hours else float.__repr__(hours)
    if "inf" in rest or "inf" in hours_text:
        # A figure no record gives: as json.dumps does, refused.
        return _laid_out(run_object(row), 2)
    _, after_name, after_hours, end = _kind_texts(kind)
    return _RUN_TEXT % (
        "null" if run_id is None else _quoted(run_id),
        "null" if name is None else _quoted(name), after_name,
        "null" if started is None else '"' + started.isoformat() + '"', hours_text,
        after_hours, rest.replace("nan", "null"), end)


def write_json(summary: Summary, out: TextIO) -> None:
    """Write :func:`json_object` to ``out`` as ``json.dumps(indent=2)`` lays it
    out, some runs at a time: the document is never held whole."""
    out.write('{\n  "runs": ')
    rows = summary.rows
    if rows:
        out.write("[\n    ")
        for first in range(0, len(rows), _RUNS_A_WRITE):
            if first:
                out.write(",\n    ")
            out.write(",\n    ".join([_run_text(row) for row in rows[first:first + _RUNS_A_WRITE]]))
        out.write("\n  ]")
    else:
        out.write("[]")
    rest = json_object(dataclasses.replace(summary, rows=[]))
    del rest["runs"]
    for key, value in rest.items():
        out.write(",\n  " + _quoted(key) + ": " + _laid_out(value, 1))
    out.write("\n}\n")


# Runs written at a time: few writes, and a few hundred kB held.
_RUNS_A_WRITE = 512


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


def _tag_keys(rows: Sequence[RunRow]) -> list[str]:
    # Rows share their tag sets: each distinct one is looked into once.
    seen = {id(tags): tags for tags in [row.tags for row in rows] if tags}
    return sorted({key for tags in seen.values() for key, _ in tags})


def _tag_cells(tags: TagSet, keys: list[str],
               cell: Callable[[str | None], str]) -> list[str]:
    values = dict(tags)
    return [cell(values.get(key)) for key in keys]


def csv_text(summary: Summary, *, terminal: bool = False) -> str:
    """The rows (or groups) as CSV with a header line; start times are local
    ISO 8601 with their offset, notes one cell joined by ``; ``, then one
    column per tag key of the rows (``tag:KEY``, in key order; empty where a
    run lacks it), so that a spreadsheet filters and pivots on a tag. For a
    ``terminal``, text cells have their control characters shown as ``?``."""
    out = io.StringIO()
    write_csv(summary, out, terminal=terminal)
    return out.getvalue()


def write_csv(summary: Summary, out: TextIO, *, terminal: bool = False) -> None:
    """Write :func:`csv_text` to ``out``, some rows at a time: the text is
    never held whole."""
    def csv_cell(text: str | None) -> str:
        return _csv_cell(text if text is None or not terminal else terminal_text(text))

    buffer = io.StringIO()
    writer = _CsvWriter(buffer)
    if summary.groups is None:
        keys = _tag_keys(summary.rows)
        writer.writerow((*CSV_RUN_HEADER, *(f"tag:{key}" for key in keys)))
        for count, row in enumerate(summary.rows, 1):
            if count % _RUNS_A_WRITE == 0:
                out.write(buffer.getvalue())
                buffer.seek(0)
                buffer.truncate()
            v = row.values()
            writer.writerow([
                csv_cell(v.run_id), csv_cell(v.name), csv_cell(v.status),
                _iso(local_time(v.started)) or "",
                _csv_figure(v.hours), _csv_figure(v.num_gpus), csv_cell(v.gpu_type),
                _csv_figure(v.gpu_hours), _csv_figure(v.baseline_usd),
                _csv_figure(v.tarnwick_usd), _csv_figure(v.saved_usd),
                _csv_figure(v.saved_pct), _csv_figure(v.vram_saved_gb),
                csv_cell(v.error), csv_cell("; ".join(v.notes)),
                *(_tag_cells(v.tags, keys, csv_cell) if keys else ())])
    else:
        writer.writerow((summary.group_by, *CSV_GROUP_HEADER[1:]))
        for g in summary.groups:
            writer.writerow([
                csv_cell(g.key), g.runs, *(g.statuses[s] for s in STATUSES),
                _csv_figure(g.hours), _csv_figure(g.gpu_hours), _csv_figure(g.baseline_usd),
                _csv_figure(g.tarnwick_usd), _csv_figure(g.saved_usd),
                _csv_figure(g.saved_pct)])
    out.write(buffer.getvalue())


def no_runs_text(summary: Summary, paths: Sequence[str]) -> str:
    """The one line printed instead of an empty table."""
    where = repr(paths[0]) if len(paths) == 1 else f"the {len(paths)} files"
    if summary.read == 0:
        return f"No runs in {where}."
    return f"No runs match the filters ({plural(summary.read, 'run')} in {where})."
