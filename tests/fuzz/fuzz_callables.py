"""Coverage-guided fuzzing of every callable with byte-derived arguments.

Run: python tests/fuzz/fuzz_callables.py -max_total_time=60
Against a build made with -DTARNWICK_FUZZ=ON (clang) the search is guided by
coverage of the extension's own code too; against any other build, by the
harness's.
Any exception a bad call may raise is fine; a crash, a sanitizer report or
an exception of another kind is a finding.
"""

import importlib
import itertools
import logging
import os
import sys
import types

import atheris

# Imported on the first input: an extension built for fuzzing takes the
# runtime of its coverage counters from the libFuzzer that atheris loads.
ca = None

# The exceptions a call with odd arguments may raise by design.
EXPECTED = (TypeError, ValueError, OverflowError, ZeroDivisionError, AttributeError)


class Raising:
    """An object whose conversions fail."""

    def __float__(self):
        raise ArithmeticError("no float")

    def __index__(self):
        raise ArithmeticError("no index")

    def __bool__(self):
        raise ArithmeticError("no truth")


def make_value(data):
    kind = data.ConsumeIntInRange(0, 9)
    if kind == 0:
        return data.ConsumeRegularFloat()
    if kind == 1:
        return data.ConsumeFloat()  # includes NaN, infinities and subnormals
    if kind == 2:
        return data.ConsumeInt(data.ConsumeIntInRange(1, 24))
    if kind == 3:
        return data.ConsumeUnicodeNoSurrogates(data.ConsumeIntInRange(0, 16))
    if kind == 4:
        return data.ConsumeUnicode(data.ConsumeIntInRange(0, 16))
    if kind == 5:
        return data.ConsumeBool()
    if kind == 6:
        return None
    if kind == 7:
        return [data.ConsumeRegularFloat()]
    if kind == 8:
        return Raising()
    return ca.GPU_HOURLY_COSTS and data.PickValueInList(list(ca.GPU_HOURLY_COSTS))


TRACKER_MEMBERS = ["start", "stop", "update_baseline_vram", "update_tarnwick_vram",
                   "update_throughput_overhead", "report"]
KEYWORDS = ["gb", "oom_risk", "percent", "self", "gpu_type", "num_gpus", "custom_hourly_rate",
            "baseline_gpu_type", "baseline_hourly_rate", "baseline_vram_gb", "tarnwick_vram_gb",
            "training_hours", "overhead_pct", "required_vram_gb", "x"]


def make_call(data):
    args = [make_value(data) for _ in range(data.ConsumeIntInRange(0, 8))]
    kwargs = {data.PickValueInList(KEYWORDS): make_value(data) for _ in range(data.ConsumeIntInRange(0, 3))}
    return args, kwargs


def test_one_input(raw):
    global ca
    ca = ca or load_module()
    data = atheris.FuzzedDataProvider(raw)
    tracker = ca.CostTracker(custom_hourly_rate=1.0)
    target = data.ConsumeIntInRange(0, 5)
    args, kwargs = make_call(data)
    try:
        if target == 0:
            ca._min_sufficient_gpu(*args, **kwargs)
        elif target == 1:
            ca.estimate_savings(*args, **kwargs)
        elif target == 2:
            ca.CostTracker(*args, **kwargs)
        elif target == 3:
            getattr(tracker, data.PickValueInList(TRACKER_MEMBERS))(*args, **kwargs)
        elif target == 4:
            getattr(ca.CostTracker, data.PickValueInList(TRACKER_MEMBERS))(*args, **kwargs)
        else:
            record = tracker.report()
            setattr(record, data.PickValueInList(["training_hours", "gpu_type", "num_gpus", "cost_savings_pct",
                                                   "baseline_gpu_type", "gpu_downgraded"]), make_value(data))
            str(record)
    except EXPECTED:
        pass
    except ArithmeticError as error:
        if str(error) not in ("no float", "no index", "no truth"):
            raise


def load_module():
    module = importlib.import_module("tarnwick.cost_attribution")
    # Unknown GPU types are logged; keep them off the terminal but still formatted.
    logger = logging.getLogger(module.__name__)
    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    # A clock that ticks the same way on every run: an input, and a run with a
    # fixed seed, take the same paths each time they are replayed.
    module.time = types.SimpleNamespace(time=itertools.count(1_700_000_000.0, 0.5).__next__)
    return module


def main():
    # Fuzz() imports atheris's libFuzzer; global, so that an extension built
    # for fuzzing, imported after it, finds the runtime of its counters there.
    sys.setdlopenflags(sys.getdlopenflags() | os.RTLD_GLOBAL)
    atheris.instrument_all()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
