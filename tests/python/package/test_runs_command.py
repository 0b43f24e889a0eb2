"""`python -m tarnwick runs`, run as a separate process against the installed package.

The results file is tests/python/runs_sample.py's: a run of every kind, a
distributed job, a line of the older format and a torn line.
"""

import csv
import datetime
import importlib.util
import io
import json
import math
import os
import re
import subprocess
import sys

import pytest

from hostile_lines import GOOD_NAMES, HOSTILE, write_mixed
from runs_sample import JOB_WORLD_SIZE, RUNS, TORN_LINE_NUMBER, price, write_sample
from tarnwick import runs_cells, runs_model, runs_summary, runs_text
from tarnwick._table import text_width

BY_NAME = {run.name: run for run in RUNS}
# Newest first, as the table lists them.
NEWEST_FIRST = [run.name for run in sorted(RUNS, key=lambda r: r.days_ago)]
HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
needs_matplotlib = pytest.mark.skipif(
    not HAS_MATPLOTLIB, reason="matplotlib is not installed (the 'report' extra)")
# Run the command as if matplotlib were not installed.
WITHOUT_MATPLOTLIB = ("import sys; sys.modules['matplotlib'] = None; "
                      "from tarnwick.__main__ import main; sys.exit(main())")


@pytest.fixture
def cli(tmp_path):
    env = dict(os.environ, PYTHONIOENCODING="utf-8", TZ="UTC")

    def run(*args, tz=None, python=("-m", "tarnwick")):
        proc = subprocess.run(
            [sys.executable, *python, *args], cwd=tmp_path, capture_output=True, timeout=120,
            env=env if tz is None else dict(env, TZ=tz))
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")

    return run


@pytest.fixture
def sample(tmp_path):
    return str(write_sample(tmp_path / "runs.jsonl"))


def as_json(cli, *args):
    status, out, err = cli(*args, "--json")
    assert status == 0, err
    return json.loads(out)


def expected(name):
    """The figures the sample's record of the run holds."""
    return price(BY_NAME[name])


def table_rows(out):
    lines = out.splitlines()
    rule = next(i for i, line in enumerate(lines) if set(line) <= {"-", " "})
    return lines[0], lines[1:rule], lines[rule + 1]


# --- the table -------------------------------------------------------------


def test_table_has_one_row_per_run_newest_first_and_warns_once_of_the_torn_line(cli, sample):
    status, out, err = cli("runs", sample)
    assert status == 0
    header, rows, total = table_rows(out)
    assert header.split("  ")[0] == "name"
    for column in ("status", "start", "hours", "GPUs", "baseline $", "with Tarnwick $",
                   "saved $", "saved %"):
        assert column in header
    # The eight-rank job and the job killed before its record are one row each.
    assert [row.split()[0] for row in rows] == NEWEST_FIRST
    assert [row.split()[1] for row in rows] == [BY_NAME[n].status for n in NEWEST_FIRST]
    assert total.startswith("total") and f"{len(RUNS)} runs" in total
    warnings = err.splitlines()
    assert len(warnings) == 1 and f"line {TORN_LINE_NUMBER}" in warnings[0]
    # Aligned: every line of the table is as wide as its header, give or take
    # the trailing blanks of the last column.
    assert len({len(line) for line in [header, *rows]}) == 1


@pytest.mark.parametrize("name", ["bert-base-sweep-1", "llama-13b-ddp", "legacy-baseline"])
def test_row_figures_are_the_records_formatted_like_the_report(cli, sample, name):
    run, fields = BY_NAME[name], expected(name)
    _, out, _ = cli("runs", sample)
    row = next(line for line in out.splitlines() if line.startswith(name + " "))
    for text in (f"{run.hours:.2f}", f"{run.num_gpus}× {run.gpu_type}",
                 f"{fields['vram_savings_gb']:.1f} GB",
                 f"{fields['baseline_total_cost_usd']:.2f}",
                 f"{fields['tarnwick_total_cost_usd']:.2f}",
                 f"{fields['cost_savings_usd']:.2f}", f"{fields['cost_savings_pct']:.1f}"):
        assert re.search(rf"(^|\s){re.escape(text)}(\s|$)", row), (text, row)


def test_unmeasured_memory_prints_as_a_dash_never_as_zero(cli, sample):
    _, out, _ = cli("runs", sample)
    header = out.splitlines()[0]
    row = next(line for line in out.splitlines() if line.startswith("whisper-small "))
    column = header.index("VRAM saved")
    cell = row[column:column + len("VRAM saved")].strip()
    assert cell == "-"
    runs = {r["run_name"]: r for r in as_json(cli, "runs", sample)["runs"]}
    assert runs["whisper-small"]["vram_savings_gb"] is None
    assert runs["whisper-small"]["baseline_cost_usd"] == expected("whisper-small")[
        "baseline_total_cost_usd"]


def test_start_is_local_time(cli, sample):
    # Three hours east of UTC, with no time zone database needed.
    _, in_utc, _ = cli("runs", sample, "--name", "gpt2-medium")
    _, east, _ = cli("runs", sample, "--name", "gpt2-medium", tz="XYZ-3")
    start = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d")
    utc_start = datetime.datetime.strptime(start.search(in_utc).group(), "%Y-%m-%d %H:%M")
    east_start = datetime.datetime.strptime(start.search(east).group(), "%Y-%m-%d %H:%M")
    assert east_start - utc_start == datetime.timedelta(hours=3)


def test_totals_are_those_of_the_runs_shown(cli, sample):
    data = as_json(cli, "runs", sample)
    totals = data["totals"]
    assert totals["runs"] == len(data["runs"]) == len(RUNS)
    fields = [expected(run.name) for run in RUNS]
    for key, field in (("baseline_cost_usd", "baseline_total_cost_usd"),
                       ("tarnwick_cost_usd", "tarnwick_total_cost_usd"),
                       ("cost_savings_usd", "cost_savings_usd")):
        assert totals[key] == pytest.approx(sum(f[field] for f in fields)), key
    # The job counts its GPUs once; the running job its hours so far.
    gpu_hours = sum(r["training_hours"] * r["num_gpus"] for r in data["runs"])
    assert totals["gpu_hours"] == pytest.approx(gpu_hours)
    job = next(r for r in data["runs"] if r["run_name"] == "llama-13b-ddp")
    assert (job["num_gpus"], job["scope"], job["world_size"]) == (8, "job", JOB_WORLD_SIZE)

    _, out, _ = cli("runs", sample, "--limit", "2")
    _, rows, total = table_rows(out)
    assert len(rows) == 2
    shown = [expected(name) for name in NEWEST_FIRST[:2]]
    assert f"{sum(f['baseline_total_cost_usd'] for f in shown):.2f}" in total.split()
    assert "2 runs" in total


# --- selecting -----------------------------------------------------------


@pytest.mark.parametrize("args, names", [
    (["--status", "lost"], {"resnet50-ablation", "gpt-neox-ddp"}),
    (["--status", "failed", "--status", "interrupted"], {"vit-large-pretrain", "gpt2-medium"}),
    (["--name", "bert-base-*"], {"bert-base-sweep-1", "bert-base-sweep-2", "bert-base-sweep-3"}),
    (["--name", "*-ddp", "--status", "finished"], {"llama-13b-ddp"}),
    (["--limit", "3"], set(NEWEST_FIRST[:3])),
])
def test_filters_choose_the_runs(cli, sample, args, names):
    data = as_json(cli, "runs", sample, *args)
    assert {r["run_name"] for r in data["runs"]} == names
    assert data["totals"]["runs"] == len(names)


# Each bound is the local day a sample run started on, whatever the hour now.
@pytest.mark.parametrize("since, until", [
    ("gpt2-medium", None), (None, "vit-large-pretrain"),
    ("vit-large-pretrain", "llama-13b-ddp"), ("llama-13b-ddp", "llama-13b-ddp")])
def test_since_and_until_take_whole_local_days(cli, sample, since, until):
    now = datetime.datetime.now(datetime.UTC)  # TZ=UTC is local time here
    starts = {r.name: now - datetime.timedelta(days=r.days_ago) for r in RUNS}
    if any(s.hour == 23 and s.minute >= 58 for s in starts.values()):
        pytest.skip("a sample run starts right at midnight: its day depends on the second")

    def day(name):
        return starts[name].date()

    args = []
    if since is not None:
        args += ["--since", day(since).isoformat()]
    if until is not None:
        args += ["--until", day(until).isoformat()]
    want = {name for name, start in starts.items()
            if (since is None or start.date() >= day(since))
            and (until is None or start.date() <= day(until))}
    assert want and want != set(starts)
    data = as_json(cli, "runs", sample, *args)
    assert {r["run_name"] for r in data["runs"]} == want


def test_until_a_moment_takes_runs_started_up_to_it(cli, sample):
    now = datetime.datetime.now(datetime.UTC)
    moment = (now - datetime.timedelta(days=5)).replace(microsecond=0, tzinfo=None)
    data = as_json(cli, "runs", sample, "--until", moment.isoformat())
    assert {r["run_name"] for r in data["runs"]} == {r.name for r in RUNS if r.days_ago > 5}


@pytest.mark.parametrize("group_by", ["name", "day", "week", "gpu"])
def test_group_by_adds_up_every_run_once(cli, sample, group_by):
    data = as_json(cli, "runs", sample, "--group-by", group_by)
    groups = data["groups"]
    assert data["group_by"] == group_by
    assert sum(g["runs"] for g in groups) == data["totals"]["runs"] == len(RUNS)
    assert len({g["group"] for g in groups}) == len(groups)
    for key in ("baseline_cost_usd", "tarnwick_cost_usd", "cost_savings_usd", "gpu_hours"):
        assert sum(g[key] for g in groups) == pytest.approx(data["totals"][key])

    def key(run):
        started = datetime.datetime.fromisoformat(run["started_at"])  # TZ=UTC is local
        return {"name": run["run_name"], "gpu": run["gpu_type"],
                "day": started.date().isoformat(),
                "week": "{}-W{:02d}".format(*started.isocalendar()[:2])}[group_by]

    for group in groups:
        members = [r for r in data["runs"] if key(r) == group["group"]]
        assert len(members) == group["runs"]
        assert sum(r["tarnwick_cost_usd"] for r in members) == pytest.approx(
            group["tarnwick_cost_usd"])

    status, out, _ = cli("runs", sample, "--group-by", group_by)
    header, rows, total = table_rows(out)
    assert header.split()[:2] == [group_by, "runs"]
    assert len(rows) == len(groups)
    assert total.split()[:2] == ["total", str(len(RUNS))]


def test_group_by_orders_and_limits_groups(cli, sample):
    days = as_json(cli, "runs", sample, "--group-by", "day")["groups"]
    assert [g["group"] for g in days] == sorted((g["group"] for g in days), reverse=True)
    names = as_json(cli, "runs", sample, "--group-by", "name", "--limit", "2")
    dearest = sorted(RUNS, key=lambda r: expected(r.name)["tarnwick_total_cost_usd"])[::-1]
    assert [g["group"] for g in names["groups"]] == [r.name for r in dearest[:2]]
    assert names["totals"]["runs"] == 2
    assert {r["run_name"] for r in names["runs"]} == {r.name for r in dearest[:2]}
    status, out, _ = cli("runs", sample, "--group-by", "week")
    # The not-finished runs of each group are named.
    assert "1 failed" in out and "2 lost" in out


# --- other outputs -------------------------------------------------------


def test_csv_has_a_header_and_one_row_per_run_with_blank_unmeasured_cells(cli, sample):
    status, out, _ = cli("runs", sample, "--csv")
    assert status == 0
    rows = list(csv.DictReader(io.StringIO(out)))
    assert [r["name"] for r in rows] == NEWEST_FIRST
    whisper = next(r for r in rows if r["name"] == "whisper-small")
    assert whisper["vram_savings_gb"] == ""
    bert = next(r for r in rows if r["name"] == "bert-base-sweep-1")
    assert float(bert["baseline_cost_usd"]) == expected("bert-base-sweep-1")[
        "baseline_total_cost_usd"]
    assert bert["num_gpus"] == "4" and bert["status"] == "finished"

    status, out, _ = cli("runs", sample, "--csv", "--group-by", "gpu")
    rows = list(csv.DictReader(io.StringIO(out)))
    assert sum(int(r["runs"]) for r in rows) == len(RUNS)
    assert sum(int(r["lost"]) for r in rows) == 2


def test_json_totals_hold_the_documented_keys(cli, sample):
    data = as_json(cli, "runs", sample)
    assert set(data) == {"runs", "totals"}
    assert set(data["totals"]) == {"runs", "gpu_hours", "baseline_cost_usd",
                                   "tarnwick_cost_usd", "cost_savings_usd"}


@pytest.mark.parametrize("args", [[], ["--group-by", "week"], ["--group-by", "gpu", "--limit", "1"],
                                  ["--name", "no-such-run"], ["--group-by", "tag:team"]])
def test_json_is_laid_out_as_json_indents_it(cli, tmp_path, args):
    # Written a run at a time, the text is still json.dumps(indent=2)'s.
    path = write_lines(tmp_path / "runs.jsonl", record("plain", num_gpus=None),
                       record("noted", run_name="Überlauf 训练 \"q\"", notes=NOTES,
                              error="KeyError", started_at="2026-12-02T10:30:00+00:00"),
                       record("tagged", tags={"team": "nlp", "cost.centre": "Ö \"7\""}),
                       record("edges", run_name="tab\there é", num_gpus=10 ** 30,
                              cost_savings_pct=-0.0, vram_savings_gb=5e-324,
                              started_at="2026-12-03T10:30:00.000001-09:30"))
    status, out, err = cli("runs", path, *args, "--json")
    assert status == 0, err
    assert out == json.dumps(json.loads(out), indent=2, ensure_ascii=False) + "\n"
    summary = runs_summary.summarise([json.loads(line) for line in open(path, encoding="utf-8")])
    streamed = io.StringIO()
    runs_text.write_json(summary, streamed)
    assert streamed.getvalue() == json.dumps(runs_text.json_object(summary), indent=2,
                                             ensure_ascii=False) + "\n"


@pytest.mark.parametrize("content, message", [
    ("", "No runs in"),
    ("\n\n", "No runs in"),
    ('{"schema": 2, "run_id": "ab\n', "No runs in"),
])
def test_a_file_without_runs_says_so_and_succeeds(cli, tmp_path, content, message):
    path = tmp_path / "empty.jsonl"
    path.write_text(content)
    status, out, err = cli("runs", str(path))
    assert status == 0
    assert out.splitlines() == [f"{message} {str(path)!r}."]
    assert len(err.splitlines()) == (1 if "{" in content else 0)
    status, out, err = cli("runs", str(path), "--json")
    assert status == 0 and json.loads(out)["totals"]["runs"] == 0
    assert message in err


def test_filters_that_match_nothing_say_how_many_runs_there_were(cli, sample):
    status, out, _ = cli("runs", sample, "--name", "nothing-*")
    assert (status, out) == (0, f"No runs match the filters ({len(RUNS)} runs in {sample!r}).\n")


@pytest.mark.parametrize("args, names", [
    (["missing.jsonl"], ["FILE", "missing.jsonl", "No such file"]),
    (["."], ["FILE", "'.'"]),
    (["/dev/zero"], ["FILE", "'/dev/zero'", "a device"]),
    (["{sample}", "--since", "last week"], ["--since", "last week"]),
    (["{sample}", "--until", "2026-13-01"], ["--until"]),
    (["{sample}", "--until", "9999-12-31"], ["--until", "'9999-12-31'", "calendar"]),
    (["{sample}", "--since", "2026-12-10", "--until", "2026-12-01"], ["--since", "--until"]),
    (["{sample}", "--limit", "0"], ["--limit"]),
    (["{sample}", "--status", "done"], ["--status"]),
    (["{sample}", "--group-by", "month"], ["--group-by", "tag:KEY", "'month'"]),
    (["{sample}", "--group-by", "tag:"], ["--group-by", "tag key ''"]),
    (["{sample}", "--group-by", "tag:cost centre"], ["--group-by", "'cost centre'"]),
    (["{sample}", "--tag", "team"], ["--tag", "KEY=VALUE"]),
    (["{sample}", "--tag", "team="], ["--tag", "'team'"]),
    (["{sample}", "--tag", "=nlp"], ["--tag", "tag key ''"]),
    (["{sample}", "--tag", "team=\x1b[2J"], ["--tag", "'team'"]),
    (["{sample}", "--json", "--csv"], ["--csv", "--json"]),
    (["{sample}", "--plot", "chart.pdf"], ["--plot", "chart.pdf"]),
    (["{sample}", "--html", "no/such/dir/report.html"], ["--html"]),
    ([], ["FILE"]),
])
def test_bad_input_is_status_2_and_one_line_naming_the_argument(cli, sample, args, names):
    status, out, err = cli("runs", *(a.format(sample=sample) for a in args))
    assert (status, out) == (2, "")
    # The torn line of the sample may warn first; the error is the last line.
    assert err.endswith("\n") and "error:" in err.splitlines()[-1]
    assert len([line for line in err.splitlines() if "error" in line]) == 1
    for name in names:
        assert name in err.splitlines()[-1]


def test_an_unreadable_file_is_status_2(cli, sample):
    if os.geteuid() == 0:
        pytest.skip("root reads any file")
    os.chmod(sample, 0)
    status, _, err = cli("runs", sample)
    assert status == 2 and "Permission denied" in err and len(err.splitlines()) == 1


def test_several_files_count_a_job_split_between_them_once(cli, sample, tmp_path):
    # Node 2's ranks wrote a file of their own; rank 0's holds the job record.
    # Of the job killed before its record, rank 1's lines are in node 2's file.
    lines = open(sample).read().splitlines()
    node2 = [line for line in lines if '"gpu-node-2"' in line
             or ('"job-neox"' in line and '"rank": 1,' in line)]
    assert node2
    (tmp_path / "node1.jsonl").write_text("\n".join(line for line in lines if line not in node2) + "\n")
    (tmp_path / "node2.jsonl").write_text("\n".join(node2) + "\n")
    data = as_json(cli, "runs", "node1.jsonl", "node2.jsonl")
    assert sorted(r["run_name"] for r in data["runs"]) == sorted(NEWEST_FIRST)
    gpus = {r["run_name"]: r["num_gpus"] for r in data["runs"]}
    assert (gpus["llama-13b-ddp"], gpus["gpt-neox-ddp"]) == (8, 4)
    # The same file twice is the same runs.
    twice = as_json(cli, "runs", sample, sample)
    assert twice["totals"] == as_json(cli, "runs", sample)["totals"]


def test_several_files_keep_every_run_tracked_in_one_launched_job(cli, sample, tmp_path):
    # A second run tracked in the same launched job has a record of its own.
    job = next(json.loads(text) for text in open(sample) if '"scope": "job"' in text)
    again = {**job, "run_id": "f" * 32, "run_name": "llama-13b-ddp-eval"}
    (tmp_path / "more.jsonl").write_text(json.dumps(again) + "\n")
    names = [r["run_name"] for r in as_json(cli, "runs", sample, "more.jsonl")["runs"]]
    assert names.count("llama-13b-ddp") == names.count("llama-13b-ddp-eval") == 1


# --- the page and the chart ------------------------------------------------


def test_page_without_matplotlib_keeps_totals_and_table_and_says_how_to_get_charts(
        cli, sample, tmp_path):
    status, out, err = cli(sample, "--html", "report.html",
                           python=("-c", WITHOUT_MATPLOTLIB, "runs"))
    assert status == 0, err
    page = (tmp_path / "report.html").read_text("utf-8")
    assert "<svg" not in page
    assert "pip install &#x27;tarnwick-cost-attribution[report]&#x27;" in page
    for name in NEWEST_FIRST:
        assert f">{name}<" in page
    assert "<h2>Totals</h2>" in page
    status, out, err = cli(sample, "--plot", "bars.png", python=("-c", WITHOUT_MATPLOTLIB, "runs"))
    assert status == 2 and "--plot" in err and "tarnwick-cost-attribution[report]" in err
    assert not (tmp_path / "bars.png").exists()


# Anything a page could load from elsewhere.
EXTERNAL = re.compile(r"<script|<link|<img|<iframe|<object|<embed|@import|\bsrc\s*=|"
                      r"url\((?!#)|href=\"(?!#)", re.IGNORECASE)


@needs_matplotlib
@pytest.mark.parametrize("args", [[], ["--group-by", "week"]])
def test_page_is_self_contained_with_two_described_charts(cli, sample, tmp_path, args):
    status, _, err = cli("runs", sample, *args, "--html", "report.html")
    assert status == 0, err
    page = (tmp_path / "report.html").read_text("utf-8")
    assert not EXTERNAL.findall(page)
    assert "://" not in page
    assert "Content-Security-Policy" in page and "default-src 'none'" in page
    svgs = re.findall(r"<svg\b[^>]*>", page)
    assert len(svgs) == 2
    assert all('role="img"' in tag and "aria-labelledby" in tag for tag in svgs)
    titles = re.findall(r'<title id="[^"]+">([^<]+)</title>', page)
    descs = re.findall(r'<desc id="[^"]+">([^<]+)</desc>', page)
    assert len(titles) == len(descs) == 2
    assert "Baseline cost against cost with Tarnwick" in titles[0]
    assert "per week" in titles[0] if args else "per run" in titles[0]
    assert "Cumulative savings" in titles[1]
    # Ids stay unique with two charts on one page.
    ids = re.findall(r'\bid="([^"]+)"', page)
    assert len(ids) == len(set(ids))
    # Failed, interrupted and lost runs are marked in the table and the chart.
    for status_ in ("failed", "interrupted", "lost"):
        assert f"&#9888; {status_}" in page
    if not args:
        assert "[failed]" in descs[0] and "[lost]" in descs[0]
    assert "<h2>By week</h2>" in page if args else "<h2>By" not in page


@needs_matplotlib
@pytest.mark.parametrize("name, magic", [("bars.png", b"\x89PNG\r\n\x1a\n"),
                                         ("bars.svg", b"<?xml")])
def test_plot_writes_the_bar_chart_alone(cli, sample, tmp_path, name, magic):
    status, out, err = cli("runs", sample, "--plot", name)
    assert status == 0, err
    assert out.splitlines()[0].startswith("name")
    data = (tmp_path / name).read_bytes()
    assert data.startswith(magic) and len(data) > 5000
    if name.endswith(".svg"):
        assert b"Cumulative" not in data


# --- the summary as a library --------------------------------------------


def run_dict(name, status="finished", baseline=10.0, tarnwick=8.0, hours=1.0, started=None):
    return {"run_id": name, "run_name": name, "status": status, "training_hours": hours,
            "num_gpus": 2, "gpu_type": "T4",
            "started_at": started or "2026-12-01T10:00:00+00:00",
            "baseline_total_cost_usd": baseline, "tarnwick_total_cost_usd": tarnwick,
            "cost_savings_usd": None if baseline is None or tarnwick is None
            else baseline - tarnwick, "cost_savings_pct": None, "vram_savings_gb": None}


def test_sums_of_unknown_figures_stay_unknown():
    summary = runs_summary.summarise([run_dict("a", baseline=None), run_dict("b", baseline=None)])
    totals = summary.totals
    assert totals.baseline_usd is None and totals.saved_usd is None and totals.saved_pct is None
    assert totals.tarnwick_usd == 16.0 and totals.gpu_hours == 4.0
    text = runs_text.table_text(summary)
    assert text.splitlines()[-1].split()[-4:] == ["-", "16.00", "-", "-"]


def test_a_table_written_a_line_at_a_time_is_the_table_made_whole(monkeypatch):
    """Each run's cells are kept as one text until the widths are known; a
    run whose cells hold the text between them keeps its list, and the lines
    are the same."""
    summary = runs_summary.summarise([
        {**run_dict("a b", started="2026-12-01T00:00:00+00:00"), "notes": ["1 of 2 ranks recorded"]},
        run_dict("\u6f22\u5b57 wide", started="2026-12-02T00:00:00+00:00"),
        run_dict("c", baseline=None, started="2026-12-03T00:00:00+00:00")])
    money = runs_cells.money_texts(summary)
    body = [runs_cells.run_cells(row, money, mark="[1]" if row.notes else "") for row in summary.rows]
    whole = runs_text._ruled(runs_cells.RUN_COLUMNS, body,
                             runs_cells.total_run_cells(summary.totals, money), runs_cells.RUN_LEFT)
    expected = whole + "\n\nnotes:\n  [1] 1 of 2 ranks recorded"
    assert runs_text.table_text(summary) == expected
    # A space is in some cells: those runs keep their lists.
    monkeypatch.setattr(runs_text, "_BETWEEN_CELLS", " ")
    assert runs_text.table_text(summary) == expected


@pytest.mark.parametrize("write", [runs_text.write_json, runs_text.write_csv, runs_text.write_table])
def test_outputs_written_some_runs_at_a_time_are_written_whole(monkeypatch, write):
    """Two runs a write or all at once: the same text, every run once, in order."""
    summary = runs_summary.summarise([run_dict(f"run-{i}", started=f"2026-12-0{i}T00:00:00+00:00")
                                      for i in range(1, 8)])
    texts = []
    for at_a_time in (2, 512):
        monkeypatch.setattr(runs_text, "_RUNS_A_WRITE", at_a_time)
        monkeypatch.setattr(runs_text, "_LINES_A_WRITE", at_a_time)
        out = io.StringIO()
        write(summary, out)
        texts.append(out.getvalue())
    assert texts[0] == texts[1]
    assert list(dict.fromkeys(re.findall(r"run-(\d)", texts[0]))) == list("7654321")


@pytest.mark.parametrize("value", [True, "12", math.nan, math.inf, [1], 10 ** 310])
def test_a_figure_that_is_not_a_finite_number_is_unknown(value):
    run = run_dict("a")
    run["training_hours"] = value
    run["num_gpus"] = value
    row = runs_model.row_of(run)
    assert row.hours is None
    assert row.num_gpus is None


@pytest.mark.parametrize("fields", [
    {},
    {"run_id": None, "run_name": None, "training_hours": None, "started_at": None},
    {"run_id": "", "run_name": "训练 \ud800 é", "cost_savings_pct": -0.0,
     "training_hours": 1e308, "started_at": "0001-01-01T00:00:00.000001-23:59:59.999999"},
    {"run_id": "x" * 70000, "started_at": "9999-12-31T23:59:59.999999+05:30",
     "vram_savings_gb": 5e-324},
], ids=["plain", "absent", "edges", "long"])
def test_a_row_reads_back_every_field_as_the_record_holds_it(fields):
    # Rows are kept packed: what comes out is what went in, None included.
    run = {**run_dict("a"), "finished_at": "2026-12-01T12:00:00.5+09:00", **fields}
    row = runs_model.row_of(run)
    started = run["started_at"] and datetime.datetime.fromisoformat(run["started_at"])
    assert (row.run_id, row.name, row.started, row.ended) == (
        run["run_id"], run["run_name"], started,
        datetime.datetime.fromisoformat("2026-12-01T12:00:00.5+09:00"))
    if started is not None:
        assert row.started.utcoffset() == started.utcoffset()
    # All at once, as the outputs read a row: the same as field by field.
    assert repr(row.values()) == repr(runs_model.RunValues(
        *(getattr(row, field) for field in runs_model.RunValues._fields)))
    figures = [row.hours, row.baseline_usd, row.tarnwick_usd, row.saved_usd, row.saved_pct,
               row.vram_saved_gb]
    assert [repr(v) for v in figures] == [repr(run[k]) for k in (
        "training_hours", "baseline_total_cost_usd", "tarnwick_total_cost_usd",
        "cost_savings_usd", "cost_savings_pct", "vram_savings_gb")]


@pytest.mark.parametrize("tags, expected", [
    ({"team": "nlp", "project": "qa"}, (("project", "qa"), ("team", "nlp"))),
    ({"project": "qa", "team": "nlp"}, (("project", "qa"), ("team", "nlp"))),
    ({"project": "qa", "team": ["nlp"], "n": 1}, (("project", "qa"),)),
    ({}, ()), (None, ()), ("team=nlp", ()),
])
def test_a_row_keeps_its_tags_in_key_order_shared_with_its_like(tags, expected):
    rows = [runs_model.row_of({**run_dict(name), "tags": tags}) for name in ("a", "b")]
    assert rows[0].tags == expected
    # Many runs share a tag set: it is kept once.
    assert rows[0].tags is rows[1].tags


def test_counts_equal_as_numbers_are_still_counts_only_when_whole():
    # Rows alike share what they hold: 1, 1.0 and True are equal, one a count.
    counts = [(row.num_gpus, row.world_size, row.nodes) for row in (
        runs_model.row_of({**run_dict("a"), "num_gpus": v, "world_size": v, "nodes": v})
        for v in (1, 1.0, True, 1))]
    assert counts == [(1, 1, 1), (None, None, None), (None, None, None), (1, 1, 1)]


def test_limit_keeps_the_newest_in_bounded_memory():
    def runs():
        for i in range(20000):
            day = datetime.datetime(2026, 1, 1, tzinfo=datetime.UTC) + \
                datetime.timedelta(minutes=i * 7919 % 20000)
            yield run_dict(f"r{i}", started=day.isoformat())

    summary = runs_summary.summarise(runs(), limit=3)
    assert summary.read == 20000 and len(summary.rows) == 3
    assert [r.started for r in summary.rows] == sorted((r.started for r in summary.rows),
                                                       reverse=True)
    assert summary.rows[0].started == datetime.datetime(
        2026, 1, 1, tzinfo=datetime.UTC) + datetime.timedelta(minutes=19999)


@needs_matplotlib
def test_page_of_one_run_still_draws_both_charts(cli, sample, tmp_path):
    status, _, err = cli("runs", sample, "--name", "gpt2-medium", "--html", "one.html")
    assert status == 0, err
    page = (tmp_path / "one.html").read_text("utf-8")
    assert len(re.findall(r"<svg\b", page)) == 2
    assert "&#9888; interrupted" in page and "1 run from" in page


# --- what every output shows: notes, small amounts, hostile lines ---------


def record(run_id, **fields):
    """One whole final line of a finished run, ``fields`` replacing its own."""
    line = {"schema": 2, "run_id": run_id, "run_name": run_id, "status": "finished",
            "started_at": "2026-12-01T10:00:00+00:00", "updated_at": "2026-12-01T11:00:00+00:00",
            "finished_at": "2026-12-01T11:00:00+00:00", "measured": {}, "error": None,
            "notes": [], "training_hours": 1.0, "num_gpus": 4, "gpu_type": "A100 40GB",
            "baseline_total_cost_usd": 10.0, "tarnwick_total_cost_usd": 8.0,
            "cost_savings_usd": 2.0, "cost_savings_pct": 20.0, "vram_savings_gb": 12.0}
    return json.dumps({**line, **fields}, ensure_ascii=False)


def write_lines(path, *lines):
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return str(path)


NOTES = ["1 of 2 ranks recorded", "stopped on budget"]


@needs_matplotlib
def test_notes_and_the_error_show_in_every_output(cli, tmp_path):
    path = write_lines(tmp_path / "runs.jsonl", record("plain"),
                       record("noted", status="failed", error="KeyError", notes=NOTES,
                              started_at="2026-12-01T10:30:00+00:00"))
    _, out, _ = cli("runs", path)
    header, rows, _ = table_rows(out)
    column = header.index("notes")
    assert [row[column:column + 3] for row in rows] == ["[1]", "   "]
    assert out.endswith("\nnotes:\n  [1] ended by KeyError; 1 of 2 ranks recorded; "
                        "stopped on budget\n")
    noted = as_json(cli, "runs", path)["runs"][0]
    assert (noted["error"], noted["notes"]) == ("KeyError", NOTES)
    _, out, _ = cli("runs", path, "--csv")
    rows = list(csv.DictReader(io.StringIO(out)))
    assert [(r["error"], r["notes"]) for r in rows] == [
        ("KeyError", "1 of 2 ranks recorded; stopped on budget"), ("", "")]
    cli("runs", path, "--html", "page.html")
    page = (tmp_path / "page.html").read_text("utf-8")
    assert ('<td class="notes">ended by KeyError; 1 of 2 ranks recorded; stopped on budget</td>'
            in page)


@needs_matplotlib
def test_amounts_under_a_cent_never_read_as_zero_or_alike(cli, tmp_path):
    path = write_lines(tmp_path / "runs.jsonl", record(
        "short", baseline_total_cost_usd=0.0012, tarnwick_total_cost_usd=0.0011,
        cost_savings_usd=0.0001, cost_savings_pct=8.3))
    _, out, _ = cli("runs", path)
    _, [row], total = table_rows(out)
    assert row.split()[-4:] == ["0.0012", "0.0011", "0.00010", "8.3"]
    assert total.split()[-4:] == ["0.0012", "0.0011", "0.00010", "8.3"]
    cli("runs", path, "--html", "page.html", "--plot", "bars.svg")
    page = (tmp_path / "page.html").read_text("utf-8")
    assert "$0.00<" not in page and "$0.0012<" in page and ">0.00010<" in page
    assert "baseline $0.0012, with Tarnwick $0.0011" in page  # the chart's description


@pytest.mark.parametrize("name", ["=1+2", "+cmd", "-2+3", "@SUM(A1)", "\tx", "\rx"])
def test_csv_keeps_spreadsheets_from_running_text_as_a_formula(cli, tmp_path, name):
    path = write_lines(tmp_path / "runs.jsonl", record(
        "r", run_name=name, gpu_type=name, notes=[name], cost_savings_usd=-2.0,
        cost_savings_pct=-20.0))
    _, out, _ = cli("runs", path, "--csv")
    [row] = csv.DictReader(io.StringIO(out))
    assert (row["name"], row["gpu_type"], row["notes"]) == ("'" + name,) * 3
    # Figures stay numbers, and JSON keeps the text as it is.
    assert (row["cost_savings_usd"], row["cost_savings_pct"]) == ("-2.0", "-20.0")
    [run] = as_json(cli, "runs", path)["runs"]
    assert (run["run_name"], run["gpu_type"], run["notes"]) == (name, name, [name])


def test_csv_for_a_terminal_keeps_escapes_out():
    row = runs_model.row_of({**run_dict("r"), "run_name": "=a\x1b[2J", "gpu_type": "T4\x07",
                              "notes": ["\x1b]0;x\x07"]})
    summary = runs_model.Summary(rows=[row], totals=runs_model.Group("total"), read=1)
    [shown] = list(csv.DictReader(io.StringIO(runs_text.csv_text(summary, terminal=True))))
    assert (shown["name"], shown["gpu_type"], shown["notes"]) == ("'=a?[2J", "T4?", "?]0;x?")
    [piped] = list(csv.DictReader(io.StringIO(runs_text.csv_text(summary))))
    assert (piped["name"], piped["gpu_type"]) == ("'=a\x1b[2J", "T4\x07")


def test_table_keeps_terminal_escapes_out_and_aligns_wide_names(cli, tmp_path):
    path = write_lines(
        tmp_path / "runs.jsonl",
        record("a", run_name="训练运行-大模型", started_at="2026-12-01T12:00:00+00:00"),
        record("b", run_name="plain", gpu_type="A100\x1b[5m blink", notes=["\x1b]0;owned\x07"]),
        record("c", run_name="e\u0301t\u00e9", started_at="2026-12-01T08:00:00+00:00"))
    status, out, _ = cli("runs", path)
    assert status == 0 and "\x1b" not in out and "\x07" not in out
    assert "4× A100?[5m blink" in out and "[1] ?]0;owned?" in out
    header, rows, _ = table_rows(out)
    # Every row ends in the column the header does, counted in terminal cells.
    assert {text_width(line) for line in [header, *rows]} == {
        text_width(header)}
    starts = {text_width(line[:line.index("finished")]) for line in rows}
    assert len(starts) == 1


# One line of each kind that an output could not show; run "good" is whole.
UNSHOWABLE = {
    "past the float range": [
        record("huge-1", baseline_total_cost_usd=1.7e308, tarnwick_total_cost_usd=1.7e308,
               cost_savings_usd=1.7e308),
        record("huge-2", baseline_total_cost_usd=1.7e308, tarnwick_total_cost_usd=1.7e308,
               cost_savings_usd=1.7e308, training_hours=1.7e308)],
    "year 9999": [record("late", started_at="9999-12-31T23:00:00+00:00",
                         updated_at="9999-12-31T23:30:00+00:00",
                         finished_at="9999-12-31T23:30:00+00:00")],
    "year 1": [record("early", started_at="0001-01-01T00:10:00+00:00",
                      updated_at="0001-01-01T00:20:00+00:00",
                      finished_at="0001-01-01T00:20:00+00:00")],
    "dollar name": [record("dollar", run_name="exp_$USER_$DATE"),
                    record("tex", run_name=r"$\frac{a}{b}$")],
}
WARNINGS = {
    "past the float range": "a sum is past the largest number a float holds",
    "year 9999": "1 start at the edge of the calendar",
}
MODES = [[], ["--json"], ["--csv"], ["--group-by", "day"], ["--group-by", "name", "--csv"],
         ["--html", "page.html"], ["--plot", "bars.png"], ["--group-by", "week", "--html", "g.html"]]


@needs_matplotlib
@pytest.mark.parametrize("kind", UNSHOWABLE)
@pytest.mark.parametrize("mode", MODES, ids=" ".join)
def test_a_line_no_output_can_show_leaves_the_rest_reported(cli, tmp_path, kind, mode):
    path = write_lines(tmp_path / "runs.jsonl", record("good"), *UNSHOWABLE[kind])
    status, out, err = cli("runs", path, *mode, tz="Asia/Tokyo")
    assert status == 0, err
    for text in ("Traceback", "error:", "inf", "nan", "Infinity"):
        assert text not in out + err, text
    if kind in WARNINGS:
        # A grouped table keeps no rows: a start it cannot place is "unknown".
        rows_kept = "--group-by" not in mode or not {"--json", "--html"}.isdisjoint(mode)
        assert err.count(WARNINGS[kind]) == (1 if rows_kept or kind != "year 9999" else 0), err
    if "--json" in mode:
        data = json.loads(out)
        assert {r["run_id"] for r in data["runs"]} == {"good"} | {
            json.loads(line)["run_id"] for line in UNSHOWABLE[kind]}
    for output in (arg for arg in mode if arg.endswith((".html", ".png"))):
        assert (tmp_path / output).stat().st_size > 1000


@needs_matplotlib
def test_page_names_a_missing_font_once(cli, tmp_path):
    path = write_lines(tmp_path / "runs.jsonl", record("cjk", run_name="训练运行-大模型"))
    status, _, err = cli("runs", path, "--html", "page.html", "--plot", "bars.png")
    assert status == 0
    assert "Glyph" not in err
    assert err.count("font has no glyph") <= 1  # none where a CJK font is installed


@needs_matplotlib
@pytest.mark.parametrize("runs", [1000, 4000])
def test_the_page_does_not_grow_with_the_runs(cli, tmp_path, runs):
    from tarnwick import runs_html

    lines = [record(f"run-{i}", started_at=f"2026-{1 + i % 12:02d}-{1 + i % 28:02d}T"
                    f"{i % 24:02d}:{i % 60:02d}:00+00:00", cost_savings_usd=(i % 7) - 3.0)
             for i in range(runs)]
    path = write_lines(tmp_path / "runs.jsonl", *lines)
    status, _, err = cli("runs", path, "--html", "page.html")
    assert status == 0, err
    page = (tmp_path / "page.html").read_text("utf-8")
    assert page.count("<tr") == runs_html.PAGE_ROWS + 2  # the header and the totals
    assert f"The newest {runs_html.PAGE_ROWS} of {runs} runs are listed here" in page
    assert len(page) < 600_000


@needs_matplotlib
@pytest.mark.parametrize("name", [r"$x^2$ sweep", "exp_$USER_$DATE"])
def test_chart_draws_names_as_plain_text(name):
    import matplotlib

    from tarnwick import runs_charts

    summary = runs_summary.summarise([run_dict(name)])
    chart = runs_charts.bar_chart(summary)
    buffer = io.StringIO()
    # Text kept as text, so that what was drawn can be read back.
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        chart.figure.savefig(buffer, format="svg")
    assert re.search(rf">{re.escape(name)} · \d\d-\d\d \d\d:\d\d</text>", buffer.getvalue())


# --- lines no run can have -------------------------------------------------

OUTPUT_MODES = {
    "table": [],
    "json": ["--json"],
    "csv": ["--csv"],
    "group-by": ["--group-by", "day"],
    "html": ["--html", "page.html", "--json"],
    "plot": ["--plot", "bars.png", "--json"],
}


def runs_reported(mode, out):
    """How many runs an output says it shows."""
    if mode == "csv":
        return len(list(csv.reader(io.StringIO(out)))) - 1
    if mode in ("table", "group-by"):
        total = table_rows(out)[2]
        return int(total.split()[1])
    return json.loads(out)["totals"]["runs"]


@pytest.mark.parametrize("mode", [m if m not in ("html", "plot") else pytest.param(
    m, marks=needs_matplotlib) for m in OUTPUT_MODES])
def test_every_output_reports_the_good_runs_and_names_each_bad_line_once(cli, tmp_path, mode):
    paths, warned, count = write_mixed(tmp_path, HOSTILE)
    status, out, err = cli("runs", *paths, *OUTPUT_MODES[mode])
    assert status == 0, err
    assert runs_reported(mode, out) == count
    assert sorted(err.splitlines()) == sorted(
        f"WARNING: {where} is not a whole record; skipped" for where in warned)
    if mode in ("table", "csv", "json"):
        assert all(name in out for name in GOOD_NAMES)


# --- tags ------------------------------------------------------------------

# Name, tags, cost with Tarnwick.
TAGGED = [("sum-1", {"team": "nlp", "project": "summarise"}, 8.0),
          ("qa-1", {"team": "nlp", "project": "qa"}, 4.0),
          ("det-1", {"team": "cv", "project": "qa"}, 2.0),
          ("old-1", None, 1.0)]


@pytest.fixture
def tagged(tmp_path):
    lines = []
    for n, (name, tags, cost) in enumerate(TAGGED):
        fields = {"started_at": f"2026-12-0{n + 1}T10:00:00+00:00",
                  "tarnwick_total_cost_usd": cost}
        if tags is not None:
            fields["tags"] = tags
        lines.append(record(name, **fields))
    return write_lines(tmp_path / "tagged.jsonl", *lines)


@pytest.mark.parametrize("args, names", [
    (["--tag", "team=nlp"], {"sum-1", "qa-1"}),
    (["--tag", "project=qa", "--tag", "team=nlp"], {"qa-1"}),
    (["--tag", "project=qa", "--tag", "project=qa"], {"qa-1", "det-1"}),
    (["--tag", "team=nlp", "--tag", "team=cv"], set()),
    (["--tag", "team=NLP"], set()),
    (["--tag", "project=qa", "--group-by", "tag:team"], {"qa-1", "det-1"}),
])
def test_tag_filters_keep_the_runs_with_every_tag_given(cli, tagged, args, names):
    data = as_json(cli, "runs", tagged, *args)
    assert {r["run_name"] for r in data["runs"]} == names
    assert data["totals"]["runs"] == len(names)
    for run in data["runs"]:
        assert run["tags"] == dict(next(t for n, t, _ in TAGGED if n == run["run_name"]))
    if not names:
        status, out, _ = cli("runs", tagged, *args)
        assert (status, out) == (0, f"No runs match the filters (4 runs in {tagged!r}).\n")


def test_group_by_a_tag_names_the_untagged_runs_in_every_output(cli, tagged, tmp_path):
    groups = [("nlp", 2, 12.0), ("cv", 1, 2.0), ("(no team tag)", 1, 1.0)]
    data = as_json(cli, "runs", tagged, "--group-by", "tag:team")
    assert data["group_by"] == "tag:team"
    assert [(g["group"], g["runs"], g["tarnwick_cost_usd"]) for g in data["groups"]] == groups
    assert {r["run_name"]: r["tags"] for r in data["runs"]} == {
        name: tags or {} for name, tags, _ in TAGGED}

    status, out, _ = cli("runs", tagged, "--group-by", "tag:team")
    header, rows, total = table_rows(out)
    assert header.split()[:2] == ["tag:team", "runs"]
    assert [row.split("  ")[0] for row in rows] == [g[0] for g in groups]
    assert total.split()[:2] == ["total", "4"]

    _, out, _ = cli("runs", tagged, "--group-by", "tag:project", "--csv")
    rows = list(csv.DictReader(io.StringIO(out)))
    assert [(r["tag:project"], r["runs"]) for r in rows] == [
        ("summarise", "1"), ("qa", "2"), ("(no project tag)", "1")]

    status, _, err = cli("runs", tagged, "--group-by", "tag:team", "--html", "page.html")
    assert status == 0, err
    page = (tmp_path / "page.html").read_text("utf-8")
    assert "<h2>By tag:team</h2>" in page and "in 3 groups by tag:team" in page
    assert "<td>(no team tag)</td>" in page
    if HAS_MATPLOTLIB:
        (desc, _) = re.findall(r'<desc id="[^"]+">([^<]+)</desc>', page)
        assert "(no team tag) (1 run)" in desc and "per tag:team" in page


def test_csv_rows_have_a_column_per_tag_key(cli, tagged, tmp_path):
    _, out, _ = cli("runs", tagged, "--csv")
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == [*runs_text.CSV_RUN_HEADER, "tag:project", "tag:team"]
    assert [row[0] for row in rows[1:]] == ["old-1", "det-1", "qa-1", "sum-1"]
    assert [row[-2:] for row in rows[1:]] == [["", ""], ["qa", "cv"], ["qa", "nlp"],
                                            ["summarise", "nlp"]]
    # A value a spreadsheet would run is kept as text, like any other cell.
    path = write_lines(tmp_path / "formula.jsonl", record("f", tags={"team": "=1+2"}))
    _, out, _ = cli("runs", path, "--csv")
    assert list(csv.DictReader(io.StringIO(out)))[0]["tag:team"] == "'=1+2"
    # Untagged runs have no tag columns.
    path = write_lines(tmp_path / "plain.jsonl", record("plain"))
    _, out, _ = cli("runs", path, "--csv")
    assert out.splitlines()[0] == ",".join(runs_text.CSV_RUN_HEADER)
