"""tarnwick.tracking: a tracker that starts and stops itself, and its results file."""

import dataclasses
import datetime
import json
import math
import subprocess
import sys
import types

import pytest

from tarnwick import cost_attribution, tracking
from tarnwick.tracking import current_tracker, track_cost

# A results line: the run's name and end, then the record's fields in order.
FIELD_NAMES = ["run_name", "finished_at", *(field.name for field in dataclasses.fields(cost_attribution.CostReport))]


class Boom(Exception):
    pass


def strict_lines(path):
    def refuse(name):
        raise ValueError(f"non-standard JSON constant {name}")
    return [json.loads(line, parse_constant=refuse)
            for line in path.read_text(encoding="ascii").splitlines()]


def expected_line(record, run_name, finished_at):
    fields = {k: None if isinstance(v, float) and not math.isfinite(v) else v
              for k, v in dataclasses.asdict(record).items()}
    return {"run_name": run_name, "finished_at": finished_at, **fields}


def finished_at(tracker):
    return datetime.datetime.fromtimestamp(tracker._end_time, datetime.timezone.utc).isoformat()


def test_context_manager_yields_started_tracker_and_stops_it(ca):
    tables = (dict(ca.GPU_HOURLY_COSTS), dict(ca.GPU_VRAM_CAPACITY))
    context = track_cost("RTX A6000", 4, baseline_gpu_type="MI210", custom_hourly_rate=1.0)
    with context as tracker:
        assert isinstance(tracker, ca.CostTracker)
        assert (tracker._start_time is not None, tracker._end_time) == (True, None)
        assert current_tracker() is tracker
        tracker.update_baseline_vram(60.0, oom_risk=True)
        tracker.update_tarnwick_vram(38.0)
    assert current_tracker() is None
    assert tracker._end_time >= tracker._start_time
    assert (tracker.gpu_type, tracker.num_gpus, tracker.gpu_hourly_rate,
            tracker.baseline_gpu_type, tracker.baseline_gpu_hourly_rate) == (
        "RTX A6000", 4, 1.0, "MI210", 1.5)
    assert context.tracker is tracker
    assert context.record == tracker.report()
    assert context.record.tarnwick_vram_gb == 38.0
    # The extension's tables are left alone.
    assert (ca.GPU_HOURLY_COSTS, ca.GPU_VRAM_CAPACITY) == tables


def test_body_exception_propagates_after_the_run_is_recorded(tmp_path):
    results = tmp_path / "runs.jsonl"
    with pytest.raises(Boom) as exc:
        with track_cost(results_file=results, run_name="crashed") as tracker:
            raise Boom()
    assert tracker._end_time is not None
    assert strict_lines(results) == [
        expected_line(tracker.report(), "crashed", finished_at(tracker))]
    assert not getattr(exc.value, "__notes__", None)


def test_results_file_gets_one_strict_json_line_per_run(tmp_path):
    results = tmp_path / "runs.jsonl"
    runs = []
    for run_name, overhead in [("first", 2.5), (None, math.nan), ("dritte \u2028 run", math.inf)]:
        with track_cost("T4", 2, run_name=run_name, results_file=results) as tracker:
            tracker.update_throughput_overhead(overhead)
        runs.append(expected_line(tracker.report(), run_name, finished_at(tracker)))
    lines = strict_lines(results)
    assert lines == runs
    assert all(list(line) == FIELD_NAMES for line in lines)
    assert lines[1]["tarnwick_overhead_pct"] is None
    assert datetime.datetime.fromisoformat(lines[0]["finished_at"]).utcoffset() == (
        datetime.timedelta(0))


APPENDER = """
import sys
from tarnwick import cost_attribution, tracking
path, writer = sys.argv[1:]
record = cost_attribution.estimate_savings(60.0, 38.0, 10.0)
for i in range(40):
    # Lines longer than any write buffer or pipe's atomic size.
    tracking.append_record(path, record, f"{writer}-{i}-" + "x" * 70000)
"""


def test_concurrent_appends_never_mix_lines(tmp_path):
    results = tmp_path / "runs.jsonl"
    writers = [subprocess.Popen([sys.executable, "-c", APPENDER, str(results), str(w)],
                                cwd=tmp_path) for w in range(4)]
    assert [process.wait(timeout=120) for process in writers] == [0] * 4
    lines = strict_lines(results)
    assert sorted(line["run_name"].split("-x")[0] for line in lines) == sorted(
        f"{w}-{i}" for w in range(4) for i in range(40))
    assert {line["run_name"][-70000:] for line in lines} == {"x" * 70000}


@pytest.mark.parametrize("body_raises", [False, True])
def test_unwritable_results_file_keeps_the_record(tmp_path, body_raises):
    results = tmp_path / "no-such-dir" / "runs.jsonl"
    context = track_cost("A100 80GB", results_file=results)
    message = f"[Errno 2] cannot append the cost record: No such file or directory: '{results}'"
    expected = Boom if body_raises else FileNotFoundError
    with pytest.raises(expected) as exc:
        with context as tracker:
            tracker.update_tarnwick_vram(12.0)
            if body_raises:
                raise Boom()
    assert tracker._end_time is not None
    assert context.record == tracker.report()
    assert context.record.tarnwick_vram_gb == 12.0
    if body_raises:
        assert exc.value.__notes__ == [f"The cost record was not saved: {message}"]
    else:
        assert str(exc.value) == message
        assert exc.value.record == context.record


@pytest.mark.parametrize("peak_gb, recorded", [(21.5, 21.5), (7, 7.0), (None, 3.0)])
def test_memory_probe_is_read_at_exit(peak_gb, recorded):
    end_times = []

    def probe():
        end_times.append(context.tracker._end_time)
        return peak_gb

    context = track_cost(memory_probe=probe)
    with context as tracker:
        tracker.update_tarnwick_vram(3.0)
        assert end_times == []
    # Read once, after the tracker stopped; None leaves the VRAM alone.
    assert end_times == [tracker._end_time] and tracker._end_time is not None
    assert tracker.report().tarnwick_vram_gb == recorded


def test_decorator_tracks_every_call_on_its_own(tmp_path):
    results = tmp_path / "runs.jsonl"
    seen = []

    @track_cost("RTX 4090", 2, results_file=results, memory_probe=lambda: 9.0)
    def train(depth):
        """Trains."""
        tracker = current_tracker()
        seen.append(tracker)
        tracker.update_baseline_vram(float(depth))
        return depth if depth == 0 else train(depth - 1) + 1

    assert (train.__name__, train.__doc__) == ("train", "Trains.")
    assert train(2) == 2
    assert len({id(t) for t in seen}) == 3
    lines = strict_lines(results)
    # Innermost call finishes first.
    assert [(line["run_name"], line["baseline_vram_gb"], line["tarnwick_vram_gb"])
            for line in lines] == [
        ("test_decorator_tracks_every_call_on_its_own.<locals>.train", depth, 9.0)
        for depth in (0.0, 1.0, 2.0)]
    assert lines == [expected_line(t.report(), lines[0]["run_name"], finished_at(t))
                     for t in reversed(seen)]


def test_same_context_cannot_run_twice_at_once():
    context = track_cost()
    with context:
        with pytest.raises(RuntimeError) as exc:
            with context:
                pass
    assert str(exc.value) == ("this track_cost is already running; "
                              "a nested or concurrent run needs one of its own")
    # Once finished, it can run again.
    with context as again:
        pass
    assert context.tracker is again


def fake_torch(available, peak_bytes=0):
    cuda = types.SimpleNamespace(is_available=lambda: available,
                                 max_memory_allocated=lambda: peak_bytes)
    return types.SimpleNamespace(cuda=cuda)


@pytest.mark.parametrize("torch_module, peak_gb", [
    (None, None),  # not installed: importing it fails
    (fake_torch(False, 5 * 2 ** 30), None),
    (fake_torch(True, 3 * 2 ** 30 + 2 ** 29), 3.5),
])
def test_torch_peak_memory_gb(monkeypatch, torch_module, peak_gb):
    monkeypatch.setitem(sys.modules, "torch", torch_module)
    assert tracking.torch_peak_memory_gb() == peak_gb


def test_torch_probe_records_nothing_without_cuda(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    with track_cost(memory_probe=tracking.torch_peak_memory_gb) as tracker:
        tracker.update_tarnwick_vram(4.0)
    assert tracker.report().tarnwick_vram_gb == 4.0
