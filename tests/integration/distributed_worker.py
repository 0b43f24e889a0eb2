"""One rank of a small torch.distributed job on gloo, tracked by track_cost.

    python distributed_worker.py RESULTS SCENARIO

The launcher's variables (RANK, WORLD_SIZE, MASTER_ADDR, MASTER_PORT, ...)
come from the test. Rank r trains for 0.2 * (r + 1) s, and its memory probe
answers 10 + r GB (rank 2: None, measuring nothing). Scenarios:
- ``ok``: every rank finishes;
- ``per_rank``: the same with ``per_rank=True``;
- ``raise``: rank 1 raises after training, the others finish;
- ``raise_early``: rank 1 raises before the job's first all_reduce, which the
  other ranks are then waiting in;
- ``stall``: rank 1 never reaches the end of the run;
- ``rank0_file``: only rank 0 names the results file;
- ``rank0_unwritable``: rank 0 has a results file of its own, which can no
  longer be written after the job's first all_reduce;
- ``killed``: no checkpoint is due for 300 s; every rank says "training" and
  waits to be killed;
- ``group_first``: the same, with the process group made before the run and
  checkpoints off.
"""

import datetime
import os
import shutil
import sys
import time

import torch
import torch.distributed as dist

from tarnwick import tracking
from tarnwick.tracking import track_cost

results, scenario = sys.argv[1], sys.argv[2]
tracking.REDUCE_TIMEOUT_SECONDS = float(os.environ.get("TEST_REDUCE_TIMEOUT", "60"))
rank = int(os.environ["RANK"])


def probe():
    # Read as the run ends, just before the ranks wait for each other.
    print("probed", flush=True)
    return None if rank == 2 else 10.0 + rank


if scenario == "rank0_file" and rank != 0:
    results = None
if scenario == "rank0_unwritable" and rank == 0:
    own = os.path.join(os.path.dirname(results), "rank0")
    os.mkdir(own)
    results = os.path.join(own, "runs.jsonl")
if scenario == "group_first":
    dist.init_process_group("gloo", timeout=datetime.timedelta(seconds=30))
interval = {"killed": 300, "group_first": None}.get(scenario, 0.1)

with track_cost("T4", results_file=results, run_name="job", memory_probe=probe,
                checkpoint_seconds=interval, per_rank=scenario == "per_rank") as tracker:
    if not dist.is_initialized():
        dist.init_process_group("gloo", timeout=datetime.timedelta(seconds=30))
    tracker.update_baseline_vram(40.0 + rank, oom_risk=rank == 0)
    if scenario == "raise_early" and rank == 1:
        raise ValueError("rank 1 broke before training")
    total = torch.ones(1)
    dist.all_reduce(total)
    if scenario == "rank0_unwritable" and rank == 0:
        # Its directory becomes a file: nothing can be appended there now.
        shutil.rmtree(own)
        open(own, "w").close()
    if scenario in ("killed", "group_first"):
        print("training", flush=True)
        time.sleep(600)
    time.sleep(0.2 * (rank + 1))
    if scenario == "raise" and rank == 1:
        raise ValueError("rank 1 broke")
    if scenario == "stall" and rank == 1:
        print("stalling", flush=True)
        time.sleep(600)
print("done", flush=True)
dist.destroy_process_group()
