"""The parallel DIVEZ-its master on a real one-node Slurm cluster, and its
jobs' failures there and under a local background submitter."""
import contextlib
import os
import shlex
import signal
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
MODEL = PROJECT_ROOT / "bench" / "models" / "casa" / "spins.acts"
# Jobs of a small model end within seconds; this only bounds a broken run.
JOBS_DEADLINE = 120
# The master's and the merge step's polling interval in these tests.
POLL_SECONDS = 1


@contextlib.contextmanager
def one_node_cluster(folder):
    """Environment of a one-node cluster in `folder`, up for the block."""
    if os.geteuid() != 0:
        missing("root, to run a Slurm cluster,")
    for program in ("munged", "slurmctld", "slurmd", "sbatch", "squeue"):
        real_program(program)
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


@pytest.fixture(scope="module")
def slurm(tmp_path_factory):
    """Environment of a one-node cluster that lives for this module."""
    with one_node_cluster(tmp_path_factory.mktemp("slurm")) as env:
        yield env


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


# --- jobs that fail ------------------------------------------------------

# The README's local submitter: each job in the background, and a job that
# ends without success leaves its failure record unless the worker wrote one.
LOCAL_SUBMITTER = r"""#!/bin/sh
{ sh -c "$3" > "$2/$1.out" 2> "$2/$1.err" || { s=$?; [ -e "$2/$1.failed" ] ||
  { { echo "exit status $s"; tail -n 10 "$2/$1.err"; } > "$2/.$1.tmp"
    mv "$2/.$1.tmp" "$2/$1.failed"; }; }
} < /dev/null > /dev/null 2>&1 &
"""

# Hands every job to the real submitter, job-0 with the fault $FAULT:
#   exit      - the job's command exits 1 at once;
#   hang      - the job runs until it is cancelled;
#   read-only - the worker cannot write the instance folder.
FAULT_SUBMITTER = """#!{python}
import os, shlex, sys
job, logs, command = sys.argv[1:]
fault = os.environ["FAULT"] if job == "job-0" else ""
if fault == "exit":
    command = "exit 1"
elif fault == "hang":
    command = "echo $$ > " + shlex.quote(logs + "/hang.pid") + "; exec sleep 600"
elif fault == "read-only":
    # Root writes anywhere: the worker drops that power, while the master
    # keeps it to write the job count.
    os.chmod(os.path.dirname(logs), 0o555)
    command = ("setpriv --bounding-set=-dac_override sh -c "
               + shlex.quote(command))
real = os.environ["REAL_SUBMITTER"]
os.execv(real, [real, job, logs, command])
"""

# Bounds a master or merge that would wait for ever.
MASTER_DEADLINE = 90


def start_master(tmp_path, env, submitter, slots, fault=""):
    """The master on spins at t=2 in two jobs, in the background."""
    if not MODEL.exists():
        missing(str(MODEL))
    env = arrion_on_path(tmp_path / "bin", env)
    fault_submitter = tmp_path / "fault-submit.py"
    fault_submitter.write_text(FAULT_SUBMITTER.format(python=sys.executable))
    fault_submitter.chmod(0o755)
    out = tmp_path / "out"
    out.mkdir()
    env.update(FAULT=fault, REAL_SUBMITTER=str(submitter),
               ARRION_TEST_POLL_SECONDS=str(POLL_SECONDS))
    master = subprocess.Popen(
        [sys.executable, "-m", "arrion.cli", "DIVEZ-its", str(MODEL), "-t", "2",
         "--parallel-num-pools", "1", "--max-pool-size", "500",
         "--max-parallel-jobs", str(slots), "--out-folder", str(out),
         "--submitter-script", str(fault_submitter)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return master, out / "spins-s2-1", env


def finish(master):
    """(status, standard error, seconds) of a master, which must end."""
    started = time.monotonic()
    try:
        _, err = master.communicate(timeout=MASTER_DEADLINE)
    except subprocess.TimeoutExpired:
        master.kill()
        master.communicate()
        pytest.fail("the master still waits after %d s" % MASTER_DEADLINE)
    return master.returncode, err, time.monotonic() - started


def merge(instance, env):
    return subprocess.run(
        [str(SCRIPTS / "merge-jobs.sh"), "--timeout", str(MASTER_DEADLINE),
         str(instance), str(instance / "all.csv")],
        env=env, capture_output=True, text=True, timeout=MASTER_DEADLINE + 30)


def submitter_for(kind, tmp_path, request):
    """The submitter script of `kind` and the environment it needs."""
    if kind == "slurm":
        return SCRIPTS / "slurm-submit.sh", request.getfixturevalue("slurm")
    local = tmp_path / "submit-local.sh"
    local.write_text(LOCAL_SUBMITTER)
    local.chmod(0o755)
    return local, child_env()


def cancel_hanging_job(kind, instance, env):
    """Cancel job-0 once it runs: scancel on the cluster, a kill locally."""
    pid_file = instance / "logs" / "hang.pid"
    deadline = time.monotonic() + JOBS_DEADLINE
    while not pid_file.exists() or not pid_file.read_text().strip():
        assert time.monotonic() < deadline, "job-0 never started"
        time.sleep(0.2)
    if kind == "slurm":
        job_id = job_fields(instance / "logs" / "job-0.out", env)["JobId"]
        subprocess.run(["scancel", job_id], env=env, check=True)
    else:
        os.kill(int(pid_file.read_text()), signal.SIGTERM)


@pytest.mark.parametrize("kind", ["local", "slurm"])
@pytest.mark.parametrize("fault, slots, reasons", [
    ("exit", 1, {"local": "exit status 1", "slurm": "JobState=FAILED"}),
    ("exit", 2, None),
    # The worker's own record, written before the submitter's would be.
    ("read-only", 1, {"local": "Cannot write the output file",
                      "slurm": "Cannot write the output file"}),
    ("hang", 1, {"local": "exit status 143", "slurm": "JobState=CANCELLED"}),
])
def test_a_failed_job_is_named_and_never_merged(tmp_path, request, kind,
                                                fault, slots, reasons):
    if fault == "read-only" and os.geteuid() != 0:
        pytest.skip("a read-only folder for the worker alone needs root")
    submitter, env = submitter_for(kind, tmp_path, request)
    master, instance, env = start_master(tmp_path, env, submitter, slots,
                                         fault)
    try:
        if fault == "hang":
            cancel_hanging_job(kind, instance, env)
        status, err, seconds = finish(master)
    finally:
        os.chmod(instance, 0o755)
    print("%s %s, %d slot(s): master ended after %.1f s"
          % (kind, fault, slots, seconds))
    if slots == 1:
        # The master waited for job-0: it saw the failure.
        assert status == 1, err
        assert "ERROR: job-0 failed: " in err
        assert "ERROR: 1 job(s) failed: job-0" in err
        first_line = err.split("ERROR: job-0 failed: ")[1].splitlines()[0]
        assert reasons[kind] in first_line, err
    else:
        # Both jobs were handed over at once: the master may end first.
        assert status in (0, 1), err
    assert (instance / "job-count").read_text() == "2\n"
    merged = merge(instance, env)
    assert merged.returncode == 1, merged.stderr
    assert "merge-jobs: job-0 failed: " in merged.stderr
    assert not (instance / "all.csv").exists()


def job_fields(stdout, env):
    """`scontrol show job` of the job whose output goes to `stdout` (job
    names repeat from run to run), or an empty dict."""
    shown = subprocess.run(["scontrol", "-o", "show", "job"], env=env,
                           capture_output=True, text=True).stdout
    for line in shown.splitlines():
        fields = dict(word.split("=", 1) for word in line.split()
                      if "=" in word)
        if fields.get("StdOut") == str(stdout):
            return fields
    return {}


def wait_until(condition, what):
    deadline = time.monotonic() + JOBS_DEADLINE
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.5)


def test_a_requeued_job_still_completes_the_run(tmp_path, slurm):
    conf = slurm["SLURM_CONF"]
    pid_file = os.path.join(os.path.dirname(conf), "run", "slurmd.pid")
    with open(pid_file) as fh:
        slurmd_pid = int(fh.read())
    os.kill(slurmd_pid, signal.SIGTERM)
    wait_until(lambda: not os.path.exists("/proc/%d" % slurmd_pid),
               "slurmd did not stop")
    try:
        master, instance, env = start_master(
            tmp_path, slurm, SCRIPTS / "slurm-submit.sh", 1)
        # job-0 cannot start on the stopped node: Slurm requeues it.
        job_0 = instance / "logs" / "job-0.out"
        wait_until(lambda: job_fields(job_0, slurm).get("Restarts") == "1",
                   "job-0 was not requeued")
    finally:
        subprocess.run(["slurmd", "-f", conf], env=slurm, check=True)
    # A requeued job waits two minutes before its next start: not here.
    wait_until(lambda: job_fields(job_0, slurm).get("JobState") == "PENDING",
               "job-0 did not return to the queue")
    subprocess.run(["scontrol", "update",
                    "JobId=" + job_fields(job_0, slurm)["JobId"],
                    "StartTime=now"], env=slurm, check=True)
    status, err, seconds = finish(master)
    print("requeue: master ended %.1f s after the node came back" % seconds)
    assert status == 0, err
    assert "failed" not in err
    merged = merge(instance, env)
    assert merged.returncode == 0, merged.stderr
    model = ActsParser().parse_file(str(MODEL))
    suite = model.load_test_suites([instance / "all.csv"])
    validate_test_suite(model, suite, 2)
    assert not list((instance / "logs").glob("*.failed"))


def test_down_leaves_no_job_process(tmp_path):
    # A sleep of this length is this test's.
    marker = "sleep %d" % (10 ** 6 + os.getpid())
    with one_node_cluster(tmp_path / "cluster") as env:
        # A job that shrugs off SIGTERM, so that only a kill ends it.
        subprocess.run(["sbatch", "--output=/dev/null", "--wrap",
                        "trap '' TERM; " + marker],
                       env=env, check=True, capture_output=True)
        wait_until(lambda: job_processes(marker), "the job never started")
    assert not job_processes(marker)


def job_processes(marker):
    return subprocess.run(["pgrep", "-f", "^" + marker + "$"],
                          capture_output=True, text=True).stdout.split()
