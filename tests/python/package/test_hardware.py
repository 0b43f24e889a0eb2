"""GPU detection (tarnwick.hardware) against a stand-in pynvml, and the name table."""

import importlib.util
import json
import logging
import os
import pathlib
import re
import subprocess
import sys

import pytest

import nvml_scenarios as sc
from tarnwick import hardware
from tarnwick.hardware import DetectedGpus, catalogue_type, detect_gpus

LAUNCH_VARIABLES = ("CUDA_VISIBLE_DEVICES", "CUDA_DEVICE_ORDER", "WORLD_SIZE", "SLURM_NTASKS")


@pytest.fixture
def nvml(monkeypatch):
    """Loads the stand-in as ``pynvml`` with a scenario; the launch
    variables start unset. Every nvmlInit must have been shut down."""
    for name in LAUNCH_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    loaded = []

    def use(scenario, visible=None, **environment):
        monkeypatch.setenv("STANDIN_NVML", scenario)
        if visible is not None:
            monkeypatch.setenv("CUDA_VISIBLE_DEVICES", visible)
        for name, value in environment.items():
            monkeypatch.setenv(name, value)
        spec = importlib.util.spec_from_file_location("pynvml", sc.STANDIN_DIR / "pynvml.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        monkeypatch.setitem(sys.modules, "pynvml", module)
        loaded.append(module)
        return module

    yield use
    for module in loaded:
        assert module.open_sessions == 0, f"NVML left open after {module.calls}"


# ---------------------------------------------------------------- name table

@pytest.mark.parametrize("reported, expected", [
    # The names the tools report, and spellings that only differ in case,
    # spaces, a vendor word or a pci.ids code name.
    ("NVIDIA A100-SXM4-40GB", "A100 40GB"),
    ("NVIDIA A100-PCIE-40GB", "A100 40GB"),
    ("NVIDIA A100-SXM4-80GB", "A100 80GB"),
    ("NVIDIA A100 80GB PCIe", "A100 80GB"),
    ("A100-SXM4-40GB", "A100 40GB"),
    ("nvidia  a100-sxm4-40gb ", "A100 40GB"),
    ("Tesla T4", "T4"),
    ("NVIDIA T4", "T4"),
    ("NVIDIA Tesla T4", "T4"),
    ("NVIDIA H100 80GB HBM3", "H100 SXM"),
    ("NVIDIA H100 PCIe", "H100 80GB"),
    ("NVIDIA GeForce RTX 3090", "RTX 3090"),
    ("GeForce RTX 3090", "RTX 3090"),
    ("NVIDIA GeForce RTX 4090", "RTX 4090"),
    ("NVIDIA RTX A4000", "RTX A4000"),
    ("NVIDIA RTX A5000", "RTX A5000"),
    ("NVIDIA RTX A6000", "RTX A6000"),
    ("Tesla V100-SXM2-32GB", "V100"),
    ("Tesla V100-PCIE-32GB", "V100"),
    ("NVIDIA A10", "A10"),
    ("NVIDIA A40", "A40"),
    ("AMD Instinct MI210", "MI210"),
    ("Instinct MI210", "MI210"),
    ("Aldebaran/MI200 [Instinct MI210]", "MI210"),
    ("AMD Instinct MI250", "MI250"),
    ("AMD Instinct MI300X", "MI300X"),
    ("AMD INSTINCT MI300X OAM", "MI300X"),
    # Ambiguous, or a relative the catalogue does not price: no guess.
    ("NVIDIA A100", None),
    ("NVIDIA H100", None),
    ("NVIDIA H100 NVL", None),
    ("Tesla V100-SXM2-16GB", None),
    ("Tesla V100S-PCIE-32GB", None),
    ("Tesla V100", None),
    ("NVIDIA A10G", None),
    ("AMD Instinct MI250X / MI250", None),
    ("AMD Instinct MI250X/MI250", None),
    ("Aldebaran/MI200 [Instinct MI250X/MI250]", None),
    ("AMD Instinct MI250X", None),
    ("NVIDIA GeForce RTX 3090 Ti", None),
    ("NVIDIA GeForce RTX 4090 Laptop GPU", None),
    # Unknown models, a MIG slice's own name, and words that are no model.
    ("NVIDIA L4", None),
    ("NVIDIA A100-SXM4-40GB MIG 1g.5gb", None),
    ("NVIDIA", None),
    ("Tesla", None),
    ("", None),
    ("A100 40GB", None),
])
def test_catalogue_type(reported, expected):
    assert catalogue_type(reported) == expected


def test_name_table_names_only_catalogue_types(ca):
    named = {meant for meant in hardware.NAME_TABLE.values() if meant is not None}
    assert named <= set(ca.GPU_HOURLY_COSTS)
    # Every catalogue type is reachable from some reported name.
    assert named == set(ca.GPU_HOURLY_COSTS)


def test_name_table_spellings_do_not_collide():
    keys = [hardware._name_key(name) for name in hardware.NAME_TABLE]
    assert len(set(keys)) == len(keys)


def test_readme_documents_the_name_table():
    readme = (pathlib.Path(__file__).parents[3] / "README.md").read_text(encoding="utf-8")
    section = readme.split("## Finding the GPUs", 1)[1].split("\n## ", 1)[0]
    documented = {}
    for row in re.findall(r"^\| `([^`]+)` \| (.+) \|$", section, re.MULTILINE):
        for name in re.findall(r"`([^`]+)`", row[1]):
            documented[name] = row[0]
    mapped = {name: meant for name, meant in hardware.NAME_TABLE.items() if meant}
    assert documented == mapped
    for name, meant in hardware.NAME_TABLE.items():
        if meant is None:
            assert f"`{name}`" in section, name


def test_catalogue_type_refuses_a_non_string():
    with pytest.raises(TypeError, match="must be a str"):
        catalogue_type(b"Tesla T4")


# ---------------------------------------------------------------- detection

A100_GB = 40.0
T4_GB = 15.0


@pytest.mark.parametrize("scenario, visible, model, count, memory_gb", [
    (sc.FOUR_A100, None, sc.A100_40, 4, A100_GB),
    (sc.FOUR_A100, "0,2", sc.A100_40, 2, A100_GB),
    (sc.FOUR_A100, " 3 , 1 ", sc.A100_40, 2, A100_GB),
    # An invalid entry ends the list, as in CUDA: out of range, negative,
    # repeated, an unknown or ambiguous UUID, no number at all.
    (sc.FOUR_A100, "0,2,-1,1", sc.A100_40, 2, A100_GB),
    (sc.FOUR_A100, "1,7,2", sc.A100_40, 1, A100_GB),
    (sc.FOUR_A100, "1,1,2", sc.A100_40, 1, A100_GB),
    (sc.FOUR_A100, "2,GPU-0000000,3", sc.A100_40, 1, A100_GB),
    (sc.FOUR_A100, "2,GPU-ffff,3", sc.A100_40, 1, A100_GB),
    (sc.FOUR_A100, "0,cuda:1", sc.A100_40, 1, A100_GB),
    # UUIDs, whole or a unique beginning, in either case.
    (sc.FOUR_A100, sc.uuid(2), sc.A100_40, 1, A100_GB),
    (sc.FOUR_A100, "GPU-00000002,GPU-00000003-AAAA", sc.A100_40, 2, A100_GB),
    (sc.TWIN_PREFIX, "GPU-00000011", sc.T4, 1, T4_GB),
    (sc.A100_AND_T4, "1", sc.T4, 1, T4_GB),
    (sc.A100_AND_T4, "GPU-00000000", sc.A100_40, 1, A100_GB),
])
def test_visible_devices(nvml, scenario, visible, model, count, memory_gb):
    nvml(scenario, visible)
    found = detect_gpus()
    assert (found.model, found.count, found.memory_gb) == (model, count, memory_gb)
    assert found.gpu_type == catalogue_type(model)
    assert found.visible_devices == visible
    assert found.mig_fraction is None


def test_an_ambiguous_uuid_beginning_names_no_gpu(nvml):
    nvml(sc.TWIN_PREFIX, "GPU-0000001")
    with pytest.raises(RuntimeError, match="CUDA_VISIBLE_DEVICES leaves no GPU visible"):
        detect_gpus()


def test_an_ignored_entry_is_noted_without_its_value(nvml):
    nvml(sc.FOUR_A100, "1,GPU-secret-value,2")
    found = detect_gpus()
    assert found.count == 1
    assert found.notes == ["CUDA_VISIBLE_DEVICES entry 2 names no further GPU; "
                           "CUDA ignores it and the entries after it"]


@pytest.mark.parametrize("visible", ["", " ", "-1", "GPU-ffffffff"])
def test_no_visible_gpu(nvml, visible):
    nvml(sc.FOUR_A100, visible)
    with pytest.raises(RuntimeError) as raised:
        detect_gpus()
    message = str(raised.value)
    assert "\n" not in message
    assert "CUDA_VISIBLE_DEVICES leaves no GPU visible" in message
    assert "pass gpu_type" in message


@pytest.mark.parametrize("scenario, visible, names", [
    (sc.A100_AND_T4, None, [sc.A100_40, sc.T4]),
    (sc.A100_AND_T4, "1,0", [sc.T4, sc.A100_40]),
    (sc.WITH_MIG, None, [sc.A100_40, sc.A100_40 + " MIG 3g.20gb"]),
])
def test_mixed_models_are_refused_by_name(nvml, scenario, visible, names):
    nvml(scenario, visible)
    with pytest.raises(ValueError) as raised:
        detect_gpus()
    message = str(raised.value)
    assert ", ".join(names) in message
    assert "\n" not in message


def test_indices_on_a_mixed_node_note_the_order(nvml):
    nvml(sc.A100_AND_T4, "1")
    assert any("PCI bus order" in note for note in detect_gpus().notes)
    nvml(sc.A100_AND_T4, "1", CUDA_DEVICE_ORDER="PCI_BUS_ID")
    assert detect_gpus().notes == []


# ---------------------------------------------------------------- MIG

MIG_3G = sc.uuid(0x21, "MIG")
MIG_1G = sc.uuid(0x25, "MIG")


@pytest.mark.parametrize("scenario, visible, fraction, memory_mib, extra_note", [
    (sc.WITH_MIG, MIG_3G, 3 / 7, 20096, False),
    (sc.WITH_MIG, MIG_1G, 1 / 7, 4864, False),
    (sc.WITH_MIG, "MIG-00000025", 1 / 7, 4864, False),
    # The older form: parent UUID, GPU instance, compute instance.
    (sc.WITH_MIG, f"MIG-{sc.uuid(1)}/9/0", 1 / 7, 4864, False),
    (sc.WITH_MIG, f"MIG-{sc.uuid(1)}/2/0,MIG-{sc.uuid(1)}/2/5", 3 / 7, 20096, False),
    # A process gets one slice: the first in CUDA's order.
    (sc.WITH_MIG, f"{MIG_1G},{MIG_3G}", 1 / 7, 4864, True),
    (sc.WITH_MIG, "1", 3 / 7, 20096, True),
    (sc.WITH_MIG, sc.uuid(1), 3 / 7, 20096, True),
    (sc.ONLY_MIG, None, 3 / 7, 20096, True),
])
def test_a_mig_slice_is_a_share_of_its_gpu(nvml, scenario, visible, fraction, memory_mib,
                                           extra_note):
    nvml(scenario, visible)
    found = detect_gpus()
    assert found.model == sc.A100_40
    assert found.gpu_type == "A100 40GB"
    assert found.count == 1
    assert found.mig_fraction == pytest.approx(fraction)
    assert found.memory_gb == pytest.approx(memory_mib / 1024)
    slices = round(fraction * 7)
    assert f"priced as {slices}/7 of one {sc.A100_40}" in found.notes[-1]
    assert any("one MIG slice" in note for note in found.notes) == extra_note


def test_mig_mode_without_instances_leaves_nothing(nvml):
    nvml(sc.MIG_NO_INSTANCES)
    with pytest.raises(RuntimeError, match="MIG mode have no MIG instance"):
        detect_gpus()


# ---------------------------------------------------------------- ranks

@pytest.mark.parametrize("environment, devices_per_process, count", [
    ({}, None, 4),
    ({"WORLD_SIZE": "1"}, None, 4),
    ({"WORLD_SIZE": "8"}, None, 1),
    ({"SLURM_NTASKS": "2"}, None, 1),
    ({"WORLD_SIZE": "2"}, 2, 2),
    ({}, 3, 3),
])
def test_a_rank_counts_the_devices_it_drives(nvml, environment, devices_per_process, count):
    nvml(sc.FOUR_A100, **environment)
    found = detect_gpus(devices_per_process)
    assert found.count == count
    noted = any("counted for this rank" in note for note in found.notes)
    assert noted == (devices_per_process is None and count == 1)


def test_an_initialized_process_group_sets_the_world_size(nvml, monkeypatch):
    # The package asks a torch that is already imported, and never imports it.
    class Distributed:
        is_available = staticmethod(lambda: True)
        is_initialized = staticmethod(lambda: True)
        get_world_size = staticmethod(lambda: 3)

    fake_torch = type(sys)("torch")
    fake_torch.distributed = Distributed
    monkeypatch.setitem(sys.modules, "torch", fake_torch)
    nvml(sc.FOUR_A100)
    assert detect_gpus().count == 1


@pytest.mark.parametrize("devices_per_process, error, text", [
    (5, ValueError, "devices_per_process is 5, but this process sees 4 devices"),
    (0, ValueError, "at least 1"),
    (-2, ValueError, "at least 1"),
    (1.0, TypeError, "int or None"),
    (True, TypeError, "int or None"),
])
def test_devices_per_process_is_checked(nvml, devices_per_process, error, text):
    nvml(sc.FOUR_A100)
    with pytest.raises(error, match=text):
        detect_gpus(devices_per_process)


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize("scenario, says", [
    (sc.scenario(sc.gpu(sc.T4, 0), fail={"nvmlInit": "LibraryNotFound"}),
     "the NVML library (libnvidia-ml.so.1, which comes with the NVIDIA driver) was not found"),
    (sc.scenario(sc.gpu(sc.T4, 0), fail={"nvmlInit": "DriverNotLoaded"}),
     "the NVIDIA driver is not loaded"),
    (sc.scenario(sc.gpu(sc.T4, 0), fail={"nvmlInit": "NoPermission"}),
     "NVML did not start (Insufficient Permissions)"),
    (sc.scenario(sc.gpu(sc.T4, 0), fail={"nvmlDeviceGetName": "GpuIsLost"}),
     "NVML could not read the GPUs (GPU is lost)"),
    (sc.NO_GPU, "NVML reports no NVIDIA GPU"),
])
def test_nvml_failures_are_one_line_runtime_errors(nvml, scenario, says):
    nvml(scenario)
    with pytest.raises(RuntimeError) as raised:
        detect_gpus()
    message = str(raised.value)
    assert says in message
    assert message.endswith('pass gpu_type instead of "auto"')
    assert "\n" not in message


def test_missing_binding_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "pynvml", None)
    with pytest.raises(RuntimeError) as raised:
        detect_gpus()
    assert str(raised.value) == (
        "cannot detect the GPUs: nvidia-ml-py is not installed "
        "(pip install 'tarnwick-cost-attribution[nvml]'); pass gpu_type instead of \"auto\"")


def test_nvml_is_shut_down_after_a_read_failure(nvml):
    module = nvml(sc.scenario(sc.gpu(sc.T4, 0), fail={"nvmlDeviceGetUUID": "GpuIsLost"}))
    with pytest.raises(RuntimeError):
        detect_gpus()
    assert module.calls[-1] == "nvmlShutdown"


# ---------------------------------------------------------------- pricing

def detected(model, gpu_type, count=1, mig_fraction=None):
    return DetectedGpus(model=model, gpu_type=gpu_type, count=count, memory_gb=40.0,
                        mig_fraction=mig_fraction, visible_devices=None)


@pytest.mark.parametrize("found, arguments", [
    (detected(sc.A100_40, "A100 40GB", 4),
     {"gpu_type": "A100 40GB", "num_gpus": 4, "custom_hourly_rate": None}),
    (detected(sc.A100_40, "A100 40GB", 1, 3 / 7),
     {"gpu_type": "A100 40GB", "num_gpus": 1, "custom_hourly_rate": 1.99 * 3 / 7}),
    # An unpriced model keeps NVML's name and takes the unknown-type rate.
    (detected(sc.L4, None, 2),
     {"gpu_type": sc.L4, "num_gpus": 2, "custom_hourly_rate": None}),
])
def test_pricing_arguments(ca, found, arguments, caplog):
    with caplog.at_level(logging.WARNING, logger="tarnwick.hardware"):
        assert hardware.pricing_arguments(found, ca.GPU_HOURLY_COSTS) == pytest.approx(arguments)
    hints = [r.getMessage() for r in caplog.records if r.name == "tarnwick.hardware"]
    if found.gpu_type is None:
        assert hints == [hardware.unpriced_hint(found, ca.GPU_HOURLY_COSTS)]
        assert "--prices" in hints[0] and repr(sc.L4) in hints[0]
    else:
        assert hints == []


def test_a_price_sheet_entry_prices_an_unknown_model(ca, tmp_path):
    from tarnwick.prices import load_prices
    sheet = tmp_path / "prices.toml"
    sheet.write_text(f'["{sc.L4}"]\nusd_per_hour = 0.8\nvram_gb = 24\n')
    load_prices(sheet)
    found = detected(sc.L4, None, 1, 1 / 2)
    assert hardware.unpriced_hint(found, ca.GPU_HOURLY_COSTS) is None
    assert hardware.pricing_arguments(found, ca.GPU_HOURLY_COSTS)["custom_hourly_rate"] == 0.4


# ---------------------------------------------------------------- command line

@pytest.fixture
def detect_cli(tmp_path):
    def run(scenario, *args, **environment):
        env = {k: v for k, v in os.environ.items() if k not in LAUNCH_VARIABLES}
        env.update(STANDIN_NVML=scenario, PYTHONIOENCODING="utf-8", **environment)
        env["PYTHONPATH"] = os.pathsep.join(
            [str(sc.STANDIN_DIR)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
        proc = subprocess.run([sys.executable, "-m", "tarnwick", "detect", *args],
                              cwd=tmp_path, env=env, capture_output=True, timeout=60)
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")
    return run


def test_detect_prints_what_the_process_would_use(detect_cli):
    status, out, err = detect_cli(sc.FOUR_A100, CUDA_VISIBLE_DEVICES="0,2")
    assert (status, err) == (0, "")
    assert out == (
        "GPU model:             NVIDIA A100-SXM4-40GB\n"
        "catalogue type:        A100 40GB\n"
        "count:                 2\n"
        "memory per GPU:        40.0 GB\n"
        "CUDA_VISIBLE_DEVICES:  0,2\n")


def test_detect_shows_a_mig_share_and_an_unpriced_model(detect_cli):
    status, out, err = detect_cli(sc.WITH_MIG, CUDA_VISIBLE_DEVICES=MIG_3G)
    assert status == 0
    assert "MIG share:             3/7 of the GPU\n" in out
    assert f"note: MIG slice {sc.A100_40} MIG 3g.20gb: priced as 3/7" in out
    status, out, err = detect_cli(sc.TWO_L4)
    assert status == 0
    assert "catalogue type:        none (not in the catalogue: see --prices)\n" in out
    assert "CUDA_VISIBLE_DEVICES:  (not set)\n" in out


def test_detect_json(detect_cli):
    status, out, err = detect_cli(sc.TWO_H100, "--json", WORLD_SIZE="2")
    assert (status, err) == (0, "")
    assert json.loads(out) == {
        "model": sc.H100_SXM, "gpu_type": "H100 SXM", "count": 1,
        "memory_gb": 81559 / 1024, "mig_fraction": None, "visible_devices": None,
        "notes": ["1 of the 2 visible GPUs is counted for this rank of 2; "
                  "pass devices_per_process when a rank drives more"]}


@pytest.mark.parametrize("scenario, environment, says", [
    (sc.NO_GPU, {}, "NVML reports no NVIDIA GPU"),
    (sc.FOUR_A100, {"CUDA_VISIBLE_DEVICES": ""}, "leaves no GPU visible"),
    (sc.scenario(fail={"nvmlInit": "DriverNotLoaded"}), {}, "driver is not loaded"),
    (sc.A100_AND_T4, {}, f"different models: {sc.A100_40}, {sc.T4}"),
])
@pytest.mark.parametrize("json_flag", [[], ["--json"]])
def test_detect_finding_nothing_is_status_2_and_one_line(detect_cli, scenario, environment,
                                                         says, json_flag):
    status, out, err = detect_cli(scenario, *json_flag, **environment)
    assert (status, out) == (2, "")
    assert err.count("\n") == 1 and err.endswith("\n")
    assert err.startswith("tarnwick detect: ")
    assert says in err
