"""The GPUs this process may use: their model, catalogue name and count.

``detect_gpus()`` reads NVML through nvidia-ml-py's ``pynvml`` module (the
``nvml`` extra), keeps the devices ``CUDA_VISIBLE_DEVICES`` lets the process
see, and counts the ones it drives. ``catalogue_type(name)`` turns the name a
vendor tool reports into the catalogue's name, from the one table below.
``pricing_arguments()`` turns a detection into ``CostTracker`` arguments.
"""

from __future__ import annotations

import dataclasses
import importlib
import logging
import os
import re
import types
from collections.abc import Mapping
from typing import Any

from tarnwick._distributed import launched_world_size

__all__ = ["BYTES_PER_GB", "NAME_TABLE", "DetectedGpus", "catalogue_type", "detect_gpus",
           "format_detected", "pricing_arguments", "unpriced_hint"]

_log = logging.getLogger(__name__)

BYTES_PER_GB = 2 ** 30
"""Memory sizes in the catalogue count 2**30 bytes to the GB."""

# Names as NVML (nvidia-smi) and the AMD tools (amd-smi, rocm-smi, pci.ids)
# report them, each with the catalogue name it is priced as. None marks a name
# that could be more than one catalogue row, or a near relative the catalogue
# does not price: answering None sends it to the unknown-type fallback rather
# than to a guess. Lookups ignore letter case, runs of spaces, a leading
# vendor or brand word and a pci.ids code name (see _name_key).
NAME_TABLE: Mapping[str, str | None] = types.MappingProxyType({
    # GeForce and workstation cards.
    "NVIDIA GeForce RTX 3090": "RTX 3090",
    "NVIDIA GeForce RTX 4090": "RTX 4090",
    "NVIDIA RTX A4000": "RTX A4000",
    "NVIDIA RTX A5000": "RTX A5000",
    "NVIDIA RTX A6000": "RTX A6000",
    # The catalogue's V100 is the 32 GB card.
    "Tesla V100-SXM2-32GB": "V100",
    "Tesla V100-PCIE-32GB": "V100",
    "Tesla V100-SXM3-32GB": "V100",
    "Tesla V100-DGXS-32GB": "V100",
    # Half the memory of the catalogue's V100: its out-of-memory flag and
    # baseline choice would be wrong.
    "Tesla V100-SXM2-16GB": None,
    "Tesla V100-PCIE-16GB": None,
    "Tesla V100-DGXS-16GB": None,
    # A later, faster card sold at its own price.
    "Tesla V100S-PCIE-32GB": None,
    # The memory is not in the name.
    "Tesla V100": None,
    "Tesla T4": "T4",
    "NVIDIA A10": "A10",
    # The cloud variant of the A10, priced by the clouds on its own.
    "NVIDIA A10G": None,
    "NVIDIA A40": "A40",
    "NVIDIA A100-SXM4-40GB": "A100 40GB",
    "NVIDIA A100-PCIE-40GB": "A100 40GB",
    "NVIDIA A100-SXM4-80GB": "A100 80GB",
    "NVIDIA A100-SXM-80GB": "A100 80GB",
    "NVIDIA A100 80GB PCIe": "A100 80GB",
    "NVIDIA A100-PCIE-80GB": "A100 80GB",
    "NVIDIA A100": None,
    # The catalogue prices the H100 twice: "H100 SXM" for the SXM5 board
    # (HBM3) and "H100 80GB" for the PCIe card.
    "NVIDIA H100 80GB HBM3": "H100 SXM",
    "NVIDIA H100 PCIe": "H100 80GB",
    "NVIDIA H100": None,
    # 94 GB, two cards bridged: neither catalogue H100.
    "NVIDIA H100 NVL": None,
    # AMD Instinct.
    "AMD Instinct MI210": "MI210",
    "AMD Instinct MI250": "MI250",
    # MI250X and MI250 share a device id, and the tools report both so.
    "AMD Instinct MI250X / MI250": None,
    "AMD Instinct MI250X": None,
    "AMD Instinct MI300X": "MI300X",
    "AMD Instinct MI300X OAM": "MI300X",
})

# Leading words that vendors add or drop between driver versions and tools.
_BRAND_WORDS = ("nvidia", "amd", "tesla", "geforce", "instinct")


def _name_key(name: str) -> str:
    """The spelling-independent form of a reported name: a pci.ids
    "Code name [Product]" keeps the product, letter case and runs of spaces
    are dropped, and so are leading vendor and brand words."""
    bracketed = re.fullmatch(r"[^\[\]]*\[([^\[\]]+)\]\s*", name)
    if bracketed:
        name = bracketed.group(1)
    words = name.casefold().replace("/", " / ").split()
    while len(words) > 1 and words[0] in _BRAND_WORDS:
        del words[0]
    return " ".join(words).replace(" / ", "/")


_BY_KEY: dict[str, str | None] = {_name_key(name): meant for name, meant in NAME_TABLE.items()}


def catalogue_type(name: str) -> str | None:
    """The catalogue's name for a GPU model as NVML or the AMD tools report
    it (``"NVIDIA A100-SXM4-40GB"`` gives ``"A100 40GB"``), or None for a
    model the name table does not price, ambiguous names included."""
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    return _BY_KEY.get(_name_key(name))


@dataclasses.dataclass(frozen=True)
class DetectedGpus:
    """What ``detect_gpus`` found for this process."""

    model: str
    """The model as NVML names it; for a MIG slice, its parent GPU's model."""
    gpu_type: str | None
    """The catalogue's name for ``model``, or None when the catalogue does not price it."""
    count: int
    """How many devices this process drives."""
    memory_gb: float
    """Memory of one device in GB (2**30 bytes); for a MIG slice, the slice's."""
    mig_fraction: float | None
    """For a MIG slice, its GPU slices over the parent's total; else None."""
    visible_devices: str | None
    """``CUDA_VISIBLE_DEVICES`` as the process saw it, None when unset."""
    notes: list[str] = dataclasses.field(default_factory=list)
    """Short remarks for the run's record (MIG share, devices left out)."""

    def as_dict(self) -> dict[str, Any]:
        """The fields as a JSON-ready dict."""
        return dataclasses.asdict(self)


@dataclasses.dataclass(eq=False)
class _Device:
    """One device CUDA could hand out: a whole GPU or a MIG slice."""

    name: str
    uuid: str
    memory_bytes: int
    mig_handle: Any = None
    parent_name: str | None = None
    slices: int | None = None
    total_slices: int | None = None


@dataclasses.dataclass(eq=False)
class _Gpu:
    """One physical GPU and the devices it offers: itself, or its MIG slices
    when it is in MIG mode (none when no instance was made)."""

    name: str
    uuid: str
    devices: list[_Device]


def _fail(what: str) -> RuntimeError:
    return RuntimeError(f"cannot detect the GPUs: {what}; pass gpu_type instead of \"auto\"")


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


def _text(value: str | bytes) -> str:
    # Older bindings answer bytes.
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


def _nvml_error(nvml: types.ModuleType, name: str) -> type[BaseException]:
    # A binding without this error class never raises it.
    found = getattr(nvml, name, None)
    return found if isinstance(found, type) else type(name, (Exception,), {})


def _import_nvml() -> types.ModuleType:
    try:
        # By name, so that it is a module to the type checker whether or not
        # nvidia-ml-py is installed there.
        return importlib.import_module("pynvml")
    except ImportError:
        raise _fail("nvidia-ml-py is not installed "
                    "(pip install 'tarnwick-cost-attribution[nvml]')") from None


def _start(nvml: types.ModuleType) -> None:
    try:
        nvml.nvmlInit()
    except _nvml_error(nvml, "NVMLError_LibraryNotFound"):
        raise _fail("the NVML library (libnvidia-ml.so.1, which comes with the "
                    "NVIDIA driver) was not found") from None
    except _nvml_error(nvml, "NVMLError_DriverNotLoaded"):
        raise _fail("the NVIDIA driver is not loaded") from None
    except nvml.NVMLError as exc:
        raise _fail(f"NVML did not start ({_one_line(exc)})") from None


def _mig_enabled(nvml: types.ModuleType, handle: Any) -> bool:
    try:
        current, _pending = nvml.nvmlDeviceGetMigMode(handle)
    except nvml.NVMLError:
        # GPUs without MIG answer "not supported".
        return False
    return bool(current == nvml.NVML_DEVICE_MIG_ENABLE)


def _total_slices(nvml: types.ModuleType, handle: Any) -> int | None:
    """The parent's slice count: that of its largest GPU instance profile."""
    largest = None
    for profile in range(nvml.NVML_GPU_INSTANCE_PROFILE_COUNT):
        try:
            info = nvml.nvmlDeviceGetGpuInstanceProfileInfo(handle, profile)
        except nvml.NVMLError:
            continue  # a profile this GPU does not offer
        if info.sliceCount and (largest is None or info.sliceCount > largest):
            largest = info.sliceCount
    return largest


def _read_mig_slices(nvml: types.ModuleType, handle: Any, parent_name: str) -> list[_Device]:
    total = _total_slices(nvml, handle)
    slices = []
    for slot in range(nvml.nvmlDeviceGetMaxMigDeviceCount(handle)):
        try:
            mig = nvml.nvmlDeviceGetMigDeviceHandleByIndex(handle, slot)
        except _nvml_error(nvml, "NVMLError_NotFound"):
            continue  # an empty slot
        slices.append(_Device(
            _text(nvml.nvmlDeviceGetName(mig)), _text(nvml.nvmlDeviceGetUUID(mig)),
            nvml.nvmlDeviceGetMemoryInfo(mig).total, mig_handle=mig, parent_name=parent_name,
            slices=nvml.nvmlDeviceGetAttributes(mig).gpuInstanceSliceCount,
            total_slices=total))
    return slices


def _read_gpus(nvml: types.ModuleType) -> list[_Gpu]:
    """Every GPU, in NVML's (PCI bus) order."""
    gpus = []
    for index in range(nvml.nvmlDeviceGetCount()):
        handle = nvml.nvmlDeviceGetHandleByIndex(index)
        name = _text(nvml.nvmlDeviceGetName(handle))
        uuid = _text(nvml.nvmlDeviceGetUUID(handle))
        if _mig_enabled(nvml, handle):
            devices = _read_mig_slices(nvml, handle, name)
        else:
            devices = [_Device(name, uuid, nvml.nvmlDeviceGetMemoryInfo(handle).total)]
        gpus.append(_Gpu(name, uuid, devices))
    return gpus


def _unique_prefix(prefix: str, candidates: list[Any]) -> Any:
    """The one candidate whose UUID starts with ``prefix``, else None."""
    found = [c for c in candidates if c.uuid.casefold().startswith(prefix.casefold())]
    return found[0] if len(found) == 1 else None


def _legacy_mig(nvml: types.ModuleType, entry: str, gpus: list[_Gpu]) -> _Device | None:
    # The older form MIG-GPU-<parent UUID>/<GPU instance id>/<compute instance id>.
    parts = entry[len("MIG-"):].split("/")
    if len(parts) != 3 or not parts[1].isdigit() or not parts[2].isdigit():
        return None
    for gpu in gpus:
        if gpu.uuid.casefold() != parts[0].casefold():
            continue
        for device in gpu.devices:
            if device.mig_handle is not None and (
                    nvml.nvmlDeviceGetGpuInstanceId(device.mig_handle) == int(parts[1])
                    and nvml.nvmlDeviceGetComputeInstanceId(device.mig_handle) == int(parts[2])):
                return device
    return None


def _match_entry(nvml: types.ModuleType, entry: str, gpus: list[_Gpu]) -> list[_Device] | None:
    """The devices one entry of CUDA_VISIBLE_DEVICES names, or None when it
    names none (or, abbreviated, more than one)."""
    if entry.isdigit():
        index = int(entry)
        return gpus[index].devices if index < len(gpus) else None
    upper = entry.upper()
    if upper.startswith("MIG-GPU-"):
        device = _legacy_mig(nvml, entry, gpus)
        return None if device is None else [device]
    if upper.startswith("MIG-"):
        device = _unique_prefix(entry, [d for gpu in gpus for d in gpu.devices
                                        if d.mig_handle is not None])
        return None if device is None else [device]
    if upper.startswith("GPU-"):
        # A GPU's UUID, or enough of its start to tell it from the others;
        # a GPU in MIG mode stands for its slices.
        gpu = _unique_prefix(entry, gpus)
        return None if gpu is None else gpu.devices
    return None


def _visible(nvml: types.ModuleType, gpus: list[_Gpu], value: str | None,
             notes: list[str]) -> list[_Device]:
    """The devices CUDA would enumerate, in its order. As in CUDA, an entry
    that names no device, or one already listed, ends the list."""
    if value is None:
        return [device for gpu in gpus for device in gpu.devices]
    chosen: list[_Device] = []
    for position, entry in enumerate(value.split(","), 1):
        found = _match_entry(nvml, entry.strip(), gpus)
        if found is None or any(device in chosen for device in found):
            if value.strip():
                notes.append(f"CUDA_VISIBLE_DEVICES entry {position} names no further GPU; "
                             "CUDA ignores it and the entries after it")
            break
        chosen.extend(found)
    return chosen


def _check_devices_per_process(value: object) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"devices_per_process must be an int or None, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"devices_per_process must be at least 1, got {value}")
    return value


def detect_gpus(devices_per_process: int | None = None) -> DetectedGpus:
    """The GPUs this process may use, read from NVML.

    Only the devices ``CUDA_VISIBLE_DEVICES`` leaves visible count: indices
    (in NVML's PCI bus order), ``GPU-`` UUIDs or their unique beginnings,
    ``MIG-`` UUIDs; an empty value hides every GPU; an entry that names no
    device ends the list, as in CUDA. A process uses one MIG slice at most,
    priced as its GPU slices over the parent's total (``mig_fraction``).

    The count is ``devices_per_process`` when given; else 1 when the process
    is one of several ranks (an initialized torch.distributed group, or
    ``WORLD_SIZE`` / ``SLURM_NTASKS`` above 1); else every visible device.

    Raises RuntimeError (one line: what is missing, and to pass gpu_type)
    without nvidia-ml-py, NVML, a driver or a visible GPU; ValueError naming
    the models when the visible devices are not all of one model, or when
    ``devices_per_process`` exceeds the visible devices.
    """
    wanted = _check_devices_per_process(devices_per_process)
    nvml = _import_nvml()
    _start(nvml)
    notes: list[str] = []
    value = os.environ.get("CUDA_VISIBLE_DEVICES")
    try:
        gpus = _read_gpus(nvml)
        visible = _visible(nvml, gpus, value, notes)
    except nvml.NVMLError as exc:
        raise _fail(f"NVML could not read the GPUs ({_one_line(exc)})") from None
    finally:
        try:
            nvml.nvmlShutdown()
        except nvml.NVMLError:
            pass
    if not gpus:
        raise _fail("NVML reports no NVIDIA GPU")
    if not visible:
        if value is not None:
            raise _fail("CUDA_VISIBLE_DEVICES leaves no GPU visible to this process")
        raise _fail("no GPU is usable: the GPUs in MIG mode have no MIG instance")
    if (value is not None and len({gpu.name for gpu in gpus}) > 1
            and any(entry.strip().isdigit() for entry in value.split(","))
            and os.environ.get("CUDA_DEVICE_ORDER") != "PCI_BUS_ID"):
        notes.append("CUDA_VISIBLE_DEVICES indices were read in PCI bus order; "
                     "CUDA_DEVICE_ORDER=PCI_BUS_ID or GPU UUIDs make that certain")

    slices = [device for device in visible if device.mig_handle is not None]
    if slices and len(slices) < len(visible):
        names = ", ".join(dict.fromkeys(device.name for device in visible))
        raise ValueError(f"the visible devices mix whole GPUs and MIG slices ({names}); "
                         "pass gpu_type and num_gpus")
    if len(slices) > 1:
        notes.append(f"CUDA gives a process one MIG slice: the first of the "
                     f"{len(slices)} visible is counted")
        visible = slices[:1]
    models = list(dict.fromkeys(device.name for device in visible))
    if len(models) > 1:
        raise ValueError(f"the visible GPUs are of different models: {', '.join(models)}; "
                         "make CUDA_VISIBLE_DEVICES list GPUs of one model, "
                         "or pass gpu_type and num_gpus")
    device = visible[0]

    if wanted is not None:
        if wanted > len(visible):
            raise ValueError(f"devices_per_process is {wanted}, but this process sees "
                             f"{len(visible)} device{'' if len(visible) == 1 else 's'}")
        count = wanted
    elif (world := launched_world_size()) > 1:
        count = 1
        if len(visible) > 1:
            notes.append(f"1 of the {len(visible)} visible GPUs is counted for this rank "
                         f"of {world}; pass devices_per_process when a rank drives more")
    else:
        count = len(visible)

    model, mig_fraction = device.name, None
    if device.mig_handle is not None:
        model = device.parent_name or device.name
        if not device.slices or not device.total_slices:
            raise _fail(f"NVML does not say what share of its GPU the MIG slice "
                        f"{device.name} is")
        mig_fraction = device.slices / device.total_slices
        notes.append(f"MIG slice {device.name}: priced as {device.slices}/"
                     f"{device.total_slices} of one {model}")
    return DetectedGpus(
        model=model, gpu_type=catalogue_type(model), count=count,
        memory_gb=device.memory_bytes / BYTES_PER_GB, mig_fraction=mig_fraction,
        visible_devices=value, notes=notes)


def _priced_name(detected: DetectedGpus) -> str:
    # A model the name table does not know keeps NVML's name, so that a
    # price sheet can list it under that name.
    return detected.gpu_type if detected.gpu_type is not None else detected.model


def unpriced_hint(detected: DetectedGpus, hourly_costs: Mapping[str, float]) -> str | None:
    """A one-line hint when the detected model has no price in
    ``hourly_costs`` (the catalogue, with any loaded price sheet), else None."""
    name = _priced_name(detected)
    if name in hourly_costs:
        return None
    return (f"the detected GPU {detected.model!r} is not in the catalogue; give its price "
            f"in a price sheet under [{name!r}] (--prices FILE, track_cost(prices=...)) "
            "or pass gpu_type")


def pricing_arguments(detected: DetectedGpus, hourly_costs: Mapping[str, float],
                      *, log: bool = True) -> dict[str, Any]:
    """``CostTracker`` arguments for the detected GPUs: ``gpu_type``,
    ``num_gpus`` and ``custom_hourly_rate`` (for a MIG slice, the parent's
    rate times its share; else None, the catalogue's rate).

    An unpriced model keeps NVML's name, so the tracker's unknown-type
    warning and fallback rate apply; with ``log`` the hint of
    ``unpriced_hint`` is logged as a warning as well.
    """
    name = _priced_name(detected)
    hint = unpriced_hint(detected, hourly_costs)
    if hint is not None and log:
        _log.warning("%s", hint)
    rate = None
    if detected.mig_fraction is not None and hint is None:
        rate = hourly_costs[name] * detected.mig_fraction
    return {"gpu_type": name, "num_gpus": detected.count, "custom_hourly_rate": rate}


def format_detected(detected: DetectedGpus) -> str:
    """The text ``tarnwick detect`` prints: one "label: value"
    line per field, then the notes."""
    rows = [("GPU model", detected.model),
            ("catalogue type", detected.gpu_type or "none (not in the catalogue: see --prices)"),
            ("count", str(detected.count)),
            ("memory per GPU", f"{detected.memory_gb:.1f} GB"),
            ("CUDA_VISIBLE_DEVICES", "(not set)" if detected.visible_devices is None
             else detected.visible_devices)]
    if detected.mig_fraction is not None:
        rows.append(("MIG share", _share(detected.mig_fraction) + " of the GPU"))
    lines = [f"{label + ':':<22} {value}" for label, value in rows]
    lines += [f"note: {note}" for note in detected.notes]
    return "\n".join(lines) + "\n"


def _share(fraction: float) -> str:
    # Slice counts are small: the nearest fraction is the exact one.
    from fractions import Fraction
    share = Fraction(fraction).limit_denominator(64)
    return f"{share.numerator}/{share.denominator}"
