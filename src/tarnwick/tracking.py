"""Cost tracking that starts and stops itself around a block or a call.

    from tarnwick.tracking import track_cost

    with track_cost("A100 40GB", 4, results_file="runs.jsonl") as tracker:
        tracker.update_baseline_vram(70.0, oom_risk=True)
        train()
    print(tracker.report())

Nothing here changes the extension's tables or classes.
"""

import contextvars
import datetime
import fcntl
import functools
import json
import os

from tarnwick import cost_attribution
from tarnwick._json import record_fields

__all__ = ["append_record", "current_tracker", "torch_peak_memory_gb", "track_cost"]

# Memory sizes in the catalogue count 2**30 bytes to the GB.
_BYTES_PER_GB = 2 ** 30

_running = contextvars.ContextVar("tarnwick_running_tracker", default=None)


def current_tracker():
    """The CostTracker of the innermost ``track_cost`` running in this thread
    or task, or None; lets a decorated function feed its measurements."""
    return _running.get()


def append_record(results_file, record, run_name=None, finished_at=None):
    """Append ``record`` (a CostReport) to ``results_file`` as one JSON line.

    The line holds ``run_name``, ``finished_at`` (ISO 8601, UTC; now when
    not given) and the sixteen record fields, non-finite numbers as null.
    Writers of the same file take turns, so concurrent runs never mix lines.
    Raises OSError naming the file when it cannot be written.
    """
    if finished_at is None:
        finished_at = datetime.datetime.now(datetime.timezone.utc)
    line = {"run_name": run_name, "finished_at": finished_at.isoformat(),
            **record_fields(record)}
    # ASCII only: no character inside a value can pass for a line break.
    data = memoryview((json.dumps(line, allow_nan=False) + "\n").encode("ascii"))
    try:
        fd = os.open(results_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            while data:
                data = data[os.write(fd, data):]
        finally:
            os.close(fd)
    except OSError as exc:
        raise OSError(exc.errno, f"cannot append the cost record: {exc.strerror}",
                      os.fspath(results_file)) from exc


def torch_peak_memory_gb():
    """Peak memory PyTorch has allocated on the current CUDA device, in GB,
    since the process started or ``torch.cuda.reset_peak_memory_stats()``.
    None when torch cannot be imported or CUDA is not available."""
    try:
        import torch
    except ImportError:
        return None
    if not torch.cuda.is_available():
        return None
    return torch.cuda.max_memory_allocated() / _BYTES_PER_GB


class track_cost:
    """Track the cost of a ``with`` block, or of every call of a decorated
    function, with a new ``CostTracker`` each time.

    The tracker is started on entry and stopped on exit, also when the body
    raises (the exception still propagates). As a context manager it yields
    the tracker; inside a decorated function ``current_tracker()`` gives it.
    On exit ``memory_probe()``, when given and not None, is recorded as the
    VRAM with Tarnwick, and with ``results_file`` the record is appended by
    ``append_record``. If that fails, the OSError is raised once the tracker
    is stopped and carries the record as its ``record`` attribute; when the
    body raised, its exception propagates instead, with a note of the failure.
    ``tracker`` and ``record`` hold the latest run of a context manager.
    """

    def __init__(self, gpu_type="A100 40GB", num_gpus=1, *, custom_hourly_rate=None,
                 baseline_gpu_type=None, baseline_hourly_rate=None, run_name=None,
                 results_file=None, memory_probe=None):
        self._tracker_arguments = dict(
            gpu_type=gpu_type, num_gpus=num_gpus, custom_hourly_rate=custom_hourly_rate,
            baseline_gpu_type=baseline_gpu_type, baseline_hourly_rate=baseline_hourly_rate)
        self.run_name = run_name
        self.results_file = results_file
        self.memory_probe = memory_probe
        self.tracker = None
        self.record = None
        self._token = None

    def __enter__(self):
        if self._token is not None:
            raise RuntimeError("this track_cost is already running; "
                               "a nested or concurrent run needs one of its own")
        self.tracker = cost_attribution.CostTracker(**self._tracker_arguments)
        self.record = None
        self.tracker.start()
        self._token = _running.set(self.tracker)
        return self.tracker

    def __exit__(self, exc_type, exc, traceback):
        _running.reset(self._token)
        self._token = None
        tracker = self.tracker
        tracker.stop()
        if self.memory_probe is not None:
            peak_gb = self.memory_probe()
            if peak_gb is not None:
                tracker.update_tarnwick_vram(peak_gb)
        self.record = tracker.report()
        if self.results_file is None:
            return False
        finished_at = datetime.datetime.fromtimestamp(tracker._end_time, datetime.timezone.utc)
        try:
            append_record(self.results_file, self.record, self.run_name, finished_at)
        except OSError as error:
            error.record = self.record
            if exc is None:
                raise
            exc.add_note(f"The cost record was not saved: {error}")
        return False

    def __call__(self, func):
        @functools.wraps(func)
        def tracked(*args, **kwargs):
            # A fresh context per call, so recursive and concurrent calls
            # each get their own tracker.
            with track_cost(**self._tracker_arguments,
                            run_name=func.__qualname__ if self.run_name is None else self.run_name,
                            results_file=self.results_file, memory_probe=self.memory_probe):
                return func(*args, **kwargs)
        return tracked
