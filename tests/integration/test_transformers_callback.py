"""The Hugging Face Trainer callback in real train() calls of a tiny torch
model on the CPU."""

import logging
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("transformers", reason="needs the transformers extra")

from transformers import TrainerCallback

from tarnwick.integrations.transformers import CostCallback
from tiny_training import FailingAt, read_runs, transformers_trainer

SCRIPT = Path(__file__).with_name("tiny_training.py")
COST_KEYS = {"cost/usd_so_far", "cost/baseline_usd_so_far", "cost/savings_usd_so_far",
             "cost/projected_usd"}


class Reporter(TrainerCallback):
    """Keeps a copy of each log, as a ``report_to`` integration sends it."""

    def __init__(self):
        self.logs = []

    def on_log(self, args, state, control, logs=None, **kwargs):
        self.logs.append((state.global_step, dict(logs)))


def test_finished_train_adds_cost_to_every_log_and_records_the_run(tmp_path):
    results = tmp_path / "runs.jsonl"
    reporter = Reporter()
    callback = CostCallback("A100 40GB", 2, run_name="train", results_file=results,
                            memory_probe=lambda: 2.5)
    # The reporter comes first, as the Trainer's own integrations do: the
    # cost must be in the logs before they see them.
    trainer = transformers_trainer(tmp_path, [reporter, callback], max_steps=6)
    trainer.train()

    steps = [step for step, _ in reporter.logs]
    # Every second step, then the Trainer's closing summary.
    assert steps == [2, 4, 6, 6]
    for step, logs in reporter.logs:
        assert COST_KEYS <= logs.keys()
        assert logs["memory/peak_gb"] == 2.5
        assert logs["cost/savings_usd_so_far"] == pytest.approx(
            logs["cost/baseline_usd_so_far"] - logs["cost/usd_so_far"])
        assert logs["cost/projected_usd"] == pytest.approx(logs["cost/usd_so_far"] * 6 / step, rel=0.02)
    assert "loss" in reporter.logs[0][1]
    # The Trainer's own history, saved with its state, has them too.
    assert [{key: entry[key] for key in COST_KEYS} for entry in trainer.state.log_history] == [
        {key: logs[key] for key in COST_KEYS} for _, logs in reporter.logs]

    [run] = read_runs(results)
    assert run["status"] == "finished"
    assert run["run_name"] == "train"
    assert run["tarnwick_vram_gb"] == 2.5
    assert run["tarnwick_total_cost_usd"] >= reporter.logs[-1][1]["cost/usd_so_far"]


@pytest.mark.parametrize("given", [False, True])
def test_attach_puts_the_callback_ahead_without_the_frame_fallback(tmp_path, monkeypatch, given):
    from tarnwick.integrations import transformers as integration

    # Only attach() can move the callback now.
    monkeypatch.setattr(integration, "_calling_handler", lambda: None)
    reporter = Reporter()
    callback = CostCallback("A100 40GB", 1, results_file=tmp_path / "runs.jsonl")
    trainer = transformers_trainer(tmp_path, [reporter, callback] if given else [reporter],
                                   max_steps=2)
    assert callback.attach(trainer) is callback
    handler = trainer.callback_handler
    assert handler.callbacks[0] is callback
    assert sum(1 for c in handler.callbacks if c is callback) == 1
    trainer.train()
    assert reporter.logs and all(COST_KEYS <= logs.keys() for _, logs in reporter.logs)


def test_other_processes_add_nothing_to_the_logs(tmp_path):
    callback = CostCallback("T4", 1)
    trainer = transformers_trainer(tmp_path, [callback], max_steps=1)
    trainer.state.max_steps = 1
    callback.on_train_begin(trainer.args, trainer.state, trainer.control)
    try:
        logs = {"loss": 1.0}
        trainer.state.is_world_process_zero = False
        callback.on_log(trainer.args, trainer.state, trainer.control, logs=logs)
        assert logs == {"loss": 1.0}
        trainer.state.is_world_process_zero = True
        callback.on_log(trainer.args, trainer.state, trainer.control, logs=logs)
        assert {"cost/usd_so_far", "cost/savings_usd_so_far"} <= logs.keys()
    finally:
        callback.on_train_end(trainer.args, trainer.state, trainer.control)


@pytest.mark.parametrize("stop_on_budget", [True, False])
def test_budget_warns_once_and_stops_when_asked(tmp_path, caplog, stop_on_budget):
    results = tmp_path / "runs.jsonl"
    callback = CostCallback("H100 80GB", 8, results_file=results, budget_usd=1e-9,
                            stop_on_budget=stop_on_budget)
    trainer = transformers_trainer(tmp_path, [callback], max_steps=6)
    with caplog.at_level(logging.WARNING, logger="tarnwick.tracking"):
        trainer.train()

    [warning] = [record.getMessage() for record in caplog.records if "budget" in record.getMessage()]
    assert warning.count("$") == 2
    [run] = read_runs(results)
    assert run["status"] == "finished"
    if stop_on_budget:
        assert trainer.state.global_step == 1
        assert "stopped on budget" in run["notes"]
    else:
        assert trainer.state.global_step == 6
        assert "stopped on budget" not in run["notes"]


def test_failed_train_is_recorded_by_the_next_train_in_process(tmp_path):
    results = tmp_path / "runs.jsonl"
    callback = CostCallback("T4", 1, results_file=results, run_name="retried")
    trainer = transformers_trainer(tmp_path, [callback], max_steps=4, fail=FailingAt(2))
    with pytest.raises(RuntimeError, match="on purpose"):
        trainer.train()
    # The Trainer said nothing: the run is still open.
    assert callback.cost_handle is not None
    assert not results.exists() or all(run["status"] == "running" for run in read_runs(results))

    trainer.train()
    failed, finished = read_runs(results)
    assert (failed["status"], failed["error"]) == ("failed", None)
    assert failed["notes"] == ["train() raised before it ended; its error was not seen"]
    assert finished["status"] == "finished"
    assert failed["run_id"] != finished["run_id"]
    assert "on purpose" not in results.read_text()


@pytest.mark.parametrize("catch, status, error, notes, returncode", [
    # The exception leaves the program: its type is recorded, and the usual
    # traceback still printed.
    (False, "failed", "RuntimeError", [], 1),
    # Caught, and the program exits normally: the run was cut short.
    (True, "interrupted", None, ["the process exited while the run was going"], 0),
])
def test_failed_train_is_recorded_when_the_process_ends(tmp_path, catch, status, error, notes,
                                                        returncode):
    results = tmp_path / "runs.jsonl"
    command = [sys.executable, str(SCRIPT), str(results), "3"] + (["--catch"] * catch)
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert done.returncode == returncode, done.stderr
    if not catch:
        assert "RuntimeError: training step failed on purpose" in done.stderr
    [run] = read_runs(results)
    assert (run["status"], run["error"], run["notes"], run["run_name"]) == (status, error, notes, "script")


@pytest.mark.parametrize("world_size, rank", [(1, 0), (3, 0), (3, 2)])
def test_a_distributed_job_logs_and_budgets_the_whole_jobs_cost(tmp_path, monkeypatch, caplog,
                                                                world_size, rank):
    import torch.distributed as dist

    # A dollar a second on each rank's one GPU, and a budget between one
    # rank's cost and the job's.
    callback = CostCallback("T4", 1, custom_hourly_rate=3600.0, budget_usd=200.0,
                            stop_on_budget=True)
    trainer = transformers_trainer(tmp_path, [callback], max_steps=4)
    args, state, control = trainer.args, trainer.state, trainer.control
    callback.on_train_begin(args, state, control)
    try:
        callback.cost_handle.tracker._start_time -= 100.0
        with monkeypatch.context() as job:
            if world_size > 1:
                # As a rank of a job of world_size processes sees it; the
                # ranks' vote on stopping is this rank's own.
                job.setattr(dist, "is_initialized", lambda: True)
                job.setattr(dist, "get_world_size", lambda group=None: world_size)
                job.setattr(dist, "get_rank", lambda group=None: rank)
                job.setattr(dist, "get_backend", lambda group=None: "gloo")
                job.setattr(dist, "all_reduce", lambda tensor, op=None, group=None: None)
            logs = {}
            callback.on_log(args, state, control, logs=logs)
            with caplog.at_level(logging.WARNING, logger="tarnwick.tracking"):
                callback.on_step_end(args, state, control)
        assert logs["cost/usd_so_far"] == pytest.approx(100.0 * world_size, rel=0.01)
        assert control.should_training_stop is (world_size > 1)
        # One warning for the job: rank zero's.
        warnings = [r for r in caplog.records if "budget" in r.getMessage()]
        assert len(warnings) == (world_size > 1 and rank == 0)
    finally:
        callback.on_train_end(args, state, control)


@pytest.mark.parametrize("loss", [0.5, float("nan")])
def test_the_trainers_history_gets_the_cost_of_its_last_log(tmp_path, loss):
    callback = CostCallback("T4", 1)
    trainer = transformers_trainer(tmp_path, [callback], max_steps=1)
    args, state, control = trainer.args, trainer.state, trainer.control
    callback.on_train_begin(args, state, control)
    try:
        # As Trainer.log does: the history's copy first, then the hook.
        logs = {"loss": loss}
        state.log_history.append({**logs, "step": 0})
        callback.on_log(args, state, control, logs=logs)
        assert "cost/usd_so_far" in state.log_history[-1]
    finally:
        callback.on_train_end(args, state, control)


def test_a_mistyped_results_file_stops_train_before_its_first_step(tmp_path):
    results = tmp_path / "no-such-dir" / "runs.jsonl"
    steps = FailingAt()
    trainer = transformers_trainer(tmp_path / "out", [CostCallback("T4", results_file=results)],
                                   fail=steps)
    with pytest.raises(FileNotFoundError) as exc:
        trainer.train()
    assert str(exc.value) == ("[Errno 2] cannot append to the results file: "
                              f"No such file or directory: '{results}'")
    assert steps.calls == 0
