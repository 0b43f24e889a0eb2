"""Every operation, succeeding and failing, repeated some hundred thousand
times in all, leaves nothing behind: live objects, allocated blocks, resident
memory and the reference counts of the objects it was handed stay flat.

Arguments are made afresh for each call, so a reference the module kept would
keep an object alive and show in the counts. TARNWICK_LEAK_ROUNDS sets how
many times the whole workload runs (lower it under valgrind).
"""

import gc
import os
import sys
from fractions import Fraction
from typing import NamedTuple

import pytest

from tarnwick import cost_attribution as ca

ROUNDS = int(os.environ.get("TARNWICK_LEAK_ROUNDS", "7000"))
WARM_UP_ROUNDS = max(ROUNDS // 10, 50)
BLOCK_SLACK = 100
OBJECT_SLACK = 100
RSS_SLACK_BYTES = 16 * 1024 * 1024


def fresh(text):
    """An equal str that is a new object."""
    return "".join([text[:1], text[1:]])


def expect(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call!r} did not raise {error.__name__}")


def workload():
    tracker = ca.CostTracker("A100 40GB", 4, baseline_gpu_type="A100 80GB")
    tracker._start_time, tracker._end_time = 0.0, 7200.0
    # Rates that are not floats take the report through the host's own arithmetic.
    exotic = ca.CostTracker("A100 40GB", 2, custom_hourly_rate=1.99)
    exotic._start_time, exotic._end_time = 0.0, 5400.0
    exotic.gpu_hourly_rate = Fraction(199, 100)
    record = tracker.report()
    operations = {
        "construction": lambda i: ca.CostTracker(fresh("A100 40GB"), i % 7 + 1, custom_hourly_rate=i + 0.5,
                                                 baseline_gpu_type=fresh("H100 SXM")),
        "update_baseline_vram": lambda i: tracker.update_baseline_vram(i + 0.25, oom_risk=[i]),
        "update_tarnwick_vram": lambda i: tracker.update_tarnwick_vram(i + 0.5),
        "update_throughput_overhead": lambda i: tracker.update_throughput_overhead(Fraction(i, 7)),
        "training_hours": lambda i: tracker.training_hours,
        "report()": lambda i: tracker.report(),
        "report() in host numbers": lambda i: exotic.report(),
        "str(report)": lambda i: str(record),
        "estimate_savings": lambda i: ca.estimate_savings(40.0 + i % 100, 38.0, 10.0, fresh("RTX A6000"), 4),
        "_min_sufficient_gpu": lambda i: ca._min_sufficient_gpu(i % 250 + 0.5),
        "arity error": lambda i: expect(TypeError, tracker.start, i),
        "bad keyword": lambda i: expect(TypeError, tracker.update_tarnwick_vram, **{fresh("size"): i}),
        "bad type": lambda i: expect(TypeError, ca.CostTracker, num_gpus=str(i)),
        "conversion error": lambda i: expect(OverflowError, tracker.update_tarnwick_vram, 10**400 + i),
        "conversion error of the host": lambda i: expect(ValueError, ca.CostTracker, num_gpus=float("nan")),
    }
    held = {"tracker": tracker, "record": record, "CostTracker": ca.CostTracker, "CostReport": ca.CostReport,
            "GPU_HOURLY_COSTS": ca.GPU_HOURLY_COSTS, "GPU_VRAM_CAPACITY": ca.GPU_VRAM_CAPACITY}
    return operations, held


class Figures(NamedTuple):
    blocks: int
    objects: int
    rss: int
    refcounts: dict


def measure(held):
    gc.collect()
    with open("/proc/self/statm") as statm:
        rss = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return Figures(sys.getallocatedblocks(), len(gc.get_objects()), rss,
                   {name: sys.getrefcount(value) for name, value in held.items()})


def run(operations, rounds):
    for operation in operations.values():
        for i in range(rounds):
            operation(i)


@pytest.fixture(scope="module")
def figures():
    operations, held = workload()
    run(operations, WARM_UP_ROUNDS)
    before = measure(held)
    run(operations, ROUNDS)
    after = measure(held)
    calls = ROUNDS * len(operations)
    return before, after, f"after warm-up: {before}; after {calls} more calls: {after}"


def test_live_objects_stay_flat(figures):
    before, after, shown = figures
    assert after.objects - before.objects < OBJECT_SLACK, shown


def test_allocated_blocks_stay_flat(figures):
    before, after, shown = figures
    if before.blocks == 0:
        pytest.skip("sys.getallocatedblocks() is 0: with PYTHONMALLOC=malloc the interpreter counts no blocks")
    assert after.blocks - before.blocks < BLOCK_SLACK, shown


def test_resident_memory_stays_flat(figures):
    before, after, shown = figures
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # AddressSanitizer holds freed memory in quarantine (256 MB by
        # default) to catch late uses, so resident memory grows by design.
        pytest.skip("resident memory is not a leak measure under AddressSanitizer's quarantine")
    assert after.rss - before.rss < RSS_SLACK_BYTES, shown


def test_held_objects_keep_their_reference_counts(figures):
    before, after, shown = figures
    assert after.refcounts == before.refcounts, shown
