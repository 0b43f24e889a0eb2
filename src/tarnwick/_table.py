"""Text tables for a terminal: columns lined up by the width each cell takes on screen."""

from __future__ import annotations

import unicodedata
from collections.abc import Container, Sequence

__all__ = ["aligned", "aligned_line", "text_width"]


def text_width(text: str) -> int:
    """Columns ``text`` takes in a terminal: wide (CJK) characters two,
    combining marks none."""
    if text.isascii():
        # Nearly every cell: no table lookup per character.
        return len(text)
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def aligned(rows: Sequence[Sequence[str]], left: Container[int], *,
            rule_before: int | None = None) -> list[str]:
    """``rows`` of cells as lines, the columns two spaces apart: left-aligned
    where ``left`` holds the column's index, else right-aligned; no line ends
    in blanks. With ``rule_before``, a line of dashes as wide as each column
    goes before that row."""
    widths = [max(text_width(cells[i]) for cells in rows) for i in range(len(rows[0]))]
    lines = [aligned_line(cells, widths, left) for cells in rows]
    if rule_before is not None:
        lines.insert(rule_before, "  ".join("-" * w for w in widths))
    return lines


def aligned_line(cells: Sequence[str], widths: Sequence[int], left: Container[int]) -> str:
    """One line of ``aligned``, its columns ``widths`` wide: for a table
    written a line at a time, its widths found first."""
    # Padded by the columns a cell takes, not its characters: a CJK name is
    # twice as wide as it is long.
    return "  ".join(cell + " " * (w - text_width(cell)) if i in left
                     else " " * (w - text_width(cell)) + cell
                     for i, (cell, w) in enumerate(zip(cells, widths, strict=True))).rstrip()
