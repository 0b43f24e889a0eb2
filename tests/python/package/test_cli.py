"""The `tarnwick` command (also `python -m tarnwick`), run as a separate
process against the installed package."""

import dataclasses
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import sysconfig

import pytest

from expected_texts import FIRST_EXAMPLE_TEXT, warn_a, warn_b
from tarnwick import cost_attribution as ca
from tarnwick._table import text_width

EXAMPLE_REPORT = FIRST_EXAMPLE_TEXT + "\n"

# Catalogue by hourly price; A40 and MI210 share 1.5 and keep catalogue order.
BY_PRICE = [
    "RTX 3090", "RTX A4000", "T4", "RTX 4090", "RTX A5000", "A10",
    "RTX A6000", "A40", "MI210", "V100", "A100 40GB", "MI250",
    "A100 80GB", "MI300X", "H100 80GB", "H100 SXM",
]

MEANT = " (did you mean '{}'?)"


def shown(warning):
    """A warning of the module as the command prints it."""
    return "WARNING: " + warning


@pytest.fixture
def cli(tmp_path):
    env = dict(os.environ, PYTHONIOENCODING="utf-8")

    def run(*args):
        proc = subprocess.run(
            [sys.executable, "-m", "tarnwick", *args],
            cwd=tmp_path, env=env, capture_output=True, timeout=60,
        )
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")

    return run


def strict_json(text):
    def refuse(name):
        raise ValueError(f"non-standard JSON constant {name}")
    return json.loads(text, parse_constant=refuse)


def test_example_report_is_byte_exact(cli):
    # Strict UTF-8 decoding is one-to-one, so equal text means equal bytes.
    assert cli("estimate", "60", "38", "10", "--gpu", "RTX A6000", "--gpus", "4") == (
        0, EXAMPLE_REPORT, "")


@pytest.mark.parametrize("argv, call", [
    (["60", "38", "10", "--gpu", "RTX A6000", "--gpus", "4"],
     dict(baseline_vram_gb=60.0, tarnwick_vram_gb=38.0, training_hours=10.0,
          gpu_type="RTX A6000", num_gpus=4)),
    (["30", "20", "5"],
     dict(baseline_vram_gb=30.0, tarnwick_vram_gb=20.0, training_hours=5.0)),
    (["250", "150", "5"],
     dict(baseline_vram_gb=250.0, tarnwick_vram_gb=150.0, training_hours=5.0)),
    (["92.5", "61.25", "4", "--gpu", "A100 80GB", "--gpus", "2",
      "--overhead", "3.5", "--baseline-gpu", "A100 80GB"],
     dict(baseline_vram_gb=92.5, tarnwick_vram_gb=61.25, training_hours=4.0,
          gpu_type="A100 80GB", num_gpus=2, overhead_pct=3.5,
          baseline_gpu_type="A100 80GB")),
    # Edges of what is allowed: a negative overhead, zero hours, no memory.
    (["0.1", "0.3", "0.7", "--overhead", "-99.5"],
     dict(baseline_vram_gb=0.1, tarnwick_vram_gb=0.3, training_hours=0.7,
          overhead_pct=-99.5)),
    (["40", "0", "0", "--baseline-gpu", "T4"],
     dict(baseline_vram_gb=40.0, tarnwick_vram_gb=0.0, training_hours=0.0,
          baseline_gpu_type="T4")),
    (["0", "0", "1e-300", "--gpus", str(2 ** 53)],
     dict(baseline_vram_gb=0.0, tarnwick_vram_gb=0.0, training_hours=1e-300,
          num_gpus=2 ** 53)),
])
def test_estimate_json_matches_in_process_record(cli, argv, call):
    rc, out, err = cli("estimate", *argv, "--json")
    assert (rc, err) == (0, "")
    expected = dataclasses.asdict(ca.estimate_savings(**call))
    got = strict_json(out)
    assert list(got) == [f.name for f in dataclasses.fields(ca.CostReport)]
    assert got == expected
    # JSON has no int/float split of its own; keep the record's types.
    assert {k: type(v) for k, v in got.items()} == {k: type(v) for k, v in expected.items()}


@pytest.mark.parametrize("argv, call, warnings", [
    # Baseline still resolves from the catalogue: only the run's type is unknown.
    (["60", "38", "10", "--gpu", "Tesla-X"],
     dict(baseline_vram_gb=60.0, tarnwick_vram_gb=38.0, training_hours=10.0,
          gpu_type="Tesla-X"),
     [shown(warn_a("Tesla-X"))]),
    # Nothing in the catalogue holds 250 GB, so the baseline is the unknown type
    # too; a name that differs from a catalogue name only in case and spacing
    # gets that name suggested.
    (["250", "150", "5", "--gpu", "a100 40gb"],
     dict(baseline_vram_gb=250.0, tarnwick_vram_gb=150.0, training_hours=5.0,
          gpu_type="a100 40gb"),
     [shown(warn_a("a100 40gb")) + MEANT.format("A100 40GB"),
      shown(warn_b("a100 40gb")) + MEANT.format("A100 40GB")]),
    (["60", "38", "10", "--gpu", "A10040GB", "--baseline-gpu", " h100-sxm "],
     dict(baseline_vram_gb=60.0, tarnwick_vram_gb=38.0, training_hours=10.0,
          gpu_type="A10040GB", baseline_gpu_type=" h100-sxm "),
     [shown(warn_a("A10040GB")) + MEANT.format("A100 40GB"),
      shown(warn_b(" h100-sxm ")) + MEANT.format("H100 SXM")]),
    (["30", "20", "5", "--baseline-gpu", "Mystery 99"],
     dict(baseline_vram_gb=30.0, tarnwick_vram_gb=20.0, training_hours=5.0,
          baseline_gpu_type="Mystery 99"),
     [shown(warn_b("Mystery 99"))]),
])
def test_unknown_gpu_warns_on_stderr_and_reports_on_stdout(cli, argv, call, warnings):
    rc, out, err = cli("estimate", *argv)
    assert rc == 0
    assert err.splitlines() == warnings
    assert out == str(ca.estimate_savings(**call)) + "\n"


def table_rows(out, with_vram):
    """Split the table into (name, cells after the name); also return all lines."""
    lines = out.split("\n")
    assert lines[0].split() == ["GPU", "type", "VRAM", "(GB)", "USD/GPU-hour"] + (
        ["holds"] if with_vram else [])
    body = lines[1:1 + len(BY_PRICE)]
    rows = []
    for line in body:
        assert line == line.rstrip()
        name = next(n for n in BY_PRICE if line.startswith(n + " "))
        rows.append((name, line[len(name):].split()))
    return lines, rows


def test_gpus_lists_catalogue_by_price(cli):
    rc, out, err = cli("gpus")
    assert (rc, err) == (0, "")
    lines, rows = table_rows(out, with_vram=False)
    assert len(lines) == 1 + len(BY_PRICE) + 1 and lines[-1] == ""
    assert [name for name, _ in rows] == BY_PRICE
    for name, cells in rows:
        assert cells == [str(ca.GPU_VRAM_CAPACITY[name]), f"{ca.GPU_HOURLY_COSTS[name]:.2f}"]


@pytest.mark.parametrize("vram, cheapest", [
    ("24", "RTX 3090"),
    ("24.5", "RTX A6000"),
    ("60", "MI210"),
    ("80", "MI250"),
    ("192", "MI300X"),
    ("192.5", None),
])
def test_gpus_marks_sufficient_and_cheapest(cli, vram, cheapest):
    rc, out, err = cli("gpus", "--vram", vram)
    assert (rc, err) == (0, "")
    lines, rows = table_rows(out, with_vram=True)
    assert [name for name, _ in rows] == BY_PRICE
    for name, cells in rows:
        holds = "yes" if ca.GPU_VRAM_CAPACITY[name] >= float(vram) else "no"
        mark = ["<-", "cheapest"] if name == cheapest else []
        assert cells[2:] == [holds, *mark], name
    footer = (f"Cheapest GPU type holding {vram} GB: {cheapest}" if cheapest
              else f"No GPU type in the catalogue holds {vram} GB.")
    assert lines[1 + len(BY_PRICE):] == ["", footer, ""]


# Types a price sheet adds, with names wider (or narrower) on screen than they are long.
WIDE_NAMES_SHEET = """\
["显卡 X"]
usd_per_hour = 0.5
vram_gb = 24

["Cafe\u0301 GPU"]
usd_per_hour = 0.7
vram_gb = 32
"""


@pytest.mark.parametrize("vram", [[], ["--vram", "30"]])
def test_gpus_table_aligns_names_by_their_width_on_screen(cli, tmp_path, vram):
    (tmp_path / "prices.toml").write_text(WIDE_NAMES_SHEET, encoding="utf-8")
    rc, out, err = cli("gpus", "--prices", "prices.toml", *vram)
    assert (rc, err) == (0, "")
    header, *rows = out.splitlines()[:1 + len(BY_PRICE) + 2]
    assert any("显卡 X" in row for row in rows) and any("Cafe\u0301 GPU" in row for row in rows)
    # Every price ends in the column the header's does, counted in terminal cells.
    price_end = text_width(header[:header.index("USD/GPU-hour") + len("USD/GPU-hour")])
    prices = [re.search(r"\d+\.\d\d(?!\d)", row) for row in rows]
    assert [text_width(row[:found.end()]) for row, found in zip(rows, prices, strict=True)] == (
        [price_end] * len(rows))


@pytest.mark.parametrize("vram, cheapest", [(None, None), ("45", "RTX A6000"), ("100", "MI250")])
def test_gpus_json(cli, vram, cheapest):
    rc, out, err = cli("gpus", "--json", *(["--vram", vram] if vram else []))
    assert (rc, err) == (0, "")
    rows = strict_json(out)
    assert [r["gpu_type"] for r in rows] == BY_PRICE
    for r in rows:
        expected = {"gpu_type": r["gpu_type"],
                    "vram_gb": ca.GPU_VRAM_CAPACITY[r["gpu_type"]],
                    "usd_per_gpu_hour": ca.GPU_HOURLY_COSTS[r["gpu_type"]]}
        if vram:
            expected["holds"] = expected["vram_gb"] >= float(vram)
            expected["cheapest_sufficient"] = r["gpu_type"] == cheapest
        assert r == expected


NOT_NEGATIVE = "must be a finite number of at least 0"
HOURS = "must be a finite number of at least 0 whose value in seconds is finite too"
GPU_COUNT = "must be a whole number from 1 to 9007199254740992"
GPU_NAME = "must be a non-empty GPU type name without control characters"
TOP = "tarnwick: error:"
ESTIMATE = "tarnwick estimate: error:"
GPUS = "tarnwick gpus: error:"


@pytest.mark.parametrize("argv, message", [
    (["estimate", "abc", "1", "2"],
     f"{ESTIMATE} argument BASELINE_VRAM_GB: invalid float value: 'abc'"),
    (["estimate", "1", "1", "1", "--gpus", "1.5"],
     f"{ESTIMATE} argument --gpus: invalid int value: '1.5'"),
    (["estimate", "1", "1", "1", "--overhead", "2,5"],
     f"{ESTIMATE} argument --overhead: invalid float value: '2,5'"),
    (["estimate", "1", "1"],
     f"{ESTIMATE} the following arguments are required: HOURS"),
    (["gpus", "--vram", "lots"],
     f"{GPUS} argument --vram: invalid float value: 'lots'"),
    (["frob"],
     f"{TOP} argument COMMAND: invalid choice: 'frob' (choose from 'estimate', 'gpus', 'detect', 'runs')"),
    ([], f"{TOP} the following arguments are required: COMMAND"),
    # Numbers no run can have.
    (["estimate", "-5", "1", "1"],
     f"{ESTIMATE} argument BASELINE_VRAM_GB: {NOT_NEGATIVE}, got '-5'"),
    (["estimate", "1", "inf", "1"],
     f"{ESTIMATE} argument TARNWICK_VRAM_GB: {NOT_NEGATIVE}, got 'inf'"),
    (["estimate", "60", "38", "-10"], f"{ESTIMATE} argument HOURS: {HOURS}, got '-10'"),
    (["estimate", "60", "38", "nan"], f"{ESTIMATE} argument HOURS: {HOURS}, got 'nan'"),
    # Finite, but not once turned into seconds.
    (["estimate", "60", "38", "1e308"], f"{ESTIMATE} argument HOURS: {HOURS}, got '1e308'"),
    (["estimate", "1", "1", "1", "--gpus", "0"],
     f"{ESTIMATE} argument --gpus: {GPU_COUNT}, got '0'"),
    (["estimate", "1", "1", "1", "--gpus", "-1"],
     f"{ESTIMATE} argument --gpus: {GPU_COUNT}, got '-1'"),
    (["estimate", "1", "1", "1", "--gpus", str(2 ** 53 + 1)],
     f"{ESTIMATE} argument --gpus: {GPU_COUNT}, got '{2 ** 53 + 1}'"),
    (["estimate", "1", "1", "1", "--gpus", str(10 ** 400)],
     f"{ESTIMATE} argument --gpus: {GPU_COUNT}, got a number of 401 digits"),
    (["estimate", "1", "1", "1", "--overhead", "-100"],
     f"{ESTIMATE} argument --overhead: must be a finite number above -100, got '-100'"),
    (["estimate", "1", "1", "1", "--overhead", "1e999"],
     f"{ESTIMATE} argument --overhead: must be a finite number above -100, got '1e999'"),
    (["estimate", "1", "1", "1", "--rate", "-0.5"],
     f"{ESTIMATE} argument --rate: {NOT_NEGATIVE}, got '-0.5'"),
    (["estimate", "1", "1", "1", "--baseline-rate", "nan"],
     f"{ESTIMATE} argument --baseline-rate: {NOT_NEGATIVE}, got 'nan'"),
    (["gpus", "--vram", "-5"], f"{GPUS} argument --vram: {NOT_NEGATIVE}, got '-5'"),
    (["gpus", "--vram", "nan"], f"{GPUS} argument --vram: {NOT_NEGATIVE}, got 'nan'"),
    (["estimate", "1", "1", "1", "--gpu", ""],
     f"{ESTIMATE} argument --gpu: {GPU_NAME}, got ''"),
    (["estimate", "1", "1", "1", "--gpu", "A100\n40GB"],
     f"{ESTIMATE} argument --gpu: {GPU_NAME}, got 'A100\\n40GB'"),
    (["estimate", "1", "1", "1", "--gpu", "A100\x1b[2J"],
     f"{ESTIMATE} argument --gpu: {GPU_NAME}, got 'A100\\x1b[2J'"),
    (["estimate", "1", "1", "1", "--baseline-gpu", ""],
     f"{ESTIMATE} argument --baseline-gpu: {GPU_NAME}, got ''"),
    (["estimate", "1", "1", "1", "--baseline-gpu", "T4\u2028"],
     f"{ESTIMATE} argument --baseline-gpu: {GPU_NAME}, got 'T4\\u2028'"),
    # Arguments argparse echoes itself come back escaped, never raw.
    (["gpus", "--json", "\x1b[2J"], f"{TOP} unrecognized arguments: '\\x1b[2J'"),
    (["gpus", "extra", "a\nb", "\u2028"],
     f"{TOP} unrecognized arguments: extra 'a\\nb' '\\u2028'"),
    (["estimate", "1", "1", "1", "--frob\x07"], f"{TOP} unrecognized arguments: '--frob\\x07'"),
    # Bytes that are not UTF-8 arrive as lone surrogates.
    (["gpus", b"\xff"], f"{TOP} unrecognized arguments: '\\udcff'"),
    (["fr\x1bob"], f"{TOP} argument COMMAND: invalid choice: 'fr\\x1bob' "
                   "(choose from 'estimate', 'gpus', 'detect', 'runs')"),
    (["gpus", "--pr=\x1b[2J"],
     f"{GPUS} ambiguous option: --pr=\\x1b[2J could match --prices, --provider"),
    # Each figure allowed, but together they overflow the report's arithmetic.
    (["estimate", "60", "38", "4e304", "--gpus", str(2 ** 53)],
     f"{ESTIMATE} HOURS, --gpus, --overhead and the rates give "
     "baseline_total_cost_usd = inf; every figure of the report must be finite"),
    (["estimate", "60", "38", "10", "--baseline-gpu", "V100", "--baseline-rate", "1e-320"],
     f"{ESTIMATE} HOURS, --gpus, --overhead and the rates give "
     "cost_savings_pct = -inf; every figure of the report must be finite"),
])
def test_bad_input_exits_2_with_one_line(cli, argv, message):
    rc, out, err = cli(*argv)
    assert (rc, out) == (2, "")
    assert err == f"{message} (see --help)\n"


@pytest.mark.parametrize("argv, options", [
    ([], ["estimate", "gpus"]),
    (["estimate"], ["BASELINE_VRAM_GB", "TARNWICK_VRAM_GB", "HOURS", "--gpu",
                    "--gpus", "--overhead", "--baseline-gpu", "--rate",
                    "--baseline-rate", "--prices", "--provider", "--json"]),
    (["gpus"], ["--vram", "--prices", "--provider", "--json"]),
])
def test_help_covers_every_argument_with_examples(cli, argv, options):
    rc, out, err = cli(*argv, "--help")
    assert (rc, err) == (0, "")
    assert out.startswith(f"usage: tarnwick {' '.join(argv)}".rstrip() + " [-h]")
    examples = out.split("\nexamples:\n", 1)[1]
    assert f"  tarnwick {argv[0] if argv else 'estimate'} " in examples
    for option in options:
        assert option in out


CONSOLE_SCRIPT = os.path.join(sysconfig.get_path("scripts"), "tarnwick")


@pytest.mark.parametrize("argv, status", [
    (["estimate", "60", "38", "10", "--gpu", "RTX A6000", "--gpus", "4"], 0),
    (["gpus", "--vram", "60", "--json"], 0),
    (["gpus", "--help"], 0),
    (["estimate", "1", "1", "-1"], 2),
    (["gpus", "--prices", "missing.toml"], 2),
    (["frob"], 2),
])
def test_console_script_is_the_same_command(cli, tmp_path, argv, status):
    # pip installs the script beside the venv's interpreter.
    done = subprocess.run([CONSOLE_SCRIPT, *argv], cwd=tmp_path, capture_output=True,
                          timeout=60, env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    got = (done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8"))
    # The script passes main's exit status on, and says what python -m says.
    assert got[0] == status
    assert got == cli(*argv)
    if argv[0] == "estimate" and status == 0:
        assert got[1] == EXAMPLE_REPORT


def test_runs_from_the_repository_root():
    # The checkout's folder of C++ sources must not hide the installed module.
    repo_root = str(pathlib.Path(__file__).resolve().parents[3])
    done = subprocess.run(
        [sys.executable, "-m", "tarnwick", "estimate", "60", "38", "10"],
        cwd=repo_root, capture_output=True, text=True, timeout=60,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert "Total savings" in done.stdout


@pytest.mark.parametrize("rates, rows", [
    # An unknown type at a given rate prices as if the catalogue listed it,
    # and nothing is logged about it.
    (["--gpu", "L40S", "--rate", "1.1"], {"L40S": 1.1}),
    (["--baseline-gpu", "Mystery 99", "--baseline-rate", "0"], {"Mystery 99": 0.0}),
    # A rate wins over the catalogue's price, for the run and for a chosen baseline.
    (["--gpu", "T4", "--rate", "7", "--baseline-rate", "0.25"], {"T4": 7.0, "MI210": 0.25}),
])
def test_rates_price_as_catalogue_rows_would(cli, ca, rates, rows):
    rc, out, err = cli("estimate", "60", "38", "10", *rates, "--json")
    assert (rc, err) == (0, "")
    options = dict(zip(rates[::2], rates[1::2], strict=True))
    ca.GPU_HOURLY_COSTS.update(rows)
    expected = ca.estimate_savings(
        60.0, 38.0, 10.0, gpu_type=options.get("--gpu", "A100 40GB"),
        baseline_gpu_type=options.get("--baseline-gpu"))
    assert strict_json(out) == dataclasses.asdict(expected)


PRICE_SHEET = """\
["A100 40GB"]
usd_per_hour = 1.49

["L40S"]
usd_per_hour = 1.1
vram_gb = 64
"""


def test_price_sheet_feeds_estimate_and_gpus(cli, ca, tmp_path):
    (tmp_path / "prices.toml").write_text(PRICE_SHEET, encoding="utf-8")
    rc, out, err = cli("estimate", "60", "38", "10", "--prices", "prices.toml", "--json")
    assert (rc, err) == (0, "")
    rc, gpus_out, err = cli("gpus", "--vram", "60", "--json", "--prices", "prices.toml")
    assert (rc, err) == (0, "")

    ca.GPU_HOURLY_COSTS.update({"A100 40GB": 1.49, "L40S": 1.1})
    ca.GPU_VRAM_CAPACITY["L40S"] = 64
    # L40S now holds 60 GB for less than MI210.
    assert strict_json(out) == dataclasses.asdict(ca.estimate_savings(60.0, 38.0, 10.0))
    assert strict_json(out)["baseline_gpu_type"] == "L40S"
    rows = {row["gpu_type"]: row for row in strict_json(gpus_out)}
    assert rows["L40S"] == {"gpu_type": "L40S", "vram_gb": 64, "usd_per_gpu_hour": 1.1,
                            "holds": True, "cheapest_sufficient": True}
    assert rows["A100 40GB"]["usd_per_gpu_hour"] == 1.49
    assert len(rows) == len(BY_PRICE) + 1


@pytest.mark.parametrize("command", [["estimate", "1", "1", "1"], ["gpus"]])
@pytest.mark.parametrize("text, problem", [
    (None, "cannot read the price sheet: No such file or directory"),
    ("[L40S]\nusd_per_hour = 1.1\n",
     "GPU type 'L40S': vram_gb is missing, and the catalogue does not list this type"),
    ("[T4]\nusd_per_hour = -1\n",
     "GPU type 'T4': usd_per_hour must be a finite number of at least 0, got -1"),
    (f"[T4]\nusd_per_hour = {'9' * 5000}\n",
     "GPU type 'T4': usd_per_hour must be a finite number of at least 0, got a number of "
     "5000 digits"),
    (f"[T4]\nusd_per_hour = 1\nvram_gb = {'[' * 5000}{']' * 5000}\n",
     "arrays or inline tables are nested too deeply for a price sheet"),
    ('[aws.T4]\nusd_per_hour = 1\n[gcp.T4]\nusd_per_hour = 2\n',
     "the sheet has provider sections ('aws', 'gcp'); name one as the provider"),
])
def test_bad_price_sheet_exits_2_with_one_line(cli, tmp_path, command, text, problem):
    if text is not None:
        (tmp_path / "prices.toml").write_text(text, encoding="utf-8")
    rc, out, err = cli(*command, "--prices", "prices.toml")
    assert (rc, out) == (2, "")
    assert err == (f"tarnwick {command[0]}: error: argument --prices: "
                   f"prices.toml: {problem} (see --help)\n")


@pytest.mark.parametrize("command", [["estimate", "1", "1", "1"], ["gpus"]])
@pytest.mark.parametrize("make_path, kind", [
    (lambda tmp: os.mkfifo(tmp / "prices.toml") or "prices.toml", "a FIFO"),
    (lambda tmp: "/dev/zero", "a character device"),
    (lambda tmp: ".", "a directory"),
])
def test_price_sheet_that_is_no_file_exits_2_at_once(cli, tmp_path, command, make_path, kind):
    # The fixture's timeout fails the test if the command waits on the FIFO or
    # reads the device without end.
    path = make_path(tmp_path)
    rc, out, err = cli(*command, "--prices", path)
    assert (rc, out) == (2, "")
    assert err == (f"tarnwick {command[0]}: error: argument --prices: {path}: "
                   f"cannot read the price sheet: it is {kind}, not a regular file (see --help)\n")


PROVIDER_SHEET = """\
source = "cloud list prices"

[aws.L40S]
usd_per_hour = 1.9
vram_gb = 48.0

[gcp.L40S]
usd_per_hour = 1.7
vram_gb = 48
"""


@pytest.mark.parametrize("provider, rate", [("aws", 1.9), ("gcp", 1.7)])
def test_provider_picks_a_section_of_the_sheet(cli, tmp_path, provider, rate):
    (tmp_path / "prices.toml").write_text(PROVIDER_SHEET, encoding="utf-8")
    rc, out, err = cli("gpus", "--json", "--prices", "prices.toml", "--provider", provider)
    assert (rc, err) == (0, "")
    rows = {row["gpu_type"]: row for row in strict_json(out)}
    assert rows["L40S"] == {"gpu_type": "L40S", "vram_gb": 48, "usd_per_gpu_hour": rate}
    rc, out, err = cli("estimate", "40", "30", "2", "--gpu", "L40S", "--json",
                       "--prices", "prices.toml", "--provider", provider)
    assert (rc, err) == (0, "")
    assert strict_json(out)["gpu_hourly_rate"] == rate


@pytest.mark.parametrize("argv, message", [
    (["gpus", "--provider", "aws"],
     "argument --provider: picks a section of a price sheet, so it needs --prices FILE"),
    (["gpus", "--prices", "prices.toml", "--provider", "azure"],
     "argument --prices: prices.toml: no provider section 'azure'; the sheet has 'aws', 'gcp'"),
    (["gpus", "--prices", "prices.toml", "--provider", ""],
     "argument --provider: must be a non-empty provider name without control characters, "
     "got ''"),
    (["gpus", "--prices", "prices.toml", "--provider", "aws\x1b[2J"],
     "argument --provider: must be a non-empty provider name without control characters, "
     "got 'aws\\x1b[2J'"),
])
def test_bad_provider_exits_2_with_one_line(cli, tmp_path, argv, message):
    (tmp_path / "prices.toml").write_text(PROVIDER_SHEET, encoding="utf-8")
    rc, out, err = cli(*argv)
    assert (rc, out) == (2, "")
    assert err == f"{GPUS} {message} (see --help)\n"


def test_estimate_examples_of_the_help_show_savings(cli):
    # The first thing a new user runs is an example of `tarnwick --help`: it
    # should show what the tool is for, not a downgrade that costs more.
    _, text, _ = cli("--help")
    examples = [shlex.split(line)[1:] for line in text.splitlines()
                if line.strip().startswith("tarnwick estimate")]
    assert len(examples) == 2
    for argv in examples:
        status, out, err = cli(*argv, *([] if "--json" in argv else ["--json"]))
        assert status == 0, err
        assert strict_json(out)["cost_savings_pct"] > 0, argv
