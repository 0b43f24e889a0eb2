"""Where a run's rates come from (the catalogue, a price sheet, the GPUs
found), the tracker that prices it, and pricing a fixed interval.
"""

from __future__ import annotations

import datetime
import math
from typing import Any

from tarnwick import cost_attribution
from tarnwick._options import RunOptions
from tarnwick._record import MEASUREMENTS

__all__ = ["MeasuringTracker", "min_sufficient_gpu", "price_fixed_interval", "price_source",
           "probe_answer", "run_tracker"]


class MeasuringTracker(cost_attribution.CostTracker):
    """A CostTracker that notes which measurements were ever fed, so that a
    record can tell a measured 0 from nothing measured."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._fed = dict.fromkeys(MEASUREMENTS, False)

    def update_baseline_vram(self, gb: float, oom_risk: bool = False) -> None:
        super().update_baseline_vram(gb, oom_risk)
        self._fed["baseline_vram_gb"] = True

    def update_tarnwick_vram(self, gb: float) -> None:
        super().update_tarnwick_vram(gb)
        self._fed["tarnwick_vram_gb"] = True

    def update_throughput_overhead(self, percent: float) -> None:
        super().update_throughput_overhead(percent)
        self._fed["throughput_overhead_pct"] = True

    def fed(self) -> dict[str, bool]:
        """Each measurement's name, and whether it was ever fed."""
        return dict(self._fed)

    def started_at(self) -> datetime.datetime | None:
        """When ``start()`` was called, in UTC; None before."""
        return _utc(self._start_time)

    def stopped_at(self) -> datetime.datetime | None:
        """When ``stop()`` was called, in UTC; None before."""
        return _utc(self._end_time)


def _utc(timestamp: float | None) -> datetime.datetime | None:
    if not timestamp:
        return None
    return datetime.datetime.fromtimestamp(timestamp, datetime.UTC)


def price_fixed_interval(tracker: cost_attribution.CostTracker, hours: float) -> None:
    """Have ``tracker`` price a run of exactly ``hours``, without reading the
    clock: for an estimate, or a job's record from its ranks' hours."""
    tracker._start_time = 0.0
    tracker._end_time = hours * 3600.0


def min_sufficient_gpu(vram_gb: float) -> str | None:
    """The cheapest catalogue GPU type whose memory holds ``vram_gb`` GB, or
    None when none does; equal prices keep catalogue order."""
    return cost_attribution._min_sufficient_gpu(vram_gb)


def probe_answer(answer: object) -> float | None:
    """The answer of a memory probe as a float, or None when it is not a
    finite number of at least 0."""
    if isinstance(answer, (bool, str, bytes)) or not hasattr(type(answer), "__float__"):
        return None
    try:
        value = float(answer)  # type: ignore[arg-type]
    except Exception:  # noqa: BLE001 - a type of the user's may raise anything from __float__
        return None
    return value if math.isfinite(value) and value >= 0 else None


def price_source(custom_hourly_rate: float | None,
                 baseline_hourly_rate: float | None) -> dict[str, Any]:
    """The ``prices`` field of a run priced from the catalogue or given rates."""
    custom = custom_hourly_rate is not None or baseline_hourly_rate is not None
    return {"source": "custom" if custom else "catalogue"}


def run_tracker(options: RunOptions) -> tuple[MeasuringTracker, dict[str, Any], list[str]]:
    """A new tracker for a run of ``options``, where its rates come from (the
    ``prices`` field), and notes on how its GPUs were found."""
    gpu_type, num_gpus = options.gpu_type, options.num_gpus
    rate, baseline_rate = options.custom_hourly_rate, options.baseline_hourly_rate
    baseline_type = options.baseline_gpu_type
    prices = price_source(rate, baseline_rate)
    rows: dict[str, float] = {}
    if options.prices is not None:
        from tarnwick.prices import open_price_sheet

        sheet = open_price_sheet(options.prices, options.provider)
        rows = {name: row.usd_per_hour for name, row in sheet.rows.items()}
        prices = {"source": "sheet", "path": sheet.path, "sha256": sheet.sha256}
        for key, value in (("sheet_source", sheet.source), ("as_of", sheet.as_of),
                           ("provider", sheet.provider)):
            if value is not None:
                prices[key] = value
    notes: list[str] = []
    share = None
    if gpu_type == "auto":
        from tarnwick import hardware

        detected = hardware.detect_gpus(num_gpus)
        found = hardware.pricing_arguments(
            detected, {**cost_attribution.GPU_HOURLY_COSTS, **rows})
        gpu_type, num_gpus, share = found["gpu_type"], found["num_gpus"], detected.mig_fraction
        notes = list(detected.notes)
        if rate is None:
            rate = found["custom_hourly_rate"]
    # The sheet's rates, for this run only; a type it does not list keeps
    # the catalogue's.
    if rate is None and gpu_type in rows:
        rate = rows[gpu_type]
    if baseline_rate is None and baseline_type is not None and baseline_type in rows:
        baseline_rate = rows[baseline_type]
    if baseline_rate is None and baseline_type is None:
        # The baseline runs on the same GPUs (for a MIG slice, the same slice).
        if gpu_type in rows:
            baseline_rate = rows[gpu_type] * (1.0 if share is None else share)
        elif share is not None:
            baseline_rate = rate
    tracker = MeasuringTracker(
        gpu_type, 1 if num_gpus is None else num_gpus, custom_hourly_rate=rate,
        baseline_gpu_type=baseline_type, baseline_hourly_rate=baseline_rate)
    return tracker, prices, notes
