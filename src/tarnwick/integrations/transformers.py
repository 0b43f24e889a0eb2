"""Cost tracking for the Hugging Face Trainer: a callback that records each
``train()`` as a run and adds its cost to the Trainer's logs.

    from transformers import Trainer
    from tarnwick.integrations.transformers import CostCallback

    trainer = Trainer(model, args, train_dataset=data,
                      callbacks=[CostCallback("A100 40GB", 8, results_file="runs.jsonl")])
"""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any

try:
    from transformers import TrainerCallback, TrainerControl, TrainerState, TrainingArguments
    from transformers.trainer_callback import CallbackHandler
except ImportError:
    raise ImportError(
        "tarnwick.integrations.transformers needs transformers: "
        "pip install 'tarnwick-cost-attribution[transformers]'") from None

if TYPE_CHECKING:
    from transformers import Trainer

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

    To be first, the callback needs the Trainer's callback handler, which
    no hook is given: ``callback.attach(trainer)`` hands it over (and adds
    the callback when it is not there yet). Without that, the callback finds
    the handler as the caller of its ``on_init_end``/``on_train_begin``, a
    fallback that relies on the Trainer calling hooks from
    ``CallbackHandler.call_event``; when that fails, it stays where it is.
    """

    # The handler ``attach`` gave, else None.
    _handler: CallbackHandler | None = None

    # The step the run started at, and the steps it plans from there.
    _first_step: int = 0
    _planned_steps: float | None = None

    def attach(self, trainer: Trainer) -> CostCallback:
        """Add this callback to ``trainer`` unless it is there, and put it
        first in the Trainer's callback handler (``trainer.callback_handler``),
        so that the cost reaches every ``report_to`` integration. Returns the
        callback."""
        handler = trainer.callback_handler
        if not any(callback is self for callback in handler.callbacks):
            trainer.add_callback(self)
        self._handler = handler
        _move_ahead(self, handler)
        return self

    def on_init_end(self, args: TrainingArguments, state: TrainerState,
                    control: TrainerControl, **kwargs: Any) -> None:
        _move_ahead(self, self._handler or _calling_handler())

    def on_train_begin(self, args: TrainingArguments, state: TrainerState,
                       control: TrainerControl, **kwargs: Any) -> None:
        # Also when added with trainer.add_callback().
        _move_ahead(self, self._handler or _calling_handler())
        # Only an exception leaves train() without on_train_end: the last
        # train() raised, and the program caught it.
        self._cost_end_unexplained("failed",
                                   "train() raised before it ended; its error was not seen")
        self._cost_begin()
        self._first_step = state.global_step
        self._planned_steps = state.max_steps - state.global_step if state.max_steps > 0 else None

    def _fraction_done(self, state: TrainerState) -> float | None:
        return fraction_done(state.global_step - self._first_step, self._planned_steps)

    def on_step_end(self, args: TrainingArguments, state: TrainerState,
                    control: TrainerControl, **kwargs: Any) -> None:
        if self.budget_usd is None or self.cost_handle is None:
            return
        over = _any_process(self._cost_over_budget(self._fraction_done(state)))
        if over and self.stop_on_budget:
            control.should_training_stop = True
            self._cost_note_stop()

    def on_log(self, args: TrainingArguments, state: TrainerState, control: TrainerControl,
               logs: dict[str, Any] | None = None, **kwargs: Any) -> None:
        if logs is None or self.cost_handle is None or not state.is_world_process_zero:
            return
        values = self._cost_values(self._fraction_done(state))
        # The Trainer keeps a copy of each log in its state, made just before
        # this hook: it gets the values too, so that trainer_state.json has them.
        history = state.log_history
        if history and all(_same(history[-1].get(key), value) for key, value in logs.items()):
            history[-1].update(values)
        logs.update(values)

    def on_train_end(self, args: TrainingArguments, state: TrainerState,
                     control: TrainerControl, **kwargs: Any) -> None:
        self._cost_end()


def _same(kept: Any, value: Any) -> bool:
    # The copy holds the very objects of the log; a NaN loss equals nothing.
    return kept is value or kept == value


def _calling_handler() -> CallbackHandler | None:
    """The fallback without ``attach``: the handler calling the hook that
    called this, found as ``self`` of the frame that called the hook (the
    handler passes no reference to itself), or None."""
    handler = sys._getframe(2).f_locals.get("self")
    return handler if isinstance(handler, CallbackHandler) else None


def _move_ahead(callback: CostCallback, handler: CallbackHandler | None) -> None:
    """Put ``callback`` first in ``handler``, so that its ``on_log`` fills the
    logs before the reporting callbacks send them.

    Moving an item from its place to the front leaves every later item where
    it was, so a handler's loop over its callbacks, during which this may be
    called, goes on unharmed.
    """
    if handler is None:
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
