"""Pure-Python cost attribution, written the ordinary way.

Only used by bench.py as the baseline the extension module is measured
against; it is not part of the package. It computes the same records and
renders the same text, without the extension's argument type checks.
"""

import logging
import time
from dataclasses import dataclass
from typing import Dict, List, Optional

logger = logging.getLogger(__name__)

GPU_HOURLY_COSTS: Dict[str, float] = {
    "RTX 3090": 0.34,
    "RTX 4090": 0.69,
    "RTX A4000": 0.39,
    "RTX A5000": 0.79,
    "RTX A6000": 1.2,
    "V100": 1.6,
    "T4": 0.5,
    "A10": 0.95,
    "A40": 1.5,
    "A100 40GB": 1.99,
    "A100 80GB": 2.49,
    "H100 80GB": 4.5,
    "H100 SXM": 5.5,
    "MI210": 1.5,
    "MI250": 2.0,
    "MI300X": 4.0,
}

GPU_VRAM_CAPACITY: Dict[str, int] = {
    "RTX 3090": 24,
    "RTX 4090": 24,
    "RTX A4000": 16,
    "RTX A5000": 24,
    "RTX A6000": 48,
    "V100": 32,
    "T4": 16,
    "A10": 24,
    "A40": 48,
    "A100 40GB": 40,
    "A100 80GB": 80,
    "H100 80GB": 80,
    "H100 SXM": 80,
    "MI210": 64,
    "MI250": 128,
    "MI300X": 192,
}


def _min_sufficient_gpu(required_vram_gb: float) -> Optional[str]:
    candidates = []
    for name, vram in GPU_VRAM_CAPACITY.items():
        if vram >= required_vram_gb and name in GPU_HOURLY_COSTS:
            candidates.append((name, GPU_HOURLY_COSTS[name]))
    if not candidates:
        return None
    candidates.sort(key=lambda x: x[1])
    return candidates[0][0]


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
    baseline_gpu_type: Optional[str] = None
    baseline_gpu_hourly_rate: Optional[float] = None
    gpu_downgraded: bool = False

    def __str__(self) -> str:
        lines: List[Optional[str]] = [
            "=" * 60,
            "  Tarnwick Cost Attribution Report",
            "=" * 60,
            f"  Training duration: {self.training_hours:.2f} hours",
        ]
        if self.gpu_downgraded and self.baseline_gpu_type:
            lines += [
                "",
                "  Baseline (without Tarnwick):",
                f"    GPU: {self.num_gpus}× {self.baseline_gpu_type} "
                f"(${self.baseline_gpu_hourly_rate:.2f}/hr each)",
                f"    VRAM needed: {self.baseline_vram_gb:.2f} GB",
                f"    Cost: ${self.baseline_total_cost_usd:.2f}",
            ]
        else:
            lines += [
                "",
                f"  GPU: {self.num_gpus}× {self.gpu_type} "
                f"(${self.gpu_hourly_rate:.2f}/hr each)",
                "",
                "  Without Tarnwick:",
                f"    VRAM: {self.baseline_vram_gb:.2f} GB",
                f"    Cost: ${self.baseline_total_cost_usd:.2f}",
            ]
        if self.baseline_oom_risk:
            lines.append(
                "    Status: ⚠ OOM RISK — would need bigger GPU or smaller batch"
            )
        lines += [
            "",
            "  With Tarnwick:",
            f"    GPU: {self.num_gpus}× {self.gpu_type} "
            f"(${self.gpu_hourly_rate:.2f}/hr each)"
            if self.gpu_downgraded
            else None,
            f"    VRAM: {self.tarnwick_vram_gb:.2f} GB "
            f"({self.vram_savings_gb:.1f} GB saved)",
            f"    Cost: ${self.tarnwick_total_cost_usd:.2f}",
            f"    Throughput overhead: {self.tarnwick_overhead_pct:+.1f}%",
            "",
            f"  💰 Total savings: ${self.cost_savings_usd:.2f} "
            f"({self.cost_savings_pct:.1f}%)",
            "=" * 60,
        ]
        return "\n".join(line for line in lines if line is not None)


class CostTracker:
    def __init__(
        self,
        gpu_type: str = "A100 40GB",
        num_gpus: int = 1,
        custom_hourly_rate: Optional[float] = None,
        baseline_gpu_type: Optional[str] = None,
        baseline_hourly_rate: Optional[float] = None,
    ):
        self.gpu_type = gpu_type
        self.num_gpus = num_gpus

        if custom_hourly_rate is not None:
            self.gpu_hourly_rate = custom_hourly_rate
        elif gpu_type in GPU_HOURLY_COSTS:
            self.gpu_hourly_rate = GPU_HOURLY_COSTS[gpu_type]
        else:
            logger.warning(
                f"Unknown GPU type '{gpu_type}'. Using default $2.00/hr. "
                f"Set custom_hourly_rate for accurate costs."
            )
            self.gpu_hourly_rate = 2.0

        self.baseline_gpu_type = baseline_gpu_type or gpu_type
        if baseline_hourly_rate is not None:
            self.baseline_gpu_hourly_rate = baseline_hourly_rate
        elif self.baseline_gpu_type in GPU_HOURLY_COSTS:
            self.baseline_gpu_hourly_rate = GPU_HOURLY_COSTS[self.baseline_gpu_type]
        else:
            logger.warning(
                f"Unknown baseline GPU type '{self.baseline_gpu_type}'. "
                f"Using same rate as actual GPU."
            )
            self.baseline_gpu_hourly_rate = self.gpu_hourly_rate

        self._start_time: Optional[float] = None
        self._end_time: Optional[float] = None
        self._baseline_vram_gb = 0.0
        self._tarnwick_vram_gb = 0.0
        self._throughput_overhead_pct = 0.0
        self._oom_risk = False

    def start(self) -> None:
        self._start_time = time.time()

    def stop(self) -> None:
        self._end_time = time.time()

    def update_baseline_vram(self, gb: float, oom_risk: bool = False) -> None:
        self._baseline_vram_gb = gb
        self._oom_risk = oom_risk

    def update_tarnwick_vram(self, gb: float) -> None:
        self._tarnwick_vram_gb = gb

    def update_throughput_overhead(self, percent: float) -> None:
        self._throughput_overhead_pct = percent

    @property
    def training_hours(self) -> float:
        if self._start_time is None:
            return 0.0
        end = self._end_time if self._end_time is not None else time.time()
        return (end - self._start_time) / 3600.0

    def report(self) -> CostReport:
        hours = self.training_hours
        gpu_downgraded = self.baseline_gpu_type != self.gpu_type

        if gpu_downgraded:
            baseline_cost = hours * self.baseline_gpu_hourly_rate * self.num_gpus
        elif self._oom_risk:
            baseline_hours_effective = hours * 1.5
            baseline_cost = baseline_hours_effective * self.gpu_hourly_rate * self.num_gpus
        else:
            baseline_cost = hours * self.gpu_hourly_rate * self.num_gpus

        tarnwick_hours = hours * (1 + self._throughput_overhead_pct / 100)
        tarnwick_cost = tarnwick_hours * self.gpu_hourly_rate * self.num_gpus

        savings_usd = baseline_cost - tarnwick_cost
        savings_pct = (savings_usd / baseline_cost) * 100 if baseline_cost > 0 else 0
        vram_savings = self._baseline_vram_gb - self._tarnwick_vram_gb

        return CostReport(
            training_hours=hours,
            num_gpus=self.num_gpus,
            gpu_type=self.gpu_type,
            gpu_hourly_rate=self.gpu_hourly_rate,
            baseline_total_cost_usd=baseline_cost,
            baseline_vram_gb=self._baseline_vram_gb,
            baseline_oom_risk=self._oom_risk,
            tarnwick_total_cost_usd=tarnwick_cost,
            tarnwick_vram_gb=self._tarnwick_vram_gb,
            tarnwick_overhead_pct=self._throughput_overhead_pct,
            cost_savings_usd=savings_usd,
            cost_savings_pct=savings_pct,
            vram_savings_gb=vram_savings,
            baseline_gpu_type=self.baseline_gpu_type,
            baseline_gpu_hourly_rate=self.baseline_gpu_hourly_rate,
            gpu_downgraded=gpu_downgraded,
        )


def estimate_savings(
    baseline_vram_gb: float,
    tarnwick_vram_gb: float,
    training_hours: float,
    gpu_type: str = "A100 40GB",
    num_gpus: int = 1,
    overhead_pct: float = 2.0,
    baseline_gpu_type: Optional[str] = None,
) -> CostReport:
    if baseline_gpu_type is None:
        baseline_gpu_type = _min_sufficient_gpu(baseline_vram_gb) or gpu_type

    actual_vram_capacity = GPU_VRAM_CAPACITY.get(gpu_type, 40)
    oom_risk = baseline_vram_gb > actual_vram_capacity

    tracker = CostTracker(
        gpu_type=gpu_type, num_gpus=num_gpus, baseline_gpu_type=baseline_gpu_type
    )
    # Fixed interval instead of the wall clock.
    tracker._start_time = 0.0
    tracker._end_time = training_hours * 3600.0
    tracker.update_baseline_vram(baseline_vram_gb, oom_risk=oom_risk)
    tracker.update_tarnwick_vram(tarnwick_vram_gb)
    tracker.update_throughput_overhead(overhead_pct)
    return tracker.report()
