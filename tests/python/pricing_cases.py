"""The runs of tests/expected/pricing.txt and what they cost, which the core's
pricing is checked against too."""

from typing import NamedTuple

from expected_texts import EXPECTED_DIR


class PricedRun(NamedTuple):
    name: str
    hours: float
    gpu_hourly_rate: float
    baseline_gpu_hourly_rate: float
    num_gpus: int
    overhead_pct: float
    baseline_vram_gb: float
    tarnwick_vram_gb: float
    gpu_downgraded: bool
    oom_risk: bool
    baseline_cost_usd: float
    tarnwick_cost_usd: float
    savings_usd: float
    savings_pct: float | None  # None where the run has no percentage
    vram_savings_gb: float


def _yes_no(word):
    assert word in ("yes", "no"), word
    return word == "yes"


def _parse(line):
    name, hours, rate, baseline_rate, gpus, overhead, baseline_vram, tarnwick_vram, downgraded, oom, \
        baseline_cost, tarnwick_cost, savings_usd, savings_pct, vram_savings = line.split()
    return PricedRun(name, float(hours), float(rate), float(baseline_rate), int(gpus), float(overhead),
                     float(baseline_vram), float(tarnwick_vram), _yes_no(downgraded), _yes_no(oom),
                     float(baseline_cost), float(tarnwick_cost), float(savings_usd),
                     None if savings_pct == "-" else float(savings_pct), float(vram_savings))


PRICED_RUNS = [
    _parse(line)
    for line in (EXPECTED_DIR / "pricing.txt").read_text(encoding="utf-8").splitlines()
    if line.strip() and not line.startswith("#")
]
