"""Where a process stands in a distributed job, its id, and gathering its
ranks' lines.

The launcher's variables say whether a process is one rank of several
(``RANK``/``WORLD_SIZE``/``LOCAL_RANK`` from torchrun, ``SLURM_PROCID``/
``SLURM_NTASKS``/``SLURM_LOCALID`` from srun). The process group is used only
when torch is already imported and ``torch.distributed`` is initialized: this
package never imports torch itself.
"""

from __future__ import annotations

import dataclasses
import os
import sys
import threading
from collections.abc import Callable
from typing import Any, TypeVar

__all__ = ["MAX_JOB_ID_CHARS", "Placement", "agree_job_id", "gather", "launched_world_size",
           "launcher_job_id", "placement", "process_group", "rank_in_job", "running_group"]

_T = TypeVar("_T")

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


def _int(name: str) -> int | None:
    try:
        return int(os.environ[name])
    except (KeyError, ValueError):
        return None


def launcher_job_id() -> str | None:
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


def _bounded_id(source: str, job_id: str) -> str:
    if len(job_id) > MAX_JOB_ID_CHARS:
        raise ValueError(f"the job id from {source} is {len(job_id)} characters long, "
                         f"more than {MAX_JOB_ID_CHARS}")
    return job_id


def agree_job_id(dist: Any, proposed: str, timeout_seconds: float) -> str | None:
    """The id of the job that every rank of the group ``dist`` agrees on: the
    first one any rank proposed, kept in the group's key-value store (None
    when the store does not answer within ``timeout_seconds``).

    A compare-and-set on the store, not a collective: no rank waits for
    another, and a thread may ask while the training's collectives run.
    """
    def ask() -> object:
        # The store the group was made with; torch has no public name for it.
        store = dist.distributed_c10d._get_default_store()
        return store.compare_set(_JOB_ID_KEY, "", proposed)

    answer = _within(timeout_seconds, ask)
    if not isinstance(answer, bytes):
        return None
    agreed = answer.decode("ascii", "replace")
    return agreed if 0 < len(agreed) <= MAX_JOB_ID_CHARS else None


def running_group() -> Any:
    """``torch.distributed`` when torch is already imported and a process group
    is initialized, else None. The one place the package asks: it never
    imports torch itself."""
    dist = sys.modules.get("torch.distributed")
    if dist is None:
        dist = getattr(sys.modules.get("torch"), "distributed", None)
    try:
        if dist is None or not dist.is_available() or not dist.is_initialized():
            return None
    except Exception:  # noqa: BLE001 - a group being torn down, or a stubbed torch
        return None
    return dist


def process_group() -> Any:
    """``torch.distributed`` when a process group of more than one rank is
    initialized, else None."""
    dist = running_group()
    try:
        return dist if dist is not None and dist.get_world_size() > 1 else None
    except Exception:  # noqa: BLE001 - a group being torn down, or a torch too old or too new
        return None


def rank_in_job() -> tuple[int, int]:
    """This process's rank and the number of processes of the process group,
    or (0, 1) without one."""
    dist = running_group()
    if dist is None:
        return 0, 1
    return int(dist.get_rank()), int(dist.get_world_size())


def launched_world_size() -> int:
    """How many processes the job was launched as: the process group's size
    when there is one, else the launcher's (``WORLD_SIZE``, ``SLURM_NTASKS``)."""
    dist = running_group()
    if dist is not None:
        try:
            return int(dist.get_world_size())
        except Exception:  # noqa: BLE001 - a half-imported or stubbed torch says nothing
            pass
    for variable in ("WORLD_SIZE", "SLURM_NTASKS"):
        text = os.environ.get(variable, "").strip()
        if text.isdigit():
            return int(text)
    return 1


def placement(dist: Any = None) -> Placement:
    """The place of this process: from the process group ``dist`` when given,
    else from the launcher's variables."""
    local_rank = _int("LOCAL_RANK")
    if local_rank is None:
        local_rank = _int("SLURM_LOCALID")
    if dist is not None:
        try:
            return Placement(dist.get_rank(), local_rank, dist.get_world_size())
        except Exception:  # noqa: BLE001
            pass  # the group went away since it was found: the launcher's word

    for rank_name, size_name in (("RANK", "WORLD_SIZE"), ("SLURM_PROCID", "SLURM_NTASKS")):
        rank, world_size = _int(rank_name), _int(size_name)
        if rank is not None and world_size is not None and world_size > 1:
            return Placement(rank, local_rank, world_size)
    return Placement(None, None, 1)


def gather(dist: Any, item: _T, timeout_seconds: float) -> list[_T] | None:
    """Every rank's ``item`` (picklable), in rank order, through the group's
    ``all_gather_object``: CPU tensors on gloo, the current CUDA device on
    nccl. None when the gather failed or did not complete within
    ``timeout_seconds`` (a rank that never reaches the end of the run).

    ``all_gather_object`` takes no timeout of its own (the group's is the
    training's, often far longer), so it runs in a thread given up on after
    ``timeout_seconds``; a gather given up on stays pending in the group.
    """
    torch = sys.modules["torch"]
    device = torch.device("cpu")
    if dist.get_backend() == "nccl":
        device = torch.device("cuda", torch.cuda.current_device())

    def run() -> list[_T]:
        if device.type == "cuda":
            # The current device is per thread; all_gather_object uses it on nccl.
            torch.cuda.set_device(device)
        everyone: list[Any] = [None] * dist.get_world_size()
        dist.all_gather_object(everyone, item)
        return everyone

    return _within(timeout_seconds, run)


def _within(timeout_seconds: float, call: Callable[[], _T]) -> _T | None:
    """``call()``'s answer, or None when it raised or did not answer within
    ``timeout_seconds``. It runs in a daemon thread, so that the caller can
    give up on it."""
    done = threading.Event()
    answers: list[_T] = []

    def run() -> None:
        try:
            answers.append(call())
        except Exception:  # noqa: BLE001 - a failed exchange is one not answered
            pass
        finally:
            done.set()

    threading.Thread(target=run, name="tarnwick-job-exchange", daemon=True).start()
    if not done.wait(timeout_seconds) or not answers:
        return None
    return answers[0]
