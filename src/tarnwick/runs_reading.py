"""How ``tarnwick runs`` reads a large results file: in shares, one process
each (``tarnwick._parts``), so that the lines and rows of its runs are made
on every processor. The rows come in the order one process would give them,
with the same lines named as no whole records."""

from __future__ import annotations

import datetime
import os

from tarnwick import _parts, records
from tarnwick.runs_model import RowsData, RunRow, row_of, rows_data, rows_from_data

__all__ = ["FEWEST_SHARED", "rows_of_file", "shares_for"]

# Below this many runs a second process costs more than it saves.
FEWEST_SHARED = 20_000
# Past a few, the shares' rows cost more to bring back than to make.
_MOST_SHARES = 4


def shares_for(runs: int, fewest_shared: int = FEWEST_SHARED) -> int:
    """Into how many shares, one process each, work over ``runs`` runs is cut."""
    return min(_parts.processors(), _MOST_SHARES) if runs >= fewest_shared else 1


def rows_of_file(path: str | os.PathLike[str], now: datetime.datetime | None = None,
                 fewest_shared: int = FEWEST_SHARED) -> list[RunRow]:
    """The rows of every run of the file at ``path`` read alone, in the order
    of ``records.iter_runs``: its runs read in shares when there are at
    least ``fewest_shared`` and more than one processor to read them on."""
    # The scan is shared whenever the file is large enough (records decides).
    with records.FileRuns(path, now, min(_parts.processors(), _MOST_SHARES)) as file:
        shares = shares_for(len(file), fewest_shared)

        def share(part: int) -> tuple[list[RunRow] | RowsData, list[tuple[int, int]]]:
            rows = (row_of(run) for run in file.runs(part, shares))
            # The first share is this process's own (``in_parts``): its rows
            # are kept as made. The others come back as plain data.
            return (list(rows) if part == 0 else rows_data(rows)), list(file.bad)

        made = _parts.in_parts(share, shares)
        for _, bad in made:
            file.add_bad(bad)
    rows: list[RunRow] = []
    for data, _ in made:
        rows.extend(data if isinstance(data, list) else rows_from_data(data))
    return rows
