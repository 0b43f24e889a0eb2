"""What both framework callbacks share: their arguments, and one tracked run
that the framework's hooks start, sample, check against the budget and end.
A run still open when the process ends is ended by ``_exit``.

The framework modules only translate their hooks into these calls.
"""

from __future__ import annotations

import math
import os
import sys
from collections.abc import Callable
from typing import Any

from tarnwick.integrations import _exit
from tarnwick.tracking import _probe_answer, projected_cost_usd, track_cost

__all__ = ["CostHooks", "fraction_done"]


def fraction_done(steps_done: float, steps_planned: float | None) -> float | None:
    """The fraction of the planned steps done, or None when the plan is
    unknown (None, infinite, or not positive)."""
    if steps_planned is None or not math.isfinite(steps_planned) or steps_planned <= 0:
        return None
    return min(max(steps_done, 0) / steps_planned, 1.0)


def rank_in_job() -> tuple[int, int]:
    """This process's rank and the number of processes of the
    torch.distributed job it is part of, or (0, 1). Each rank's tracker
    prices only the GPUs that rank drives, so a rank's own cost times the
    number of processes is the job's, every rank being taken to drive as many
    GPUs; the job's record adds up the ranks' own counts."""
    dist = sys.modules.get("torch.distributed")  # the framework imported it, or no job
    if dist is None or not dist.is_available() or not dist.is_initialized():
        return 0, 1
    return int(dist.get_rank()), int(dist.get_world_size())


class CostHooks:
    """The arguments of a cost callback and the run it is tracking.

    A mixin: each framework's ``CostCallback`` derives from it and from the
    framework's callback class, and calls the ``_cost_*`` methods from its
    hooks. One callback tracks one run at a time; every fit or train() call
    is a new run (a new run id) under the same ``run_name``.
    """

    def __init__(
        self,
        gpu_type: str = "A100 40GB",
        num_gpus: int | None = None,
        *,
        custom_hourly_rate: float | None = None,
        baseline_gpu_type: str | None = None,
        baseline_hourly_rate: float | None = None,
        run_name: str | None = None,
        results_file: str | os.PathLike[str] | None = None,
        memory_probe: Callable[[], float | None] | None = None,
        prices: Any = None,
        provider: str | None = None,
        checkpoint_seconds: float | None = 300,
        baseline_vram_gb: float | None = None,
        baseline_oom_risk: bool = False,
        throughput_overhead_pct: float | None = None,
        budget_usd: float | None = None,
        stop_on_budget: bool = False,
    ) -> None:
        if stop_on_budget and budget_usd is None:
            raise ValueError("stop_on_budget needs budget_usd")
        self.run_name = run_name
        self.memory_probe = memory_probe
        self.baseline_vram_gb = baseline_vram_gb
        self.baseline_oom_risk = baseline_oom_risk
        self.throughput_overhead_pct = throughput_overhead_pct
        self.budget_usd = budget_usd
        self.stop_on_budget = stop_on_budget
        self._track_arguments: dict[str, Any] = dict(
            gpu_type=gpu_type, num_gpus=num_gpus, custom_hourly_rate=custom_hourly_rate,
            baseline_gpu_type=baseline_gpu_type, baseline_hourly_rate=baseline_hourly_rate,
            results_file=results_file, memory_probe=memory_probe, prices=prices,
            provider=provider, checkpoint_seconds=checkpoint_seconds, budget_usd=budget_usd)
        # Each run gets a fresh track_cost (its notes are its own); making one
        # now reports a bad argument when the callback is made, not mid-fit.
        track_cost(**self._track_arguments, run_name=run_name)
        self._handle: track_cost | None = None
        self._stopped_on_budget = False

    @property
    def cost_handle(self) -> track_cost | None:
        """The ``track_cost`` of the run going on, or None between runs."""
        return self._handle

    def _cost_begin(self) -> None:
        """Start a new run, ending one the framework never ended."""
        self._cost_end_unexplained("failed", "a new run began before this one ended")
        handle = track_cost(**self._track_arguments, run_name=self.run_name)
        tracker = handle.__enter__()
        if self.baseline_vram_gb is not None:
            tracker.update_baseline_vram(self.baseline_vram_gb, oom_risk=self.baseline_oom_risk)
        if self.throughput_overhead_pct is not None:
            tracker.update_throughput_overhead(self.throughput_overhead_pct)
        if self.baseline_vram_gb is not None or self.throughput_overhead_pct is not None:
            # The start line was written before these were fed.
            handle.checkpoint()
        self._handle = handle
        self._stopped_on_budget = False
        _exit.watch(self, self._end_at_exit)

    def _cost_values(self, fraction: float | None) -> dict[str, float]:
        """The ``cost/...`` and ``memory/...`` values of the run so far."""
        handle = self._handle
        if handle is None:
            return {}
        report = handle.tracker.report()
        # The whole job's figures, not this rank's share.
        _, share = rank_in_job()
        values = {
            "cost/usd_so_far": float(report.tarnwick_total_cost_usd) * share,
            "cost/baseline_usd_so_far": float(report.baseline_total_cost_usd) * share,
            "cost/savings_usd_so_far": float(report.cost_savings_usd) * share,
        }
        projected = projected_cost_usd(values["cost/usd_so_far"], fraction)
        if projected is not None:
            values["cost/projected_usd"] = float(projected)
        peak_gb = self._probe()
        if peak_gb is not None:
            values["memory/peak_gb"] = peak_gb
        return values

    def _probe(self) -> float | None:
        """The memory probe's answer when it is a size in GB. Anything else
        is left out of the logs: a probe must not stop the training, and
        ``track_cost`` warns about a bad answer when the run ends."""
        if self.memory_probe is None:
            return None
        try:
            answer = self.memory_probe()
        except Exception:  # noqa: BLE001 - see above
            return None
        # Judged as the record judges it, so the logs and the record agree.
        return _probe_answer(answer)

    def _cost_over_budget(self, fraction: float | None) -> bool:
        """Whether the run (the whole job, in a distributed one) is over its
        budget (False without one); the first time it is, a warning names the
        budget and the cost."""
        if self._handle is None or self.budget_usd is None:
            return False
        rank, share = rank_in_job()
        spent = self._handle.tracker.report().tarnwick_total_cost_usd * share
        if rank != 0:
            # Rank zero alone warns, once for the job; the others only judge.
            figure = projected_cost_usd(spent, fraction)
            return (spent if figure is None else figure) > self.budget_usd
        return bool(self._handle.check_budget(fraction, cost_so_far_usd=spent))

    def _cost_note_stop(self) -> None:
        """Note, once, that the framework was asked to stop on the budget."""
        if self._handle is not None and not self._stopped_on_budget:
            self._stopped_on_budget = True
            self._handle.stopped_on_budget()

    def _cost_end(self, error: BaseException | None = None) -> None:
        """End the run: finished, or failed/interrupted by ``error``, which
        is left to propagate. The record is written by ``track_cost``."""
        handle, self._handle = self._handle, None
        if handle is None:
            return
        _exit.forget(self)
        if error is None:
            handle.__exit__(None, None, None)
        else:
            handle.__exit__(type(error), error, error.__traceback__)

    def _cost_end_unexplained(self, status: str, note: str) -> None:
        """End the run as ``status`` for a reason the framework never told."""
        handle, self._handle = self._handle, None
        if handle is not None:
            _exit.forget(self)
            handle.end_unexplained(status, note)

    def _end_at_exit(self, error: BaseException | None) -> None:
        if error is not None:
            self._cost_end(error)
        else:
            self._cost_end_unexplained("interrupted", "the process exited while the run was going")
