"""A stand-in for nvidia-ml-py's ``pynvml`` module, for machines without a GPU.

It implements only the calls ``tarnwick.hardware`` makes, with the same
signatures and error classes, and reports the devices of the scenario in the
environment variable ``STANDIN_NVML`` (JSON, see ``nvml_scenarios.py``). A
test puts this directory first on the module path, or loads the file as
``pynvml`` itself. ``calls`` and ``open_sessions`` let a test check that every
``nvmlInit`` was matched by an ``nvmlShutdown``.
"""

import json
import os
import types

NVML_DEVICE_MIG_DISABLE = 0x0
NVML_DEVICE_MIG_ENABLE = 0x1
NVML_GPU_INSTANCE_PROFILE_COUNT = 0x12


class NVMLError(Exception):
    """Base of the binding's errors; str() is NVML's own wording."""

    text = "Unknown Error"

    def __str__(self):
        return self.text


def _error(name, text):
    return type(name, (NVMLError,), {"text": text})


NVMLError_Uninitialized = _error("NVMLError_Uninitialized", "Uninitialized")
NVMLError_InvalidArgument = _error("NVMLError_InvalidArgument", "Invalid Argument")
NVMLError_NotSupported = _error("NVMLError_NotSupported", "Not Supported")
NVMLError_NoPermission = _error("NVMLError_NoPermission", "Insufficient Permissions")
NVMLError_NotFound = _error("NVMLError_NotFound", "Not Found")
NVMLError_DriverNotLoaded = _error("NVMLError_DriverNotLoaded", "Driver Not Loaded")
NVMLError_LibraryNotFound = _error("NVMLError_LibraryNotFound", "NVML Shared Library Not Found")
NVMLError_GpuIsLost = _error("NVMLError_GpuIsLost", "GPU is lost")

_SCENARIO = json.loads(os.environ.get("STANDIN_NVML", '{"gpus": []}'))
calls = []
open_sessions = 0


class _Handle:
    def __init__(self, spec, parent=None):
        self.spec = spec
        self.parent = parent


def _call(name, *, needs_init=True):
    calls.append(name)
    if needs_init and open_sessions <= 0:
        raise NVMLError_Uninitialized()
    failing = _SCENARIO.get("fail", {})
    if name in failing:
        raise globals()["NVMLError_" + failing[name]]()


def nvmlInit():
    global open_sessions
    _call("nvmlInit", needs_init=False)
    open_sessions += 1


def nvmlShutdown():
    global open_sessions
    _call("nvmlShutdown")
    open_sessions -= 1


def nvmlDeviceGetCount():
    _call("nvmlDeviceGetCount")
    return len(_SCENARIO["gpus"])


def nvmlDeviceGetHandleByIndex(index):
    _call("nvmlDeviceGetHandleByIndex")
    if not 0 <= index < len(_SCENARIO["gpus"]):
        raise NVMLError_InvalidArgument()
    return _Handle(_SCENARIO["gpus"][index])


def nvmlDeviceGetName(handle):
    _call("nvmlDeviceGetName")
    return handle.spec["name"]


def nvmlDeviceGetUUID(handle):
    _call("nvmlDeviceGetUUID")
    return handle.spec["uuid"]


def nvmlDeviceGetMemoryInfo(handle, version=None):
    _call("nvmlDeviceGetMemoryInfo")
    total = handle.spec["memory_mib"] * 2 ** 20
    return types.SimpleNamespace(total=total, free=total, used=0)


def _mig(handle):
    if handle.parent is not None or "mig" not in handle.spec:
        raise NVMLError_NotSupported()
    return handle.spec["mig"]


def nvmlDeviceGetMigMode(device):
    _call("nvmlDeviceGetMigMode")
    mode = NVML_DEVICE_MIG_ENABLE if _mig(device)["enabled"] else NVML_DEVICE_MIG_DISABLE
    return [mode, mode]


def nvmlDeviceGetGpuInstanceProfileInfo(device, profile, version=2):
    _call("nvmlDeviceGetGpuInstanceProfileInfo")
    slice_counts = _mig(device)["profiles"]
    if str(profile) not in slice_counts:
        raise NVMLError_NotSupported()
    return types.SimpleNamespace(id=profile, sliceCount=slice_counts[str(profile)])


def nvmlDeviceGetMaxMigDeviceCount(device):
    _call("nvmlDeviceGetMaxMigDeviceCount")
    mig = _mig(device)
    return mig["max_devices"] if mig["enabled"] else 0


def nvmlDeviceGetMigDeviceHandleByIndex(device, index):
    _call("nvmlDeviceGetMigDeviceHandleByIndex")
    mig = _mig(device)
    if not 0 <= index < mig["max_devices"]:
        raise NVMLError_InvalidArgument()
    if str(index) not in mig["instances"]:
        raise NVMLError_NotFound()
    return _Handle(mig["instances"][str(index)], parent=device)


def _instance(handle):
    if handle.parent is None:
        raise NVMLError_InvalidArgument()
    return handle.spec


def nvmlDeviceGetAttributes(device):
    _call("nvmlDeviceGetAttributes")
    spec = _instance(device)
    return types.SimpleNamespace(gpuInstanceSliceCount=spec["slices"],
                                 computeInstanceSliceCount=spec["slices"],
                                 memorySizeMB=spec["memory_mib"])


def nvmlDeviceGetGpuInstanceId(device):
    _call("nvmlDeviceGetGpuInstanceId")
    return _instance(device)["gi"]


def nvmlDeviceGetComputeInstanceId(device):
    _call("nvmlDeviceGetComputeInstanceId")
    return _instance(device)["ci"]
