"""What both framework callbacks share: their arguments (``CallbackOptions``),
and one tracked run that the framework's hooks start, sample, check against
the budget and end. A run still open when the process ends is ended through
``tarnwick._lifecycle.watch``.

The framework modules only translate their hooks into these calls.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable
from typing import Any, TypeVar

from tarnwick import _lifecycle
from tarnwick._distributed import rank_in_job
from tarnwick._options import CallbackOptions, Option, takes
from tarnwick._pricing import probe_answer
from tarnwick.tracking import projected_cost_usd, track_cost

__all__ = ["CostHooks", "fraction_done", "override"]

_F = TypeVar("_F", bound=Callable[..., Any])

# The frameworks' own callbacks mark their hooks with typing_extensions'
# override, which is not a dependency of this package.
if sys.version_info >= (3, 12):
    from typing import override
else:
    try:
        from typing_extensions import override
    except ImportError:
        def override(method: _F, /) -> _F:
            """Mark ``method`` as overriding one of its base class's."""
            try:
                method.__override__ = True  # type: ignore[attr-defined]
            except (AttributeError, TypeError):
                pass
            return method


def fraction_done(steps_done: float, steps_planned: float | None) -> float | None:
    """The fraction of the planned steps done, or None when the plan is
    unknown (None, infinite, or not positive)."""
    if steps_planned is None or not math.isfinite(steps_planned) or steps_planned <= 0:
        return None
    return min(max(steps_done, 0) / steps_planned, 1.0)


class CostHooks:
    """The arguments of a cost callback and the run it is tracking.

    A mixin: each framework's ``CostCallback`` derives from it and from the
    framework's callback class, and calls the ``_cost_*`` methods from its
    hooks. One callback tracks one run at a time; every fit or train() call
    is a new run (a new run id) under the same ``run_name``.
    """

    @takes(CallbackOptions)
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        # Checked now: a bad argument fails when the callback is made, not mid-fit.
        self.options = CallbackOptions(*args, **kwargs)
        self.run_name = self.options.run_name
        self._handle: track_cost | None = None
        self._stopped_on_budget = False

    # The options a caller may change between runs, as attributes; a change
    # is checked as at the call. memory_probe and budget_usd also reach the
    # run going on.
    memory_probe: Option[Callable[[], float | None] | None] = Option()
    budget_usd: Option[float | None] = Option()
    stop_on_budget: Option[bool] = Option()
    baseline_vram_gb: Option[float | None] = Option()
    baseline_oom_risk: Option[bool] = Option()
    throughput_overhead_pct: Option[float | None] = Option()

    def _options_changed(self) -> None:
        if self._handle is not None:
            self._handle.memory_probe = self.options.memory_probe
            self._handle.budget_usd = self.options.budget_usd

    @property
    def cost_handle(self) -> track_cost | None:
        """The ``track_cost`` of the run going on, or None between runs."""
        return self._handle

    def _cost_begin(self) -> None:
        """Start a new run, ending one the framework never ended."""
        self._cost_end_unexplained("failed", "a new run began before this one ended")
        # Each run gets a fresh track_cost: its notes are its own.
        options = self.options
        handle = track_cost.from_options(options.run_options(self.run_name))
        tracker = handle.__enter__()
        if options.baseline_vram_gb is not None:
            tracker.update_baseline_vram(options.baseline_vram_gb,
                                         oom_risk=options.baseline_oom_risk)
        if options.throughput_overhead_pct is not None:
            tracker.update_throughput_overhead(options.throughput_overhead_pct)
        if options.baseline_vram_gb is not None or options.throughput_overhead_pct is not None:
            # The start line was written before these were fed.
            handle.checkpoint()
        self._handle = handle
        self._stopped_on_budget = False
        _lifecycle.watch(self, self._end_at_exit)

    def _cost_values(self, fraction: float | None) -> dict[str, float]:
        """The ``cost/...`` and ``memory/...`` values of the run so far."""
        handle = self._handle
        if handle is None:
            return {}
        assert handle.tracker is not None  # a handle is kept only once it started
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
        return probe_answer(answer)

    def _cost_over_budget(self, fraction: float | None) -> bool:
        """Whether the run (the whole job, in a distributed one) is over its
        budget (False without one); the first time it is, a warning names the
        budget and the cost."""
        if self._handle is None or self.budget_usd is None:
            return False
        rank, share = rank_in_job()
        tracker = self._handle.tracker
        assert tracker is not None  # a handle is kept only once it started
        spent = tracker.report().tarnwick_total_cost_usd * share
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
        _lifecycle.forget(self)
        if error is None:
            handle.__exit__(None, None, None)
        else:
            handle.__exit__(type(error), error, error.__traceback__)

    def _cost_end_unexplained(self, status: str, note: str) -> None:
        """End the run as ``status`` for a reason the framework never told."""
        handle, self._handle = self._handle, None
        if handle is not None:
            _lifecycle.forget(self)
            handle.end_unexplained(status, note)

    def _end_at_exit(self, error: BaseException | None) -> None:
        if error is not None:
            self._cost_end(error)
        else:
            self._cost_end_unexplained("interrupted", "the process exited while the run was going")
