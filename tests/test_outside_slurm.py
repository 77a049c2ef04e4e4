"""The parallel DIVEZ-its master on a real one-node Slurm cluster, and its
jobs' failures there and under a local background submitter."""
import contextlib
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from arrion.alg.ca.divez.parallel_divez_its import GRACE_POLLS
from arrion.jobs import job_files
from arrion.sut import ActsParser
from arrion.val import validate_test_suite
from outside import (PROJECT_ROOT, needs_root, not_in_checkout,
                     real_program)
from support import UNCHECKED_WARM_START, casa_model_path, child_env, ended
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
    needs_root("run a Slurm cluster")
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
    folder.mkdir(exist_ok=True)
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
        not_in_checkout(MODEL)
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
    instance = tmp_path / "spins-s2-1"
    # While the jobs may still run, job-3's CSV file is no merge output,
    # whether it is there yet or not.
    refused = merge(instance, env, instance / "3.csv")
    assert refused.returncode == 1, refused.stderr
    assert re.fullmatch(
        "merge-jobs: cannot write '%s': it is (the same file as )?job-3's CSV "
        "file '%s'( \\(not there yet\\))?, which the merge reads\n"
        % ((re.escape(str(instance / "3.csv")),) * 2), refused.stderr), \
        refused.stderr
    wait_for_jobs(job_ids, env)
    assert job_files.output_problem(instance / "3.csv") is None

    for n in range(len(job_ids)):
        err = (instance / "logs" / ("job-%d.err" % n)).read_text()
        assert err == "", err
    outputs = [instance / ("%d.csv" % n) for n in range(len(job_ids))]
    model = ActsParser().parse_file(str(MODEL))
    merged = model.load_test_suites(outputs)
    assert len(merged) > 0
    validate_test_suite(model, merged, 2)

    # A job file cut short, by whole lines or in a line, is refused by name.
    text = outputs[1].read_text()
    for cut in (text[:text.rindex("\n", 0, -1) + 1], text[:-3]):
        outputs[1].write_text(cut)
        merged = merge(instance, env)
        assert merged.returncode == 1
        assert ("merge-jobs: job-1 failed: its output file '%s' is refused: "
                "it does not match its check file '1.csv.sha256'"
                % outputs[1]) in merged.stderr, merged.stderr
        assert not (instance / "all.csv").exists()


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
#   invalid   - the job's worker gets a warm start with a forbidden test,
#               taken unchecked, so its suite fails validation once it is
#               written;
#   slow      - the job runs a real worker that takes seconds (bugzilla,
#               t=3) into the job's output file;
#   fill      - the job fills the file system of the instance folder, then
#               runs the worker;
#   twice     - every job, not only job-0, runs its command twice;
#   killed-STEP - the worker is killed (SIGKILL) at a step of writing its
#               output: writing (the suite written under its temporary
#               name), check (its check file too), renames (the check file
#               named, the suite not); its command line is kept in
#               logs/command.
FAULT_SUBMITTER = """#!{python}
import os, shlex, sys
KILLER = {killer}
UNCHECKED = {unchecked}
job, logs, command = sys.argv[1:]
fault = os.environ["FAULT"] if job == "job-0" else ""
out_file = shlex.split(command)[shlex.split(command).index("--out-file") + 1]
if os.environ["FAULT"] == "twice":
    command = command + "\\n" + command
elif fault.startswith("killed-"):
    open(logs + "/command", "w").write(command)
    words = shlex.split(command)[1:]
    command = " ".join(shlex.quote(word) for word in [
        sys.executable, "-c", KILLER.replace("STEP", fault[7:])] + words)
elif fault == "exit":
    command = "echo boom >&2; exit 1"
elif fault == "invalid":
    words = shlex.split(command)[1:]
    command = " ".join(shlex.quote(word) for word in [
        sys.executable, "-c", UNCHECKED] + words
        + ["--ws-csv-folder", os.environ["BAD_WS"]])
elif fault == "slow":
    command = " ".join(shlex.quote(word) for word in [
        "arrion", "DIVEZ-its", os.environ["SLOW_MODEL"], "-t", "3",
        "--out-file", out_file])
elif fault == "fill":
    command = ("cat /dev/zero > "
               + shlex.quote(os.path.dirname(out_file) + "/filler")
               + " 2> /dev/null; " + command)
elif fault.startswith("hang"):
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
    slow = " ".join(shlex.quote(word) for word in [
        "arrion", "DIVEZ-its", os.environ["SLOW_MODEL"], "-t", "3",
        "--max-pool-size", "2000", "--out-file", out_file])
    command = ('if [ "${{SLURM_RESTART_COUNT:-0}}" = 0 ]; then exec '
               + slow + "; fi\\n" + command)
real = os.environ["REAL_SUBMITTER"]
os.execv(real, [real, job, logs, command])
"""

# The worker, killed by SIGKILL right after a step of writing its output.
KILLER = """
import os, signal, sys
step, done = "STEP", {"fsync": 0, "replace": 0}
fsync, replace = os.fsync, os.replace

def after(name, call, *args, **kwargs):
    call(*args, **kwargs)
    done[name] += 1
    if (step, name, done[name]) in (("writing", "fsync", 1),
                                    ("check", "fsync", 2),
                                    ("renames", "replace", 1)):
        os.kill(os.getpid(), signal.SIGKILL)

os.fsync = lambda *a, **k: after("fsync", fsync, *a, **k)
os.replace = lambda *a, **k: after("replace", replace, *a, **k)
sys.argv[0] = "arrion"
from arrion.cli.__main__ import main
main()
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


def start_master(tmp_path, env, submitter, slots, fault="", pool=500,
                 options=()):
    """The master on spins at t=2 in jobs of `pool` pairs (two of 500), in
    the background, with its out folder in tmp_path (the same one each
    time)."""
    if not MODEL.exists():
        not_in_checkout(MODEL)
    env = arrion_on_path(tmp_path / "bin", env)
    fault_submitter = tmp_path / "fault-submit.py"
    fault_submitter.write_text(FAULT_SUBMITTER.format(
        python=sys.executable, killer=repr(KILLER),
        unchecked=repr(UNCHECKED_WARM_START)))
    fault_submitter.chmod(0o755)
    out = tmp_path / "out%x"
    out.mkdir(exist_ok=True)
    env.update(FAULT=fault, REAL_SUBMITTER=str(submitter),
               ARRION_TEST_POLL_SECONDS=str(POLL_SECONDS))
    if fault == "requeue":
        env["SLOW_MODEL"] = str(casa_model_path("apache"))
    elif fault == "slow":
        env["SLOW_MODEL"] = str(casa_model_path("bugzilla"))
    elif fault == "hold":
        env["HOLDING_SBATCH"] = str(holding_sbatch(tmp_path / "hold"))
    elif fault == "invalid":
        env["BAD_WS"] = str(forbidden_warm_start(tmp_path / "bad-ws"))
    master = subprocess.Popen(
        [sys.executable, "-m", "arrion.cli", "DIVEZ-its", str(MODEL), "-t", "2",
         "--parallel-num-pools", "1", "--max-pool-size", str(pool),
         "--max-parallel-jobs", str(slots), "--out-folder", str(out),
         "--submitter-script", str(fault_submitter), *options],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    name = "spins-s2-1" + ("-ws" if "--filter-tuples" in options else "")
    return master, out / name, env


def forbidden_warm_start(folder):
    """A folder with one CSV suite whose test holds a forbidden pair of
    spins (P0=1 with P1=1)."""
    folder.mkdir()
    names = ["P%d" % p for p in range(18)]
    (folder / "bad.csv").write_text(",".join(names) + "\n"
                                    + ",".join(["1"] * 18) + "\n")
    return folder


def finish(master):
    """(status, standard error, seconds) of a master, which must end."""
    started = time.monotonic()
    status, err = ended(master, MASTER_DEADLINE, "the master")
    return status, err, time.monotonic() - started


def merge(instance, env, out=None):
    return subprocess.run(
        [str(SCRIPTS / "merge-jobs.sh"), "--timeout", str(MASTER_DEADLINE),
         str(instance), str(out or instance / "all.csv")],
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
    the cluster, a kill locally; hang-all cancels every job of the user,
    job-0 and its record job at once."""
    if kind == "local":
        os.kill(wait_for_pid_file(instance), signal.SIGTERM)
        return
    job_id = first_job_id(master)
    if fault == "hang-all":
        wait_for_pid_file(instance)
        subprocess.run(["scancel", "-u", "root"], env=env, check=True)
        return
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
    # The suite was written, then failed validation: no n.csv.
    ("local", "invalid", 1, "VALIDATION WRONG: Forbidden tuple"),
    ("slurm", "invalid", 1, "VALIDATION WRONG: Forbidden tuple"),
    # The job and its record job cancelled at once: nothing left but the
    # Slurm id.
    ("slurm", "hang-all", 1, "ended without leaving its CSV file or a "
                             "failure record (Slurm job "),
])
def test_a_failed_job_is_named_and_never_merged(tmp_path, request, kind,
                                                fault, slots, reason):
    if fault == "read-only" and os.geteuid() != 0:
        pytest.skip("a read-only folder for the worker alone needs root")
    submitter, env = submitter_for(kind, tmp_path, request)
    master, instance, env = start_master(tmp_path, env, submitter, slots,
                                         fault)
    try:
        if fault in ("hang", "hang-all", "hold"):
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
        if fault == "hang-all":
            # Seen once Slurm had ended both jobs for the grace.
            assert seconds < (GRACE_POLLS + 2) * POLL_SECONDS + 10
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
    if slots == 1:
        assert reason in merged.stderr.split("merge-jobs: job-0 failed: ")[1]
    assert not (instance / "all.csv").exists()
    if fault == "invalid":
        # Kept for a look under a name that no reader takes.
        assert not (instance / "0.csv").exists()
        assert (instance / "0.csv.invalid").exists()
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
        # The next job's submission fails once: the controller is gone for
        # good, not for a moment.
        env["ARRION_SBATCH_ATTEMPTS"] = "1"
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
    # Nor the job's step daemon, which would retry its report for ever.
    assert not step_daemons(tmp_path / "cluster")


def job_processes(marker):
    return subprocess.run(["pgrep", "-f", "^" + marker + "$"],
                          capture_output=True, text=True).stdout.split()


def step_daemons(folder):
    """The step daemons that write the slurmd log of the cluster in
    `folder`."""
    log = str(folder.resolve() / "log" / "slurmd.log")
    return [pid for pid in subprocess.run(
                ["pgrep", "-x", "slurmstepd"], capture_output=True,
                text=True).stdout.split()
            if log in open_files(pid)]


def open_files(pid):
    """What the descriptors of process `pid` name; each is read on its
    own, as the process may close some meanwhile."""
    folder = "/proc/%s/fd" % pid
    names = []
    with contextlib.suppress(OSError):
        for fd in os.listdir(folder):
            with contextlib.suppress(OSError):
                names.append(os.readlink(os.path.join(folder, fd)))
    return names


def submit_with_fake_sbatch(tmp_path, logs, sbatch_body, scancel_body=None,
                            run_id=None):
    """Run the submitter for job-0 with an sbatch of `sbatch_body` (sh), and
    a scancel of `scancel_body` when given, first on PATH, and the master's
    `run_id` when given; no cluster is needed."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in (("sbatch", sbatch_body), ("scancel", scancel_body)):
        if body is not None:
            (bin_dir / name).write_text("#!/bin/sh\n" + body)
            (bin_dir / name).chmod(0o755)
    env = child_env()
    env["PATH"] = str(bin_dir) + os.pathsep + env["PATH"]
    if run_id is not None:
        env["ARRION_RUN_ID"] = run_id
    return subprocess.run(
        [str(SCRIPTS / "slurm-submit.sh"), "job-0", str(logs), "true"],
        env=env, capture_output=True, text=True, timeout=60)


def test_a_logs_folder_that_sbatch_cannot_use_queues_nothing(tmp_path):
    # sbatch cannot start a job whose output path holds a backslash; the
    # check comes before anything is queued, so no cluster is needed.
    logs = tmp_path / "a\\b" / "logs"
    logs.mkdir(parents=True)
    called = tmp_path / "sbatch-called"
    done = submit_with_fake_sbatch(
        tmp_path, logs, "touch %s\n" % shlex.quote(str(called)))
    assert done.returncode == 2
    assert "a backslash in the logs folder" in done.stderr
    assert not called.exists() and list(logs.iterdir()) == []


# The sbatch call (1: the job's, 2: its record job's) during which a rerun
# takes the instance folder (0: before the script starts), what is
# cancelled, and the script's lines after its first.
@pytest.mark.parametrize("swap, cancelled, lines", [
    (0, "", []),
    (1, "12\n", ["could not queue the record job of job-0 (Slurm job 12, "
                 "now cancelled)"]),
    (2, "12\n13\n", []),
])
def test_the_slurm_submitter_writes_nothing_in_a_folder_of_another_run(
        tmp_path, swap, cancelled, lines):
    instance = tmp_path / "inst"
    calls = tmp_path / "calls"

    def take(folder):
        # As a rerun makes it, after the earlier run's was removed.
        return ("{{ rm -rf {0} && mkdir -p {0}/logs && echo ffff > "
                "{0}/run-id; }}".format(shlex.quote(str(folder))))
    (instance / "logs").mkdir(parents=True)
    (instance / "run-id").write_text("1a2b\n")
    if swap == 0:
        subprocess.run(take(instance), shell=True, check=True)
    sbatch = ('echo x >> {calls}; n=$(wc -l < {calls})\n'
              '[ "$n" != {swap} ] || {take}\necho $((n + 11))\n').format(
        calls=shlex.quote(str(calls)), swap=swap, take=take(instance))
    scancel = "echo \"$*\" >> %s\n" % shlex.quote(str(tmp_path / "scancel"))
    done = submit_with_fake_sbatch(tmp_path, instance / "logs", sbatch,
                                   scancel, run_id="1a2b")
    script = str(SCRIPTS / "slurm-submit.sh")
    first = ("%s: the instance folder of job-0 is no longer its run's "
             "(removed, or taken by another run)" % script)
    if swap == 2:
        first += " (Slurm job 12 13, now cancelled)"
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", "".join(line + "\n" for line in
                       [first] + [script + ": " + line for line in lines]))
    assert (calls.read_text().count("x") if calls.exists() else 0) == swap
    assert ((tmp_path / "scancel").read_text()
            if cancelled else "") == cancelled
    # The rerun's folder as the rerun made it.
    assert sorted(str(p.relative_to(instance))
                  for p in instance.rglob("*")) == ["logs", "run-id"]


# --- jobs of this run only, each counted once -----------------------------

@pytest.mark.parametrize("kind", ["local", "slurm"])
def test_a_filter_tuples_run_whose_jobs_all_run_twice_merges_valid(
        tmp_path, request, kind):
    # Each job runs its command line twice, as a requeue or a preemption
    # would: the second attempt finds the first one's whole output, which
    # later jobs may have taken as their warm start, and keeps it.
    submitter, env = submitter_for(kind, tmp_path, request)
    master, instance, env = start_master(
        tmp_path, env, submitter, 1, "twice", pool=250,
        options=["--filter-tuples"])
    status, err, seconds = finish(master)
    assert status == 0, err
    assert (instance / "job-count").read_text() == "4\n"
    started = time.monotonic()
    assert_valid_merge(instance, env)
    print("%s twice: master ended after %.1f s, merge after %.1f s"
          % (kind, seconds, time.monotonic() - started))
    if kind == "slurm":
        wait_until(lambda: cluster_idle(env), "jobs left on the cluster")
    else:
        wait_until(lambda: all("kept" in log.read_text() for log in
                               (instance / "logs").glob("job-*.out")),
                   "second attempts still running")
    for n in range(4):
        log = (instance / "logs" / ("job-%d.out" % n)).read_text()
        assert log.count("is there already, whole: kept") == 1, log
        # Every job after the first started from the finished ones.
        assert ("c Loaded " in log) == (n > 0), log


def slurm_ids_of(instance, n):
    return (instance / "logs" / ("job-%d.slurm-id" % n)).read_text().split()


def test_jobs_of_a_stopped_master_write_nothing_in_the_rerun(tmp_path, slurm):
    # The first master's job-0 runs a worker of some seconds; the master is
    # stopped, its folder removed, and a rerun with another pool size made
    # while that worker still runs: the worker is held (SIGSTOP) until the
    # rerun has queued all its jobs.
    master, instance, env = start_master(
        tmp_path, slurm, SCRIPTS / "slurm-submit.sh", 1, "slow")
    out = instance / "logs" / "job-0.out"
    wait_until(lambda: out.exists()
               and "c Initializing DIVEZ-its" in out.read_text(),
               "job-0's worker never started")
    workers = job_processes_in(instance / "0.csv")
    assert workers
    for pid in workers:
        os.kill(int(pid), signal.SIGSTOP)
    old_ids = slurm_ids_of(instance, 0)
    try:
        master.send_signal(signal.SIGTERM)
        status, err, _ = finish(master)
        assert status == -signal.SIGTERM
        assert err.splitlines()[-1] == (
            "ERROR: the master stopped after queuing 1 job(s); these may "
            "still be queued or running: job-0. Cancel them before removing "
            "'%s' to run again; on Slurm: scancel %s"
            % (instance, " ".join(old_ids)))
        shutil.rmtree(instance)
        rerun, instance, env = start_master(
            tmp_path, slurm, SCRIPTS / "slurm-submit.sh", 4, pool=250)
        status, err, seconds = finish(rerun)
        assert status == 0, err
        assert job_fields(old_ids[0], slurm).get("JobState") == "RUNNING"
    finally:
        for pid in workers:
            os.kill(int(pid), signal.SIGCONT)
    started = time.monotonic()
    wait_until(lambda: cluster_idle(slurm), "jobs left on the cluster")
    print("stopped master: the rerun ended after %.1f s, the old job %.1f s "
          "after it was let go" % (seconds, time.monotonic() - started))
    # The old worker failed at its write; its record job ran and wrote
    # nothing either.
    record_log = (instance / "logs" / "job-0-record.log").read_text()
    assert "No failure record written: job of an earlier run" in record_log
    assert_valid_merge(instance, env)
    assert (instance / "job-count").read_text() == "4\n"
    assert sorted(p.name for p in instance.glob("*.csv")) == [
        "0.csv", "1.csv", "2.csv", "3.csv", "all.csv"]


@contextlib.contextmanager
def small_file_system(folder):
    """A tmpfs of 1 MB at `folder` for the block, unmounted however the
    block ends. Mounted for the whole machine: the cluster's jobs are
    started by slurmd, outside any mount namespace of this test."""
    needs_root("mount a small file system")
    folder.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=755",
                    "arrion-test", str(folder)], check=True)
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


@pytest.mark.parametrize("kind", ["local", "slurm"])
def test_a_full_out_folder_is_a_named_failure(tmp_path, request, kind):
    submitter, env = submitter_for(kind, tmp_path, request)
    with small_file_system(tmp_path / "out%x"):
        master, instance, env = start_master(tmp_path, env, submitter, 1,
                                             "fill")
        status, err, seconds = finish(master)
        print("%s full disk: master ended after %.1f s" % (kind, seconds))
        if kind == "slurm":
            wait_until(lambda: cluster_idle(env), "jobs left on the cluster")
        else:
            wait_until(lambda: not job_processes_in(instance),
                       "local jobs still running")
    assert status == 1, err
    # The worker could leave no more than an empty record.
    assert "ERROR: job-0 failed: no reason given (the failure record is " \
        "empty, as when its writer found the disk full)\n" in err, err


def job_processes_in(folder):
    """Processes whose command line names `folder`."""
    return subprocess.run(["pgrep", "-f", re.escape(str(folder))],
                          capture_output=True, text=True).stdout.split()


# --- the cluster scripts in shared folders ---------------------------------

@pytest.mark.parametrize("case", ["folder", "file", "symlink"])
def test_cluster_up_refuses_a_folder_that_is_not_the_callers(tmp_path, case):
    needs_root("run a Slurm cluster")
    folder = tmp_path / "cluster"
    (folder / "munge").mkdir(parents=True)
    victim = tmp_path / "victim"
    victim.write_text("keep\n")
    if case == "folder":
        # Made by another user, with that user's munge key.
        (folder / "munge" / "munge.key").write_text("their key\n")
        for path in (folder, folder / "munge", folder / "munge" / "munge.key"):
            os.chown(path, 65534, -1)
    elif case == "file":
        (folder / "munge" / "munge.key").write_text("their key\n")
        os.chown(folder / "munge" / "munge.key", 65534, -1)
    else:
        (folder / "slurm.conf").symlink_to(victim)
    before = sorted((str(p), p.lstat().st_mtime_ns, p.lstat().st_uid)
                    for p in folder.rglob("*"))
    done = subprocess.run([str(SCRIPTS / "slurm-cluster.sh"), "up",
                           str(folder)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1
    assert "refused" in done.stderr, done.stderr
    assert sorted((str(p), p.lstat().st_mtime_ns, p.lstat().st_uid)
                  for p in folder.rglob("*")) == before
    assert victim.read_text() == "keep\n"


def test_sbatch_is_tried_again_while_the_controller_is_out_of_reach(tmp_path):
    # A fake sbatch that cannot reach the controller at its first call; no
    # cluster is needed.
    logs = tmp_path / "logs"
    logs.mkdir()
    calls = tmp_path / "calls"
    done = submit_with_fake_sbatch(
        tmp_path, logs,
        'echo x >> %s\nn=$(wc -l < %s)\nif [ "$n" = 1 ]; then\n'
        '  echo "sbatch: error: Batch job submission failed: Unable to '
        'contact slurm controller (connect failure)" >&2\n  exit 1\nfi\n'
        'echo "$((n + 10))"\n' % (calls, calls))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "12\n"
    assert "sbatch could not reach the Slurm controller (attempt 1 of 5 " \
        "for job-0); trying again in 1 s" in done.stderr
    assert (logs / "job-0.slurm-id").read_text() == "12 13\n"


# sbatch's answers to its first call (the job) and its second (the record
# job): what it prints on standard output, then its status.
@pytest.mark.parametrize("first, second, scancel_fails, status, message", [
    # A site's wrapper with a notice on standard output, at each call.
    ("NOTICE: quota 85% used\n12", "NOTICE: quota 85% used\n13 0", False, 0,
     "NOTICE: quota 85% used\nNOTICE: quota 85% used\n"),
    # Clusters named (SBATCH_CLUSTERS): the cluster stays with the id.
    ("12;c2", "13;c2 0", False, 0, ""),
    ("NOTICE: quota 85% used", None, False, 1,
     "slurm-submit.sh: sbatch printed no job id for job-0; its output: "
     "'NOTICE: quota 85% used'\n"),
    # The record job refused (its error on sbatch's standard output here):
    # the job is taken back, and the message says whether that worked.
    ("12;c2", "sbatch: error: Invalid account 1", False, 1,
     "sbatch: error: Invalid account\n"
     "slurm-submit.sh: could not queue the record job of job-0 (Slurm job "
     "12;c2, now cancelled)\n"),
    ("12", "sbatch: error: Invalid account 1", True, 1,
     "sbatch: error: Invalid account\n"
     "slurm-submit.sh: could not queue the record job of job-0; scancel "
     "failed (scancel: error: Kill job error on job id 12: Access/permission "
     "denied), so Slurm job 12 may still be queued: cancel it with scancel "
     "12\n"),
])
def test_the_job_id_is_the_last_id_line_of_what_sbatch_prints(
        tmp_path, first, second, scancel_fails, status, message):
    logs = tmp_path / "logs"
    logs.mkdir()
    calls = tmp_path / "calls"
    answers = [first] + ([second.rsplit(" ", 1)[0]] if second else [])
    second_status = second.rsplit(" ", 1)[1] if second else "0"
    # One line per call: the --wrap script holds line breaks.
    sbatch = ('echo "$*" | tr "\\n" " " >> {calls}; echo >> {calls}\n'
              'n=$(wc -l < {calls})\n'
              'if [ "$n" = 1 ]; then printf "%s\\n" {first}; exit 0; fi\n'
              'printf "%s\\n" {second}\nexit {status}\n').format(
        calls=shlex.quote(str(calls)), first=shlex.quote(answers[0]),
        second=shlex.quote(answers[-1]), status=second_status)
    scancel = ('echo "$*" >> {0}\n' + (
        'echo "scancel: error: Kill job error on job id $1: '
        'Access/permission denied" >&2\nexit 1\n' if scancel_fails
        else "")).format(shlex.quote(str(tmp_path / "scancelled")))
    done = submit_with_fake_sbatch(tmp_path, logs, sbatch, scancel)
    assert (done.returncode, done.stderr) == (
        status, message.replace("slurm-submit.sh:", "%s:" % (
            SCRIPTS / "slurm-submit.sh")))
    sbatch_calls = calls.read_text().splitlines()
    job_id = first.splitlines()[-1]
    if status == 0:
        assert done.stdout == job_id + "\n"
        record_id = answers[-1].splitlines()[-1]
        assert (logs / "job-0.slurm-id").read_text() == "%s %s\n" % (
            job_id, record_id)
        # The record job waits for the job's number, on its cluster.
        assert "--dependency=afternotok:12 " in sbatch_calls[1]
        assert ("-M c2 " in sbatch_calls[1]) == (";c2" in job_id)
    else:
        assert done.stdout == "" and not (logs / "job-0.slurm-id").exists()
    if second and status:
        cancelled = (tmp_path / "scancelled").read_text()
        assert cancelled == ("-M c2 12\n" if ";c2" in job_id else "12\n")


# --- a site's sbatch, hand-edited folders, what a killed job leaves ---------

def noticing_sbatch(folder, calls):
    """A folder whose sbatch, as a site's wrapper may, prints a notice on
    standard output at the calls numbered `calls` (from 1), then runs the
    real sbatch."""
    folder.mkdir()
    count = shlex.quote(str(folder / "count"))
    sbatch = folder / "sbatch"
    sbatch.write_text(
        '#!/bin/sh\nn=$(($(cat %s 2>/dev/null || echo 0) + 1))\n'
        'echo "$n" > %s\ncase " %s " in *" $n "*) '
        'echo "NOTICE: project quota 85%% used" ;; esac\nexec %s "$@"\n'
        % (count, count, calls, shlex.quote(real_program("sbatch"))))
    sbatch.chmod(0o755)
    return folder


# Calls of sbatch: 1 queues job-0, 2 its record job, 3 job-1, 4 its record
# job.
@pytest.mark.parametrize("calls", ["1", "3 4"])
def test_a_site_sbatch_that_prints_a_notice_completes_the_run(
        tmp_path, slurm, calls):
    env = dict(slurm, PATH=str(noticing_sbatch(tmp_path / "site", calls))
               + os.pathsep + slurm["PATH"])
    master, instance, env = start_master(
        tmp_path, env, SCRIPTS / "slurm-submit.sh", 2, pool=250)
    started = time.monotonic()
    out, err = master.communicate(timeout=MASTER_DEADLINE)
    seconds = time.monotonic() - started
    assert master.returncode == 0, err
    assert err.count("NOTICE: project quota 85% used\n") == \
        len(calls.split()), err
    # The master's output holds the job ids, and nothing else there.
    job_ids = [line for line in out.splitlines() if not line.startswith("c ")]
    assert len(job_ids) == 4 and all(map(str.isdigit, job_ids)), out
    for n, job_id in enumerate(job_ids):
        assert slurm_ids_of(instance, n)[0] == job_id
    started = time.monotonic()
    wait_until(lambda: cluster_idle(env), "jobs left on the cluster")
    assert_valid_merge(instance, env)
    print("notice at sbatch calls %s: master ended after %.1f s, jobs and "
          "merge after %.1f s" % (calls, seconds, time.monotonic() - started))
    for n, job_id in enumerate(job_ids):
        assert job_fields(job_id, env).get("JobState") in (
            "COMPLETED", None), n


@pytest.mark.parametrize("step, left", [
    ("writing", [r"\.0\.csv\.[0-9a-f]{12}\.tmp"]),
    ("check", [r"\.0\.csv\.[0-9a-f]{12}\.tmp",
               r"\.0\.csv\.sha256\.[0-9a-f]{12}\.tmp"]),
    ("renames", [r"\.0\.csv\.[0-9a-f]{12}\.tmp", r"0\.csv\.sha256"]),
])
def test_what_a_killed_job_leaves_is_named_and_removed_by_its_next_attempt(
        tmp_path, step, left):
    submitter, env = submitter_for("local", tmp_path, None)
    master, instance, env = start_master(tmp_path, env, submitter, 1,
                                         "killed-" + step)
    status, err, seconds = finish(master)
    assert status == 1, err
    found = sorted(p.name for p in instance.iterdir()
                   if p.name.startswith(".") or p.name.startswith("0.csv"))
    assert len(found) == len(left) and all(
        re.fullmatch(pattern, name) for pattern, name in zip(left, found)), \
        found
    named = ("; its attempt left half-written in '%s': %s"
             % (instance, ", ".join(found)))
    assert "ERROR: job-0 failed: exit status 137" + named + "\n" in err, err
    started = time.monotonic()
    merged = merge(instance, env)
    assert merged.returncode == 1
    assert "merge-jobs: job-0 failed: exit status 137" + named + "\n" in \
        merged.stderr, merged.stderr
    # The job's next attempt, with its run's id and record: it clears what
    # the first one left, and the run merges.
    attempt = subprocess.run(
        ["sh", "-c", (instance / "logs" / "command").read_text()],
        env=dict(env, ARRION_RUN_ID=(instance / "run-id").read_text().strip(),
                 ARRION_JOB_RECORD=str(instance / "logs" / "job-0.failed")),
        capture_output=True, text=True, timeout=MASTER_DEADLINE)
    assert attempt.returncode == 0, attempt.stderr
    assert ("c Removed what an earlier attempt of this job left in '%s': %s"
            % (instance, ", ".join(found))) in attempt.stdout
    assert_valid_merge(instance, env)
    assert [p.name for p in instance.rglob(".*")] == []
    print("killed at %s: master ended after %.1f s, next attempt and merges "
          "after %.1f s" % (step, seconds, time.monotonic() - started))


def test_a_job_count_edited_by_hand_is_refused(tmp_path):
    submitter, env = submitter_for("local", tmp_path, None)
    master, instance, env = start_master(tmp_path, env, submitter, 4,
                                         pool=250)
    status, err, seconds = finish(master)
    assert status == 0, err
    wait_until(lambda: not job_processes_in(instance), "jobs still running")
    count = instance / "job-count"
    for edited, refusal in [
            ("2", "'job-count' says 2 jobs, but the folder holds files of 4 "
                  "jobs (job-0 to job-3)"),
            ("6", "'job-count' says 6 jobs, but the folder holds files of 4 "
                  "jobs only (no trace of job-4 to job-5)")]:
        count.write_text(edited + "\n")
        started = time.monotonic()
        merged = merge(instance, env)
        print("job-count %s: refused after %.1f s"
              % (edited, time.monotonic() - started))
        assert merged.returncode == 1
        assert merged.stderr.splitlines()[-1] == "merge-jobs: " + refusal
        assert not (instance / "all.csv").exists()
    count.write_text("4\n")
    assert_valid_merge(instance, env)


def holding_every_job_sbatch(folder):
    """A folder whose `sbatch` queues every job held, but no record job."""
    folder.mkdir()
    sbatch = folder / "sbatch"
    sbatch.write_text(
        '#!/bin/sh\ncase " $* " in *" --job-name=job-"*"-record "*) ;; '
        '*) set -- --hold "$@" ;; esac\nexec %s "$@"\n'
        % shlex.quote(real_program("sbatch")))
    sbatch.chmod(0o755)
    return folder


def test_late_jobs_of_a_killed_master_are_no_jobs_of_the_rerun(tmp_path,
                                                                 slurm):
    # The first master queues 6 of its 8 jobs held, and is killed while it
    # waits for a slot; its folder is removed and a rerun of 4 jobs made.
    # Released after the rerun, the old jobs write their logs into the new
    # folder, and nothing else.
    held = dict(slurm, PATH=str(holding_every_job_sbatch(tmp_path / "hold"))
                + os.pathsep + slurm["PATH"])
    master, instance, env = start_master(
        tmp_path, held, SCRIPTS / "slurm-submit.sh", 6, pool=125)
    wait_until(lambda: (instance / "logs" / "job-5.slurm-id").exists(),
               "the first master queued less than 6 jobs")
    time.sleep(2 * POLL_SECONDS)
    master.kill()
    out, _ = master.communicate()
    old_ids = [line for line in out.splitlines() if line.isdigit()]
    assert len(old_ids) == 6, out
    shutil.rmtree(instance)
    rerun, instance, env = start_master(
        tmp_path, slurm, SCRIPTS / "slurm-submit.sh", 4, pool=250)
    out, err = rerun.communicate(timeout=MASTER_DEADLINE)
    assert rerun.returncode == 0, err
    wait_for_jobs([line for line in out.splitlines() if line.isdigit()],
                  slurm)
    subprocess.run(["scontrol", "release", ",".join(old_ids)], env=slurm,
                   check=True)
    wait_until(lambda: cluster_idle(slurm), "jobs left on the cluster")
    for n in range(6):
        assert "ERROR: job of an earlier run" in (
            instance / "logs" / ("job-%d.err" % n)).read_text()
    started = time.monotonic()
    assert_valid_merge(instance, env)
    assert (instance / "job-count").read_text() == "4\n"
    # A count edited below or above the run's own jobs is still refused.
    for edited, refusal in [
            ("2", "'job-count' says 2 jobs, but the folder holds files of 4 "
                  "jobs (job-0 to job-3)"),
            ("6", "'job-count' says 6 jobs, but the folder holds files of 4 "
                  "jobs only (no trace of job-4 to job-5)")]:
        (instance / "job-count").write_text(edited + "\n")
        merged = merge(instance, env)
        assert merged.returncode == 1
        assert merged.stderr.splitlines()[-1] == "merge-jobs: " + refusal, \
            merged.stderr
    print("killed master: the rerun merged and the edited counts refused "
          "%.1f s after the old jobs ended" % (time.monotonic() - started))


def test_a_master_whose_folder_was_removed_leaves_the_rerun_alone_on_slurm(
        tmp_path, slurm):
    # The sequence of the local test: the first master queues job-0 of its
    # four (one at a time) held, and is stopped (asleep between two looks)
    # while job-0 runs; a second master is refused, the folder removed once
    # job-0 has ended, and a rerun of two jobs made and merged. Then the
    # first master goes on.
    from test_parallel_divez_its import live_master_refusal, lost_line
    held = dict(slurm, PATH=str(holding_sbatch(tmp_path / "hold"))
                + os.pathsep + slurm["PATH"])
    submitter = SCRIPTS / "slurm-submit.sh"
    first, instance, env = start_master(tmp_path, held, submitter, 1,
                                        pool=250)
    try:
        wait_until(lambda: (instance / "logs" / "job-0.queued").exists(),
                   "job-0 was never queued")
        first.send_signal(signal.SIGSTOP)
        subprocess.run(["scontrol", "release", slurm_ids_of(instance, 0)[0]],
                       env=slurm, check=True)
        wait_until(lambda: cluster_idle(slurm), "job-0 never ended")
        assert job_files.output_problem(instance / "0.csv") is None
        second, _, _ = start_master(tmp_path, slurm, submitter, 1, pool=250)
        status, err, _ = finish(second)
        assert (status, err) == (1, live_master_refusal(first.pid, instance))
        shutil.rmtree(instance)
        rerun, instance, env = start_master(tmp_path, slurm, submitter, 4)
        status, err, _ = finish(rerun)
        assert status == 0, err
        wait_until(lambda: cluster_idle(slurm), "jobs left on the cluster")
        assert_valid_merge(instance, env)
        merged = {p: p.read_bytes() for p in instance.rglob("*")
                  if p.is_file()}
    finally:
        first.send_signal(signal.SIGCONT)
    status, err, _ = finish(first)
    assert (status, err) == (1, lost_line(instance, "taken by another run")
                             + "\n")
    assert {p: p.read_bytes() for p in instance.rglob("*")
            if p.is_file()} == merged
    assert (instance / "job-count").read_text() == "2\n"
    run_id = (instance / "run-id").read_text()
    for n in range(2):
        assert (instance / "logs" / ("job-%d.queued" % n)).read_text() == \
            run_id
    assert not (instance / "logs" / "job-2.queued").exists()
    assert_valid_merge(instance, env)
