"""Cost tracking that starts and stops itself around a block or a call, and
leaves one true record of every run in a results file.

    from tarnwick.tracking import track_cost

    with track_cost("A100 40GB", 4, results_file="runs.jsonl") as tracker:
        tracker.update_baseline_vram(70.0, oom_risk=True)
        train()
    print(tracker.report())

A run's lines share its ``run_id``: a ``"running"`` line when it starts and
every ``checkpoint_seconds`` after, then one final line, ``"finished"``,
``"failed"`` or ``"interrupted"``. ``tarnwick.records.read_runs`` reads them
back. Nothing here changes the extension's tables or classes.
"""

from __future__ import annotations

import contextvars
import dataclasses
import datetime
import functools
import inspect
import logging
import math
import types
import uuid
from collections.abc import Callable, Generator, Mapping
from typing import Any, Literal, TypeVar, cast

from tarnwick import _record, cost_attribution
from tarnwick._json import measured_fields
from tarnwick._lifecycle import Notes, Run, current_tracker
from tarnwick._options import Option, PathArg, RunOptions, takes
from tarnwick._pricing import price_source
from tarnwick._sink import append_one
from tarnwick._tags import run_tags
from tarnwick.hardware import BYTES_PER_GB

__all__ = ["SCHEMA", "append_record", "current_tracker", "projected_cost_usd",
           "torch_peak_memory_gb", "track_cost"]

logger = logging.getLogger("tarnwick.tracking")

F = TypeVar("F", bound=Callable[..., Any])

SCHEMA = _record.SCHEMA
"""The version of the record format this module writes."""

REDUCE_TIMEOUT_SECONDS = 120.0
"""How long the ranks of a distributed job wait for each other at the end of
a run before each writes its own line instead of rank 0 writing the job's."""


def projected_cost_usd(cost_so_far_usd: float, fraction_done: float | None) -> float | None:
    """The cost of the whole run, forecast from the cost so far and the
    fraction of the planned work done (0 to 1): the work still to do is
    assumed to cost what the work done did. None when the fraction is
    unknown (None, not a finite number, or not above 0)."""
    if fraction_done is None or isinstance(fraction_done, bool):
        return None
    try:
        fraction = float(fraction_done)
    except (TypeError, ValueError, OverflowError):
        return None
    if not math.isfinite(fraction) or fraction <= 0:
        return None
    return cost_so_far_usd / min(fraction, 1.0)


def _distinct_amounts(figure: float, budget: float) -> tuple[str, str]:
    """The two amounts of a budget warning, never alike and never a non-zero
    one as zero: a cost checked every step passes a budget by a hair."""
    from tarnwick._money import AmountTexts

    texts = AmountTexts((figure, budget))
    return texts(figure), texts(budget)


def torch_peak_memory_gb() -> float | None:
    """Peak memory PyTorch has allocated on the current CUDA device, in GB,
    since the process started or ``torch.cuda.reset_peak_memory_stats()``.
    None when torch cannot be imported or CUDA is not available."""
    try:
        import torch
    except ImportError:
        return None
    if not torch.cuda.is_available():
        return None
    return float(torch.cuda.max_memory_allocated()) / BYTES_PER_GB


def append_record(results_file: PathArg, record: cost_attribution.CostReport,
                  run_name: str | None = None,
                  finished_at: datetime.datetime | None = None, *,
                  tags: Mapping[str, str] | None = None) -> None:
    """Append ``record`` (a CostReport) to ``results_file`` (a file, or a
    ``postgresql://`` store) as the one line of a finished run of its own: a
    new ``run_id``, every measurement marked measured, ``finished_at``
    (default: now), ``tags`` merged over those of ``TARNWICK_TAGS`` as
    ``track_cost`` does, and the sixteen record fields.

    Writers of the same file take turns, and a failed write leaves the file
    as it was: concurrent runs never mix lines, and no line is ever torn.
    Raises OSError naming the file or the store when it cannot be written,
    ValueError for a malformed store URI.
    """
    _record.check_length("run_name", run_name)
    merged = run_tags(tags)
    if finished_at is None:
        finished_at = datetime.datetime.now(datetime.UTC)
    measured = dict.fromkeys(_record.MEASUREMENTS, True)
    try:
        started_at = finished_at - datetime.timedelta(hours=record.training_hours)
    except (OverflowError, ValueError):
        # Hours no calendar holds (NaN, or beyond year 1): say it started when it ended.
        started_at = finished_at
    prices = price_source(None, None)
    if cost_attribution.GPU_HOURLY_COSTS.get(record.gpu_type) != record.gpu_hourly_rate:
        prices = {"source": "custom"}
    line = _record.header(uuid.uuid4().hex, run_name, "finished", started_at, finished_at,
                          finished_at)
    line.update(_record.placement_fields(None, None), checkpoint_seconds=None, measured=measured,
                error=None, notes=[], prices=prices, tags=dict(merged),
                **measured_fields(record, measured))
    append_one(results_file, line)


class track_cost:
    """Track the cost of a ``with`` block, or of every call of a decorated
    function, with a new ``CostTracker`` each time, and record it.

    The tracker is started on entry and stopped on exit, also when the body
    raises (the exception still propagates). As a context manager it yields
    the tracker; inside a decorated function (plain, ``async def`` or
    generator) ``current_tracker()`` gives it. With ``results_file`` the run
    leaves a ``"running"`` line at its start and every ``checkpoint_seconds``
    (None: no such lines), and a final line; on SIGTERM in the main thread an
    ``"interrupted"`` line first, then the previous SIGTERM handler runs
    (``handle_sigterm=False``: left alone). ``memory_probe()`` is read at
    exit as the VRAM with Tarnwick; an answer that is None, not a finite
    number of at least 0, or an exception leaves it unmeasured with a
    warning. ``results_file`` is resolved when the run starts, and must then
    open for appending, else OSError, before the body runs. It may instead
    be a PostgreSQL store, ``postgresql://user@host:port/dbname`` (the
    ``postgres`` extra; the password from libpq's usual sources): it must
    then be reached when the run starts (ValueError for a malformed URI,
    ConnectionError, or ``StoreSchemaError`` for tables of another version),
    and a final line it cannot take within a few seconds is appended to a
    local fallback file instead (``$TARNWICK_FALLBACK_FILE``, else
    ``$XDG_STATE_HOME/tarnwick/unsent-runs.jsonl``), with a warning naming
    it. If the final line cannot be written, the OSError is raised once
    the tracker is stopped and carries the record as its ``record``
    attribute; when the body raised, its exception propagates instead, with
    a note of the failure. ``tracker``, ``record`` and ``run_id`` hold the
    latest run of a context manager.

    ``gpu_type="auto"``: the GPUs this process may use, found through NVML
    (``tarnwick.hardware.detect_gpus``); ``num_gpus`` then says how many a
    rank drives. ``prices``: a price sheet (TOML) to price the run and its
    baseline from, without changing the catalogue (a type it does not list
    is priced from the catalogue); ``provider`` picks a provider section.
    ``budget_usd``: the budget ``check_budget`` compares against.
    ``per_rank``: in a distributed job, every rank also writes its own line.
    ``tags``: labels such as ``{"team": "nlp"}`` written in every line of the
    run, over those of the ``TARNWICK_TAGS`` variable (``team=nlp,project=x``)
    read when the ``track_cost`` is made. At most 20; keys of 1 to 64 of
    ``A-Z a-z 0-9 _ . -``; values of 1 to 256 characters without control
    characters; anything else raises TypeError or ValueError at the call.
    """

    @takes(RunOptions)
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self._use(RunOptions(*args, **kwargs))

    @classmethod
    def from_options(cls, options: RunOptions) -> track_cost:
        """A ``track_cost`` of ``options``, made once by the caller."""
        handle = cls.__new__(cls)
        handle._use(options)
        return handle

    def _use(self, options: RunOptions) -> None:
        self.options = options
        # The run going on, if any.
        self._run: Run | None = None
        # The latest run's tracker, id and (once it ended) report.
        self.tracker: cost_attribution.CostTracker | None = None
        self.run_id: str | None = None
        self.record: cost_attribution.CostReport | None = None
        self._budget_warned = False
        # Notes given before the run starts are its first.
        self._pending = Notes()

    # The options a caller may change between runs, as attributes; a change
    # is checked as at the call. memory_probe and budget_usd also reach the
    # run going on.
    run_name: Option[str | None] = Option()
    results_file: Option[PathArg | None] = Option()
    memory_probe: Option[Callable[[], float | None] | None] = Option()
    checkpoint_seconds: Option[float | None] = Option()
    budget_usd: Option[float | None] = Option()

    def _options_changed(self) -> None:
        run = self._run
        if run is not None:
            run.options = dataclasses.replace(run.options, memory_probe=self.options.memory_probe,
                                              budget_usd=self.options.budget_usd)

    # -- the run ----------------------------------------------------------

    def __enter__(self) -> cost_attribution.CostTracker:
        if self._run is not None:
            raise RuntimeError("this track_cost is already running; "
                               "a nested or concurrent run needs one of its own")
        run = Run.start(self.options, self._pending, REDUCE_TIMEOUT_SECONDS)
        self._run = run
        self.tracker, self.run_id, self.record = run.tracker, run.run_id, None
        self._budget_warned = False
        return run.tracker

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: types.TracebackType | None) -> Literal[False]:
        self._end(exc_type, exc)
        return False

    def end_unexplained(self, status: str, note: str) -> None:
        """End the run as ``status`` (``"failed"`` or ``"interrupted"``) when
        it stopped for a reason its code never saw, as when a framework calls
        no hook for an exception; ``error`` stays null and ``note`` says what
        is known. Does nothing when the run is not going."""
        if status not in ("failed", "interrupted"):
            raise ValueError(f'status must be "failed" or "interrupted", got {status!r}')
        if self._run is not None:
            self._run.notes.add(note, always=True)
        self._end(None, None, outcome=(status, None))

    def _end(self, exc_type: type[BaseException] | None, exc: BaseException | None,
             outcome: tuple[str, str | None] | None = None) -> None:
        run = self._run
        if run is None:
            return
        self._run = None
        self._pending = Notes()
        try:
            run.end(exc_type, exc, outcome)
        finally:
            self.record = run.record

    # -- for callbacks and training loops ---------------------------------

    def add_note(self, text: str) -> None:
        """Add a short text (cut to 200 characters) to the ``notes`` of this
        run's later lines. A run keeps its first 100 such notes; past those,
        one more note says how many were dropped."""
        if not isinstance(text, str):
            raise TypeError(f"a note must be a str, got {type(text).__name__}")
        self._notes().add(text)

    def _notes(self) -> Notes:
        return self._pending if self._run is None else self._run.notes

    def checkpoint(self) -> None:
        """Append a ``"running"`` line with the cost so far now, as the
        checkpoints do, for example right after feeding measurements that a
        run killed before its next checkpoint should not lose. Does nothing
        without a ``results_file``, with checkpoints off, or outside a run."""
        if self._run is not None:
            self._run.checkpoint()

    def projected_usd(self, fraction_done: float | None) -> float | None:
        """The forecast total cost of the run (``projected_cost_usd``) from its
        cost so far; None before the run starts or when the fraction is unknown."""
        if self.tracker is None:
            return None
        return projected_cost_usd(self.tracker.report().tarnwick_total_cost_usd, fraction_done)

    def check_budget(self, fraction_done: float | None = None, *,
                     cost_so_far_usd: float | None = None) -> bool:
        """True once the projected cost (with ``fraction_done``; the cost so far
        without) exceeds ``budget_usd``; the first time, one warning names
        both figures. False without a budget or before the run starts.
        ``cost_so_far_usd`` replaces this process's own cost, for a caller
        that knows the whole job's."""
        tracker = self.tracker
        if self.budget_usd is None or tracker is None:
            return False
        spent = (tracker.report().tarnwick_total_cost_usd if cost_so_far_usd is None
                 else cost_so_far_usd)
        projected = projected_cost_usd(spent, fraction_done)
        figure, what = ((spent, "cost so far") if projected is None
                        else (projected, "projected cost"))
        if not figure > self.budget_usd:
            return False
        if not self._budget_warned:
            self._budget_warned = True
            logger.warning("run %s: the %s $%s exceeds the budget $%s",
                           self.run_id, what, *_distinct_amounts(figure, self.budget_usd))
        return True

    def stopped_on_budget(self) -> None:
        """Note that the run was stopped because of its budget; it still ends
        as ``"finished"``."""
        self._notes().add("stopped on budget", always=True)

    # -- as a decorator ---------------------------------------------------

    def _fresh(self, func: Callable[..., Any]) -> track_cost:
        options = self.options
        if options.run_name is None:
            options = dataclasses.replace(options, run_name=func.__qualname__)
        return track_cost.from_options(options)

    def __call__(self, func: F) -> F:
        if inspect.isasyncgenfunction(func):
            raise TypeError(f"track_cost cannot decorate the async generator function "
                            f"{func.__qualname__}: decorate the function that consumes it")
        if inspect.iscoroutinefunction(func):
            @functools.wraps(func)
            async def tracked_coroutine(*args: Any, **kwargs: Any) -> Any:
                # The run spans the awaited call, in the task's own context.
                with self._fresh(func):
                    return await func(*args, **kwargs)
            return cast(F, tracked_coroutine)

        if inspect.isgeneratorfunction(func):
            @functools.wraps(func)
            def tracked_generator(*args: Any, **kwargs: Any) -> Generator[Any, Any, Any]:
                return (yield from _tracked_iteration(self._fresh(func), func, args, kwargs))
            return cast(F, tracked_generator)

        @functools.wraps(func)
        def tracked(*args: Any, **kwargs: Any) -> Any:
            # A fresh context per call, so recursive and concurrent calls
            # each get their own tracker.
            with self._fresh(func):
                return func(*args, **kwargs)
        return cast(F, tracked)


def _tracked_iteration(handle: track_cost, func: Callable[..., Generator[Any, Any, Any]],
                       args: tuple[Any, ...],
                       kwargs: dict[str, Any]) -> Generator[Any, Any, Any]:
    """Run the generator ``func(*args, **kwargs)`` as one run of ``handle``,
    from its first step until it finishes or is closed. Each step runs in a
    context of the generator's own, where ``current_tracker()`` is its tracker."""
    context = contextvars.copy_context()
    context.run(handle.__enter__)
    try:
        generator = context.run(func, *args, **kwargs)
        step, value = generator.send, None
        while True:
            try:
                item = context.run(step, value)
            except StopIteration as stop:
                result = stop.value
                break
            try:
                value = yield item
                step = generator.send
            except GeneratorExit:
                context.run(generator.close)
                raise
            except BaseException as thrown:  # noqa: BLE001 - thrown into the generator
                step, value = generator.throw, thrown
    except BaseException as exc:
        if not context.run(handle.__exit__, type(exc), exc, exc.__traceback__):
            raise
    context.run(handle.__exit__, None, None, None)
    return result
