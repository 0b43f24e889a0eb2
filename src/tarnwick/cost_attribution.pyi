# Type stub for the compiled extension tarnwick.cost_attribution.
import logging as logging
import time as time
from dataclasses import dataclass as dataclass
from typing import ClassVar
from typing import Dict as Dict
from typing import Optional as Optional
from typing import Tuple as Tuple

logger: logging.Logger

# Mutable catalogue tables, keyed by exact GPU type name; readers look them
# up at each use, so the host may add or change rows.
GPU_HOURLY_COSTS: dict[str, float]
GPU_VRAM_CAPACITY: dict[str, int]

def _min_sufficient_gpu(required_vram_gb: float) -> str | None: ...
@dataclass
class CostReport:
    training_hours: float
    num_gpus: int
    gpu_type: str
    gpu_hourly_rate: float
    baseline_total_cost_usd: float
    baseline_vram_gb: float
    baseline_oom_risk: bool
    tarnwick_total_cost_usd: float
    tarnwick_vram_gb: float
    tarnwick_overhead_pct: float
    cost_savings_usd: float
    cost_savings_pct: float
    vram_savings_gb: float
    baseline_gpu_type: str | None = None
    baseline_gpu_hourly_rate: float | None = None
    gpu_downgraded: bool = False
    # eq without frozen: records are unhashable.
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __str__(self) -> str: ...

class CostTracker:
    gpu_type: str
    num_gpus: int
    gpu_hourly_rate: float
    baseline_gpu_type: str
    baseline_gpu_hourly_rate: float
    # Run state; estimate_savings assigns the two times directly.
    _start_time: float | None
    _end_time: float | None
    _baseline_vram_gb: float
    _tarnwick_vram_gb: float
    _throughput_overhead_pct: float
    _oom_risk: bool
    def __init__(
        self,
        gpu_type: str = "A100 40GB",
        num_gpus: int = 1,
        custom_hourly_rate: float | None = None,
        baseline_gpu_type: str | None = None,
        baseline_hourly_rate: float | None = None,
    ) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def update_baseline_vram(self, gb: float, oom_risk: bool = False) -> None: ...
    def update_tarnwick_vram(self, gb: float) -> None: ...
    def update_throughput_overhead(self, percent: float) -> None: ...
    @property
    def training_hours(self) -> float: ...
    def report(self) -> CostReport: ...

def estimate_savings(
    baseline_vram_gb: float,
    tarnwick_vram_gb: float,
    training_hours: float,
    gpu_type: str = "A100 40GB",
    num_gpus: int = 1,
    overhead_pct: float = 2.0,
    baseline_gpu_type: str | None = None,
) -> CostReport: ...
