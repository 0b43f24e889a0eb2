"""``tarnwick runs``: its arguments, and the order in which it reads, adds up and writes.

Runs are read with :mod:`tarnwick.records`, which gives each run and each
job once, across all the files and PostgreSQL stores (a store is told the
filters, so that it fetches only the runs they may keep);
:mod:`tarnwick.runs_summary` chooses and adds them up;
:mod:`tarnwick.runs_text` prints the table, CSV or JSON, and
:mod:`tarnwick.runs_html` and :mod:`tarnwick.runs_charts` write the page and
the chart. A bad argument ends the command with status 2 and one line naming
it, before any file is written.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import errno
import logging
import math
import os
import stat
import sys
from collections.abc import Callable
from types import ModuleType
from typing import Any, NoReturn

from tarnwick import _postgres
from tarnwick._tags import pair
from tarnwick.records import Narrowing, iter_runs
from tarnwick.runs_cells import plural, terminal_text
from tarnwick.runs_model import STATUSES, Summary, beyond_shown, local_time
from tarnwick.runs_reading import rows_of_file
from tarnwick.runs_summary import (
    GROUP_BY,
    Filters,
    check_group_by,
    parse_date,
    summarise,
    summarise_rows,
)
from tarnwick.runs_text import no_runs_text, write_csv, write_json, write_table

__all__ = ["EPILOG", "add_parser", "check_readable", "run", "warn_unshown"]

logger = logging.getLogger(__name__)

EPILOG = """\
One row per run, newest first: a distributed job is one row. Start times are
local. A figure the record does not hold (never measured) prints as "-".
With --group-by, one row per group: days and weeks newest first, names and
GPU types by their cost with Tarnwick, highest first. --limit keeps the first
N rows (or groups), and the totals are those of the rows shown.

--group-by tag:KEY groups by the value of the run's tag KEY; the runs
without that tag make one group of their own, "(no KEY tag)".

--json prints {"runs": [...], "totals": {...}} (with --group-by also
"groups"); each run has its "tags" as an object. --csv prints the rows (or
groups) as CSV with a header; the rows end with one column per tag key
found, named "tag:KEY", empty for a run without that tag.
--html writes a self-contained page with the totals, two charts and the
table; --plot writes the bar chart alone. The charts need matplotlib:
pip install 'tarnwick-cost-attribution[report]'.

examples:
  tarnwick runs runs.jsonl
  tarnwick runs runs.jsonl --since 2026-12-01 --status failed --status lost
  tarnwick runs node*.jsonl --group-by week --json
  tarnwick runs runs.jsonl --tag project=summarise --group-by tag:team --csv
  tarnwick runs runs.jsonl --name "llama-*" --html report.html --plot bars.png
  tarnwick runs postgresql://me@db.example:5432/runs unsent-runs.jsonl --since 2026-12-01

A FILE may be a PostgreSQL store's URI, postgresql://user@host:port/dbname;
its password comes from where libpq finds one (~/.pgpass, PGPASSFILE,
PGPASSWORD). Reading needs psycopg: pip install 'tarnwick-cost-attribution[postgres]'.
A database no run has written to holds no runs.
"""

Error = Callable[[str], NoReturn]


def _limit(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, got {text!r}")
    return count


def _tag(text: str) -> tuple[str, str]:
    try:
        return pair(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(terminal_text(str(exc))) from None


def _group_by(text: str) -> str:
    try:
        return check_group_by(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(terminal_text(str(exc))) from None


def add_parser(commands: argparse._SubParsersAction[Any]) -> None:
    """Add the ``runs`` command to the command line's ``commands``."""
    runs = commands.add_parser(
        "runs",
        help="summarise the runs in results files or stores",
        description="Show what the runs recorded in results files cost, with\n"
                    "and without Tarnwick: a table, groups, totals and charts.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    runs.add_argument("files", metavar="FILE", nargs="+",
                      help="results file (JSON lines), or a PostgreSQL store's URI")
    runs.add_argument("--since", metavar="DATE",
                      help="only runs started on or after DATE (ISO, local time; e.g. 2026-12-01)")
    runs.add_argument("--until", metavar="DATE",
                      help="only runs started on or before DATE (ISO, local time; "
                           "a date takes in the whole day)")
    runs.add_argument("--name", metavar="GLOB",
                      help='only runs whose name matches GLOB (e.g. "llama-*")')
    runs.add_argument("--status", action="append", choices=STATUSES,
                      help="only runs of this status; may be repeated")
    runs.add_argument("--tag", metavar="KEY=VALUE", action="append", type=_tag,
                      help="only runs tagged KEY=VALUE; may be repeated, and all must match")
    runs.add_argument("--group-by", metavar="{" + ",".join(GROUP_BY) + ",tag:KEY}",
                      type=_group_by,
                      help="one row per run name, local day, ISO week, GPU type or value "
                           "of the tag KEY")
    runs.add_argument("--limit", metavar="N", type=_limit,
                      help="show only the first N rows (or groups)")
    output = runs.add_mutually_exclusive_group()
    output.add_argument("--json", action="store_true", help="print JSON instead of the table")
    output.add_argument("--csv", action="store_true", help="print CSV instead of the table")
    runs.add_argument("--html", metavar="REPORT.html",
                      help="also write a self-contained HTML report with charts")
    runs.add_argument("--plot", metavar="CHART.png|svg",
                      help="also write the bar chart alone, as PNG or SVG")
    runs.set_defaults(run=_dispatch, command_parser=runs, prices=None, provider=None)


def _dispatch(args: argparse.Namespace, ca: ModuleType) -> None:
    # The command line's calling convention; the extension is not needed here.
    run(args, args.command_parser.error)


def run(args: argparse.Namespace, error: Error) -> int:
    """``tarnwick runs``: ``args`` as the command line parsed them; ``error``
    ends the command with status 2 and one line."""
    # 1. Every argument is checked before anything is read.
    if args.plot is not None:
        _check_plot(args.plot, error)
    filters = _filters(args, error)
    for path in args.files:
        if _postgres.is_uri(path):
            try:
                _postgres.check_uri(path)
            except (ValueError, ImportError) as exc:
                error(f"argument FILE: {exc}")
            continue
        try:
            check_readable(path)
        except OSError as exc:
            error(f"argument FILE: cannot read {path!r}: {exc.strerror or exc}")
    sources = [_postgres.shown(path) if _postgres.is_uri(path) else path for path in args.files]

    # 2. The runs, read and added up in one pass. Rows of every run are
    # needed for the page's chart of savings over time and for JSON; a
    # plain grouped table keeps only its groups. Torn lines are named by
    # tarnwick.records on its logger, one line each.
    keep_rows = args.group_by is None or args.json or args.html is not None
    narrowing = Narrowing(since=filters.since, until=filters.until,
                          until_inclusive=filters.until_inclusive, name=filters.name,
                          statuses=filters.statuses, tags=filters.tags,
                          newest=args.limit if args.group_by is None else None)
    # A file read alone whose every row is kept anyway is read in shares,
    # one process each (tarnwick.runs_reading).
    shared = keep_rows and args.limit is None and len(args.files) == 1 \
        and not _postgres.is_uri(args.files[0])
    try:
        if shared:
            summary = summarise_rows(rows_of_file(args.files[0]), filters,
                                     group_by=args.group_by, keep_rows=keep_rows)
        else:
            summary = summarise(iter_runs(*args.files, narrowing=narrowing), filters,
                                group_by=args.group_by, limit=args.limit, keep_rows=keep_rows)
    except (ConnectionError, _postgres.StoreSchemaError) as exc:
        # The message names the store without its password.
        error(f"argument FILE: {exc}")
    except OSError as exc:
        name = exc.filename if exc.filename is not None else sources[0]
        error(f"argument FILE: cannot read {name!r}: {exc.strerror or exc}")
    # Runs a store left out of its query were read, as far as the note on
    # an empty report goes.
    summary = dataclasses.replace(summary, read=summary.read + narrowing.passed_over)
    warn_unshown(summary)

    # 3. Files first: one that cannot be written is an error with nothing printed.
    if args.html is not None or args.plot is not None:
        from tarnwick import runs_charts

        # One word on a missing font for the page and the chart together.
        with runs_charts.missing_glyphs_named():
            _write_files(args, summary, sources, error)

    # 4. What goes to standard output.
    empty = summary.totals.runs == 0
    if args.json:
        write_json(summary, sys.stdout)
    elif args.csv:
        # Piped, the cells stay as the records hold them.
        write_csv(summary, sys.stdout, terminal=sys.stdout.isatty())
    elif not empty:
        write_table(summary, sys.stdout)
    if empty:
        # Machine-readable output stays valid; the note goes beside it.
        stream = sys.stderr if (args.json or args.csv) else sys.stdout
        stream.write(no_runs_text(summary, sources) + "\n")
    return 0


def _check_plot(path: str, error: Error) -> None:
    suffix = path.rsplit(".", 1)[-1].lower() if "." in path else ""
    if suffix not in ("png", "svg"):
        error(f"argument --plot: must name a .png or .svg file, got {path!r}")
    from tarnwick import runs_charts

    try:
        runs_charts.require_matplotlib()
    except ImportError as exc:
        error(f"argument --plot: {exc}")


def _filters(args: argparse.Namespace, error: Error) -> Filters:
    moments: dict[str, datetime.datetime] = {}
    for option, text in (("since", args.since), ("until", args.until)):
        if text is None:
            continue
        try:
            moments[option] = parse_date(text, end=option == "until")
        except ValueError as exc:
            error(f"argument --{option}: {terminal_text(str(exc))}")
    since, until = moments.get("since"), moments.get("until")
    if since is not None and until is not None and since >= until:
        error(f"argument --since: {args.since} is not before --until {args.until}")
    return Filters(since=since, until=until,
                   until_inclusive=not _is_bare_date(args.until), name=args.name,
                   statuses=None if not args.status else frozenset(args.status),
                   tags=tuple(dict.fromkeys(args.tag or ())))


def _is_bare_date(text: str | None) -> bool:
    if text is None:
        return True
    try:
        datetime.date.fromisoformat(text)
    except ValueError:
        return False
    return True


def check_readable(path: str) -> None:
    """Raise OSError when ``path`` cannot be opened for reading, before any
    other file is read. A device is refused: /dev/zero would never end a
    line. A pipe is read, so that process substitution works."""
    mode = os.stat(path).st_mode
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        raise OSError(errno.EINVAL, "it is a device, not a results file", path)
    with open(path, "rb"):
        pass


def warn_unshown(summary: Summary) -> None:
    """One warning for each kind of figure the outputs show as not available
    although the record holds it: a sum past the float range, a start that
    local time cannot hold."""
    groups = [*(summary.groups or ()), summary.totals]
    # Only the first and last years can fall off the calendar: the rows
    # give the starts in them, walked once and not unpacked whole.
    huge, edge_starts = beyond_shown(summary.rows)
    if huge or any(v is not None and not math.isfinite(v) for g in groups for v in (
            g.hours, g.gpu_hours, g.baseline_usd, g.tarnwick_usd, g.saved_usd)):
        logger.warning("a sum is past the largest number a float holds: "
                       "it is shown as not available")
    edge = sum(1 for moment in edge_starts if local_time(moment) is None)
    if edge:
        logger.warning("%s at the edge of the calendar cannot be shown in local time: "
                       "shown as not available", plural(edge, "start"))


def _write_files(args: argparse.Namespace, summary: Summary, sources: list[str],
                 error: Error) -> None:
    from tarnwick import runs_charts

    if args.plot is not None:
        try:
            runs_charts.save_bar_chart(summary, args.plot)
        except OSError as exc:
            error(f"argument --plot: cannot write {args.plot!r}: {exc.strerror or exc}")
    if args.html is not None:
        from tarnwick import runs_html

        page = runs_html.render_page(summary, sources)
        try:
            with open(args.html, "w", encoding="utf-8") as out:
                out.write(page)
        except OSError as exc:
            error(f"argument --html: cannot write {args.html!r}: {exc.strerror or exc}")
