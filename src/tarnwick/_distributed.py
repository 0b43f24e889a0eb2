"""Where a process stands in a distributed job, its id, and gathering its
ranks' lines.

The launcher's variables say whether a process is one rank of several
(``RANK``/``WORLD_SIZE``/``LOCAL_RANK`` from torchrun, ``SLURM_PROCID``/
``SLURM_NTASKS``/``SLURM_LOCALID`` from srun). The process group is used only
when torch is already imported and ``torch.distributed`` is initialized: this
package never imports torch itself.
"""

import dataclasses
import json
import os
import sys
import threading

__all__ = ["MAX_JOB_ID_CHARS", "Placement", "agree_job_id", "gather", "launcher_job_id",
           "placement", "process_group"]

MAX_JOB_ID_CHARS = 200
"""The longest job id a line holds: a launcher's id is a name, not a document."""

# Where the ranks of a process group keep the id they agreed on.
_JOB_ID_KEY = "tarnwick/job_id"


@dataclasses.dataclass(frozen=True)
class Placement:
    """A process's place: ``rank`` is None for a process of its own."""

    rank: int | None
    local_rank: int | None
    world_size: int


def _int(name):
    try:
        return int(os.environ[name])
    except (KeyError, ValueError):
        return None


def launcher_job_id():
    """The launcher's id of the job, or None: torchrun's run id (its default
    "none" is no id), else SLURM's job id with the step when there is one.
    Raises ValueError for an id longer than ``MAX_JOB_ID_CHARS``."""
    run_id = os.environ.get("TORCHELASTIC_RUN_ID", "")
    if run_id and run_id != "none":
        return _bounded_id("TORCHELASTIC_RUN_ID", run_id)
    job = os.environ.get("SLURM_JOB_ID", "")
    if job:
        step = os.environ.get("SLURM_STEP_ID", "")
        return _bounded_id("SLURM_JOB_ID and SLURM_STEP_ID", f"{job}.{step}" if step else job)
    return None


def _bounded_id(source, job_id):
    if len(job_id) > MAX_JOB_ID_CHARS:
        raise ValueError(f"the job id from {source} is {len(job_id)} characters long, "
                         f"more than {MAX_JOB_ID_CHARS}")
    return job_id


def agree_job_id(dist, proposed, timeout_seconds):
    """The id of the job that every rank of the group ``dist`` agrees on: the
    first one any rank proposed, kept in the group's key-value store (None
    when the store does not answer within ``timeout_seconds``).

    A compare-and-set on the store, not a collective: no rank waits for
    another, and a thread may ask while the training's collectives run.
    """
    def ask():
        # The store the group was made with; torch has no public name for it.
        store = dist.distributed_c10d._get_default_store()
        return store.compare_set(_JOB_ID_KEY, "", proposed)

    answer = _within(timeout_seconds, ask)
    if not isinstance(answer, bytes):
        return None
    agreed = answer.decode("ascii", "replace")
    return agreed if 0 < len(agreed) <= MAX_JOB_ID_CHARS else None


def process_group():
    """``torch.distributed`` when torch is imported and a process group of more
    than one rank is initialized, else None."""
    dist = sys.modules.get("torch.distributed")
    try:
        if dist is None or not dist.is_available() or not dist.is_initialized():
            return None
        return dist if dist.get_world_size() > 1 else None
    except Exception:
        # A group being torn down, or a torch too old or too new to ask.
        return None


def placement(dist=None):
    """The place of this process: from the process group ``dist`` when given,
    else from the launcher's variables."""
    local_rank = _int("LOCAL_RANK")
    if local_rank is None:
        local_rank = _int("SLURM_LOCALID")
    if dist is not None:
        try:
            return Placement(dist.get_rank(), local_rank, dist.get_world_size())
        except Exception:
            pass  # the group went away since it was found: the launcher's word

    for rank_name, size_name in (("RANK", "WORLD_SIZE"), ("SLURM_PROCID", "SLURM_NTASKS")):
        rank, world_size = _int(rank_name), _int(size_name)
        if rank is not None and world_size is not None and world_size > 1:
            return Placement(rank, local_rank, world_size)
    return Placement(None, None, 1)


def _all_gather_json(dist, torch, item, device):
    """Every rank's ``item`` (JSON-able), through two ``all_gather`` calls on
    byte tensors: their lengths, then the bytes padded to the longest."""
    data = json.dumps(item).encode("ascii")
    size = torch.tensor([len(data)], dtype=torch.int64, device=device)
    sizes = [torch.zeros_like(size) for _ in range(dist.get_world_size())]
    dist.all_gather(sizes, size)
    longest = max(int(s.item()) for s in sizes)
    mine = torch.zeros(longest, dtype=torch.uint8)
    mine[:len(data)] = torch.frombuffer(bytearray(data), dtype=torch.uint8)
    mine = mine.to(device)
    everyone = [torch.zeros_like(mine) for _ in sizes]
    dist.all_gather(everyone, mine)
    return [json.loads(bytes(t[:int(s.item())].cpu().tolist()))
            for t, s in zip(everyone, sizes)]


def gather(dist, item, timeout_seconds):
    """Every rank's ``item`` (JSON-able), in rank order, through the group's
    own collectives: CPU tensors on gloo, the current CUDA device on nccl.
    None when the gather failed or did not complete within ``timeout_seconds``
    (a rank that never reaches the end of the run). A gather given up on
    stays pending in the group.
    """
    torch = sys.modules["torch"]
    device = torch.device("cpu")
    if dist.get_backend() == "nccl":
        device = torch.device("cuda", torch.cuda.current_device())

    def run():
        if device.type == "cuda":
            # The current device is per thread.
            torch.cuda.set_device(device)
        return _all_gather_json(dist, torch, item, device)

    return _within(timeout_seconds, run)


def _within(timeout_seconds, call):
    """``call()``'s answer, or None when it raised or did not answer within
    ``timeout_seconds``. It runs in a daemon thread, so that the caller can
    give up on it."""
    done = threading.Event()
    answers = []

    def run():
        try:
            answers.append(call())
        except Exception:
            pass
        finally:
            done.set()

    threading.Thread(target=run, name="tarnwick-job-exchange", daemon=True).start()
    if not done.wait(timeout_seconds) or not answers:
        return None
    return answers[0]
