"""A small results file with a run of every kind the `runs` report must show.

Finished, failed, interrupted, running and lost runs; a memory that was
never measured; a distributed job with its job record and one killed before
writing it (rank lines only); a line of the older format without `schema`;
and a torn line. Times are relative to ``now``, so that the reader judges
the running and lost runs as the sample means them.

    python tests/python/runs_sample.py OUT.jsonl   # the file the README's screenshot shows
"""

import dataclasses
import datetime
import hashlib
import json
import sys

from tarnwick import cost_attribution as ca

CHECKPOINT_SECONDS = 300
NOT_MEASURED = {"baseline_vram_gb": True, "tarnwick_vram_gb": False,
                "throughput_overhead_pct": True}
UNMEASURED_FIELDS = ("tarnwick_vram_gb", "vram_savings_gb")


@dataclasses.dataclass(frozen=True)
class Run:
    name: str
    status: str            # as the reader should report it
    days_ago: float        # when it started
    gpu_type: str
    num_gpus: int
    hours: float
    baseline_vram: float
    tarnwick_vram: float
    overhead: float = 2.0
    measured_tarnwick: bool = True
    error: str | None = None


# One row each in the report, oldest first.
RUNS = [
    Run("legacy-baseline", "finished", 14.2, "RTX 4090", 1, 5.0, 36, 22),
    Run("bert-base-sweep-1", "finished", 12.5, "RTX A6000", 4, 6.0, 60, 38),
    Run("bert-base-sweep-2", "finished", 11.4, "RTX A6000", 4, 6.5, 60, 37),
    Run("vit-large-pretrain", "failed", 9.3, "A100 40GB", 8, 3.2, 150, 38,
        error="RuntimeError"),
    Run("llama-7b-lora", "finished", 7.6, "A40", 2, 10.0, 120, 44),
    Run("llama-13b-ddp", "finished", 5.5, "A100 80GB", 8, 14.0, 150, 76, overhead=3.0),
    Run("gpt2-medium", "interrupted", 4.2, "RTX 3090", 1, 2.0, 30, 18),
    Run("whisper-small", "finished", 3.1, "RTX 4090", 1, 4.0, 30, 0, measured_tarnwick=False),
    Run("resnet50-ablation", "lost", 2.4, "RTX A5000", 2, 1.5, 30, 19),
    Run("gpt-neox-ddp", "lost", 1.6, "RTX A6000", 4, 2.5, 60, 39),
    Run("bert-base-sweep-3", "finished", 1.2, "RTX A6000", 4, 6.2, 60, 38),
    Run("diffusion-xl", "running", 0.25, "RTX 4090", 1, 5.5, 40, 21),
]
JOB_WORLD_SIZE = 8    # llama-13b-ddp: one GPU per rank, on two nodes
KILLED_JOB_RANKS = 2  # gpt-neox-ddp: two ranks of two GPUs each, no job record
TORN_LINE_NUMBER = 3


def _id(*parts):
    return hashlib.md5("/".join(map(str, parts)).encode()).hexdigest()


def _iso(moment):
    return moment.isoformat()


def price(run, num_gpus=None, hours=None):
    """The sixteen record fields of the run as the module prices them."""
    num_gpus = run.num_gpus if num_gpus is None else num_gpus
    hours = run.hours if hours is None else hours
    capacity = ca.GPU_VRAM_CAPACITY.get(run.gpu_type, 40)
    tracker = ca.CostTracker(
        run.gpu_type, num_gpus,
        baseline_gpu_type=ca._min_sufficient_gpu(run.baseline_vram) or run.gpu_type)
    tracker._start_time = 0.0
    tracker._end_time = hours * 3600.0
    tracker.update_baseline_vram(run.baseline_vram, oom_risk=run.baseline_vram > capacity)
    if run.measured_tarnwick:
        tracker.update_tarnwick_vram(run.tarnwick_vram)
    tracker.update_throughput_overhead(run.overhead)
    fields = dataclasses.asdict(tracker.report())
    if not run.measured_tarnwick:
        for name in UNMEASURED_FIELDS:
            fields[name] = None
    return fields


def _line(run, now, *, status, run_id, hours=None, num_gpus=None, updated=None, **extra):
    started = now - datetime.timedelta(days=run.days_ago)
    hours = run.hours if hours is None else hours
    updated = updated or started + datetime.timedelta(hours=hours)
    ended = status in ("finished", "failed", "interrupted")
    return {
        "schema": 2, "run_id": run_id, "run_name": run.name, "status": status,
        "started_at": _iso(started), "updated_at": _iso(updated),
        "finished_at": _iso(updated) if ended else None,
        "host": "gpu-node-1", "pid": 4242, "checkpoint_seconds": CHECKPOINT_SECONDS,
        "measured": {"baseline_vram_gb": True, "tarnwick_vram_gb": run.measured_tarnwick,
                     "throughput_overhead_pct": True},
        "error": run.error, "notes": [], "prices": {"source": "catalogue"},
        "scope": "process", **extra, **price(run, num_gpus, hours),
    }


def sample_lines(now=None):
    """The lines of the sample file, as text, oldest first."""
    now = now or datetime.datetime.now(datetime.UTC)
    lines = []
    for run in RUNS:
        run_id = _id(run.name)
        if run.name == "legacy-baseline":
            # The older format: no schema, no run id, only the end of the run.
            started = now - datetime.timedelta(days=run.days_ago)
            lines.append({"run_name": run.name,
                          "finished_at": _iso(started + datetime.timedelta(hours=run.hours)),
                          **price(run)})
        elif run.name == "llama-13b-ddp":
            job = {"job_id": "job-13b", "world_size": JOB_WORLD_SIZE, "local_rank": 0}
            for rank in range(JOB_WORLD_SIZE):
                # Every rank's checkpoint half-way; rank 0's job record ends it.
                lines.append(_line(run, now, status="running", run_id=_id(run.name, rank),
                                   hours=run.hours / 2, num_gpus=1, scope="rank", rank=rank,
                                   host=f"gpu-node-{1 + rank // 4}", **job))
            lines.append(_line(run, now, status="finished", run_id=_id(run.name, 0),
                               scope="job", rank=None, nodes=2, **job))
        elif run.name == "gpt-neox-ddp":
            job = {"job_id": "job-neox", "world_size": KILLED_JOB_RANKS}
            for rank in range(KILLED_JOB_RANKS):
                lines.append(_line(run, now, status="running", run_id=_id(run.name, rank),
                                   num_gpus=run.num_gpus // KILLED_JOB_RANKS, scope="rank",
                                   rank=rank, local_rank=rank, **job))
        elif run.status == "lost":
            lines.append(_line(run, now, status="running", run_id=run_id))
        elif run.status == "running":
            # Its hours so far are the run's; the line before came half-way.
            for done in (0.5, 1.0):
                lines.append(_line(run, now, status="running", run_id=run_id,
                                   hours=run.hours * done,
                                   updated=now - datetime.timedelta(minutes=1 + 60 * (1 - done))))
        else:
            if run.status == "finished":
                lines.append(_line(run, now, status="running", run_id=run_id,
                                   hours=run.hours / 3))
            lines.append(_line(run, now, status=run.status, run_id=run_id))
    text = [json.dumps(line, allow_nan=False) for line in lines]
    # A line cut short by a disk that filled up, before the fix that prevents it.
    text.insert(TORN_LINE_NUMBER - 1, text[TORN_LINE_NUMBER - 1][:57])
    return text


def write_sample(path, now=None):
    """Write the sample results file to ``path``; returns ``path``."""
    with open(path, "w", encoding="ascii") as out:
        out.write("\n".join(sample_lines(now)) + "\n")
    return path


if __name__ == "__main__":
    write_sample(sys.argv[1])
