"""The results file reader's block scan and line reader, compiled."""

from typing import Any

def last_lines(
    block: bytes, end: int, /
) -> tuple[int, list[tuple[bytes, int, int, int, bool]]] | None: ...
def record(line: bytes, /) -> dict[str, Any] | None:
    """json.loads of a line holding an object of plain JSON (no escapes, no
    NaN or Infinity, integers of at most 18 digits); None for any other."""
