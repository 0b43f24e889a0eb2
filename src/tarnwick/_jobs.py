"""How the lines of a distributed job's ranks add up to one job record.

The writer (rank 0, after gathering every rank's line) and the readers (when
a job left only its rank lines) use the same rules, so a job's figures do not
depend on who combined them:

- ``num_gpus`` is the sum over ranks and ``training_hours`` the longest rank's;
  the job is priced for all of its GPUs over that time by the module.
- ``tarnwick_vram_gb`` is the largest a rank measured; a rank that measured
  nothing does not count.
- The baseline measurements, the overhead, the rates, the GPU types and the
  tags are the lowest rank's (rank 0 when it is there).
- The status is the worst of the ranks': failed, interrupted, lost, running,
  finished, in that order.
- ``rank_run_ids`` lists the ``run_id`` of each rank line combined, in rank
  order: the rank lines the job record stands for.
"""

from typing import Any

from tarnwick import cost_attribution
from tarnwick._json import measured_fields
from tarnwick._pricing import price_fixed_interval
from tarnwick._record import header_of, job_placement

__all__ = ["STATUS_ORDER", "combine"]

STATUS_ORDER = ("failed", "interrupted", "lost", "running", "finished")


def _unique(items: Any) -> list[Any]:
    return list(dict.fromkeys(items))


def combine(lines: list[dict[str, Any]]) -> dict[str, Any]:
    """One job line from the latest line of each of a job's ranks."""
    lines = sorted(lines, key=lambda line: (line.get("rank") is None, line.get("rank") or 0))
    first = lines[0]
    fed = [line["measured"] for line in lines]
    measured = {
        "baseline_vram_gb": fed[0]["baseline_vram_gb"],
        "tarnwick_vram_gb": any(m["tarnwick_vram_gb"] for m in fed),
        "throughput_overhead_pct": fed[0]["throughput_overhead_pct"],
    }
    tracker = cost_attribution.CostTracker(
        first["gpu_type"], sum(line["num_gpus"] for line in lines),
        custom_hourly_rate=first["gpu_hourly_rate"],
        baseline_gpu_type=first["baseline_gpu_type"],
        baseline_hourly_rate=first["baseline_gpu_hourly_rate"])
    price_fixed_interval(tracker, max(line["training_hours"] for line in lines))
    if measured["baseline_vram_gb"] and first["baseline_vram_gb"] is not None:
        tracker.update_baseline_vram(first["baseline_vram_gb"], first["baseline_oom_risk"])
    vram = [line["tarnwick_vram_gb"] for line in lines
            if line["measured"]["tarnwick_vram_gb"] and line["tarnwick_vram_gb"] is not None]
    if vram:
        tracker.update_tarnwick_vram(max(vram))
    if measured["throughput_overhead_pct"] and first["tarnwick_overhead_pct"] is not None:
        tracker.update_throughput_overhead(first["tarnwick_overhead_pct"])

    status = min((line["status"] for line in lines), key=STATUS_ORDER.index)
    errors = [line["error"] for line in lines if line.get("error")]
    notes = _unique(note for line in lines for note in line.get("notes") or ())
    if len({(line["gpu_type"], line["gpu_hourly_rate"]) for line in lines}) > 1:
        notes.append("ranks differ in GPU type or rate; priced as the lowest rank's")
    tags = first.get("tags") or {}
    if any((line.get("tags") or {}) != tags for line in lines):
        notes.append("ranks differ in tags; the job has the lowest rank's")
    world_size = max(line.get("world_size") or 1 for line in lines)
    if len(lines) < world_size:
        notes.append(f"{len(lines)} of {world_size} ranks recorded")
    finished = [line.get("finished_at") for line in lines]
    known = [text for text in finished if text is not None]
    return {
        **header_of(first["run_id"], first.get("run_name"), status, "job",
                    min(line["started_at"] for line in lines),
                    max(line["updated_at"] for line in lines),
                    max(known) if len(known) == len(finished) else None,
                    first.get("host"), first.get("pid")),
        **job_placement(first.get("job_id"), world_size,
                        len({line.get("host") for line in lines})),
        "checkpoint_seconds": first.get("checkpoint_seconds"),
        "measured": measured,
        "error": errors[0] if errors else None,
        "notes": notes,
        "prices": first.get("prices"),
        "tags": dict(tags),
        # What the record stands for: the readers hide exactly these lines.
        "rank_run_ids": [line["run_id"] for line in lines],
        **measured_fields(tracker.report(), measured),
    }
