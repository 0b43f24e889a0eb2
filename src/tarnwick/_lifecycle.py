"""The life of one tracked run, from its start to its final line, and who
ends it when the process ends first.

A run's state (``State``) moves one way::

    GOING --SIGTERM--> INTERRUPTED
      |                    |
      +--------------------+--> CLOSING --> ENDED

GOING: the clock runs and checkpoints are written. INTERRUPTED: SIGTERM came;
an ``"interrupted"`` line is written and the checkpoints stop, but the
previous handler may let the body go on. CLOSING: the final line is being
made; no checkpoint may follow, and SIGTERM still leaves an ``"interrupted"``
line. ENDED: the final line is written, or could not be.

``Run`` owns that state, the checkpoint thread, the SIGTERM handler, the
assembly of its lines and the job's record. ``watch``/``forget`` end the runs
a framework left open when the process ends (a chained ``sys.excepthook``,
then ``atexit``).
"""

from __future__ import annotations

import atexit
import contextvars
import datetime
import enum
import logging
import os
import signal
import sys
import threading
import time
import uuid
from collections.abc import Callable
from types import FrameType, TracebackType
from typing import Any

from tarnwick import _distributed, _jobs, _record
from tarnwick._json import measured_fields
from tarnwick._options import RunOptions
from tarnwick._pricing import MeasuringTracker, probe_answer, run_tracker
from tarnwick._sink import Sink, open_sink
from tarnwick.cost_attribution import CostReport

__all__ = ["Notes", "Run", "State", "current_tracker", "forget", "watch"]

logger = logging.getLogger("tarnwick.tracking")

# How often a run whose job has no id yet looks for its process group.
_SETTLE_POLL_SECONDS = 1.0

_running: contextvars.ContextVar[MeasuringTracker | None] = contextvars.ContextVar(
    "tarnwick_running_tracker", default=None)

_SigtermHandler = Callable[[int, FrameType | None], Any]


def current_tracker() -> MeasuringTracker | None:
    """The tracker of the innermost run going on in this thread or task."""
    return _running.get()


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.UTC)


class State(enum.Enum):
    """Where a run is in its life; see the module's docstring."""

    GOING = "going"
    INTERRUPTED = "interrupted"
    CLOSING = "closing"
    ENDED = "ended"


# The moves a run makes; anything else is a fault of this module.
_MOVES = {
    State.GOING: {State.INTERRUPTED, State.CLOSING},
    State.INTERRUPTED: {State.CLOSING},
    State.CLOSING: {State.ENDED},
    State.ENDED: set(),
}


class Notes:
    """The notes of a run: the user's first ``MAX_NOTES`` kept, the rest
    counted; the run's own (a failed probe, the budget) always kept."""

    def __init__(self) -> None:
        self._kept: list[str] = []
        self._dropped = 0

    def add(self, text: str, always: bool = False) -> None:
        if always or len(self._kept) < _record.MAX_NOTES:
            self._kept.append(_record.note_text(text))
        else:
            self._dropped += 1

    def extend(self, texts: list[str]) -> None:
        self._kept.extend(texts)

    def as_list(self) -> list[str]:
        notes = list(self._kept)
        if self._dropped:
            notes.append(_record.dropped_note(self._dropped))
        return notes


class _Checkpoints:
    """A daemon thread that calls ``write`` every ``interval`` seconds until
    stopped. Until ``settled()`` answers True it also asks it every
    ``_SETTLE_POLL_SECONDS``, and calls ``write`` at once when it does."""

    def __init__(self, interval: float, write: Callable[[], None],
                 settled: Callable[[], bool] | None = None) -> None:
        self._interval = interval
        self._write = write
        self._settled = settled
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="tarnwick-checkpoints",
                                        daemon=True)
        self._thread.start()

    def _run(self) -> None:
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

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not threading.current_thread():
            self._thread.join()


class Run:
    """One run: its state, its lines, its checkpoints and its SIGTERM handler.

    Made by ``start``, which runs every check that can fail before the body
    does; ended once by ``end``.
    """

    def __init__(self, options: RunOptions, tracker: MeasuringTracker,
                 prices: dict[str, Any], job_id: str | None, sink: Sink | None,
                 notes: Notes, reduce_timeout: float) -> None:
        self.options = options
        self.tracker = tracker
        self.run_id = uuid.uuid4().hex
        self.prices = prices
        # The launcher's id, else this process's own until the ranks of its
        # process group agree on one.
        self.job_id = job_id or uuid.uuid4().hex
        self.job_id_settled = job_id is not None
        # Where the lines go (a results file or a store), or None.
        self.sink = sink
        self.notes = notes
        self.reduce_timeout = reduce_timeout
        self.state = State.GOING
        # A SIGTERM came before the end: the run ends "interrupted", also
        # when it came while CLOSING.
        self.interrupted = False
        self.record: CostReport | None = None
        self.pid = os.getpid()
        self._token: contextvars.Token[MeasuringTracker | None] | None = None
        self._checkpoints: _Checkpoints | None = None
        self._previous_sigterm: Any = None
        self._sigterm_handler: _SigtermHandler | None = None
        # The thread appending a line of this run, if any. SIGTERM handled in
        # that very thread waits until the line is written (in
        # ``_deferred_sigterm``): a second lock of the file from there would
        # wait for itself.
        self._appender: int | None = None
        self._deferred_sigterm: tuple[int, FrameType | None] | None = None
        # Reentrant: SIGTERM is handled in the main thread, which may hold it
        # while it writes the final line.
        self._lock = threading.RLock()
        # The job id of this run's latest line in the file; () before its first.
        self._latest_job_id: str | tuple[()] | None = ()
        self._save_failed = False

    def _move(self, state: State) -> None:
        if state not in _MOVES[self.state]:
            raise RuntimeError(f"a run cannot go from {self.state.value} to {state.value}")
        self.state = state

    @property
    def closed(self) -> bool:
        """The final line is being made, or was: no checkpoint may follow."""
        return self.state in (State.CLOSING, State.ENDED)

    # -- start ------------------------------------------------------------

    @classmethod
    def start(cls, options: RunOptions, notes: Notes, reduce_timeout: float) -> Run:
        """Start a run of ``options`` with ``notes`` so far: its tracker's clock,
        its SIGTERM handler, its first line and its checkpoints."""
        # 1. What can go wrong goes wrong here, before the body runs: the
        #    GPUs, the price sheet, the launcher's id, the results target.
        tracker, prices, detection_notes = run_tracker(options)
        job_id = _distributed.launcher_job_id()
        sink = open_sink(options.results_file)
        try:
            notes.extend(detection_notes)
            run = cls(options, tracker, prices, job_id, sink, notes, reduce_timeout)
            run._begin()
        except BaseException:
            # Interrupted before the body (Ctrl-C during the first line): the
            # store's connection is let go.
            if sink is not None:
                sink.close()
            raise
        return run

    def _begin(self) -> None:
        options = self.options
        # 2. The clock starts.
        self.tracker.start()
        self._token = _running.set(self.tracker)
        # 3. SIGTERM is caught before the first line, so that a signal while
        #    the run waits for the file's lock still leaves "interrupted".
        if options.handle_sigterm:
            self._catch_sigterm()
        # 4. The first line, with the job's agreed id when its process group
        #    is already there, then the checkpoints.
        if self.sink is not None and options.checkpoint_seconds is not None:
            self._checkpoint()
            self._checkpoints = _Checkpoints(
                options.checkpoint_seconds, self._checkpoint,
                None if self.job_id_settled else self._settle_job_id)
        else:
            with self._lock:
                self._agree_job_id()
        self._deliver_deferred_sigterm()

    # -- end --------------------------------------------------------------

    def end(self, exc_type: type[BaseException] | None, exc: BaseException | None,
            outcome: tuple[str, str | None] | None = None) -> None:
        """End the run: as ``outcome`` (status, error) when given, else as the
        body ended (``exc_type``). Raises the OSError of a final line not
        written, unless the body raised ``exc``, which then gets a note."""
        self._move(State.CLOSING)
        try:
            self._stop_and_write(exc_type, exc, outcome)
        finally:
            self._move(State.ENDED)
            # A SIGTERM that came while the final line was appended now only
            # passes on: the run has its final line.
            self._deliver_deferred_sigterm()
            # Only now: SIGTERM while the final line is made (the probe, the
            # wait for a job's ranks) still leaves an "interrupted" line.
            self._release_sigterm()
            if self.sink is not None:
                self.sink.close()

    def _stop_and_write(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        outcome: tuple[str, str | None] | None) -> None:
        # 1. The run leaves its context.
        try:
            if self._token is not None:
                _running.reset(self._token)
        except ValueError:
            # Exited from another context (a callback, another task): the
            # tracker still stops and the record is still written.
            pass
        # 2. The checkpoints stop, then the clock.
        if self._checkpoints is not None:
            self._checkpoints.stop()
        self.tracker.stop()
        # 3. The memory probe is read, and the run priced.
        self._probe_memory()
        self.record = self.tracker.report()
        # 4. How it ended.
        if outcome is not None:
            status, error = outcome
        elif exc_type is None:
            status, error = ("interrupted" if self.interrupted else "finished"), None
        elif issubclass(exc_type, Exception):
            status, error = "failed", _record.error_name(exc_type)
        else:
            # KeyboardInterrupt, SystemExit, a closed generator, a cancelled task.
            status = "interrupted"
            error = None if issubclass(exc_type, GeneratorExit) else _record.error_name(exc_type)
        # 5. The final line, or the job's record.
        try:
            self._write_final(status, error)
        except OSError as failure:
            failure.record = self.record  # type: ignore[attr-defined]
            if exc is None:
                raise
            exc.add_note(f"The cost record was not saved: {failure}")

    # -- lines ------------------------------------------------------------

    def _line(self, status: str, *, error: str | None = None, final: bool = False,
              place: _distributed.Placement | None = None) -> dict[str, Any]:
        tracker = self.tracker
        started = tracker.started_at() or _now()
        finished: datetime.datetime | None
        if final:
            updated = finished = tracker.stopped_at() or _now()
        else:
            updated, finished = _now(), None
        if place is None:
            place = _distributed.placement(_distributed.process_group())
        self._agree_job_id()
        fed = tracker.fed()
        line = _record.header(self.run_id, self.options.run_name, status, started, updated,
                              finished)
        line.update(_record.placement_fields(place, self.job_id),
                    checkpoint_seconds=self.options.checkpoint_seconds, measured=fed,
                    error=error, notes=self.notes.as_list(), prices=dict(self.prices),
                    tags=dict(self.options.tags or {}), **measured_fields(tracker.report(), fed))
        return line

    def _append(self, line: dict[str, Any], last: bool = False) -> None:
        """Append ``line``; ``last``: a run's final or interrupted line, which
        the sink tries harder to keep."""
        if self.sink is None:
            return
        self._appender = threading.get_ident()
        try:
            if last:
                self.sink.append_final(line)
            else:
                self.sink.append(line)
        finally:
            self._appender = None
        if line["run_id"] == self.run_id:
            self._latest_job_id = line["job_id"]

    def _agree_job_id(self) -> bool:
        """Once the process group is there, take the id its ranks agree on
        (``_distributed.agree_job_id``); tried once per run. Called with
        the lock held. True once the matter is settled."""
        if not self.job_id_settled:
            dist = _distributed.process_group()
            if dist is not None:
                self.job_id_settled = True
                agreed = _distributed.agree_job_id(dist, self.job_id, self.reduce_timeout)
                if agreed is None:
                    logger.warning("run %s: the ranks of the job could not agree on its id; "
                                   "this rank's lines carry its own until the end",
                                   self.run_id)
                else:
                    self.job_id = agreed
        return self.job_id_settled

    def _settle_job_id(self) -> bool:
        with self._lock:
            return self.closed or self._agree_job_id()

    def _checkpoint(self) -> None:
        with self._lock:
            if self.closed:
                return
            try:
                self._append(self._line("running"))
            except Exception as error:  # noqa: BLE001
                # Never let a checkpoint end the thread or the run: a full
                # disk, or a process group torn down while the line was made.
                if not self._save_failed:
                    logger.warning("run %s: checkpoint not saved: %s", self.run_id, error)
                self._save_failed = True

    def checkpoint(self) -> None:
        """Append a ``"running"`` line now, as the checkpoints do; nothing
        without a results file or with checkpoints off."""
        if self.sink is not None and self.options.checkpoint_seconds is not None:
            self._checkpoint()
            self._deliver_deferred_sigterm()

    def _write_final(self, status: str, error: str | None) -> None:
        with self._lock:
            dist = _distributed.process_group()
            if dist is None:
                if self.sink is not None:
                    self._append(self._line(status, error=error, final=True), last=True)
                return
            # Every rank of a group takes part, with a results file or not, so
            # that a job whose rank 0 alone names the file is still one record.
            self._write_job(dist, self._line(
                status, error=error, final=True, place=_distributed.placement(dist)))

    def _write_job(self, dist: Any, mine: dict[str, Any]) -> None:
        """The lowest rank that can append to its results file (rank 0, as a
        rule) writes the job's record from every rank's final line."""
        # 1. Whether this rank can write: None without a results target.
        unwritable = None
        if self.sink is not None:
            try:
                self.sink.check()
            except OSError as error:
                unwritable = error
        # 2. Every rank's final line, and whether it can write.
        item: dict[str, Any] = {
            "line": mine, "writes": None if self.sink is None else unwritable is None}
        gathered = _distributed.gather(dist, item, self.reduce_timeout)
        if gathered is None:
            logger.warning("run %s: the ranks of the job could not be gathered within %g s "
                           "(a rank did not reach the end of its run, or the group failed); "
                           "this rank's line stands alone", self.run_id, self.reduce_timeout)
            mine["notes"].append("the job's ranks could not be gathered; this rank's own line")
            self._append(mine, last=True)
            return
        lines = [item["line"] for item in gathered]
        writers = [line["rank"] for line, item in zip(lines, gathered, strict=True)
                   if item["writes"]]
        # 3. The launcher's id when there is one, else rank 0's, for every rank.
        job_id = lines[0]["job_id"]
        for line in (*lines, mine):
            line["job_id"] = job_id
        if unwritable is not None:
            if not writers:
                raise unwritable
            logger.warning("run %s: %s; rank %d writes the job's record", self.run_id,
                           unwritable, writers[0])
            return
        # 4. This rank's own line, when it is asked for or closes checkpoints.
        if self.options.per_rank or self._latest_job_id not in ((), job_id):
            # Also closes this rank's checkpoints, when the latest carried
            # another id (the group came after it, or could not agree).
            self._append(mine, last=True)
        # 5. The job's record, by the first rank that can write it.
        if writers and mine["rank"] == writers[0]:
            job = _jobs.combine(lines)
            job["run_id"] = uuid.uuid4().hex
            failed = [line["rank"] for line, item in zip(lines, gathered, strict=True)
                      if item["writes"] is False and line["rank"] < mine["rank"]]
            if failed:
                job["notes"].append(
                    f"rank {mine['rank']} wrote the job's record: "
                    + (f"rank {failed[0]} could not append to its results file"
                       if len(failed) == 1 else
                       f"ranks {', '.join(map(str, failed))} could not append to their "
                       "results files"))
            job["notes"] = _record.kept_notes(job["notes"])
            self._append(job, last=True)

    def _probe_memory(self) -> None:
        probe = self.options.memory_probe
        if probe is None:
            return
        try:
            answer = probe()
        except Exception as exc:  # noqa: BLE001 - a probe must not cost the record
            self._probe_failed(f"memory probe raised {type(exc).__name__}")
            return
        if answer is None:
            logger.warning("run %s: the memory probe measured nothing; "
                           "tarnwick_vram_gb is not measured", self.run_id)
            return
        value = probe_answer(answer)
        if value is None:
            shown = repr(answer) if isinstance(answer, (int, float)) else type(answer).__name__
            self._probe_failed(f"memory probe answered {shown[:40]}, "
                               "not a finite number of at least 0")
            return
        self.tracker.update_tarnwick_vram(value)

    def _probe_failed(self, text: str) -> None:
        logger.warning("run %s: %s; tarnwick_vram_gb is not measured", self.run_id, text)
        self.notes.add(text, always=True)

    # -- SIGTERM ----------------------------------------------------------

    def _catch_sigterm(self) -> None:
        if (not hasattr(signal, "SIGTERM") or os.name != "posix"
                or threading.current_thread() is not threading.main_thread()):
            return
        self._previous_sigterm = signal.getsignal(signal.SIGTERM)
        signal.signal(signal.SIGTERM, self._on_sigterm)
        self._sigterm_handler = self._on_sigterm

    def _on_sigterm(self, signum: int, frame: FrameType | None) -> None:
        # A forked child (a data loader's worker) inherits the handler but is
        # not the run: it only passes the signal on.
        if self.state is not State.ENDED and os.getpid() == self.pid:
            if self._appender == threading.get_ident():
                # Handled once the line being appended is written.
                self._deferred_sigterm = (signum, frame)
                return
            self.interrupted = True
            if self.state is State.GOING:
                self._move(State.INTERRUPTED)
            if self._checkpoints is not None:
                self._checkpoints.stop()
            self._write_interrupted()
        previous = self._previous_sigterm
        if callable(previous):
            previous(signum, frame)
        elif previous != signal.SIG_IGN:
            # The default action (or a handler set outside Python): end the process.
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)

    def _deliver_deferred_sigterm(self) -> None:
        """Handle a SIGTERM that came while this thread appended a line."""
        pending, self._deferred_sigterm = self._deferred_sigterm, None
        if (pending is not None and self._sigterm_handler is not None
                and threading.current_thread() is threading.main_thread()):
            self._sigterm_handler(*pending)

    def _write_interrupted(self) -> None:
        if self.sink is None:
            return
        with self._lock:
            if self.state is State.ENDED:
                return  # its final line was written from another thread meanwhile
            try:
                # No collective here: the other ranks may be anywhere.
                self._append(self._line("interrupted", final=False)
                             | {"finished_at": _now().isoformat()}, last=True)
            except OSError as error:
                logger.warning("run %s: interrupted line not saved: %s", self.run_id, error)

    def _release_sigterm(self) -> None:
        handler = self._sigterm_handler
        if handler is None or threading.current_thread() is not threading.main_thread():
            # From another thread the handler stays; once the run has ended
            # it only passes SIGTERM on to the previous handler.
            return
        if signal.getsignal(signal.SIGTERM) == handler:
            previous = self._previous_sigterm
            signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)


# -- runs a framework left open when the process ends -----------------------

# Each open run's closer, called with the exception that ended the process,
# or None at a plain exit.
Closer = Callable[[BaseException | None], None]

_exit_lock = threading.Lock()
_open: dict[int, Closer] = {}
_exit_hooks_installed = False


def watch(key: object, close: Closer) -> None:
    """Have ``close`` called if the process ends while ``key`` is watched:
    by a chained ``sys.excepthook`` with the exception that ends it (before
    the traceback is printed), else at ``atexit`` with None."""
    global _exit_hooks_installed
    with _exit_lock:
        _open[id(key)] = close
        if not _exit_hooks_installed:
            _exit_hooks_installed = True
            previous = sys.excepthook

            def excepthook(exc_type: type[BaseException], exc: BaseException,
                           tb: TracebackType | None) -> None:
                _close_all(exc)
                previous(exc_type, exc, tb)

            sys.excepthook = excepthook
            atexit.register(_close_all, None)


def forget(key: object) -> None:
    """Stop watching ``key``: its run has ended."""
    with _exit_lock:
        _open.pop(id(key), None)


def _close_all(exc: BaseException | None) -> None:
    with _exit_lock:
        closers = list(_open.values())
        _open.clear()
    for close in closers:
        try:
            close(exc)
        except Exception as error:  # noqa: BLE001 - the process is ending; say why, go on
            print(f"tarnwick: could not end an open cost run: {type(error).__name__}: {error}",
                  file=sys.stderr)
