"""A run's owner: one parameter list for every front, one reading of the
distributed state, and a life that moves one way."""

import dataclasses
import inspect
import json
import sys

import pytest

from tarnwick import _distributed, hardware
from tarnwick._lifecycle import Notes, Run, State
from tarnwick._options import CallbackOptions, RunOptions
from tarnwick.integrations._run import CostHooks
from tarnwick.tracking import track_cost


@pytest.mark.parametrize("front, options", [(track_cost, RunOptions),
                                             (CostHooks, CallbackOptions)])
def test_each_front_shows_the_parameters_of_its_options(front, options):
    shown = list(inspect.signature(front).parameters.values())
    assert shown == list(inspect.signature(options).parameters.values())
    # Made with a bad argument, the front fails as its options do.
    with pytest.raises(TypeError, match="unexpected keyword argument 'gpus'"):
        front(gpus=2)


def test_the_callbacks_take_every_option_of_a_run():
    run = {field.name for field in dataclasses.fields(RunOptions)}
    callback = {field.name for field in dataclasses.fields(CallbackOptions)}
    assert run < callback
    options = CallbackOptions("H100", 2, run_name="a", budget_usd=5.0, stop_on_budget=True)
    assert options.run_options("b") == RunOptions("H100", 2, run_name="b", budget_usd=5.0)


def _torch_with(initialized, world_size, rank):
    class Distributed:
        is_available = staticmethod(lambda: True)
        is_initialized = staticmethod(lambda: initialized)
        get_world_size = staticmethod(lambda: world_size)
        get_rank = staticmethod(lambda: rank)

    torch = type(sys)("torch")
    torch.distributed = Distributed
    return torch


@pytest.mark.parametrize("initialized, world_size, rank, environment, group, in_job, launched", [
    (True, 3, 2, {}, True, (2, 3), 3),
    (True, 1, 0, {"WORLD_SIZE": "4"}, False, (0, 1), 1),
    (False, 3, 2, {"WORLD_SIZE": "4"}, False, (0, 1), 4),
    (False, 3, 2, {}, False, (0, 1), 1),
])
def test_the_distributed_state_is_read_one_way(monkeypatch, initialized, world_size, rank,
                                               environment, group, in_job, launched):
    # A torch whose distributed package is reached only as its attribute.
    monkeypatch.setitem(sys.modules, "torch", _torch_with(initialized, world_size, rank))
    monkeypatch.delitem(sys.modules, "torch.distributed", raising=False)
    for name in ("WORLD_SIZE", "SLURM_NTASKS", "RANK"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    assert (_distributed.process_group() is not None) == group
    assert _distributed.rank_in_job() == in_job
    assert _distributed.launched_world_size() == launched
    assert hardware.launched_world_size is _distributed.launched_world_size
    if group:
        assert _distributed.placement(_distributed.process_group()).rank == rank


def test_a_run_ends_once(tmp_path):
    results = tmp_path / "runs.jsonl"
    run = Run.start(RunOptions(results_file=results, handle_sigterm=False), Notes(), 1.0)
    assert run.state is State.GOING
    run.end(None, None)
    assert run.state is State.ENDED
    with pytest.raises(RuntimeError, match="a run cannot go from ended to closing"):
        run.end(None, None)
    statuses = [line.split('"status": "')[1].split('"')[0]
                for line in results.read_text().splitlines()]
    assert statuses == ["running", "finished"]


def test_a_job_record_has_the_shape_of_a_line(tmp_path):
    from tarnwick import _jobs

    results = tmp_path / "runs.jsonl"
    with track_cost(results_file=results, checkpoint_seconds=None):
        pass
    [line] = [json.loads(text) for text in results.read_text().splitlines()]
    keys = list(line)
    job = _jobs.combine([{**line, "rank": 0, "world_size": 1}])
    at = keys.index("tags") + 1
    assert list(job) == [*keys[:at], "rank_run_ids", *keys[at:]]
    assert (job["schema"], job["scope"], job["nodes"]) == (line["schema"], "job", 1)
