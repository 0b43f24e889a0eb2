"""The Lightning callback in real fits of a linear model on the CPU, logging
to a CSVLogger."""

import csv
import logging
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("lightning.pytorch", reason="needs the lightning extra")

from tarnwick.integrations.lightning import CostCallback
from tiny_training import FailingAt, lightning_data, lightning_module, lightning_trainer, read_runs

COST_KEYS = ("cost/usd_so_far", "cost/baseline_usd_so_far", "cost/savings_usd_so_far")


def metrics_rows(trainer):
    with open(f"{trainer.logger.log_dir}/metrics.csv", newline="") as rows:
        return list(csv.DictReader(rows))


def cost_rows(trainer):
    return [row for row in metrics_rows(trainer) if row["cost/usd_so_far"]]


def test_finished_fit_logs_cost_every_log_step_and_records_the_run(tmp_path):
    results = tmp_path / "runs.jsonl"
    callback = CostCallback("A100 40GB", 2, baseline_gpu_type="H100 80GB", run_name="fit",
                            results_file=results, memory_probe=lambda: 1.5,
                            baseline_vram_gb=60.0, baseline_oom_risk=True)
    trainer = lightning_trainer(tmp_path, callback)
    trainer.fit(lightning_module(), lightning_data(8))

    rows = cost_rows(trainer)
    # Eight steps logged every second one.
    assert [int(row["step"]) for row in rows] == [1, 3, 5, 7]
    for row in rows:
        values = {key: float(row[key]) for key in (*COST_KEYS, "cost/projected_usd", "memory/peak_gb")}
        assert values["cost/usd_so_far"] > 0
        assert values["cost/savings_usd_so_far"] == pytest.approx(
            values["cost/baseline_usd_so_far"] - values["cost/usd_so_far"])
        # The cost so far over the fraction of the eight steps done; the
        # row of step n is logged once n + 1 optimizer steps are done.
        steps_done = int(row["step"]) + 1
        assert values["cost/projected_usd"] == pytest.approx(
            values["cost/usd_so_far"] * 8 / steps_done, rel=0.02)
        assert values["memory/peak_gb"] == 1.5
    spent = [float(row["cost/usd_so_far"]) for row in rows]
    assert spent == sorted(spent)

    [run] = read_runs(results)
    assert run["status"] == "finished"
    assert run["run_name"] == "fit"
    assert run["error"] is None
    assert run["tarnwick_vram_gb"] == 1.5
    assert run["baseline_vram_gb"] == 60.0
    assert run["tarnwick_total_cost_usd"] >= spent[-1]
    assert callback.cost_handle is None


def test_unknown_plan_logs_no_projection(tmp_path):
    trainer = lightning_trainer(tmp_path, CostCallback("T4", 1))
    trainer.fit(lightning_module(), lightning_data(6, sized=False))

    rows = cost_rows(trainer)
    assert len(rows) == 3
    assert all(not row.get("cost/projected_usd") for row in rows)


def test_other_ranks_log_nothing(tmp_path, monkeypatch):
    import lightning.pytorch as pl

    # The loggers still write (they ask the process's rank): only the
    # callback's own guard keeps the cost out.
    monkeypatch.setattr(pl.Trainer, "is_global_zero", property(lambda trainer: False))
    trainer = lightning_trainer(tmp_path, CostCallback("T4", 1))
    trainer.fit(lightning_module(), lightning_data(4))

    rows = metrics_rows(trainer)
    assert rows and all("cost/usd_so_far" not in row for row in rows)


@pytest.mark.parametrize("error, raised, status", [
    (RuntimeError, RuntimeError, "failed"),
    # Lightning turns Ctrl-C into a clean exit of status 1.
    (KeyboardInterrupt, SystemExit, "interrupted"),
])
def test_failed_step_records_the_run_and_propagates(tmp_path, error, raised, status):
    results = tmp_path / "runs.jsonl"
    trainer = lightning_trainer(tmp_path, CostCallback("T4", 1, results_file=results))
    # Lightning ignores further Ctrl-C once it has seen one.
    sigint = signal.getsignal(signal.SIGINT)
    try:
        with pytest.raises(raised):
            trainer.fit(lightning_module(FailingAt(3, error)), lightning_data(8))
    finally:
        signal.signal(signal.SIGINT, sigint)

    [run] = read_runs(results)
    assert run["status"] == status
    if status == "failed":
        assert run["error"] == "RuntimeError"
    # Only the type: the message may hold anything.
    assert "on purpose" not in results.read_text()


@pytest.mark.parametrize("stop_on_budget", [True, False])
def test_budget_warns_once_and_stops_when_asked(tmp_path, caplog, stop_on_budget):
    results = tmp_path / "runs.jsonl"
    callback = CostCallback("H100 80GB", 8, results_file=results, budget_usd=1e-9,
                            stop_on_budget=stop_on_budget)
    trainer = lightning_trainer(tmp_path, callback)
    with caplog.at_level(logging.WARNING, logger="tarnwick.tracking"):
        trainer.fit(lightning_module(), lightning_data(10))

    [warning] = [record.getMessage() for record in caplog.records if "budget" in record.getMessage()]
    assert warning.count("$") == 2
    [run] = read_runs(results)
    assert run["status"] == "finished"
    if stop_on_budget:
        assert trainer.global_step == 1
        assert "stopped on budget" in run["notes"]
        # The step that stopped is logged, whatever log_every_n_steps says.
        assert [int(row["step"]) for row in cost_rows(trainer)] == [0]
    else:
        assert trainer.global_step == 10
        assert "stopped on budget" not in run["notes"]


def test_resumed_fit_is_a_new_run_with_the_same_name(tmp_path):
    results = tmp_path / "runs.jsonl"
    module = lightning_module()
    first = lightning_trainer(tmp_path, CostCallback("T4", 1, results_file=results, run_name="long"),
                              max_steps=4, max_epochs=2)
    first.fit(module, lightning_data(8))
    checkpoint = tmp_path / "half.ckpt"
    first.save_checkpoint(checkpoint)

    # No run name given: the checkpoint's is taken.
    callback = CostCallback("T4", 1, results_file=results)
    second = lightning_trainer(tmp_path, callback, max_steps=8, max_epochs=2)
    second.fit(lightning_module(), lightning_data(8), ckpt_path=checkpoint)

    runs = read_runs(results)
    assert [run["run_name"] for run in runs] == ["long", "long"]
    assert runs[0]["run_id"] != runs[1]["run_id"]
    assert [run["status"] for run in runs] == ["finished", "finished"]
    # The resumed fit projects over its own four steps, not the whole eight:
    # at step 5 two of them are done.
    row = next(row for row in cost_rows(second) if row["step"] == "5")
    assert float(row["cost/projected_usd"]) == pytest.approx(2 * float(row["cost/usd_so_far"]), rel=0.02)


PYTORCH_LIGHTNING_ONLY = """
import sys
sys.modules["lightning"] = None  # as if only pytorch_lightning were installed
import pytorch_lightning as pl
import torch
from tarnwick.integrations.lightning import CostCallback
from tiny_training import random_tensors

class Linear(pl.LightningModule):
    def __init__(self):
        super().__init__()
        self.layer = torch.nn.Linear(4, 1)
    def training_step(self, batch, batch_idx):
        x, y = batch
        return torch.nn.functional.mse_loss(self.layer(x), y)
    def configure_optimizers(self):
        return torch.optim.SGD(self.parameters(), lr=0.01)

assert issubclass(CostCallback, pl.Callback)
data = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(*random_tensors(8)), batch_size=4)
trainer = pl.Trainer(accelerator="cpu", max_epochs=1, logger=False, enable_checkpointing=False,
                     enable_progress_bar=False, enable_model_summary=False,
                     callbacks=[CostCallback("T4", 1, results_file=sys.argv[1])])
trainer.fit(Linear(), data)
"""


def test_works_with_pytorch_lightning_alone(tmp_path):
    pytest.importorskip("pytorch_lightning", reason="needs pytorch_lightning")
    results = tmp_path / "runs.jsonl"
    done = subprocess.run([sys.executable, "-c", PYTORCH_LIGHTNING_ONLY, str(results)],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": str(Path(__file__).parent)})
    assert done.returncode == 0, done.stderr
    [run] = read_runs(results)
    assert run["status"] == "finished"


def test_a_mistyped_results_file_stops_the_fit_before_its_first_step(tmp_path):
    results = tmp_path / "no-such-dir" / "runs.jsonl"
    steps = FailingAt()
    trainer = lightning_trainer(tmp_path, CostCallback("T4", results_file=results))
    with pytest.raises(FileNotFoundError) as exc:
        trainer.fit(lightning_module(steps), lightning_data(4))
    assert str(exc.value) == ("[Errno 2] cannot append to the results file: "
                              f"No such file or directory: '{results}'")
    assert steps.calls == 0
