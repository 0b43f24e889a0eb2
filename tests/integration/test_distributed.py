"""One record per torch.distributed job: real processes on gloo over 127.0.0.1."""

import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import pytest

pytest.importorskip("torch", reason="torch is not installed (the integration extra)")

from tarnwick.records import read_runs

WORKER = pathlib.Path(__file__).with_name("distributed_worker.py")
LAUNCH_VARIABLES = ("RANK", "WORLD_SIZE", "LOCAL_RANK", "TORCHELASTIC_RUN_ID", "SLURM_JOB_ID",
                    "SLURM_STEP_ID", "SLURM_PROCID", "SLURM_NTASKS", "SLURM_LOCALID",
                    "MASTER_ADDR", "MASTER_PORT")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def launch(tmp_path, world_size, scenario, run_id=None, reduce_timeout=60, results=None):
    """Start ``world_size`` ranks as torchrun would; returns them and the results
    file (``results``: another target, such as a store's URI)."""
    results = tmp_path / "runs.jsonl" if results is None else results
    environment = {k: v for k, v in os.environ.items() if k not in LAUNCH_VARIABLES}
    environment.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(free_port()),
                       WORLD_SIZE=str(world_size), TEST_REDUCE_TIMEOUT=str(reduce_timeout))
    if run_id is not None:
        environment["TORCHELASTIC_RUN_ID"] = run_id
    ranks = [subprocess.Popen(
        [sys.executable, str(WORKER), str(results), scenario],
        env={**environment, "RANK": str(r), "LOCAL_RANK": str(r)}, cwd=tmp_path,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for r in range(world_size)]
    return ranks, results


def finish(ranks, timeout=120):
    try:
        return [rank.wait(timeout=timeout) for rank in ranks]
    finally:
        for rank in ranks:
            if rank.poll() is None:
                rank.kill()
                rank.wait()


def lines_of(results):
    return [json.loads(line) for line in results.read_text(encoding="ascii").splitlines()]


def rank_lines(lines, status=None):
    return [line for line in lines if line["scope"] == "rank"
            and (status is None or line["status"] == status)]


@pytest.mark.parametrize("world_size, run_id", [(2, "elastic-run-7"), (3, None)])
def test_rank_zero_writes_one_job_record(tmp_path, world_size, run_id):
    ranks, results = launch(tmp_path, world_size, "ok", run_id)
    assert finish(ranks) == [0] * world_size
    lines = lines_of(results)
    (job,) = [line for line in lines if line["scope"] == "job"]
    assert job["status"] == "finished" and job["error"] is None
    assert (job["num_gpus"], job["world_size"], job["nodes"], job["rank"]) == (
        world_size, world_size, 1, None)
    if run_id is not None:
        assert job["job_id"] == run_id
    # The longest rank's hours, the largest VRAM a rank measured (rank 2
    # measured nothing), rank 0's baseline.
    assert job["training_hours"] * 3600 >= 0.2 * world_size
    assert (job["tarnwick_vram_gb"], job["baseline_vram_gb"], job["baseline_oom_risk"]) == (
        11.0, 40.0, True)
    assert job["measured"] == {"baseline_vram_gb": True, "tarnwick_vram_gb": True,
                               "throughput_overhead_pct": False}
    assert job["tarnwick_total_cost_usd"] == pytest.approx(
        job["training_hours"] * world_size * job["gpu_hourly_rate"])
    # Checkpoints stay per rank, with the rank and the job.
    checkpoints = rank_lines(lines, "running")
    assert {line["rank"] for line in checkpoints} == set(range(world_size))
    assert all(line["local_rank"] == line["rank"] and line["world_size"] == world_size
               for line in checkpoints)
    if run_id is not None:
        assert {line["job_id"] for line in checkpoints} == {run_id}
        # Without per_rank, no rank writes a final line of its own.
        assert rank_lines(lines, "finished") == []
    # Each rank's latest line carries the job's id: without the launcher's,
    # the one its ranks agreed on once the group was there.
    latest = {line["rank"]: line["job_id"] for line in rank_lines(lines)}
    assert latest == dict.fromkeys(range(world_size), job["job_id"])
    (run,) = read_runs(results)
    assert run == job


def test_a_job_writing_to_the_store_is_one_record_there(tmp_path, store_uri):
    pytest.importorskip("psycopg", reason="psycopg is not installed (the postgres extra)")
    import psycopg

    ranks, _ = launch(tmp_path, 3, "ok", "elastic-run-9", results=store_uri)
    assert finish(ranks) == [0] * 3
    with psycopg.connect(store_uri) as connection:
        stored = [json.loads(text) for (text,) in connection.execute(
            "SELECT line FROM tarnwick_lines ORDER BY id")]
    (job,) = [line for line in stored if line["scope"] == "job"]
    assert (job["status"], job["num_gpus"], job["job_id"]) == ("finished", 3, "elastic-run-9")
    assert {line["rank"] for line in rank_lines(stored, "running")} == {0, 1, 2}
    assert rank_lines(stored, "finished") == []
    assert read_runs(store_uri) == [job]
    assert not (tmp_path / "runs.jsonl").exists()


def test_per_rank_also_writes_each_ranks_line(tmp_path):
    ranks, results = launch(tmp_path, 3, "per_rank", "per-rank-job")
    assert finish(ranks) == [0, 0, 0]
    lines = lines_of(results)
    finals = rank_lines(lines, "finished")
    assert sorted(line["rank"] for line in finals) == [0, 1, 2]
    assert [line["tarnwick_vram_gb"] for line in sorted(finals, key=lambda final: final["rank"])] == [
        10.0, 11.0, None]
    (job,) = [line for line in lines if line["scope"] == "job"]
    assert job["training_hours"] == pytest.approx(max(line["training_hours"] for line in finals))
    assert job["num_gpus"] == sum(line["num_gpus"] for line in finals) == 3
    # Readers count the job once.
    assert [run["scope"] for run in read_runs(results)] == ["job"]


def test_a_rank_that_raises_makes_the_job_failed_once(tmp_path):
    ranks, results = launch(tmp_path, 3, "raise", "failing-job")
    assert finish(ranks) == [0, 1, 0]
    assert "ValueError: rank 1 broke" in ranks[1].stderr.read()
    lines = lines_of(results)
    (job,) = [line for line in lines if line["scope"] == "job"]
    assert (job["status"], job["error"]) == ("failed", "ValueError")
    assert "broke" not in results.read_text()
    assert [run["status"] for run in read_runs(results)] == ["failed"]


def test_a_rank_that_raises_mid_collective_does_not_hang_the_job(tmp_path):
    # Rank 1 raises while rank 0 waits for it in the job's all_reduce: rank 1
    # gives up on the reduction after its timeout and writes its own line;
    # rank 0's all_reduce then fails and it writes its own line too.
    ranks, results = launch(tmp_path, 2, "raise_early", "broken-job", reduce_timeout=5)
    started = time.monotonic()
    codes = finish(ranks, timeout=150)
    assert time.monotonic() - started < 150
    assert codes[1] == 1 and codes[0] != 0
    lines = lines_of(results)
    assert [line for line in lines if line["scope"] == "job"] == []
    finals = {line["rank"]: line for line in lines if line["status"] != "running"}
    assert (finals[1]["status"], finals[1]["error"]) == ("failed", "ValueError")
    assert finals[0]["status"] == "failed"
    (run,) = read_runs(results)
    assert (run["scope"], run["job_id"], run["status"], run["num_gpus"]) == (
        "job", "broken-job", "failed", 2)


def test_a_rank_that_never_ends_costs_the_others_one_timeout(tmp_path):
    ranks, results = launch(tmp_path, 2, "stall", "stalled-job", reduce_timeout=3)
    assert ranks[1].stdout.readline() == "stalling\n"
    assert ranks[0].wait(timeout=120) == 0
    ranks[1].send_signal(signal.SIGTERM)
    assert finish(ranks) == [0, -signal.SIGTERM]
    lines = lines_of(results)
    mine = [line for line in lines if line["rank"] == 0 and line["status"] == "finished"]
    assert len(mine) == 1 and "could not be gathered" in mine[0]["notes"][-1]
    assert rank_lines(lines)[-1]["status"] == "interrupted"
    (run,) = read_runs(results)
    assert (run["scope"], run["status"], run["num_gpus"]) == ("job", "interrupted", 2)


def test_sigterm_while_the_ranks_wait_for_each_other_leaves_an_interrupted_line(tmp_path):
    ranks, results = launch(tmp_path, 2, "stall", "stalled-job", reduce_timeout=100)
    assert ranks[1].stdout.readline() == "stalling\n"
    assert ranks[0].stdout.readline() == "probed\n"
    time.sleep(0.5)  # well into the wait for rank 1
    for rank in ranks:
        rank.send_signal(signal.SIGTERM)
    assert finish(ranks) == [-signal.SIGTERM] * 2
    finals = [line for line in lines_of(results) if line["status"] != "running"]
    assert sorted((line["rank"], line["status"]) for line in finals) == [
        (0, "interrupted"), (1, "interrupted")]
    (run,) = read_runs(results)
    assert (run["scope"], run["status"], run["num_gpus"]) == ("job", "interrupted", 2)


def test_a_job_whose_rank_zero_alone_names_the_file_is_one_record(tmp_path):
    ranks, results = launch(tmp_path, 3, "rank0_file", "rank0-job", reduce_timeout=100)
    started = time.monotonic()
    assert finish(ranks) == [0, 0, 0]
    # No rank waited for the reduction's timeout.
    assert time.monotonic() - started < 60
    lines = lines_of(results)
    assert {line["rank"] for line in lines if line["scope"] == "rank"} == {0}
    (job,) = [line for line in lines if line["scope"] == "job"]
    assert (job["num_gpus"], job["world_size"], job["tarnwick_vram_gb"]) == (3, 3, 11.0)
    assert job["notes"] == []


def test_a_rank_zero_that_cannot_write_leaves_the_job_record_to_the_next(tmp_path):
    ranks, results = launch(tmp_path, 3, "rank0_unwritable", "unwritable-job")
    assert finish(ranks) == [0, 0, 0]
    assert "rank 1 writes the job's record" in ranks[0].stderr.read()
    (job,) = [line for line in lines_of(results) if line["scope"] == "job"]
    assert job["notes"] == [
        "rank 1 wrote the job's record: rank 0 could not append to its results file"]
    (run,) = read_runs(results)
    assert (run["scope"], run["status"], run["num_gpus"], run["world_size"]) == (
        "job", "finished", 3, 3)


@pytest.mark.parametrize("scenario, run_id, stop", [
    # The group is made inside the run: its ranks agree once it is there.
    ("killed", None, signal.SIGKILL),
    ("killed", "none", signal.SIGKILL),   # torchrun's default: no id
    # The group is there when the run starts; only SIGTERM writes a line.
    ("group_first", None, signal.SIGTERM),
])
def test_a_killed_job_without_a_launcher_id_reads_as_one_run(tmp_path, scenario, run_id, stop):
    ranks, results = launch(tmp_path, 2, scenario, run_id)
    try:
        assert [rank.stdout.readline() for rank in ranks] == ["training\n"] * 2
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and scenario == "killed":
            # Until the ranks' latest lines carry one job id.
            latest = {line["rank"]: line["job_id"] for line in lines_of(results)}
            if len(latest) == 2 and len(set(latest.values())) == 1:
                break
            time.sleep(0.05)
        for rank in ranks:
            rank.send_signal(stop)
        assert finish(ranks) == [-stop] * 2
    finally:
        for rank in ranks:
            if rank.poll() is None:
                rank.kill()
                rank.wait()
    (run,) = read_runs(results)
    assert (run["scope"], run["num_gpus"], run["world_size"]) == ("job", 2, 2)
    assert not any("ranks recorded" in note for note in run["notes"])
    if stop == signal.SIGTERM:
        assert run["status"] == "interrupted"
