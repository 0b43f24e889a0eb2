"""The runs report's compiled shortcuts: the results file reader's block scan
and line reader, and a row's packing and JSON text."""

from typing import Any

def last_lines(
    block: bytes, end: int, /
) -> tuple[int, list[tuple[bytes, int, int, int, bool]]] | None: ...
def record(line: bytes, /) -> dict[str, Any] | None:
    """json.loads of a line holding an object of plain JSON (no escapes, no
    NaN or Infinity, integers of at most 18 digits); None for any other."""
def row(record: object, /) -> bytes | None:
    """The packed row runs_model.row_of makes of a record dict; None for a
    record it leaves to row_of."""

def run_text(
    packed: bytes, num_gpus: int | None, after_name: str, after_hours: str, end: str, /
) -> str | None:
    """A run's text in the runs report's JSON, made of its packed row and
    its kind's texts; None where it leaves the text to the report."""
