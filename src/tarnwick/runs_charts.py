"""Charts of the runs report, drawn with matplotlib (the ``report`` extra).

Two charts: the baseline cost against the cost with Tarnwick, per run or per
group, and the savings added up over time. Each comes with a title and a text
alternative, and is embedded in the HTML page as inline SVG whose glyphs are
drawn as paths, so that the page needs no font or file from elsewhere.
matplotlib is imported only here, and only when a chart is drawn.
"""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import io
import logging
import re
import warnings
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from tarnwick._money import AmountTexts
from tarnwick.runs_cells import display_name, finite, marked_text, money_texts, plural
from tarnwick.runs_model import MARKED_STATUSES, Group, RunRow, Summary, local_time

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["INSTALL_HINT", "MAX_BARS", "MAX_POINTS", "Chart", "bar_chart", "inline_svg",
           "missing_glyphs_named", "require_matplotlib", "save_bar_chart", "savings_chart"]

logger = logging.getLogger(__name__)

INSTALL_HINT = "pip install 'tarnwick-cost-attribution[report]'"
# More bars than this cannot be read; the chart shows the first ones and says so.
MAX_BARS = 30
# The savings line is drawn through at most this many points, so that the
# chart's size does not grow with the number of runs.
MAX_POINTS = 400
# matplotlib's axes overflow near the float range: an amount this large (no
# training run costs it) is left out of the charts, as not available.
CHART_LIMIT = 1e15

BASELINE_COLOUR = "#9aa4b1"
TARNWICK_COLOUR = "#2563eb"
MARK_COLOUR = "#b42318"
# Fixed ids and no date: the same runs give the same file.
_RC: Any = {"svg.fonttype": "path", "svg.hashsalt": "tarnwick-runs", "font.size": 10,
       "axes.spines.top": False, "axes.spines.right": False}
_SVG_METADATA = {"Date": None, "Creator": None}


def require_matplotlib() -> None:
    """Raise ImportError naming the extra when matplotlib is missing."""
    try:
        import matplotlib  # noqa: F401
    except ImportError as exc:
        raise ImportError(f"charts need matplotlib: {INSTALL_HINT}") from exc


@dataclasses.dataclass
class Chart:
    """A drawn chart with its title and text alternative."""

    title: str
    description: str
    figure: Figure


@dataclasses.dataclass(frozen=True)
class _Bar:
    label: str
    baseline: float | None
    tarnwick: float | None
    marked: str  # "" when the run (or every run of the group) ended as planned


_drawing = False


@contextlib.contextmanager
def missing_glyphs_named() -> Iterator[None]:
    """Draw with matplotlib's missing-glyph warnings (one per character of
    each name) gathered into one line that names the font problem; nested,
    the outermost speaks for all."""
    global _drawing
    if _drawing:
        yield
        return
    _drawing = True
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            yield
    finally:
        _drawing = False
    missing = 0
    for warning in caught:
        if "missing from font" in str(warning.message):
            missing += 1
        else:
            warnings.warn_explicit(warning.message, warning.category, warning.filename,
                                   warning.lineno)
    if missing:
        logger.warning("the charts' font has no glyph for some characters of the names, "
                       "drawn as boxes; a font that has them (such as Noto Sans CJK) "
                       "installed for matplotlib draws them")


def _drawable(value: float | None) -> float | None:
    value = finite(value)
    return value if value is None or abs(value) < CHART_LIMIT else None


def _run_bar(row: RunRow) -> _Bar:
    local = local_time(row.started)
    start = "" if local is None else local.strftime(" · %m-%d %H:%M")
    marked = row.status if row.status in MARKED_STATUSES else ""
    label = display_name(row.name, 28) + start + (f" [{marked}]" if marked else "")
    return _Bar(label, _drawable(row.baseline_usd), _drawable(row.tarnwick_usd), marked)


def _group_bar(group: Group) -> _Bar:
    marked = marked_text(group.marked) if group.marked else ""
    runs = plural(group.runs, "run")
    label = f"{display_name(group.key, 28)} ({runs}" + (f", {marked})" if marked else ")")
    return _Bar(label, _drawable(group.baseline_usd), _drawable(group.tarnwick_usd), marked)


def _bars(summary: Summary) -> tuple[list[_Bar], str]:
    if summary.groups is not None:
        items: list[Any] = summary.groups
        bars = [_group_bar(g) for g in items[:MAX_BARS]]
        what = f"per {summary.group_by}"
        noun = "groups"
    else:
        items = summary.rows
        bars = [_run_bar(r) for r in items[:MAX_BARS]]
        what = "per run, newest first"
        noun = "runs"
    if len(items) > len(bars):
        what += f" (the first {len(bars)} of {len(items)} {noun})"
    return bars, what


def _figure(width: float, height: float) -> Figure:
    require_matplotlib()
    from matplotlib.figure import Figure

    # A Figure of its own: no pyplot, no global state, any backend.
    return Figure(figsize=(width, height), layout="constrained")


def bar_chart(summary: Summary, money: AmountTexts | None = None) -> Chart:
    """Baseline cost against the cost with Tarnwick, per run (or group), in
    dollars, each amount as ``money`` prints it. Runs that failed, were
    interrupted or were lost are hatched and named so."""
    import matplotlib

    bars, what = _bars(summary)
    if money is None:
        money = money_texts(summary, grouping=True, shown=MAX_BARS)
    title = f"Baseline cost against cost with Tarnwick, {what}"
    with matplotlib.rc_context(_RC):
        fig = _figure(9.0, 1.4 + 0.42 * max(len(bars), 1))
        ax = fig.add_subplot()
        # Top to bottom in the order of the table.
        positions = list(range(len(bars)))[::-1]
        height = 0.38
        nan = float("nan")
        for offset, colour, label, values in (
                (height / 2, BASELINE_COLOUR, "Baseline (without Tarnwick)",
                 [b.baseline for b in bars]),
                (-height / 2, TARNWICK_COLOUR, "With Tarnwick", [b.tarnwick for b in bars])):
            drawn = ax.barh([p + offset for p in positions],
                            [nan if v is None else v for v in values], height,
                            color=colour, label=label, edgecolor="white", linewidth=0.5)
            for patch, bar in zip(drawn.patches, bars, strict=True):
                if bar.marked:
                    patch.set_hatch("///")
                    patch.set_edgecolor(MARK_COLOUR)
            ax.bar_label(drawn, labels=[money.dollars(v) for v in values],
                         padding=3, fontsize=8, parse_math=False)
        # Names are the user's text: "exp_$USER_$DATE" is no formula.
        ax.set_yticks(positions, [b.label for b in bars], parse_math=False)
        for tick, bar in zip(ax.get_yticklabels(), bars, strict=True):
            if bar.marked:
                tick.set_color(MARK_COLOUR)
        ax.set_xlabel("US dollars")
        ax.set_title(title, loc="left", fontsize=11, fontweight="bold")
        ax.margins(x=0.15)
        ax.xaxis.grid(True, color="#e5e7eb")
        ax.set_axisbelow(True)
        if any(b.marked for b in bars):
            from matplotlib.patches import Patch

            handles, _ = ax.get_legend_handles_labels()
            handles.append(Patch(facecolor="white", edgecolor=MARK_COLOUR, hatch="///",
                                 label="failed, interrupted or lost"))
            ax.legend(handles=handles, loc="lower right", fontsize=8)
        else:
            ax.legend(loc="lower right", fontsize=8)
        if not bars:
            ax.text(0.5, 0.5, "no runs", transform=ax.transAxes, ha="center")
    parts = [f"{b.label}: baseline {_dollars(money, b.baseline)}, "
             f"with Tarnwick {_dollars(money, b.tarnwick)}" for b in bars]
    description = (f"Horizontal bar chart of the baseline cost and the cost with Tarnwick "
                   f"in US dollars, {what}. " + "; ".join(parts) + ".")
    return Chart(title, description, fig)


def _dollars(money: AmountTexts, value: float | None) -> str:
    return "not known" if value is None else money.dollars(value)


# matplotlib's dates run from year 1 to 9999; a day's margin either side.
_FIRST_DAY = datetime.datetime(1, 1, 2)
_LAST_DAY = datetime.datetime(9999, 12, 30)


def _savings_points(rows: list[RunRow]) -> list[tuple[datetime.datetime, float, str]]:
    """(local end, savings so far, status) in the order the runs ended, while
    the sum stays a number; runs whose end local time cannot hold are left out."""
    ends = []
    for row in rows:
        local = local_time(row.ended or row.started)
        if row.saved_usd is None or local is None:
            continue
        wall = local.replace(tzinfo=None)
        if _FIRST_DAY <= wall <= _LAST_DAY:
            ends.append((wall, row.saved_usd, row.status))
    ends.sort(key=lambda p: p[0])
    points, running = [], 0.0
    for wall, saved, status in ends:
        running += saved
        if _drawable(running) is None:
            break
        points.append((wall, running, status))
    return points


def _thinned(count: int) -> list[int]:
    """At most ``MAX_POINTS`` indices spread over ``count``, first and last kept."""
    if count <= MAX_POINTS:
        return list(range(count))
    step = (count - 1) / (MAX_POINTS - 1)
    return sorted({round(i * step) for i in range(MAX_POINTS)})


def savings_chart(summary: Summary, money: AmountTexts | None = None) -> Chart | None:
    """The savings of the runs shown, added up in the order the runs ended;
    None when no run has both an end and a savings figure. Above
    ``MAX_POINTS`` runs the line goes through evenly spread runs only."""
    points = _savings_points(summary.rows)
    if not points:
        return None
    import matplotlib
    from matplotlib import dates

    money = money or AmountTexts((), grouping=True)
    title = "Cumulative savings over time"
    every = [moment for moment, _, _ in points]
    totals_all = [total for _, total, _ in points]
    marked_count = sum(1 for _, _, status in points if status in MARKED_STATUSES)
    kept = _thinned(len(points))
    points = [points[i] for i in kept]
    times = [moment for moment, _, _ in points]
    # matplotlib's own day numbers: local wall-clock times on the axis.
    xs = [float(x) for x in dates.date2num(times)]
    totals = [total for _, total, _ in points]
    with matplotlib.rc_context(_RC):
        fig = _figure(9.0, 3.6)
        ax = fig.add_subplot()
        ax.step(xs, totals, where="post", color=TARNWICK_COLOUR, linewidth=2,
                label="Saved so far")
        ax.plot(xs, totals, "o", color=TARNWICK_COLOUR, markersize=4)
        marked = [(x, v) for x, v, (_, _, status) in zip(xs, totals, points, strict=True)
                  if status in MARKED_STATUSES]
        if marked:
            ax.plot([t for t, _ in marked], [v for _, v in marked], "X", color=MARK_COLOUR,
                    markersize=8, label="failed, interrupted or lost run", linestyle="none")
        ax.axhline(0.0, color="#6b7280", linewidth=0.8)
        locator = dates.AutoDateLocator()
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
        if xs[0] == xs[-1]:
            ax.set_xlim(xs[0] - 0.5, xs[-1] + 0.5)  # half a day either side
        ax.set_ylabel("US dollars saved")
        ax.set_xlabel("when the run ended (local time)")
        ax.set_title(title, loc="left", fontsize=11, fontweight="bold")
        ax.yaxis.grid(True, color="#e5e7eb")
        ax.set_axisbelow(True)
        ax.legend(loc="upper left", fontsize=8)
    first, last = every[0], every[-1]
    low = min(totals_all)
    description = (f"Line chart of the savings added up over {len(every)} runs, from "
                   f"{first:%Y-%m-%d %H:%M} to {last:%Y-%m-%d %H:%M} local time: "
                   f"{_dollars(money, totals_all[-1])} saved in all")
    if low < 0 and low != totals_all[-1]:
        description += f", lowest {_dollars(money, low)}"
    if marked_count:
        description += f"; {marked_count} of the runs failed, were interrupted or were lost"
    return Chart(title, description + ".", fig)


_METADATA = re.compile(r"<metadata>.*?</metadata>\s*", re.DOTALL)
_XMLNS = re.compile(r'\s+xmlns(:\w+)?="[^"]*"')
_ID = re.compile(r'\bid="([^"]+)"')
_REF = re.compile(r'(href="#|url\(#)([^")]+)')


def inline_svg(chart: Chart, prefix: str) -> str:
    """The chart as an ``<svg>`` element for an HTML page, with its title and
    text alternative, and ids made unique to the page with ``prefix``."""
    import matplotlib

    buffer = io.StringIO()
    with matplotlib.rc_context(_RC):
        chart.figure.savefig(buffer, format="svg", metadata=_SVG_METADATA)
    text = buffer.getvalue()
    text = text[text.index("<svg"):]
    # Inside HTML the namespaces are implied, and the metadata block only names
    # vocabularies: without them the page holds no address at all.
    text = _METADATA.sub("", text, count=1)
    head_end = text.index(">")
    text = _XMLNS.sub("", text[:head_end]) + text[head_end:]
    # Two charts on one page would share glyph and clip-path ids.
    text = _ID.sub(lambda m: f'id="{prefix}{m.group(1)}"', text)
    text = _REF.sub(lambda m: f"{m.group(1)}{prefix}{m.group(2)}", text)
    from html import escape

    head_end = text.index(">") + 1
    opening = text[:head_end].replace(
        "<svg", f'<svg role="img" aria-labelledby="{prefix}title {prefix}desc"', 1)
    labels = (f'<title id="{prefix}title">{escape(chart.title)}</title>'
              f'<desc id="{prefix}desc">{escape(chart.description)}</desc>')
    return opening + labels + text[head_end:]


def save_bar_chart(summary: Summary, path: str) -> None:
    """Write the bar chart alone to ``path``, as PNG or SVG by its suffix."""
    import matplotlib

    fmt = "svg" if path.lower().endswith(".svg") else "png"
    with missing_glyphs_named(), matplotlib.rc_context(_RC):
        chart = bar_chart(summary)
        if fmt == "svg":
            chart.figure.savefig(path, format="svg", metadata=_SVG_METADATA)
        else:
            chart.figure.savefig(path, format="png", dpi=150, metadata={"Software": None})
