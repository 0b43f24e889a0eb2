"""Where a run's rates come from: a price sheet, and the GPUs found with "auto"."""

import hashlib
import importlib.util
import json
import sys

import pytest

import nvml_scenarios
from tarnwick.tracking import track_cost


def last_line(path):
    return json.loads(path.read_text(encoding="ascii").splitlines()[-1])


SHEET = """
source = "our negotiated rates"
as_of = 2026-11-30

["T4"]
usd_per_hour = 0.2

["A100 40GB"]
usd_per_hour = 1.0
"""
PROVIDER_SHEET = """
[aws."T4"]
usd_per_hour = 0.3

[gcp."T4"]
usd_per_hour = 0.25
"""


@pytest.mark.parametrize("text, arguments, rates, described", [
    (SHEET, dict(gpu_type="T4", baseline_gpu_type="A100 40GB"), (0.2, 1.0),
     {"sheet_source": "our negotiated rates", "as_of": "2026-11-30"}),
    # The baseline on the run's own type is priced from the sheet too.
    (SHEET, dict(gpu_type="T4"), (0.2, 0.2),
     {"sheet_source": "our negotiated rates", "as_of": "2026-11-30"}),
    # A type the sheet does not list keeps the catalogue's rate.
    (SHEET, dict(gpu_type="RTX 4090", baseline_gpu_type="A100 40GB"), (0.69, 1.0),
     {"sheet_source": "our negotiated rates", "as_of": "2026-11-30"}),
    # A rate given outright wins over the sheet.
    (SHEET, dict(gpu_type="T4", custom_hourly_rate=0.1, baseline_gpu_type="A100 40GB"),
     (0.1, 1.0), {"sheet_source": "our negotiated rates", "as_of": "2026-11-30"}),
    (PROVIDER_SHEET, dict(gpu_type="T4", provider="gcp"), (0.25, 0.25), {"provider": "gcp"}),
])
def test_a_price_sheet_prices_the_run_without_touching_the_catalogue(
        ca, tmp_path, text, arguments, rates, described):
    sheet = tmp_path / "prices.toml"
    sheet.write_text(text, encoding="utf-8")
    results = tmp_path / "runs.jsonl"
    tables = (dict(ca.GPU_HOURLY_COSTS), dict(ca.GPU_VRAM_CAPACITY))
    with track_cost(**arguments, prices=sheet, results_file=results) as tracker:
        pass
    assert (tracker.gpu_hourly_rate, tracker.baseline_gpu_hourly_rate) == rates
    assert (ca.GPU_HOURLY_COSTS, ca.GPU_VRAM_CAPACITY) == tables
    final = last_line(results)
    assert final["prices"] == {"source": "sheet", "path": str(sheet),
                               "sha256": hashlib.sha256(sheet.read_bytes()).hexdigest(),
                               **described}


def test_a_bad_price_sheet_stops_the_run_before_it_starts(tmp_path):
    results = tmp_path / "runs.jsonl"
    with pytest.raises(ValueError):
        with track_cost(prices=tmp_path / "missing.toml", results_file=results):
            pytest.fail("the body ran")
    assert not results.exists()
    with pytest.raises(ValueError):
        track_cost(provider="aws")


@pytest.fixture
def standin_nvml(monkeypatch):
    """The stand-in ``pynvml`` with a device table, and no launcher variables."""
    for name in ("CUDA_VISIBLE_DEVICES", "CUDA_DEVICE_ORDER", "WORLD_SIZE", "RANK",
                 "SLURM_NTASKS", "SLURM_PROCID"):
        monkeypatch.delenv(name, raising=False)

    def use(scenario, **environment):
        monkeypatch.setenv("STANDIN_NVML", scenario)
        for name, value in environment.items():
            monkeypatch.setenv(name, value)
        spec = importlib.util.spec_from_file_location(
            "pynvml", nvml_scenarios.STANDIN_DIR / "pynvml.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        monkeypatch.setitem(sys.modules, "pynvml", module)
    return use


@pytest.mark.parametrize("scenario, environment, num_gpus, expected", [
    (nvml_scenarios.FOUR_A100, {}, None, ("A100 40GB", 4)),
    (nvml_scenarios.FOUR_A100, {"CUDA_VISIBLE_DEVICES": "1,3"}, None, ("A100 40GB", 2)),
    # One rank of several drives one GPU unless it says otherwise.
    (nvml_scenarios.FOUR_A100, {"WORLD_SIZE": "4", "RANK": "1"}, None, ("A100 40GB", 1)),
    (nvml_scenarios.FOUR_A100, {"WORLD_SIZE": "2", "RANK": "1"}, 2, ("A100 40GB", 2)),
])
def test_auto_finds_the_gpus_of_the_process(ca, standin_nvml, scenario, environment, num_gpus,
                                            expected):
    standin_nvml(scenario, **environment)
    with track_cost("auto", num_gpus) as tracker:
        pass
    assert (tracker.gpu_type, tracker.num_gpus) == expected
    assert tracker.gpu_hourly_rate == ca.GPU_HOURLY_COSTS[expected[0]]


def test_auto_prices_a_mig_slice_as_its_share(ca, standin_nvml, tmp_path):
    standin_nvml(nvml_scenarios.ONLY_MIG)
    results = tmp_path / "runs.jsonl"
    with track_cost("auto", results_file=results) as tracker:
        pass
    share = ca.GPU_HOURLY_COSTS["A100 40GB"] * 3 / 7
    assert (tracker.gpu_type, tracker.num_gpus) == ("A100 40GB", 1)
    assert tracker.gpu_hourly_rate == pytest.approx(share)
    assert tracker.baseline_gpu_hourly_rate == tracker.gpu_hourly_rate
    notes = last_line(results)["notes"]
    assert any("priced as 3/7 of one NVIDIA A100-SXM4-40GB" in note for note in notes)
    sheet = tmp_path / "prices.toml"
    sheet.write_text('["A100 40GB"]\nusd_per_hour = 1.4\n', encoding="utf-8")
    with track_cost("auto", prices=sheet) as tracker:
        pass
    assert tracker.gpu_hourly_rate == pytest.approx(1.4 * 3 / 7)
    assert tracker.baseline_gpu_hourly_rate == pytest.approx(1.4 * 3 / 7)


def test_auto_without_nvml_says_to_pass_gpu_type(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "pynvml", None)
    results = tmp_path / "runs.jsonl"
    with pytest.raises(RuntimeError) as raised:
        with track_cost("auto", results_file=results):
            pytest.fail("the body ran")
    assert str(raised.value).endswith('pass gpu_type instead of "auto"')
    assert not results.exists()
