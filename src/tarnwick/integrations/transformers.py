"""Cost tracking for the Hugging Face Trainer: a callback that records each
``train()`` as a run and adds its cost to the Trainer's logs.

    from transformers import Trainer
    from tarnwick.integrations.transformers import CostCallback

    trainer = Trainer(model, args, train_dataset=data,
                      callbacks=[CostCallback("A100 40GB", 8, results_file="runs.jsonl")])
"""

from __future__ import annotations

import sys
from typing import Any

try:
    from transformers import TrainerCallback
    from transformers.trainer_callback import CallbackHandler
except ImportError:
    raise ImportError(
        "tarnwick.integrations.transformers needs transformers: "
        "pip install 'tarnwick-cost-attribution[transformers]'") from None

from tarnwick.integrations._run import CostHooks, fraction_done

__all__ = ["CostCallback"]


class CostCallback(CostHooks, TrainerCallback):
    """Tracks the cost of every ``trainer.train()`` as a run.

    The arguments are those of ``tarnwick.tracking.track_cost``, plus
    ``baseline_vram_gb`` and ``baseline_oom_risk`` (recorded as with
    ``tracker.update_baseline_vram``), ``throughput_overhead_pct``
    (``tracker.update_throughput_overhead``), ``budget_usd`` and
    ``stop_on_budget``.

    The run starts at ``on_train_begin`` and ends at ``on_train_end``. The
    Trainer has no hook for a ``train()`` that raises, so such a run is
    ended by whichever comes first: the exception leaving the program (a
    chained ``sys.excepthook``: failed, with the error's type), the next
    ``train()`` of the same callback (failed, the error unknown to it, with
    a note), or the interpreter's exit (interrupted, with a note).

    ``on_log`` adds ``cost/usd_so_far``, ``cost/baseline_usd_so_far``,
    ``cost/savings_usd_so_far``, ``cost/projected_usd`` (from
    ``state.max_steps``) and ``memory/peak_gb`` (when ``memory_probe``
    answers) to the logs of the world's process zero. The callback moves
    itself ahead of the Trainer's reporting callbacks, so the values reach
    every ``report_to`` integration. With ``budget_usd``, each step checks
    the projected cost (the cost so far without a plan) against it;
    ``stop_on_budget`` then sets ``control.should_training_stop``, and the
    run ends as finished with a note.
    """

    # The step the run started at, and the steps it plans from there.
    _first_step: int = 0
    _planned_steps: float | None = None

    def on_init_end(self, args: Any, state: Any, control: Any, **kwargs: Any) -> None:
        _move_ahead(self)

    def on_train_begin(self, args: Any, state: Any, control: Any, **kwargs: Any) -> None:
        _move_ahead(self)  # when added with trainer.add_callback()
        # Only an exception leaves train() without on_train_end: the last
        # train() raised, and the program caught it.
        self._cost_end_unexplained("failed", "train() raised before it ended; its error was not seen")
        self._cost_begin()
        self._first_step = state.global_step
        self._planned_steps = state.max_steps - state.global_step if state.max_steps > 0 else None

    def _fraction_done(self, state: Any) -> float | None:
        return fraction_done(state.global_step - self._first_step, self._planned_steps)

    def on_step_end(self, args: Any, state: Any, control: Any, **kwargs: Any) -> None:
        if self.budget_usd is None or self.cost_handle is None:
            return
        if _any_process(self._cost_over_budget(self._fraction_done(state))) and self.stop_on_budget:
            control.should_training_stop = True
            self._cost_note_stop()

    def on_log(self, args: Any, state: Any, control: Any, logs: dict[str, Any] | None = None,
               **kwargs: Any) -> None:
        if logs is None or self.cost_handle is None or not state.is_world_process_zero:
            return
        values = self._cost_values(self._fraction_done(state))
        # The Trainer keeps a copy of each log in its state, made just before
        # this hook: it gets the values too, so that trainer_state.json has them.
        history = state.log_history
        if history and all(_same(history[-1].get(key), value) for key, value in logs.items()):
            history[-1].update(values)
        logs.update(values)

    def on_train_end(self, args: Any, state: Any, control: Any, **kwargs: Any) -> None:
        self._cost_end()


def _same(kept: Any, value: Any) -> bool:
    # The copy holds the very objects of the log; a NaN loss equals nothing.
    return kept is value or kept == value


def _move_ahead(callback: CostCallback) -> None:
    """Put ``callback`` first in the handler calling it, so that its ``on_log``
    fills the logs before the reporting callbacks send them.

    The handler passes no reference to itself; it is the caller of the hook.
    Moving an item from its place to the front leaves every later item where
    it was, so the handler's loop over its callbacks goes on unharmed.
    """
    handler = sys._getframe(2).f_locals.get("self")
    if not isinstance(handler, CallbackHandler):
        return
    callbacks = handler.callbacks
    if callbacks and callbacks[0] is not callback and any(c is callback for c in callbacks):
        callbacks.remove(callback)
        callbacks.insert(0, callback)


def _any_process(flag: bool) -> bool:
    """``flag`` of any process of a distributed job, so that all stop at the
    same step; ``flag`` itself in a single process."""
    import torch
    import torch.distributed as dist

    if not (dist.is_available() and dist.is_initialized()) or dist.get_world_size() == 1:
        return flag
    device = "cpu"
    if dist.get_backend() == "nccl":
        device = f"cuda:{torch.cuda.current_device()}"
    value = torch.tensor([1 if flag else 0], device=device)
    dist.all_reduce(value, op=dist.ReduceOp.MAX)
    return bool(value.item())
