"""`python -m tarnwick`, run as a separate process against the installed package."""

import dataclasses
import json
import math
import os
import subprocess
import sys

import pytest

from expected_texts import FIRST_EXAMPLE_TEXT
from tarnwick import cost_attribution as ca

EXAMPLE_REPORT = FIRST_EXAMPLE_TEXT + "\n"

# Catalogue by hourly price; A40 and MI210 share 1.5 and keep catalogue order.
BY_PRICE = [
    "RTX 3090", "RTX A4000", "T4", "RTX 4090", "RTX A5000", "A10",
    "RTX A6000", "A40", "MI210", "V100", "A100 40GB", "MI250",
    "A100 80GB", "MI300X", "H100 80GB", "H100 SXM",
]

WARN_GPU = ("WARNING: Unknown GPU type '{}'. Using default $2.00/hr. "
            "Set custom_hourly_rate for accurate costs.")
WARN_BASELINE = ("WARNING: Unknown baseline GPU type '{}'. "
                 "Using same rate as actual GPU.")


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
    (["0.1", "0.3", "0.7", "--gpus", "-3", "--overhead", "-1.25"],
     dict(baseline_vram_gb=0.1, tarnwick_vram_gb=0.3, training_hours=0.7,
          num_gpus=-3, overhead_pct=-1.25)),
    (["40", "10", "0", "--baseline-gpu", ""],
     dict(baseline_vram_gb=40.0, tarnwick_vram_gb=10.0, training_hours=0.0,
          baseline_gpu_type="")),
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


@pytest.mark.parametrize("argv, call", [
    (["nan", "inf", "5"],
     dict(baseline_vram_gb=math.nan, tarnwick_vram_gb=math.inf, training_hours=5.0)),
    # "-inf" looks like an option, hence the "--".
    (["--overhead", "nan", "--", "10", "5", "-inf"],
     dict(baseline_vram_gb=10.0, tarnwick_vram_gb=5.0, training_hours=-math.inf,
          overhead_pct=math.nan)),
])
def test_estimate_json_writes_non_finite_numbers_as_null(cli, argv, call):
    rc, out, err = cli("estimate", "--json", *argv)
    assert (rc, err) == (0, "")
    expected = {
        k: None if isinstance(v, float) and not math.isfinite(v) else v
        for k, v in dataclasses.asdict(ca.estimate_savings(**call)).items()
    }
    assert None in expected.values()
    assert strict_json(out) == expected


@pytest.mark.parametrize("argv, call, warnings", [
    # Baseline still resolves from the catalogue: only the run's type is unknown.
    (["60", "38", "10", "--gpu", "Tesla-X"],
     dict(baseline_vram_gb=60.0, tarnwick_vram_gb=38.0, training_hours=10.0,
          gpu_type="Tesla-X"),
     [WARN_GPU.format("Tesla-X")]),
    # Nothing in the catalogue holds 250 GB, so the baseline is the unknown type too.
    (["250", "150", "5", "--gpu", "a100 40gb"],
     dict(baseline_vram_gb=250.0, tarnwick_vram_gb=150.0, training_hours=5.0,
          gpu_type="a100 40gb"),
     [WARN_GPU.format("a100 40gb"), WARN_BASELINE.format("a100 40gb")]),
    (["30", "20", "5", "--baseline-gpu", "Mystery 99"],
     dict(baseline_vram_gb=30.0, tarnwick_vram_gb=20.0, training_hours=5.0,
          baseline_gpu_type="Mystery 99"),
     [WARN_BASELINE.format("Mystery 99")]),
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


@pytest.mark.parametrize("argv, message", [
    (["estimate", "abc", "1", "2"],
     "python -m tarnwick estimate: error: argument BASELINE_VRAM_GB: invalid float value: 'abc'"),
    (["estimate", "1", "1", "1", "--gpus", "1.5"],
     "python -m tarnwick estimate: error: argument --gpus: invalid int value: '1.5'"),
    (["estimate", "1", "1", "1", "--overhead", "2,5"],
     "python -m tarnwick estimate: error: argument --overhead: invalid float value: '2,5'"),
    (["estimate", "1", "1"],
     "python -m tarnwick estimate: error: the following arguments are required: HOURS"),
    (["gpus", "--vram", "lots"],
     "python -m tarnwick gpus: error: argument --vram: invalid float value: 'lots'"),
    (["frob"],
     "python -m tarnwick: error: argument COMMAND: invalid choice: 'frob' "
     "(choose from 'estimate', 'gpus')"),
    ([], "python -m tarnwick: error: the following arguments are required: COMMAND"),
    # Parses as an int, but the module cannot price that many GPUs in doubles.
    (["estimate", "1", "1", "1", "--gpus", str(10 ** 400)],
     "python -m tarnwick: error: estimate: int too large to convert to float"),
])
def test_bad_input_exits_2_with_one_line(cli, argv, message):
    rc, out, err = cli(*argv)
    assert (rc, out) == (2, "")
    assert err == message + " (see --help)\n"


@pytest.mark.parametrize("argv, options", [
    ([], ["estimate", "gpus"]),
    (["estimate"], ["BASELINE_VRAM_GB", "TARNWICK_VRAM_GB", "HOURS", "--gpu",
                    "--gpus", "--overhead", "--baseline-gpu", "--json"]),
    (["gpus"], ["--vram", "--json"]),
])
def test_help_covers_every_argument_with_examples(cli, argv, options):
    rc, out, err = cli(*argv, "--help")
    assert (rc, err) == (0, "")
    assert out.startswith(f"usage: python -m tarnwick {' '.join(argv)}".rstrip() + " [-h]")
    examples = out.split("\nexamples:\n", 1)[1]
    assert f"  python -m tarnwick {argv[0] if argv else 'estimate'} " in examples
    for option in options:
        assert option in out


def test_runs_from_the_repository_root():
    # The checkout's folder of C++ sources must not hide the installed module.
    repo_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run(
        [sys.executable, "-m", "tarnwick", "estimate", "60", "38", "10"],
        cwd=repo_root, capture_output=True, text=True, timeout=60,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert "Total savings" in done.stdout
