"""JSON shapes shared by the command line and the results file."""

import dataclasses
import math

# Which record fields each measurement feeds: an unmeasured one leaves them
# null. The costs never depend on the memory figures, so they always stay.
MEASUREMENTS = {
    "baseline_vram_gb": ("baseline_vram_gb", "vram_savings_gb"),
    "tarnwick_vram_gb": ("tarnwick_vram_gb", "vram_savings_gb"),
    "throughput_overhead_pct": ("tarnwick_overhead_pct",),
}


def finite_or_none(value):
    # json.dumps would write NaN/Infinity, which strict parsers reject.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def record_fields(record):
    """The fields of a CostReport by name, in order, non-finite numbers as None."""
    return {name: finite_or_none(value) for name, value in dataclasses.asdict(record).items()}


def measured_fields(record, measured):
    """``record_fields`` with every field of a measurement that ``measured``
    (measurement name -> bool) marks as never fed set to None."""
    fields = record_fields(record)
    for name, was_fed in measured.items():
        if not was_fed:
            for field in MEASUREMENTS[name]:
                fields[field] = None
    return fields
