"""Device tables for the stand-in ``pynvml`` (tests/python/nvml_standin).

A scenario is JSON: ``gpus`` (each with name, uuid, memory_mib and, for a
MIG-capable GPU, ``mig``) and ``fail``, NVML calls that raise a named error.
"""

import json
import pathlib

STANDIN_DIR = pathlib.Path(__file__).parent / "nvml_standin"

A100_40 = "NVIDIA A100-SXM4-40GB"
H100_SXM = "NVIDIA H100 80GB HBM3"
T4 = "Tesla T4"
L4 = "NVIDIA L4"
# Slice counts by GPU instance profile id, as an A100 offers them.
A100_PROFILES = {"0": 1, "1": 2, "2": 3, "3": 4, "4": 7}


def uuid(n, prefix="GPU"):
    """A UUID in nvidia-smi's form; GPUs 0x10 and 0x11 share their first 8 digits."""
    return f"{prefix}-{n:08x}-aaaa-bbbb-cccc-{n:012x}"


def gpu(name, n, memory_mib=40960, mig=None):
    spec = {"name": name, "uuid": uuid(n), "memory_mib": memory_mib}
    if mig is not None:
        spec["mig"] = mig
    return spec


def mig_slice(profile, n, slices, memory_mib, gi, ci=0, parent=A100_40):
    return {"name": f"{parent} MIG {profile}", "uuid": uuid(n, "MIG"),
            "memory_mib": memory_mib, "slices": slices, "gi": gi, "ci": ci}


def mig_gpu(n, instances, enabled=True):
    """An A100 40GB in MIG mode; ``instances`` maps slot index to slice."""
    return gpu(A100_40, n, mig={"enabled": enabled, "max_devices": 7,
                                "profiles": A100_PROFILES, "instances": instances})


def scenario(*gpus, fail=None):
    return json.dumps({"gpus": list(gpus), "fail": fail or {}})


FOUR_A100 = scenario(*(gpu(A100_40, i, mig={"enabled": False, "max_devices": 0,
                                            "profiles": A100_PROFILES, "instances": {}})
                       for i in range(4)))
# Two GPUs whose UUIDs share a beginning: GPU-00000010 and GPU-00000011.
TWIN_PREFIX = scenario(gpu(T4, 0x10, 15360), gpu(T4, 0x11, 15360))
A100_AND_T4 = scenario(gpu(A100_40, 0), gpu(T4, 1, 15360))
# GPU 0 whole, GPU 1 in MIG mode: a 3g.20gb slice in slot 1, a 1g.5gb in slot 5.
WITH_MIG = scenario(
    gpu(A100_40, 0),
    mig_gpu(1, {"1": mig_slice("3g.20gb", 0x21, 3, 20096, gi=2),
                "5": mig_slice("1g.5gb", 0x25, 1, 4864, gi=9)}))
ONLY_MIG = scenario(mig_gpu(1, {"1": mig_slice("3g.20gb", 0x21, 3, 20096, gi=2),
                                "5": mig_slice("1g.5gb", 0x25, 1, 4864, gi=9)}))
MIG_NO_INSTANCES = scenario(mig_gpu(0, {}))
TWO_L4 = scenario(gpu(L4, 0, 23034), gpu(L4, 1, 23034))
TWO_H100 = scenario(gpu(H100_SXM, 0, 81559), gpu(H100_SXM, 1, 81559))
NO_GPU = scenario()
