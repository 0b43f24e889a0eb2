"""How the runs report writes a run, a group and their figures: the cells
the table, the page and the charts share.

Every text of the user's (a name, a GPU type, a note) passes through
:func:`terminal_text` before it reaches a cell.
"""

from __future__ import annotations

import datetime
import math
from collections.abc import Callable, Mapping

from tarnwick._money import HUGE, AmountTexts
from tarnwick._table import text_width
from tarnwick.runs_model import UNNAMED, Group, RunRow, RunValues, Summary, local_time

__all__ = [
    "GROUP_COLUMNS", "GROUP_LEFT", "GROUP_NUMERIC", "NAME_WIDTH", "RUN_COLUMNS", "RUN_LEFT",
    "RUN_NUMERIC", "display_name", "finite", "gigabytes", "gpus_text", "group_cells",
    "hours_text", "local_start", "marked_text", "money_texts", "notes_text", "percent",
    "plural", "run_cells", "run_notes", "terminal_text", "total_run_cells",
]

# Names longer than this are cut in the text table; CSV and JSON keep them whole.
NAME_WIDTH = 40


def finite(value: float | None) -> float | None:
    """A figure as the outputs show it: a sum past the float range is not
    available, like a figure never measured."""
    return value if value is None or math.isfinite(value) else None


def money_texts(summary: Summary, *, grouping: bool = False,
                shown: int | None = None) -> AmountTexts:
    """The texts of every amount ``summary`` shows (of its first ``shown``
    rows and groups), printed together: no two different amounts alike, no
    non-zero one as zero."""
    values: list[float | None] = []
    for row in summary.rows[:shown]:
        values += (row.baseline_usd, row.tarnwick_usd, row.saved_usd)
    for group in [*(summary.groups or ())[:shown], summary.totals]:
        values += (group.baseline_usd, group.tarnwick_usd, group.saved_usd)
    return AmountTexts(values, grouping=grouping)


def percent(value: float | None) -> str:
    value = finite(value)
    return "-" if value is None else f"{value:.1f}"


def hours_text(value: float | None) -> str:
    value = finite(value)
    if value is None:
        return "-"
    return f"{value:.2f}" if abs(value) < HUGE else f"{value:.3e}"


def gigabytes(value: float | None) -> str:
    """Memory as the report prints it, one decimal; ``-`` when not measured."""
    value = finite(value)
    return "-" if value is None else f"{value:.1f} GB"


def local_start(row_or_time: RunRow | datetime.datetime | None) -> str:
    """A start in local time to the minute, or ``-``."""
    moment = row_or_time.started if isinstance(row_or_time, RunRow) else row_or_time
    local = local_time(moment)
    # isoformat, not strftime: the year 1 is 0001 there.
    return "-" if local is None else local.isoformat(sep=" ", timespec="minutes")[:16]


def terminal_text(text: str) -> str:
    """The user's free text (a name, a GPU type, a note) as it may reach a
    terminal: a control character, an escape sequence's start among them,
    becomes ``?``."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else "?" for c in text)


def _cut(text: str, width: int) -> str:
    if text_width(text) <= width:
        return text
    kept, used = [], 0
    for c in text:
        used += text_width(c)
        if used > width - 3:
            break
        kept.append(c)
    return "".join(kept) + "..."


def gpus_text(row: RunRow | RunValues) -> str:
    """Count × type, as the report writes the GPUs of a run."""
    count = "-" if row.num_gpus is None else str(row.num_gpus)
    return f"{count}× {terminal_text(row.gpu_type) if row.gpu_type is not None else '-'}"


def display_name(name: str | None, width: int | None = NAME_WIDTH) -> str:
    if name is None:
        return UNNAMED
    name = terminal_text(name)
    return name if width is None else _cut(name, width)


def run_notes(row: RunRow) -> list[str]:
    """What the record says of the run beside its figures, error first."""
    return ([f"ended by {row.error}"] if row.error else []) + list(row.notes)


def notes_text(row: RunRow) -> str:
    return "; ".join(terminal_text(note) for note in run_notes(row))


def marked_text(counts: Mapping[str, int]) -> str:
    """``1 failed, 2 lost``, or ``-`` when every run ended as planned."""
    return ", ".join(f"{n} {s}" for s, n in counts.items()) or "-"


# The notes column of the table holds a mark; the texts follow the table.
RUN_COLUMNS = ("name", "status", "notes", "start", "hours", "GPUs", "VRAM saved",
               "baseline $", "with Tarnwick $", "saved $", "saved %")
GROUP_COLUMNS = ("runs", "hours", "GPU-hours", "baseline $", "with Tarnwick $",
                 "saved $", "saved %", "not finished")
# Text columns are left-aligned, figures right-aligned.
RUN_LEFT = frozenset({0, 1, 2, 3, 5})
RUN_NUMERIC = frozenset(range(len(RUN_COLUMNS))) - RUN_LEFT
GROUP_NUMERIC = frozenset(range(1, 8))
GROUP_LEFT = frozenset({0, 8})


def run_cells(row: RunRow, money: Callable[[float | None], str],
              name_width: int | None = NAME_WIDTH, mark: str = "") -> list[str]:
    """The cells of a run in ``RUN_COLUMNS``; ``mark`` goes in the notes column."""
    v = row.values()
    return [display_name(v.name, name_width), v.status, mark, local_start(v.started),
            hours_text(v.hours), gpus_text(v), gigabytes(v.vram_saved_gb),
            money(v.baseline_usd),
            money(v.tarnwick_usd), money(v.saved_usd), percent(v.saved_pct)]


def group_cells(group: Group, money: Callable[[float | None], str]) -> list[str]:
    return [display_name(group.key), str(group.runs), hours_text(group.hours),
            hours_text(group.gpu_hours), money(group.baseline_usd), money(group.tarnwick_usd),
            money(group.saved_usd), percent(group.saved_pct), marked_text(group.marked)]


def plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def total_run_cells(totals: Group, money: Callable[[float | None], str]) -> list[str]:
    gpu_hours = finite(totals.gpu_hours)
    gpu_hours_text = "" if gpu_hours is None else f"{hours_text(gpu_hours)} GPU-h"
    # Memory saved by different runs does not add up to anything.
    return ["total", plural(totals.runs, "run"), "", "", hours_text(totals.hours),
            gpu_hours_text, "", money(totals.baseline_usd), money(totals.tarnwick_usd),
            money(totals.saved_usd), percent(totals.saved_pct)]
