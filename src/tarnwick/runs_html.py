"""The runs report as one self-contained HTML page.

The page holds the totals, the two charts as inline SVG, and the table of
runs (and of groups). It loads nothing from anywhere: no script, no
stylesheet, font or image from elsewhere, and a content security policy that
forbids them. Without matplotlib the page keeps the totals and the tables and
says how to get the charts.
"""

from __future__ import annotations

import dataclasses
import datetime
from collections.abc import Sequence
from html import escape

from tarnwick._money import AmountTexts
from tarnwick.runs_cells import (
    GROUP_COLUMNS,
    GROUP_NUMERIC,
    RUN_COLUMNS,
    RUN_NUMERIC,
    finite,
    group_cells,
    hours_text,
    marked_text,
    money_texts,
    percent,
    plural,
    run_cells,
    run_notes,
    total_run_cells,
)
from tarnwick.runs_model import MARKED_STATUSES, Summary

__all__ = ["render_page"]

# The page shows this many runs (and groups) at most, the newest first, so that
# it stays small whatever the files hold; CSV and JSON have them all.
PAGE_ROWS = 300

# Nothing may load from outside the page; inline styles only.
_POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:"

_STYLE = """
:root { color-scheme: light; --ink: #1f2937; --muted: #6b7280; --line: #e5e7eb;
        --mark: #b42318; --mark-bg: #fef3f2; --accent: #2563eb; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 1200px; padding: 24px 28px 48px;
       font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue",
             Arial, sans-serif; color: var(--ink); background: #fff; }
h1 { font-size: 1.6rem; margin: 0 0 4px; }
h2 { font-size: 1.15rem; margin: 32px 0 10px; }
.meta { color: var(--muted); margin: 0 0 20px; }
.totals { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr));
          gap: 12px; margin: 0; }
.totals div { border: 1px solid var(--line); border-radius: 8px; padding: 10px 14px; }
.totals dt { color: var(--muted); font-size: 0.85rem; }
.totals dd { margin: 2px 0 0; font-size: 1.25rem; font-weight: 600;
             font-variant-numeric: tabular-nums; }
.totals dd small { font-size: 0.8rem; font-weight: 500; }
.totals .marked dd { font-size: 1rem; }
.totals .saved dd { color: var(--accent); }
.totals .marked dd { color: var(--mark); }
figure { margin: 18px 0 0; }
figure svg { display: block; width: 100%; height: auto; }
.note { border-left: 4px solid var(--accent); background: #eff6ff; padding: 10px 14px; }
.note code { font-size: 0.95em; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: 0.85rem; }
th, td { padding: 5px 8px; border-bottom: 1px solid var(--line); white-space: nowrap; }
th { white-space: normal; vertical-align: bottom; }
td.name { white-space: normal; overflow-wrap: anywhere; min-width: 12em; }
td.notes { white-space: normal; min-width: 14em; color: var(--muted); }
th { text-align: left; color: var(--muted); font-weight: 600; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
tbody tr:nth-child(even) { background: #f9fafb; }
tr.marked td { background: var(--mark-bg); }
tr.marked td:first-child { box-shadow: inset 4px 0 0 var(--mark); }
.status-failed, .status-interrupted, .status-lost { color: var(--mark); font-weight: 600; }
.status-running { color: var(--accent); }
tfoot td { font-weight: 600; border-top: 2px solid var(--ink); border-bottom: none; }
"""



def _cell(text: str, numeric: bool, css: str = "", tag: str = "td", title: str = "") -> str:
    classes = " ".join(c for c in ("num" if numeric else "", css) if c)
    attrs = f' class="{classes}"' if classes else ""
    if title:
        attrs += f' title="{escape(title)}"'
    return f"<{tag}{attrs}>{escape(text)}</{tag}>"


def _head(columns: Sequence[str], numeric: frozenset[int]) -> str:
    return "<thead><tr>" + "".join(
        _cell(c, i in numeric, tag="th").replace("<th", '<th scope="col"', 1)
        for i, c in enumerate(columns)) + "</tr></thead>"


_CSS = {0: "name", 2: "notes"}


def _left_out(shown: int, total: int, noun: str) -> str:
    if total <= shown:
        return ""
    return (f'<p class="note">The newest {shown} of {total} {noun} are listed here; '
            "the full table is in the CSV and JSON outputs "
            "(<code>tarnwick runs FILE --csv</code> or <code>--json</code>).</p>")


def _runs_table(summary: Summary, money: AmountTexts) -> str:
    body = []
    rows = summary.rows[:PAGE_ROWS]
    for row in rows:
        # On the page the notes are written out in their column, whole.
        cells = run_cells(row, money, name_width=None, mark="; ".join(run_notes(row)))
        marked = row.status in MARKED_STATUSES
        tds = [_cell(text, i in RUN_NUMERIC,
                     css=f"status-{row.status}" if i == 1 else _CSS.get(i, ""),
                     title=(row.run_id or "") if i == 0 else "")
               for i, text in enumerate(cells)]
        if marked:
            # The state in words too, not by colour alone.
            tds[1] = tds[1].replace(f">{row.status}<", f">&#9888; {row.status}<")
        body.append('<tr class="marked">' if marked else "<tr>")
        body.append("".join(tds) + "</tr>")
    foot = "".join(_cell(t, i in RUN_NUMERIC)
                   for i, t in enumerate(total_run_cells(summary.totals, money)))
    return (_left_out(len(rows), len(summary.rows), "runs")
            + f'<div class="scroll"><table>{_head(RUN_COLUMNS, RUN_NUMERIC)}'
            f'<tbody>{"".join(body)}</tbody><tfoot><tr>{foot}</tr></tfoot></table></div>')


def _groups_table(summary: Summary, money: AmountTexts) -> str:
    assert summary.groups is not None
    body = []
    groups = summary.groups[:PAGE_ROWS]
    for group in groups:
        cells = group_cells(group, money)
        css = ' class="marked"' if group.marked else ""
        body.append(f"<tr{css}>" + "".join(_cell(t, i in GROUP_NUMERIC)
                                             for i, t in enumerate(cells)) + "</tr>")
    total = dataclasses.replace(summary.totals, key="total")
    foot = "".join(_cell(t, i in GROUP_NUMERIC) for i, t in enumerate(group_cells(total, money)))
    columns = (str(summary.group_by), *GROUP_COLUMNS)
    return (_left_out(len(groups), len(summary.groups), "groups")
            + f'<div class="scroll"><table>{_head(columns, GROUP_NUMERIC)}'
            f'<tbody>{"".join(body)}</tbody><tfoot><tr>{foot}</tr></tfoot></table></div>')


def _totals(summary: Summary, money: AmountTexts) -> str:
    t = summary.totals
    saved = money.dollars(t.saved_usd)
    pct = "" if finite(t.saved_pct) is None else f"{percent(t.saved_pct)}%"
    items = [("runs", str(t.runs), ""),
             ("GPU-hours", hours_text(t.gpu_hours), ""),
             ("baseline cost", money.dollars(t.baseline_usd), ""),
             ("cost with Tarnwick", money.dollars(t.tarnwick_usd), ""),
             ("saved", saved, "saved")]
    if t.marked:
        items.append(("not finished", marked_text(t.marked), "marked"))
    cards = []
    for label, value, css in items:
        extra = f" <small>{escape(pct)}</small>" if css == "saved" and pct else ""
        attrs = f' class="{css}"' if css else ""
        cards.append(f"<div{attrs}><dt>{escape(label)}</dt><dd>{escape(value)}{extra}</dd></div>")
    return '<dl class="totals">' + "".join(cards) + "</dl>"


def _charts(summary: Summary, money: AmountTexts) -> str:
    from tarnwick import runs_charts

    try:
        runs_charts.require_matplotlib()
    except ImportError:
        return ('<p class="note">The charts need matplotlib, which is not installed here. '
                f"Install it with <code>{escape(runs_charts.INSTALL_HINT)}</code> and run the "
                "command again.</p>")
    parts = []
    with runs_charts.missing_glyphs_named():
        charts = [("bar-", runs_charts.bar_chart(summary, money)),
                  ("sav-", runs_charts.savings_chart(summary, money))]
        for prefix, chart in charts:
            if chart is None:
                parts.append("<p>No run has a savings figure and an end time to chart.</p>")
                continue
            parts.append(f'<figure aria-label="{escape(chart.title)}">'
                         f"{runs_charts.inline_svg(chart, prefix)}</figure>")
    return "".join(parts)


def render_page(summary: Summary, sources: Sequence[str],
                now: datetime.datetime | None = None) -> str:
    """The whole page for ``summary``, read from the files ``sources``."""
    now = (now or datetime.datetime.now()).astimezone()
    where = ", ".join(sources)
    what = plural(summary.totals.runs, "run")
    if summary.groups is not None:
        what += f" in {len(summary.groups)} groups by {summary.group_by}"
    sections = [
        "<h1>Training runs: where the money went</h1>",
        f'<p class="meta">{escape(what)} from {escape(where)}, '
        f"made {now:%Y-%m-%d %H:%M} (times are local).</p>",
    ]
    if summary.totals.runs == 0:
        sections.append("<p>No runs to show.</p>")
    else:
        # Every amount on the page, the charts' too, printed as one set.
        money = money_texts(summary, grouping=True, shown=PAGE_ROWS)
        sections += ["<h2>Totals</h2>", _totals(summary, money), "<h2>Charts</h2>",
                     _charts(summary, money)]
        if summary.groups is not None:
            sections += [f"<h2>By {escape(str(summary.group_by))}</h2>",
                         _groups_table(summary, money)]
        sections += ["<h2>Runs</h2>", _runs_table(summary, money)]
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f'<meta http-equiv="Content-Security-Policy" content="{_POLICY}">\n'
            '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f"<title>Training runs: {escape(what)}</title>\n<style>{_STYLE}</style>\n</head>\n"
            "<body>\n" + "\n".join(sections) + "\n</body>\n</html>\n")
