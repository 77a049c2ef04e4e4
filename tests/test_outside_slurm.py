"""The parallel DIVEZ-its master on a real one-node Slurm cluster."""
import os
import socket
import subprocess
import sys
import time

import pytest

from arrion.sut import ActsParser
from arrion.val import validate_test_suite
from outside import PROJECT_ROOT, missing, real_program
from support import child_env

SCRIPTS = PROJECT_ROOT / "scripts"
MODEL = PROJECT_ROOT.parent / "shared" / "benchmarks" / "casa" / "spins.acts"
# Jobs of a small model end within seconds; this only bounds a broken run.
JOBS_DEADLINE = 120


@pytest.fixture(scope="module")
def slurm(tmp_path_factory):
    """Environment of a one-node cluster that lives for this module."""
    if os.geteuid() != 0:
        missing("root, to run a Slurm cluster,")
    for program in ("munged", "slurmctld", "slurmd", "sbatch", "squeue"):
        real_program(program)
    folder = tmp_path_factory.mktemp("slurm")
    cluster = [str(SCRIPTS / "slurm-cluster.sh")]
    # Ports of its own, so that test runs side by side do not meet.
    ports = dict(os.environ, ARRION_SLURMCTLD_PORT=str(free_port()),
                 ARRION_SLURMD_PORT=str(free_port()))
    try:
        subprocess.run(cluster + ["up", str(folder)], check=True, timeout=60,
                       env=ports, stdout=subprocess.DEVNULL)
        yield dict(child_env(), SLURM_CONF=str(folder / "slurm.conf"))
    finally:
        subprocess.run(cluster + ["down", str(folder)], check=True, timeout=60)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def arrion_on_path(folder, env):
    """The worker lines start `arrion`: make it run the tree under test."""
    folder.mkdir()
    wrapper = folder / "arrion"
    wrapper.write_text('#!/bin/sh\nexec %s -m arrion.cli "$@"\n' % sys.executable)
    wrapper.chmod(0o755)
    return dict(env, PATH=str(folder) + os.pathsep + env["PATH"])


def wait_for_jobs(job_ids, env):
    deadline = time.monotonic() + JOBS_DEADLINE
    while time.monotonic() < deadline:
        queued = subprocess.run(["squeue", "-h", "-o", "%i", "-j", ",".join(job_ids)],
                                env=env, capture_output=True, text=True,
                                check=True).stdout.split()
        if not queued:
            return
        time.sleep(0.5)
    pytest.fail("jobs still queued after %d s: %s" % (JOBS_DEADLINE, queued))


def test_parallel_master_jobs_merge_into_a_valid_suite(tmp_path, slurm):
    if not MODEL.exists():
        missing(str(MODEL))
    env = arrion_on_path(tmp_path / "bin", slurm)
    master = subprocess.run(
        [sys.executable, "-m", "arrion.cli", "DIVEZ-its", str(MODEL), "-t", "2",
         "--parallel-num-pools", "1", "--max-pool-size", "250",
         "--max-parallel-jobs", "10", "--out-folder", str(tmp_path),
         "--submitter-script", str(SCRIPTS / "slurm-submit.sh")],
        env=env, capture_output=True, text=True, timeout=120)
    assert master.returncode == 0, master.stderr
    # sbatch --parsable prints each job's id on the master's output.
    job_ids = [line for line in master.stdout.splitlines() if line.isdigit()]
    assert len(job_ids) == 4  # 992 pairs in pools of 250
    wait_for_jobs(job_ids, env)

    instance = tmp_path / "spins-s2-1"
    for n in range(len(job_ids)):
        err = (instance / "logs" / ("job-%d.err" % n)).read_text()
        assert err == "", err
    outputs = [instance / ("%d.csv" % n) for n in range(len(job_ids))]
    model = ActsParser().parse_file(str(MODEL))
    merged = model.load_test_suites(outputs)
    assert len(merged) > 0
    validate_test_suite(model, merged, 2)
