"""Cost tracking for Lightning: a callback that records a fit as a run and
logs its cost through the trainer's loggers.

    from lightning.pytorch import Trainer
    from tarnwick.integrations.lightning import CostCallback

    trainer = Trainer(callbacks=[CostCallback("A100 40GB", 8, results_file="runs.jsonl")])

Works with the ``lightning`` package, or with ``pytorch_lightning`` when only
that is installed.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    # Checked against the ``lightning`` package; ``pytorch_lightning`` has
    # the same classes.
    from lightning.pytorch import Callback, LightningModule, Trainer
    from lightning.pytorch.utilities.types import STEP_OUTPUT
else:
    try:
        from lightning.pytorch import Callback
    except ImportError:
        try:
            from pytorch_lightning import Callback
        except ImportError:
            raise ImportError(
                "tarnwick.integrations.lightning needs Lightning: "
                "pip install 'tarnwick-cost-attribution[lightning]'") from None

from tarnwick.integrations._run import CostHooks, fraction_done, override

__all__ = ["CostCallback"]


class CostCallback(CostHooks, Callback):
    """Tracks the cost of every ``trainer.fit()`` as a run.

    The arguments are those of ``tarnwick.tracking.track_cost``, plus
    ``baseline_vram_gb`` and ``baseline_oom_risk`` (recorded as with
    ``tracker.update_baseline_vram``), ``throughput_overhead_pct``
    (``tracker.update_throughput_overhead``), ``budget_usd`` and
    ``stop_on_budget``.

    The run starts at ``on_fit_start`` and ends at ``on_fit_end``; an
    exception ends it as failed (interrupted for Ctrl-C) and keeps
    propagating. Every ``log_every_n_steps`` steps, rank zero logs
    ``cost/usd_so_far``, ``cost/baseline_usd_so_far``,
    ``cost/savings_usd_so_far``, ``cost/projected_usd`` (when the trainer
    knows how many steps it plans) and ``memory/peak_gb`` (when
    ``memory_probe`` answers) to every logger of the trainer. With
    ``budget_usd``, each step checks the projected cost (the cost so far
    without a plan) against it; ``stop_on_budget`` then sets
    ``trainer.should_stop``, and the run ends as finished with a note.

    A fit resumed from a checkpoint is a new run with the same run name: the
    name is saved in the checkpoint and taken from it when ``run_name`` is
    not given.
    """

    # The step the run started at, and the steps it plans from there.
    _first_step: int = 0
    _planned_steps: float | None = None

    @override
    def state_dict(self) -> dict[str, Any]:
        return {"run_name": self.run_name}

    @override
    def load_state_dict(self, state_dict: dict[str, Any]) -> None:
        if self.run_name is None:
            self.run_name = state_dict.get("run_name")

    @override
    def on_fit_start(self, trainer: Trainer, pl_module: LightningModule) -> None:
        self._cost_begin()

    @override
    def on_train_start(self, trainer: Trainer, pl_module: LightningModule) -> None:
        # After the trainer has restored a checkpoint: a resumed fit plans,
        # and is measured by, the steps it has left.
        self._first_step = trainer.global_step
        planned = trainer.estimated_stepping_batches
        self._planned_steps = (planned - self._first_step
                               if planned is not None and planned >= 0 else None)

    def _fraction_done(self, trainer: Trainer) -> float | None:
        return fraction_done(trainer.global_step - self._first_step, self._planned_steps)

    @override
    def on_train_batch_end(self, trainer: Trainer, pl_module: LightningModule,
                           outputs: STEP_OUTPUT, batch: Any, batch_idx: int) -> None:
        if self.cost_handle is None:
            return
        fraction = self._fraction_done(trainer)
        if self.budget_usd is not None:
            # Every rank asks its own tracker; any one over the budget stops
            # them all at the same step.
            over = trainer.strategy.reduce_boolean_decision(
                self._cost_over_budget(fraction), all=False)
            if over and self.stop_on_budget:
                trainer.should_stop = True
                self._cost_note_stop()
        if trainer.is_global_zero and trainer.loggers and _should_log(trainer):
            values = self._cost_values(fraction)
            step = _logging_step(trainer)
            for logger in trainer.loggers:
                logger.log_metrics(values, step=step)

    @override
    def on_fit_end(self, trainer: Trainer, pl_module: LightningModule) -> None:
        self._cost_end()

    @override
    def on_exception(self, trainer: Trainer, pl_module: LightningModule,
                     exception: BaseException) -> None:
        self._cost_end(exception)


def _should_log(trainer: Trainer) -> bool:
    """Whether this step is one of the trainer's logging steps."""
    connector = getattr(trainer, "_logger_connector", None)
    if connector is not None and hasattr(connector, "should_update_logs"):
        return bool(connector.should_update_logs)
    # Set by the trainer's logger connector; its class does not declare it.
    every = getattr(trainer, "log_every_n_steps", 0)
    return bool(every) and trainer.global_step % every == 0


def _logging_step(trainer: Trainer) -> int:
    """The step the trainer's own metrics of this batch are logged at."""
    try:
        return int(trainer.fit_loop.epoch_loop._batches_that_stepped)
    except AttributeError:
        return int(trainer.global_step)
