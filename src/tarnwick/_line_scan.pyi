"""The results file reader's block scan, compiled (``records._File._fast``)."""

def last_lines(
    block: bytes, end: int, /
) -> tuple[int, list[tuple[bytes, int, int, int, bool]]] | None: ...
