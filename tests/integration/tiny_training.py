"""Tiny models and trainers for the callback tests, built from code on the CPU.

Imported by the tests, and run as a script for the Trainer runs that must end
their own process:

    python tiny_training.py RESULTS_FILE FAIL_AT [--catch]

trains with ``tarnwick.integrations.transformers.CostCallback`` writing to
RESULTS_FILE; the forward pass raises RuntimeError at call FAIL_AT (0: never).
With --catch the error is caught and the script exits normally.
"""

import json
import sys
from pathlib import Path

import torch

FEATURES = 4


class FailingAt:
    """Raises ``error`` at the ``at``-th call (counting from 1; 0: never)."""

    def __init__(self, at=0, error=RuntimeError):
        self.at = at
        self.error = error
        self.calls = 0

    def __call__(self):
        self.calls += 1
        if self.calls == self.at:
            raise self.error("training step failed on purpose")


def random_tensors(rows):
    generator = torch.Generator().manual_seed(0)
    return torch.randn(rows, FEATURES, generator=generator), torch.randn(rows, 1, generator=generator)


def read_runs(results_file):
    """The last line of each run in ``results_file``, in the order the runs
    first appear."""
    runs = {}
    for line in Path(results_file).read_text().splitlines():
        record = json.loads(line)
        runs[record["run_id"]] = record
    return list(runs.values())


# --- Lightning ---------------------------------------------------------------

def lightning_module(fail=None):
    import lightning.pytorch as pl

    class Linear(pl.LightningModule):
        def __init__(self):
            super().__init__()
            self.layer = torch.nn.Linear(FEATURES, 1)
            self.fail = fail or FailingAt()

        def training_step(self, batch, batch_idx):
            self.fail()
            x, y = batch
            loss = torch.nn.functional.mse_loss(self.layer(x), y)
            self.log("loss", loss)
            return loss

        def configure_optimizers(self):
            return torch.optim.SGD(self.parameters(), lr=0.01)

    return Linear()


def lightning_data(batches, batch_size=4, sized=True):
    """``batches`` batches of random tensors; ``sized=False`` hides their
    number from the trainer, as a stream does."""
    x, y = random_tensors(batches * batch_size)
    if sized:
        dataset = torch.utils.data.TensorDataset(x, y)
    else:
        class Stream(torch.utils.data.IterableDataset):
            def __iter__(self):
                return iter(zip(x, y, strict=True))
        dataset = Stream()
    return torch.utils.data.DataLoader(dataset, batch_size=batch_size)


def lightning_trainer(root, callback, **options):
    import lightning.pytorch as pl
    from lightning.pytorch.loggers import CSVLogger

    settings = dict(accelerator="cpu", devices=1, max_epochs=1, log_every_n_steps=2,
                    enable_checkpointing=False, enable_progress_bar=False,
                    enable_model_summary=False, logger=CSVLogger(root, name="csv"),
                    callbacks=[callback], default_root_dir=root)
    settings.update(options)
    return pl.Trainer(**settings)


# --- Hugging Face Trainer ----------------------------------------------------

class TinyRegression(torch.nn.Module):
    """A linear layer that returns its loss, as Trainer models do."""

    def __init__(self, fail=None):
        super().__init__()
        self.layer = torch.nn.Linear(FEATURES, 1)
        self.fail = fail or FailingAt()

    def forward(self, x, labels=None):
        self.fail()
        prediction = self.layer(x)
        return {"loss": torch.nn.functional.mse_loss(prediction, labels), "logits": prediction}


def transformers_trainer(output_dir, callbacks, max_steps=6, fail=None, logging_steps=2):
    from transformers import Trainer, TrainingArguments

    x, y = random_tensors(64)
    dataset = [{"x": row, "labels": label} for row, label in zip(x, y, strict=True)]
    args = TrainingArguments(
        output_dir=str(output_dir), max_steps=max_steps, per_device_train_batch_size=4,
        logging_steps=logging_steps, report_to="none", save_strategy="no", use_cpu=True,
        disable_tqdm=True, dataloader_num_workers=0, learning_rate=0.01)
    return Trainer(model=TinyRegression(fail), args=args, train_dataset=dataset, callbacks=callbacks)


def _main(results_file, fail_at, catch=False):
    from tarnwick.integrations.transformers import CostCallback

    callback = CostCallback("T4", 1, results_file=results_file, run_name="script")
    trainer = transformers_trainer(Path(results_file).parent / "out", [callback],
                                   fail=FailingAt(int(fail_at)))
    try:
        trainer.train()
    except RuntimeError:
        if not catch:
            raise
        print("caught")


if __name__ == "__main__":
    _main(sys.argv[1], sys.argv[2], "--catch" in sys.argv[3:])
