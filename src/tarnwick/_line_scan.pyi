"""The results file reader's block scan and line reader, compiled."""

from typing import Any

def last_lines(
    block: bytes, end: int, /
) -> tuple[int, list[tuple[bytes, int, int, int, bool]]] | None: ...
def record(line: bytes, /) -> dict[str, Any] | None: ...
