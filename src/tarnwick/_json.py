"""JSON shapes shared by the command line and the results file."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, TypeVar

if TYPE_CHECKING:
    # Only named here: the modules that use this one load the extension.
    from tarnwick.cost_attribution import CostReport

_T = TypeVar("_T")

# Which record fields each measurement feeds: an unmeasured one leaves them
# null. The costs never depend on the memory figures, so they always stay.
MEASUREMENTS = {
    "baseline_vram_gb": ("baseline_vram_gb", "vram_savings_gb"),
    "tarnwick_vram_gb": ("tarnwick_vram_gb", "vram_savings_gb"),
    "throughput_overhead_pct": ("tarnwick_overhead_pct",),
}


def finite_or_none(value: _T) -> _T | None:
    # json.dumps would write NaN/Infinity, which strict parsers reject.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def record_fields(record: CostReport) -> dict[str, Any]:
    """The fields of a CostReport by name, in order, non-finite numbers as None."""
    return {name: finite_or_none(value) for name, value in dataclasses.asdict(record).items()}


def measured_fields(record: CostReport, measured: Mapping[str, bool]) -> dict[str, Any]:
    """``record_fields`` with every field of a measurement that ``measured``
    (measurement name -> bool) marks as never fed set to None."""
    fields = record_fields(record)
    for name, was_fed in measured.items():
        if not was_fed:
            for field in MEASUREMENTS[name]:
                fields[field] = None
    return fields
