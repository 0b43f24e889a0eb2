# Type stub for the compiled extension tarnwick.cost_attribution. The
# extension carries no docstrings of its own; editors show these instead.
"""Prices a GPU training run with and without Tarnwick.

Money is in US dollars, memory in GB, time in hours, and percentages are
percent units (10.0 means ten percent). GPU type names match exactly: letter
case and spaces count. An unknown type is never an error: it is priced at
$2.00/hr (its baseline at the run's own rate) and logged as a warning on
``logger``.
"""

import logging as logging
import time as time
from dataclasses import dataclass as dataclass
from typing import ClassVar
from typing import Dict as Dict
from typing import Optional as Optional
from typing import Tuple as Tuple

logger: logging.Logger
"""The module's logger, "tarnwick.cost_attribution"; it warns about unknown
GPU types and has no level, handler or format of its own."""

# Mutable catalogue tables, keyed by exact GPU type name; readers look them
# up at each use, so the host may add or change rows.
GPU_HOURLY_COSTS: dict[str, float]
"""Price of one GPU of each type for one hour, in US dollars.

A tracker copies its rates from here when it is constructed; rows added or
changed later take effect for the next tracker."""
GPU_VRAM_CAPACITY: dict[str, int]
"""Memory of one GPU of each type, in GB. estimate_savings reads it for the
out-of-memory flag and to choose a baseline GPU type."""

def _min_sufficient_gpu(required_vram_gb: float) -> str | None:
    """The cheapest GPU type whose memory holds ``required_vram_gb`` GB, or
    None when none does. Equal prices keep catalogue order."""

@dataclass
class CostReport:
    """The cost of one training run with Tarnwick against the same job run
    without it (the baseline). ``str(report)`` is the fixed-layout text report;
    the fields hold full doubles."""

    training_hours: float
    """Wall-clock duration of the run, in hours."""
    num_gpus: int
    """Number of GPUs of the run; the baseline is priced for the same number."""
    gpu_type: str
    """GPU type the run used."""
    gpu_hourly_rate: float
    """Price of one GPU of gpu_type for one hour, in US dollars."""
    baseline_total_cost_usd: float
    """Cost of the baseline run, in US dollars."""
    baseline_vram_gb: float
    """Memory the job needs without Tarnwick, in GB."""
    baseline_oom_risk: bool
    """Whether the baseline would run out of memory on the run's GPU; on the
    same GPU type it is then priced for 1.5 times the hours."""
    tarnwick_total_cost_usd: float
    """Cost of the run with Tarnwick, in US dollars, overhead included."""
    tarnwick_vram_gb: float
    """Memory the job needs with Tarnwick, in GB."""
    tarnwick_overhead_pct: float
    """Throughput overhead of Tarnwick, in percent: 10.0 means 10 % more time."""
    cost_savings_usd: float
    """Baseline cost minus the cost with Tarnwick, in US dollars; negative for
    a loss."""
    cost_savings_pct: float
    """The savings as a percentage of the baseline cost; the integer 0 when the
    baseline cost is not positive."""
    vram_savings_gb: float
    """Baseline memory minus the memory with Tarnwick, in GB."""
    baseline_gpu_type: str | None = None
    """GPU type the baseline run would have used."""
    baseline_gpu_hourly_rate: float | None = None
    """Price of one GPU of baseline_gpu_type for one hour, in US dollars."""
    gpu_downgraded: bool = False
    """Whether the baseline GPU type differs from the run's, so that the
    baseline is priced at baseline_gpu_hourly_rate."""
    # eq without frozen: records are unhashable.
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __str__(self) -> str:
        """The text report: durations, costs and memory rounded for display."""

class CostTracker:
    """Records one training run: its GPU type and count, the hourly rates, the
    wall-clock interval between start() and stop(), and the measurements fed
    in with the update methods. report() prices it."""

    gpu_type: str
    """GPU type the run uses."""
    num_gpus: int
    """Number of GPUs of the run."""
    gpu_hourly_rate: float
    """Price of one GPU of gpu_type for one hour, in US dollars."""
    baseline_gpu_type: str
    """GPU type the baseline run is priced at."""
    baseline_gpu_hourly_rate: float
    """Price of one GPU of baseline_gpu_type for one hour, in US dollars."""
    # Run state; estimate_savings assigns the two times directly.
    _start_time: float | None
    """Wall-clock time of start(), in seconds since the Unix epoch."""
    _end_time: float | None
    """Wall-clock time of stop(), in seconds since the Unix epoch."""
    _baseline_vram_gb: float
    """Memory the job needs without Tarnwick, in GB."""
    _tarnwick_vram_gb: float
    """Memory the job needs with Tarnwick, in GB."""
    _throughput_overhead_pct: float
    """Throughput overhead of Tarnwick, in percent."""
    _oom_risk: bool
    """Whether the baseline run risks running out of memory."""
    def __init__(
        self,
        gpu_type: str = "A100 40GB",
        num_gpus: int = 1,
        custom_hourly_rate: float | None = None,
        baseline_gpu_type: str | None = None,
        baseline_hourly_rate: float | None = None,
    ) -> None:
        """A tracker for ``num_gpus`` GPUs of ``gpu_type``.

        custom_hourly_rate: US dollars per GPU-hour of the run; default: the
        catalogue's price, or $2.00 with a warning for an unknown type.
        baseline_gpu_type: GPU type the job would need without Tarnwick;
        default (or empty): gpu_type.
        baseline_hourly_rate: US dollars per GPU-hour of the baseline; default:
        the catalogue's price, or the run's rate with a warning.
        """
    def start(self) -> None:
        """Note the wall-clock time at which the run starts."""
    def stop(self) -> None:
        """Note the wall-clock time at which the run stops."""
    def update_baseline_vram(self, gb: float, oom_risk: bool = False) -> None:
        """Record the memory the job needs without Tarnwick, in GB, and whether
        the baseline would run out of memory on the run's GPU."""
    def update_tarnwick_vram(self, gb: float) -> None:
        """Record the memory the job needs with Tarnwick, in GB."""
    def update_throughput_overhead(self, percent: float) -> None:
        """Record how much slower the run is with Tarnwick, in percent."""
    @property
    def training_hours(self) -> float:
        """Duration of the run in hours, from start() to stop(); up to now while
        the run is going, 0.0 before start()."""
    def report(self) -> CostReport:
        """Price the run as recorded so far, with and without Tarnwick."""

def estimate_savings(
    baseline_vram_gb: float,
    tarnwick_vram_gb: float,
    training_hours: float,
    gpu_type: str = "A100 40GB",
    num_gpus: int = 1,
    overhead_pct: float = 2.0,
    baseline_gpu_type: str | None = None,
) -> CostReport:
    """The report of a run of ``training_hours`` hours on ``num_gpus`` GPUs of
    ``gpu_type``, from numbers alone.

    baseline_vram_gb and tarnwick_vram_gb: memory in GB the job needs without
    and with Tarnwick. overhead_pct: throughput overhead of Tarnwick, in
    percent. baseline_gpu_type: default: the cheapest catalogue type that holds
    baseline_vram_gb, else gpu_type. The baseline risks running out of memory
    when it needs more than gpu_type has (40 GB for a type the catalogue does
    not list).
    """
