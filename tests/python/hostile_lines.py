"""Lines a results file may hold that no run can have, as data.

Each row is a label and the lines, written between good runs by
``write_mixed``. Every reader and every output of `tarnwick runs` must report
the good runs and name each of these lines once, with nothing added into the
totals. A row's ``copies`` go into a second file read with the first.
"""

import dataclasses
import datetime
import json
import pathlib

from tarnwick import cost_attribution
from tarnwick.tracking import append_record

WHEN = datetime.datetime(2026, 12, 1, 12, 0, tzinfo=datetime.UTC)
GOOD_NAMES = ("good-1", "good-2", "good-3")


@dataclasses.dataclass(frozen=True)
class Hostile:
    label: str
    lines: tuple[str, ...]
    # Lines a second file holds too (a copy); read, not warned of.
    copies: tuple[str, ...] = ()
    # Whether the lines are named as not whole records; else they are runs.
    warned: bool = True


def _good_line(name: str, **changes) -> str:
    """A line as the writer makes it, with ``changes`` over its fields."""
    report = cost_attribution.estimate_savings(60.0, 38.0, 10.0, "T4", 2)
    fields = {"schema": 2, "run_id": f"id-{name}", "run_name": name, "status": "finished",
              "scope": "process", "started_at": WHEN.isoformat(),
              "updated_at": WHEN.isoformat(), "finished_at": WHEN.isoformat(),
              "host": "h", "pid": 1, "job_id": None, "rank": None, "local_rank": None,
              "world_size": 1, "nodes": 1, "checkpoint_seconds": None,
              "measured": dict.fromkeys(("baseline_vram_gb", "tarnwick_vram_gb",
                                         "throughput_overhead_pct"), True),
              "error": None, "notes": [], "prices": {"source": "catalogue"},
              **{k: getattr(report, k) for k in report.__dataclass_fields__}}
    return json.dumps({**fields, **changes})


HUGE = 10 ** 310  # valid JSON; no float holds it

HOSTILE = [
    Hostile("brackets", ("[" * 100_000,)),
    Hostile("hours of 311 digits", (_good_line("x", training_hours=HUGE),)),
    Hostile("GPUs of 311 digits", (_good_line("x", num_gpus=HUGE),)),
    Hostile("a cost of 311 digits", (_good_line("x", tarnwick_total_cost_usd=HUGE),
                                     _good_line("y", cost_savings_usd=-HUGE))),
    Hostile("negative hours", (_good_line("x", training_hours=-1.0),)),
    Hostile("negative costs", (_good_line("x", baseline_total_cost_usd=-5.0),
                               _good_line("y", tarnwick_total_cost_usd=-1),
                               _good_line("z", gpu_hourly_rate=-0.5))),
    Hostile("no GPU", (_good_line("x", num_gpus=0), _good_line("y", num_gpus=True))),
    Hostile("unknown status", (_good_line("x", status="FAILED"),)),
    Hostile("job id of a rank not text", (
        _good_line("x", scope="rank", job_id={"a": 1}, rank=0, world_size=2),
        _good_line("y", scope="rank", job_id=["a"], rank=0, world_size=2))),
    Hostile("tags not text", (_good_line("x", tags={"team": 1}), _good_line("y", tags=None),
                              _good_line("z", tags=["team=nlp"]))),
    Hostile("rank a list", (_good_line("x", scope="rank", job_id="j", rank=[0], world_size=2),)),
    Hostile("run id a list, older format", (json.dumps(
        {"run_id": [1], "run_name": "old", "training_hours": 1.0, "num_gpus": 1,
         "finished_at": None}),)),
    # The same run of the older format, with a run id, in two files: one run.
    Hostile("a copied older-format run with no end", (), copies=(json.dumps(
        {"run_id": "old", "run_name": "old", "training_hours": 1.0, "num_gpus": 1,
         "finished_at": None, "tarnwick_total_cost_usd": 1.0}),), warned=False),
]


def write_mixed(folder: pathlib.Path, rows: list[Hostile]) -> tuple[list[str], list[str], int]:
    """The files of ``rows`` mixed with good runs; the ``file: line N`` each
    warning must name, and how many runs must be read."""
    first, second = folder / "mixed.jsonl", folder / "copy.jsonl"
    append_record(first, cost_attribution.estimate_savings(60.0, 38.0, 10.0, "T4", 2),
                  GOOD_NAMES[0], WHEN)
    warned, runs, copies = [], len(GOOD_NAMES), []
    with open(first, "a", encoding="ascii") as out:
        number = 1
        for row in rows:
            for text in (*row.lines, *row.copies):
                out.write(text + "\n")
                number += 1
                if row.warned:
                    warned.append(f"{first}: line {number}")
                else:
                    runs += 1
            copies.extend(row.copies)
        for name in GOOD_NAMES[1:]:
            out.write(_good_line(name) + "\n")
    paths = [str(first)]
    if copies:
        second.write_text("".join(text + "\n" for text in copies), encoding="ascii")
        paths.append(str(second))
    return paths, warned, runs
