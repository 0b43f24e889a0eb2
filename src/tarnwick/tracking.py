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

import contextvars
import datetime
import functools
import inspect
import logging
import math
import os
import signal
import socket
import threading
import time
import types
import uuid
from collections.abc import Callable
from typing import Any, TypeVar

from tarnwick import _distributed, _jobs, cost_attribution
from tarnwick._json import measured_fields
from tarnwick._results_file import append_line, check_appendable

__all__ = ["SCHEMA", "append_record", "current_tracker", "projected_cost_usd",
           "torch_peak_memory_gb", "track_cost"]

logger = logging.getLogger("tarnwick.tracking")

PathArg = str | os.PathLike[str]
F = TypeVar("F", bound=Callable[..., Any])

SCHEMA = 2
"""The version of the record format this module writes."""

REDUCE_TIMEOUT_SECONDS = 120.0
"""How long the ranks of a distributed job wait for each other at the end of
a run before each writes its own line instead of rank 0 writing the job's."""

# Memory sizes in the catalogue count 2**30 bytes to the GB.
_BYTES_PER_GB = 2 ** 30
_MEASUREMENTS = ("baseline_vram_gb", "tarnwick_vram_gb", "throughput_overhead_pct")

# What a line holds is bounded, so that it stays far below the longest line a
# reader takes (``_results_file.MAX_LINE_BYTES``), even with every character
# written as a 12-byte escape.
_NOTE_LENGTH = 200
_MAX_NOTES = 100
_MAX_NAME_CHARS = 1000

# How often a run whose job has no id yet looks for its process group.
_SETTLE_POLL_SECONDS = 1.0

_running = contextvars.ContextVar("tarnwick_running_tracker", default=None)


def current_tracker() -> cost_attribution.CostTracker | None:
    """The CostTracker of the innermost ``track_cost`` running in this thread
    or task, or None; lets a decorated function feed its measurements."""
    return _running.get()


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
        import torch  # type: ignore[import-not-found]
    except ImportError:
        return None
    if not torch.cuda.is_available():
        return None
    return torch.cuda.max_memory_allocated() / _BYTES_PER_GB


def _check_length(name, value):
    """Refuse a name (a run's, a GPU type's) longer than a line should hold."""
    if isinstance(value, str) and len(value) > _MAX_NAME_CHARS:
        raise ValueError(f"{name} must be at most {_MAX_NAME_CHARS} characters long, "
                         f"got {len(value)}")


def _dropped_note(count):
    return f"{count} more notes dropped: a run keeps its first {_MAX_NOTES}"


def _kept_notes(notes):
    """The first ``_MAX_NOTES`` of ``notes``, then one saying how many more
    were dropped."""
    if len(notes) <= _MAX_NOTES:
        return list(notes)
    return [*notes[:_MAX_NOTES], _dropped_note(len(notes) - _MAX_NOTES)]


def _error_name(exc_type):
    return exc_type.__name__[:_NOTE_LENGTH]


def _utc(timestamp):
    return datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc)


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _price_source(custom_hourly_rate, baseline_hourly_rate):
    custom = custom_hourly_rate is not None or baseline_hourly_rate is not None
    return {"source": "custom" if custom else "catalogue"}


def append_record(results_file: PathArg, record: cost_attribution.CostReport,
                  run_name: str | None = None,
                  finished_at: datetime.datetime | None = None) -> None:
    """Append ``record`` (a CostReport) to ``results_file`` as the one line
    of a finished run of its own: a new ``run_id``, every measurement marked
    measured, ``finished_at`` (default: now) and the sixteen record fields.

    Writers of the same file take turns, and a failed write leaves the file
    as it was: concurrent runs never mix lines, and no line is ever torn.
    Raises OSError naming the file when it cannot be written.
    """
    _check_length("run_name", run_name)
    if finished_at is None:
        finished_at = _now()
    measured = dict.fromkeys(_MEASUREMENTS, True)
    try:
        started_at = finished_at - datetime.timedelta(hours=record.training_hours)
    except (OverflowError, ValueError):
        # Hours no calendar holds (NaN, or beyond year 1): say it started when it ended.
        started_at = finished_at
    prices = _price_source(None, None)
    if cost_attribution.GPU_HOURLY_COSTS.get(record.gpu_type) != record.gpu_hourly_rate:
        prices = {"source": "custom"}
    line = _header(uuid.uuid4().hex, run_name, "finished", started_at, finished_at, finished_at)
    line.update(_placement_fields(None, None), checkpoint_seconds=None, measured=measured,
                error=None, notes=[], prices=prices, **measured_fields(record, measured))
    append_line(results_file, line)


def _header(run_id, run_name, status, started_at, updated_at, finished_at):
    return {
        "schema": SCHEMA, "run_id": run_id, "run_name": run_name, "status": status,
        "scope": "process", "started_at": started_at.isoformat(),
        "updated_at": updated_at.isoformat(),
        "finished_at": None if finished_at is None else finished_at.isoformat(),
        "host": socket.gethostname(), "pid": os.getpid(),
    }


def _placement_fields(place, job_id):
    if place is None or place.rank is None:
        return {"scope": "process", "job_id": None, "rank": None, "local_rank": None,
                "world_size": 1, "nodes": 1}
    return {"scope": "rank", "job_id": job_id, "rank": place.rank,
            "local_rank": place.local_rank, "world_size": place.world_size, "nodes": None}


class _MeasuringTracker(cost_attribution.CostTracker):
    """A CostTracker that notes which measurements were ever fed, so that a
    record can tell a measured 0 from nothing measured."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._fed = dict.fromkeys(_MEASUREMENTS, False)

    def update_baseline_vram(self, gb, oom_risk=False):
        super().update_baseline_vram(gb, oom_risk)
        self._fed["baseline_vram_gb"] = True

    def update_tarnwick_vram(self, gb):
        super().update_tarnwick_vram(gb)
        self._fed["tarnwick_vram_gb"] = True

    def update_throughput_overhead(self, percent):
        super().update_throughput_overhead(percent)
        self._fed["throughput_overhead_pct"] = True


def _probe_answer(answer):
    """The answer of a memory probe as a float, or None when it is not a
    finite number of at least 0."""
    if isinstance(answer, (bool, str, bytes)) or not hasattr(type(answer), "__float__"):
        return None
    try:
        value = float(answer)
    except Exception:
        # An answer of a type of the user's may raise anything from __float__.
        return None
    return value if math.isfinite(value) and value >= 0 else None


class _Checkpoints:
    """A daemon thread that calls ``write`` every ``interval`` seconds until
    stopped. Until ``settled()`` answers True it also asks it every
    ``_SETTLE_POLL_SECONDS``, and calls ``write`` at once when it does."""

    def __init__(self, interval, write, settled=None):
        self._interval = interval
        self._write = write
        self._settled = settled
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="tarnwick-checkpoints",
                                        daemon=True)
        self._thread.start()

    def _run(self):
        due = time.monotonic() + self._interval
        while True:
            wait = due - time.monotonic()
            if self._settled is not None:
                wait = min(wait, _SETTLE_POLL_SECONDS)
            if self._stop.wait(max(wait, 0.0)):
                return
            settled_now = self._settled is not None and self._settled()
            if settled_now:
                self._settled = None
            if settled_now or time.monotonic() >= due:
                self._write()
                due = time.monotonic() + self._interval

    def stop(self):
        self._stop.set()
        if self._thread is not threading.current_thread():
            self._thread.join()


class _Run:
    """The state of one run of a ``track_cost``: what its lines need."""

    def __init__(self, tracker, run_name, prices, job_id, path):
        self.tracker = tracker
        self.run_id = uuid.uuid4().hex
        self.run_name = run_name
        self.prices = prices
        # The launcher's id, else this process's own until the ranks of its
        # process group agree on one.
        self.job_id = job_id or uuid.uuid4().hex
        self.job_id_settled = job_id is not None
        # The results file as an absolute path, or None.
        self.path = path
        self.pid = os.getpid()
        self.token = None
        self.checkpoints = None
        self.previous_sigterm = None
        self.sigterm_handler = None
        # Set once the final line is being made: no checkpoint may follow it.
        self.closed = False
        # Set once the final line is written (or could not be): SIGTERM
        # before that, also while the ranks of a job wait for each other,
        # still leaves an "interrupted" line.
        self.ended = False
        # The thread appending a line of this run, if any. SIGTERM handled in
        # that very thread waits until the line is written (in
        # ``deferred_sigterm``): a second lock of the file from there would
        # wait for itself.
        self.appender = None
        self.deferred_sigterm = None
        self.interrupted = False
        # Reentrant: SIGTERM is handled in the main thread, which may hold it
        # while it writes the final line.
        self.lock = threading.RLock()
        # The job id of this run's latest line in the file; () before its first.
        self.latest_job_id = ()
        self.save_failed = False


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
    open for appending, else OSError, before the body runs. If the final
    line cannot be written, the OSError is raised once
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
    """

    def __init__(self, gpu_type: str = "A100 40GB", num_gpus: int | None = None, *,
                 custom_hourly_rate: float | None = None, baseline_gpu_type: str | None = None,
                 baseline_hourly_rate: float | None = None, run_name: str | None = None,
                 results_file: PathArg | None = None,
                 memory_probe: Callable[[], float | None] | None = None,
                 prices: PathArg | None = None, provider: str | None = None,
                 checkpoint_seconds: float | None = 300, handle_sigterm: bool = True,
                 per_rank: bool = False, budget_usd: float | None = None) -> None:
        if checkpoint_seconds is not None and (
                isinstance(checkpoint_seconds, bool)
                or not isinstance(checkpoint_seconds, (int, float))
                or not math.isfinite(checkpoint_seconds) or checkpoint_seconds <= 0):
            raise ValueError("checkpoint_seconds must be a finite number above 0, or None, "
                             f"got {checkpoint_seconds!r}")
        if budget_usd is not None and (
                isinstance(budget_usd, bool) or not isinstance(budget_usd, (int, float))
                or not math.isfinite(budget_usd) or budget_usd < 0):
            raise ValueError(
                f"budget_usd must be a finite number of at least 0, or None, got {budget_usd!r}")
        if run_name is not None and not isinstance(run_name, str):
            raise TypeError(f"run_name must be a str or None, got {type(run_name).__name__}")
        for name, value in (("run_name", run_name), ("gpu_type", gpu_type),
                            ("baseline_gpu_type", baseline_gpu_type)):
            _check_length(name, value)
        if provider is not None and prices is None:
            raise ValueError("provider needs a price sheet: pass prices as well")
        self._arguments = dict(
            gpu_type=gpu_type, num_gpus=num_gpus, custom_hourly_rate=custom_hourly_rate,
            baseline_gpu_type=baseline_gpu_type, baseline_hourly_rate=baseline_hourly_rate,
            run_name=run_name, results_file=results_file, memory_probe=memory_probe,
            prices=prices, provider=provider, checkpoint_seconds=checkpoint_seconds,
            handle_sigterm=handle_sigterm, per_rank=per_rank, budget_usd=budget_usd)
        self.run_name = run_name
        self.results_file = results_file
        self.memory_probe = memory_probe
        self.checkpoint_seconds = checkpoint_seconds
        self.budget_usd = budget_usd
        self.tracker = None
        self.record = None
        self.run_id = None
        self._run: _Run | None = None
        self._notes: list[str] = []
        # Notes of the user's past the first _MAX_NOTES, counted, not kept.
        self._dropped_notes = 0
        self._budget_warned = False

    # -- the run ----------------------------------------------------------

    def _tracker_and_prices(self):
        """A new tracker, where its rates come from, and notes on how its GPUs
        were found."""
        args = self._arguments
        gpu_type, num_gpus = args["gpu_type"], args["num_gpus"]
        rate, baseline_rate = args["custom_hourly_rate"], args["baseline_hourly_rate"]
        baseline_type = args["baseline_gpu_type"]
        prices = _price_source(rate, baseline_rate)
        rows = {}
        if args["prices"] is not None:
            from tarnwick.prices import open_price_sheet

            sheet = open_price_sheet(args["prices"], args["provider"])
            rows = {name: row.usd_per_hour for name, row in sheet.rows.items()}
            prices = {"source": "sheet", "path": sheet.path, "sha256": sheet.sha256}
            for key, value in (("sheet_source", sheet.source), ("as_of", sheet.as_of),
                               ("provider", sheet.provider)):
                if value is not None:
                    prices[key] = value
        notes, share = [], None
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
        tracker = _MeasuringTracker(
            gpu_type, 1 if num_gpus is None else num_gpus, custom_hourly_rate=rate,
            baseline_gpu_type=baseline_type, baseline_hourly_rate=baseline_rate)
        return tracker, prices, notes

    def __enter__(self) -> cost_attribution.CostTracker:
        if self._run is not None:
            raise RuntimeError("this track_cost is already running; "
                               "a nested or concurrent run needs one of its own")
        # 1. What can go wrong goes wrong here, before the body runs: the
        #    GPUs, the price sheet, the launcher's id, the results file.
        tracker, prices, notes = self._tracker_and_prices()
        job_id = _distributed.launcher_job_id()
        path = None
        if self.results_file is not None:
            # Resolved once: a chdir during the run must not split its lines.
            path = os.fspath(self.results_file)
            if not os.path.isabs(path):
                path = os.path.join(os.getcwdb() if isinstance(path, bytes) else os.getcwd(),
                                    path)
            check_appendable(path)
        self._notes.extend(notes)
        run = _Run(tracker, self.run_name, prices, job_id, path)
        self.tracker, self.record, self.run_id = tracker, None, run.run_id
        self._budget_warned = False
        # 2. The clock starts.
        tracker.start()
        run.token = _running.set(tracker)
        self._run = run
        # 3. SIGTERM is caught before the first line, so that a signal while
        #    the run waits for the file's lock still leaves "interrupted".
        if self._arguments["handle_sigterm"]:
            self._catch_sigterm(run)
        # 4. The first line, with the job's agreed id when its process group
        #    is already there, then the checkpoints.
        if path is not None and self.checkpoint_seconds is not None:
            self._checkpoint(run)
            run.checkpoints = _Checkpoints(
                self.checkpoint_seconds, functools.partial(self._checkpoint, run),
                None if run.job_id_settled else functools.partial(self._settle_job_id, run))
        else:
            with run.lock:
                self._agree_job_id(run)
        self._deliver_deferred_sigterm(run)
        return tracker

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: types.TracebackType | None) -> bool:
        return self._end(exc_type, exc)

    def end_unexplained(self, status: str, note: str) -> None:
        """End the run as ``status`` (``"failed"`` or ``"interrupted"``) when
        it stopped for a reason its code never saw, as when a framework calls
        no hook for an exception; ``error`` stays null and ``note`` says what
        is known. Does nothing when the run is not going."""
        if status not in ("failed", "interrupted"):
            raise ValueError(f'status must be "failed" or "interrupted", got {status!r}')
        if self._run is not None:
            self._note(note, always=True)
        self._end(None, None, outcome=(status, None))

    def _end(self, exc_type, exc, outcome=None):
        run = self._run
        if run is None:
            return False
        self._run = None
        run.closed = True
        try:
            self._stop_and_write(run, exc_type, exc, outcome)
        finally:
            run.ended = True
            # A SIGTERM that came while the final line was appended now only
            # passes on: the run has its final line.
            self._deliver_deferred_sigterm(run)
            # Only now: SIGTERM while the final line is made (the probe, the
            # wait for a job's ranks) still leaves an "interrupted" line.
            self._release_sigterm(run)
            self._notes = []
            self._dropped_notes = 0
        return False

    def _stop_and_write(self, run, exc_type, exc, outcome):
        try:
            _running.reset(run.token)
        except ValueError:
            # Exited from another context (a callback, another task): the
            # tracker still stops and the record is still written.
            pass
        if run.checkpoints is not None:
            run.checkpoints.stop()
        tracker = run.tracker
        tracker.stop()
        self._probe_memory(run)
        self.record = tracker.report()
        if outcome is not None:
            status, error = outcome
        elif exc_type is None:
            status, error = ("interrupted" if run.interrupted else "finished"), None
        elif issubclass(exc_type, Exception):
            status, error = "failed", _error_name(exc_type)
        else:
            # KeyboardInterrupt, SystemExit, a closed generator, a cancelled task.
            status = "interrupted"
            error = None if issubclass(exc_type, GeneratorExit) else _error_name(exc_type)
        try:
            self._write_final(run, status, error)
        except OSError as failure:
            failure.record = self.record
            if exc is None:
                raise
            exc.add_note(f"The cost record was not saved: {failure}")

    # -- lines ------------------------------------------------------------

    def _line(self, run, status, *, error=None, final=False, place=None, job_id=None):
        tracker = run.tracker
        started = _utc(tracker._start_time)
        if final:
            updated = finished = _utc(tracker._end_time) if tracker._end_time else _now()
        else:
            updated, finished = _now(), None
        if place is None:
            place = _distributed.placement(_distributed.process_group())
        self._agree_job_id(run)
        notes = list(self._notes)
        if self._dropped_notes:
            notes.append(_dropped_note(self._dropped_notes))
        line = _header(run.run_id, run.run_name, status, started, updated, finished)
        line.update(_placement_fields(place, job_id or run.job_id),
                    checkpoint_seconds=self.checkpoint_seconds, measured=dict(tracker._fed),
                    error=error, notes=notes, prices=dict(run.prices),
                    **measured_fields(tracker.report(), tracker._fed))
        return line

    def _append(self, run, line):
        if run.path is None:
            return
        run.appender = threading.get_ident()
        try:
            append_line(run.path, line)
        finally:
            run.appender = None
        if line["run_id"] == run.run_id:
            run.latest_job_id = line["job_id"]

    def _agree_job_id(self, run):
        """Once the process group is there, take the id its ranks agree on
        (``_distributed.agree_job_id``); tried once per run. Called with
        ``run.lock`` held. True once the matter is settled."""
        if not run.job_id_settled:
            dist = _distributed.process_group()
            if dist is not None:
                run.job_id_settled = True
                agreed = _distributed.agree_job_id(dist, run.job_id, REDUCE_TIMEOUT_SECONDS)
                if agreed is None:
                    logger.warning("run %s: the ranks of the job could not agree on its id; "
                                   "this rank's lines carry its own until the end",
                                   run.run_id)
                else:
                    run.job_id = agreed
        return run.job_id_settled

    def _settle_job_id(self, run):
        with run.lock:
            return run.closed or self._agree_job_id(run)

    def _checkpoint(self, run):
        with run.lock:
            if run.closed:
                return
            try:
                self._append(run, self._line(run, "running"))
            except Exception as error:
                # Never let a checkpoint end the thread or the run: a full
                # disk, or a process group torn down while the line was made.
                if not run.save_failed:
                    logger.warning("run %s: checkpoint not saved: %s", run.run_id, error)
                run.save_failed = True

    def _write_final(self, run, status, error):
        with run.lock:
            dist = _distributed.process_group()
            if dist is None:
                if run.path is not None:
                    self._append(run, self._line(run, status, error=error, final=True))
                return
            # Every rank of a group takes part, with a results file or not, so
            # that a job whose rank 0 alone names the file is still one record.
            self._write_job(run, dist, self._line(
                run, status, error=error, final=True, place=_distributed.placement(dist)))

    def _write_job(self, run, dist, mine):
        """The lowest rank that can append to its results file (rank 0, as a
        rule) writes the job's record from every rank's final line."""
        # Whether this rank can write: None without a results file.
        unwritable = None
        if run.path is not None:
            try:
                check_appendable(run.path)
            except OSError as error:
                unwritable = error
        gathered = _distributed.gather(
            dist, {"line": mine, "writes": None if run.path is None else unwritable is None},
            REDUCE_TIMEOUT_SECONDS)
        if gathered is None:
            logger.warning("run %s: the ranks of the job could not be gathered within %g s "
                           "(a rank did not reach the end of its run, or the group failed); "
                           "this rank's line stands alone", run.run_id, REDUCE_TIMEOUT_SECONDS)
            mine["notes"].append("the job's ranks could not be gathered; this rank's own line")
            self._append(run, mine)
            return
        lines = [item["line"] for item in gathered]
        writers = [line["rank"] for line, item in zip(lines, gathered) if item["writes"]]
        # The launcher's id when there is one, else rank 0's, for every rank.
        job_id = lines[0]["job_id"]
        for line in (*lines, mine):
            line["job_id"] = job_id
        if unwritable is not None:
            if not writers:
                raise unwritable
            logger.warning("run %s: %s; rank %d writes the job's record", run.run_id,
                           unwritable, writers[0])
            return
        if self._arguments["per_rank"] or run.latest_job_id not in ((), job_id):
            # Also closes this rank's checkpoints, when the latest carried
            # another id (the group came after it, or could not agree).
            self._append(run, mine)
        if writers and mine["rank"] == writers[0]:
            job = _jobs.combine(lines)
            job["run_id"] = uuid.uuid4().hex
            failed = [line["rank"] for line, item in zip(lines, gathered)
                      if item["writes"] is False and line["rank"] < mine["rank"]]
            if failed:
                job["notes"].append(
                    f"rank {mine['rank']} wrote the job's record: "
                    + (f"rank {failed[0]} could not append to its results file"
                       if len(failed) == 1 else
                       f"ranks {', '.join(map(str, failed))} could not append to their "
                       "results files"))
            job["notes"] = _kept_notes(job["notes"])
            self._append(run, job)

    def _probe_memory(self, run):
        probe = self.memory_probe
        if probe is None:
            return
        try:
            answer = probe()
        except Exception as exc:
            self._probe_failed(run, f"memory probe raised {type(exc).__name__}")
            return
        if answer is None:
            logger.warning("run %s: the memory probe measured nothing; "
                           "tarnwick_vram_gb is not measured", run.run_id)
            return
        value = _probe_answer(answer)
        if value is None:
            shown = repr(answer) if isinstance(answer, (int, float)) else type(answer).__name__
            self._probe_failed(run, f"memory probe answered {shown[:40]}, "
                                    "not a finite number of at least 0")
            return
        run.tracker.update_tarnwick_vram(value)

    def _probe_failed(self, run, text):
        logger.warning("run %s: %s; tarnwick_vram_gb is not measured", run.run_id, text)
        self._note(text, always=True)

    # -- SIGTERM ----------------------------------------------------------

    def _catch_sigterm(self, run):
        if (not hasattr(signal, "SIGTERM") or os.name != "posix"
                or threading.current_thread() is not threading.main_thread()):
            return

        def on_sigterm(signum, frame):
            # A forked child (a data loader's worker) inherits the handler
            # but is not the run: it only passes the signal on.
            if not run.ended and os.getpid() == run.pid:
                if run.appender == threading.get_ident():
                    # Handled once the line being appended is written.
                    run.deferred_sigterm = (signum, frame)
                    return
                run.interrupted = True
                if run.checkpoints is not None:
                    run.checkpoints.stop()
                self._write_interrupted(run)
            previous = run.previous_sigterm
            if callable(previous):
                previous(signum, frame)
            elif previous != signal.SIG_IGN:
                # The default action (or a handler set outside Python): end the process.
                signal.signal(signum, signal.SIG_DFL)
                os.kill(os.getpid(), signum)

        run.previous_sigterm = signal.getsignal(signal.SIGTERM)
        signal.signal(signal.SIGTERM, on_sigterm)
        run.sigterm_handler = on_sigterm

    def _deliver_deferred_sigterm(self, run):
        """Handle a SIGTERM that came while this thread appended a line."""
        pending, run.deferred_sigterm = run.deferred_sigterm, None
        if pending is not None and threading.current_thread() is threading.main_thread():
            run.sigterm_handler(*pending)

    def _write_interrupted(self, run):
        if run.path is None:
            return
        with run.lock:
            if run.ended:
                return  # its final line was written from another thread meanwhile
            try:
                # No collective here: the other ranks may be anywhere.
                self._append(run, self._line(run, "interrupted", final=False)
                             | {"finished_at": _now().isoformat()})
            except OSError as error:
                logger.warning("run %s: interrupted line not saved: %s", run.run_id, error)

    def _release_sigterm(self, run):
        handler = run.sigterm_handler
        if handler is None or threading.current_thread() is not threading.main_thread():
            # From another thread the handler stays; once the run has ended
            # it only passes SIGTERM on to the previous handler.
            return
        if signal.getsignal(signal.SIGTERM) is handler:
            previous = run.previous_sigterm
            signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)

    # -- for callbacks and training loops ---------------------------------

    def add_note(self, text: str) -> None:
        """Add a short text (cut to 200 characters) to the ``notes`` of this
        run's later lines. A run keeps its first 100 such notes; past those,
        one more note says how many were dropped."""
        if not isinstance(text, str):
            raise TypeError(f"a note must be a str, got {type(text).__name__}")
        self._note(text)

    def _note(self, text, always=False):
        # The run's own notes (a failed probe, the budget) are few and always kept.
        if always or len(self._notes) < _MAX_NOTES:
            self._notes.append(" ".join(text.split())[:_NOTE_LENGTH])
        else:
            self._dropped_notes += 1

    def checkpoint(self) -> None:
        """Append a ``"running"`` line with the cost so far now, as the
        checkpoints do, for example right after feeding measurements that a
        run killed before its next checkpoint should not lose. Does nothing
        without a ``results_file``, with checkpoints off, or outside a run."""
        run = self._run
        if run is not None and run.path is not None and self.checkpoint_seconds is not None:
            self._checkpoint(run)
            self._deliver_deferred_sigterm(run)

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
        if self.budget_usd is None or self.tracker is None:
            return False
        spent = (self.tracker.report().tarnwick_total_cost_usd if cost_so_far_usd is None
                 else cost_so_far_usd)
        projected = projected_cost_usd(spent, fraction_done)
        figure, what = (spent, "cost so far") if projected is None else (projected, "projected cost")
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
        self._note("stopped on budget", always=True)

    # -- as a decorator ---------------------------------------------------

    def _fresh(self, func):
        arguments = dict(self._arguments)
        if arguments["run_name"] is None:
            arguments["run_name"] = func.__qualname__
        return track_cost(**arguments)

    def __call__(self, func: F) -> F:
        if inspect.isasyncgenfunction(func):
            raise TypeError(f"track_cost cannot decorate the async generator function "
                            f"{func.__qualname__}: decorate the function that consumes it")
        if inspect.iscoroutinefunction(func):
            @functools.wraps(func)
            async def tracked_coroutine(*args, **kwargs):
                # The run spans the awaited call, in the task's own context.
                with self._fresh(func):
                    return await func(*args, **kwargs)
            return tracked_coroutine  # type: ignore[return-value]

        if inspect.isgeneratorfunction(func):
            @functools.wraps(func)
            def tracked_generator(*args, **kwargs):
                return (yield from _tracked_iteration(self._fresh(func), func, args, kwargs))
            return tracked_generator  # type: ignore[return-value]

        @functools.wraps(func)
        def tracked(*args, **kwargs):
            # A fresh context per call, so recursive and concurrent calls
            # each get their own tracker.
            with self._fresh(func):
                return func(*args, **kwargs)
        return tracked  # type: ignore[return-value]


def _tracked_iteration(handle, func, args, kwargs):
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
            except BaseException as thrown:
                step, value = generator.throw, thrown
    except BaseException as exc:
        if not context.run(handle.__exit__, type(exc), exc, exc.__traceback__):
            raise
    context.run(handle.__exit__, None, None, None)
    return result
