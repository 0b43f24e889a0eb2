"""JSON shapes shared by the command line and the results file."""

import dataclasses
import math


def finite_or_none(value):
    # json.dumps would write NaN/Infinity, which strict parsers reject.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def record_fields(record):
    """The fields of a CostReport by name, in order, non-finite numbers as None."""
    return {name: finite_or_none(value) for name, value in dataclasses.asdict(record).items()}
