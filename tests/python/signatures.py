"""The parameters of every callable the module publishes, written once.

test_binding.py checks the runtime's introspection against this table,
test_typing.py the stub, and test_properties.py builds its model of binding
and conversion from it.
"""

import inspect
from typing import NamedTuple

EMPTY = inspect.Parameter.empty  # no annotation, no default


class Param(NamedTuple):
    name: str
    annotation: object = EMPTY  # as the runtime spells it
    default: object = EMPTY


class Signature(NamedTuple):
    owner: str | None  # the class that defines the member; None for a module function
    name: str
    params: list
    returns: object  # the return annotation; EMPTY where the runtime keeps none


SELF = Param("self")

SIGNATURES = [
    Signature(None, "_min_sufficient_gpu", [Param("required_vram_gb", "float")], "Optional[str]"),
    Signature(None, "estimate_savings", [
        Param("baseline_vram_gb", "float"),
        Param("tarnwick_vram_gb", "float"),
        Param("training_hours", "float"),
        Param("gpu_type", "str", "A100 40GB"),
        Param("num_gpus", "int", 1),
        Param("overhead_pct", "float", 2.0),
        Param("baseline_gpu_type", "Optional[str]", None),
    ], "CostReport"),
    Signature("CostTracker", "__init__", [
        SELF,
        Param("gpu_type", "str", "A100 40GB"),
        Param("num_gpus", "int", 1),
        Param("custom_hourly_rate", "Optional[float]", None),
        Param("baseline_gpu_type", "Optional[str]", None),
        Param("baseline_hourly_rate", "Optional[float]", None),
    ], EMPTY),
    Signature("CostTracker", "start", [SELF], "None"),
    Signature("CostTracker", "stop", [SELF], "None"),
    Signature("CostTracker", "update_baseline_vram", [SELF, Param("gb", "float"), Param("oom_risk", "bool", False)],
              "None"),
    Signature("CostTracker", "update_tarnwick_vram", [SELF, Param("gb", "float")], "None"),
    Signature("CostTracker", "update_throughput_overhead", [SELF, Param("percent", "float")], "None"),
    Signature("CostTracker", "training_hours", [SELF], "float"),  # the property's getter
    Signature("CostTracker", "report", [SELF], "CostReport"),
    Signature("CostReport", "__str__", [SELF], "str"),
]

MODULE_FUNCTIONS = [signature for signature in SIGNATURES if signature.owner is None]
MEMBERS = [signature for signature in SIGNATURES if signature.owner is not None]


def defaults(signature):
    """The defaults in parameter order, as a function's __defaults__ holds them."""
    return tuple(param.default for param in signature.params if param.default is not EMPTY)
