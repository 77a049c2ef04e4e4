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
from support import casa_model_path, child_env
from test_readme import README, read_blocks, script_path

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


def wait_until(condition, what):
    deadline = time.monotonic() + JOBS_DEADLINE
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.5)


def cluster_idle(env):
    """Whether no job is queued, running or completing on the cluster."""
    return subprocess.run(["squeue", "-h"], env=env, capture_output=True,
                          text=True, check=True).stdout.strip() == ""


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

def readme_local_submitter():
    """The README's local submitter: each job in the background, and a job
    that ends without success leaves its failure record."""
    for block in read_blocks(README.read_text()):
        if block.text.startswith("#!") and \
                script_path(block).endswith("/submit-local.sh"):
            return block.text + "\n"
    raise AssertionError("the README shows no submit-local.sh")


# Hands every job to the real submitter, job-0 with the fault $FAULT:
#   exit      - the job's command writes "boom" on its error output and
#               exits 1;
#   hang      - the job runs until it is cancelled;
#   read-only - the worker cannot write the instance folder;
#   hold      - the job is queued held, so it stays pending;
#   requeue   - the first attempt of the job runs a real worker on a model
#               too large to end soon; a later attempt runs the job itself.
FAULT_SUBMITTER = """#!{python}
import os, shlex, sys
job, logs, command = sys.argv[1:]
fault = os.environ["FAULT"] if job == "job-0" else ""
if fault == "exit":
    command = "echo boom >&2; exit 1"
elif fault == "hang":
    command = "echo $$ > " + shlex.quote(logs + "/hang.pid") + "; exec sleep 600"
elif fault == "read-only":
    # Root writes anywhere: the worker drops that power, while the master
    # keeps it to write the job count.
    os.chmod(os.path.dirname(logs), 0o555)
    command = ("setpriv --bounding-set=-dac_override sh -c "
               + shlex.quote(command))
elif fault == "hold":
    os.environ["PATH"] = (os.environ["HOLDING_SBATCH"] + ":"
                          + os.environ["PATH"])
elif fault == "requeue":
    words = shlex.split(command)
    slow = " ".join(shlex.quote(word) for word in [
        "arrion", "DIVEZ-its", os.environ["SLOW_MODEL"], "-t", "3",
        "--max-pool-size", "2000",
        "--out-file", words[words.index("--out-file") + 1]])
    command = ('if [ "${{SLURM_RESTART_COUNT:-0}}" = 0 ]; then exec '
               + slow + "; fi\\n" + command)
real = os.environ["REAL_SUBMITTER"]
os.execv(real, [real, job, logs, command])
"""

# Bounds a master or merge that would wait for ever.
MASTER_DEADLINE = 90


def holding_sbatch(folder):
    """A folder whose `sbatch` queues job-0 held and any other job as it
    is."""
    folder.mkdir()
    sbatch = folder / "sbatch"
    sbatch.write_text('#!/bin/sh\ncase " $* " in *" --job-name=job-0 "*) '
                      'set -- --hold "$@" ;; esac\nexec %s "$@"\n'
                      % shlex.quote(real_program("sbatch")))
    sbatch.chmod(0o755)
    return folder


def start_master(tmp_path, env, submitter, slots, fault=""):
    """The master on spins at t=2 in two jobs, in the background."""
    if not MODEL.exists():
        missing(str(MODEL))
    env = arrion_on_path(tmp_path / "bin", env)
    fault_submitter = tmp_path / "fault-submit.py"
    fault_submitter.write_text(FAULT_SUBMITTER.format(python=sys.executable))
    fault_submitter.chmod(0o755)
    out = tmp_path / "out%x"
    out.mkdir()
    env.update(FAULT=fault, REAL_SUBMITTER=str(submitter),
               ARRION_TEST_POLL_SECONDS=str(POLL_SECONDS))
    if fault == "requeue":
        env["SLOW_MODEL"] = str(casa_model_path("apache"))
    elif fault == "hold":
        env["HOLDING_SBATCH"] = str(holding_sbatch(tmp_path / "hold"))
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
    local.write_text(readme_local_submitter())
    local.chmod(0o755)
    return local, child_env()


def wait_for_pid_file(instance):
    pid_file = instance / "logs" / "hang.pid"
    wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(),
               "job-0 never started")
    return int(pid_file.read_text())


def cancel_job_0(kind, fault, master, instance, env):
    """Cancel job-0 once it runs (hang) or is queued held (hold): scancel on
    the cluster, a kill locally."""
    if kind == "local":
        os.kill(wait_for_pid_file(instance), signal.SIGTERM)
        return
    job_id = first_job_id(master)
    if fault == "hang":
        wait_for_pid_file(instance)
    else:
        wait_until(lambda: job_fields(job_id, env).get("Reason")
                   == "JobHeldUser", "job-0 was not queued held")
    subprocess.run(["scancel", job_id], env=env, check=True)


# The out folder's name holds a "%", which sbatch would read as a pattern.
@pytest.mark.parametrize("kind, fault, slots, reason", [
    ("local", "exit", 1, "exit status 1"),
    ("slurm", "exit", 1, "JobState=FAILED"),
    ("local", "exit", 2, None),
    ("slurm", "exit", 2, None),
    # The worker's own record, written before the submitter's would be.
    ("local", "read-only", 1, "Cannot write the output file"),
    ("slurm", "read-only", 1, "Cannot write the output file"),
    ("local", "hang", 1, "exit status 143"),
    ("slurm", "hang", 1, "JobState=CANCELLED"),
    # Cancelled before it started: no error output to quote.
    ("slurm", "hold", 1, "JobState=CANCELLED"),
    ("slurm", "hold", 2, None),
])
def test_a_failed_job_is_named_and_never_merged(tmp_path, request, kind,
                                                fault, slots, reason):
    if fault == "read-only" and os.geteuid() != 0:
        pytest.skip("a read-only folder for the worker alone needs root")
    submitter, env = submitter_for(kind, tmp_path, request)
    master, instance, env = start_master(tmp_path, env, submitter, slots,
                                         fault)
    try:
        if fault in ("hang", "hold"):
            cancel_job_0(kind, fault, master, instance, env)
        status, err, seconds = finish(master)
    finally:
        os.chmod(instance, 0o755)
    if slots == 1:
        # The master waited for job-0: it saw the failure.
        assert status == 1, err
        assert "ERROR: job-0 failed: " in err
        assert "ERROR: 1 job(s) failed: job-0" in err
        first_line = err.split("ERROR: job-0 failed: ")[1].splitlines()[0]
        assert reason in first_line, err
        if fault == "exit":
            # The record quotes the job's error output.
            assert "\n  boom\n" in err, err
    else:
        # Both jobs were handed over at once: the master may end first.
        assert status in (0, 1), err
    assert (instance / "job-count").read_text() == "2\n"
    started = time.monotonic()
    merged = merge(instance, env)
    merge_seconds = time.monotonic() - started
    print("%s %s, %d slot(s): master ended after %.1f s, merge after %.1f s"
          % (kind, fault, slots, seconds, merge_seconds))
    assert merged.returncode == 1, merged.stderr
    assert "merge-jobs: job-0 failed: " in merged.stderr
    assert not (instance / "all.csv").exists()
    # Each record written whole, under its own name only.
    assert [p.name for p in (instance / "logs").glob(".*")] == []
    if kind == "slurm":
        # A worker goes on validating after its CSV file: let it end.
        wait_until(lambda: cluster_idle(env), "jobs left on the cluster")


def job_fields(job_id, env):
    """`scontrol show job` of a job, or an empty dict."""
    shown = subprocess.run(["scontrol", "-o", "show", "job", job_id],
                           env=env, capture_output=True, text=True).stdout
    return dict(word.split("=", 1) for word in shown.split() if "=" in word)


def first_job_id(master):
    """The Slurm id of job-0, from the master's output (sbatch --parsable
    prints each job's id; job names repeat from run to run)."""
    for line in master.stdout:
        if line.strip().isdigit():
            return line.strip()
    pytest.fail("the master queued no job")


def test_a_requeued_job_still_completes_the_run(tmp_path, slurm):
    # No job of an earlier test may hold the node while slurmd is down.
    wait_until(lambda: cluster_idle(slurm), "jobs left on the cluster")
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
        job_0 = first_job_id(master)
        wait_until(lambda: job_fields(job_0, slurm).get("Restarts") == "1",
                   "job-0 was not requeued")
    finally:
        subprocess.run(["slurmd", "-f", conf], env=slurm, check=True)
    # A requeued job waits two minutes before its next start: not here.
    wait_until(lambda: job_fields(job_0, slurm).get("JobState") == "PENDING",
               "job-0 did not return to the queue")
    subprocess.run(["scontrol", "update",
                    "JobId=" + job_0,
                    "StartTime=now"], env=slurm, check=True)
    status, err, seconds = finish(master)
    print("requeue: master ended %.1f s after the node came back" % seconds)
    assert status == 0, err
    assert "failed" not in err
    assert_valid_merge(instance, env)


def assert_valid_merge(instance, env):
    merged = merge(instance, env)
    assert merged.returncode == 0, merged.stderr
    model = ActsParser().parse_file(str(MODEL))
    suite = model.load_test_suites([instance / "all.csv"])
    validate_test_suite(model, suite, 2)
    assert not list((instance / "logs").glob("*.failed"))


def test_a_job_requeued_while_it_runs_completes_the_run(tmp_path, slurm):
    master, instance, env = start_master(
        tmp_path, slurm, SCRIPTS / "slurm-submit.sh", 1, "requeue")
    job_id = first_job_id(master)
    out = instance / "logs" / "job-0.out"
    # The first attempt's worker runs: Slurm stops it with SIGTERM.
    wait_until(lambda: out.exists()
               and "c Initializing DIVEZ-its" in out.read_text(),
               "job-0's worker never started")
    subprocess.run(["scontrol", "requeue", job_id], env=slurm, check=True)
    wait_until(lambda: job_fields(job_id, slurm).get("JobState") == "PENDING",
               "job-0 did not return to the queue")
    # A requeued job waits two minutes before its next start: not here.
    subprocess.run(["scontrol", "update", "JobId=" + job_id,
                    "StartTime=now"], env=slurm, check=True)
    status, err, seconds = finish(master)
    print("requeue while running: master ended %.1f s after the requeue"
          % seconds)
    assert job_fields(job_id, slurm).get("Restarts") == "1"
    assert status == 0, err
    assert "failed" not in err
    assert_valid_merge(instance, env)
    wait_until(lambda: cluster_idle(slurm), "jobs left on the cluster")


def test_down_while_a_master_polls_records_its_job(tmp_path):
    cluster = tmp_path / "cluster"
    with one_node_cluster(cluster) as env:
        master, instance, env = start_master(
            tmp_path, env, SCRIPTS / "slurm-submit.sh", 1, "hold")
        try:
            job_id = first_job_id(master)
            wait_until(lambda: job_fields(job_id, env).get("Reason")
                       == "JobHeldUser", "job-0 was not queued held")
            daemons = [int((cluster / "run" / (name + ".pid")).read_text())
                       for name in ("munged", "slurmctld", "slurmd")]
            started = time.monotonic()
            subprocess.run([str(SCRIPTS / "slurm-cluster.sh"), "down",
                            str(cluster)], check=True, timeout=120)
            down_seconds = time.monotonic() - started
        finally:
            status, err, seconds = finish(master)
    print("down: %.1f s; the master ended %.1f s after it"
          % (down_seconds, seconds))
    assert status == 1, err
    first_line = err.split("ERROR: job-0 failed: ")[1].splitlines()[0]
    assert "JobState=CANCELLED" in first_line, err
    assert not [pid for pid in daemons if os.path.exists("/proc/%d" % pid)]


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


def test_a_logs_folder_that_sbatch_cannot_use_queues_nothing(tmp_path):
    # sbatch cannot start a job whose output path holds a backslash; the
    # check comes before anything is queued, so no cluster is needed.
    logs = tmp_path / "a\\b" / "logs"
    logs.mkdir(parents=True)
    called = tmp_path / "sbatch-called"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sbatch").write_text("#!/bin/sh\ntouch %s\n"
                                    % shlex.quote(str(called)))
    (bin_dir / "sbatch").chmod(0o755)
    env = child_env()
    done = subprocess.run(
        [str(SCRIPTS / "slurm-submit.sh"), "job-0", str(logs), "true"],
        env=dict(env, PATH=str(bin_dir) + os.pathsep + env["PATH"]),
        capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert "a backslash in the logs folder" in done.stderr
    assert not called.exists() and list(logs.iterdir()) == []
