"""scripts/merge-jobs.sh on hand-made instance folders."""
import hashlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from arrion.sut import ActsParser
from arrion.val import validate_test_suite
from support import child_env, ended

MERGE = Path(__file__).resolve().parents[1] / "scripts" / "merge-jobs.sh"
HEADER = "a,b\n"
# The script's python3 is the one of this test's environment.
PATH = os.path.dirname(sys.executable) + ":/usr/bin:/bin"


def write_job_file(folder, n, text):
    """Job n's CSV file with its check file, as a job leaves them."""
    (folder / ("%d.csv.sha256" % n)).write_text(
        "%s  %d.csv\n" % (hashlib.sha256(text.encode()).hexdigest(), n))
    (folder / ("%d.csv" % n)).write_text(text)


def job_text(n):
    return HEADER + "".join("%d,%d\n" % (n, k) for k in range(3))


RUN_ID = "1a2b"


def instance(tmp_path, n_jobs, count=True):
    """Job files with three tests each; job n's tests name n. The run's
    master marked each job queued."""
    folder = tmp_path / "run-s2-1"
    (folder / "logs").mkdir(parents=True)
    (folder / "run-id").write_text(RUN_ID + "\n")
    for n in range(n_jobs):
        write_job_file(folder, n, job_text(n))
        (folder / "logs" / ("job-%d.queued" % n)).write_text(RUN_ID + "\n")
    if count:
        (folder / "job-count").write_text("%d\n" % n_jobs)
    return folder


def folder_bytes(folder):
    return {str(path.relative_to(folder)): path.read_bytes()
            for path in sorted(folder.rglob("*")) if path.is_file()}


def merge(folder, *options):
    return subprocess.run(
        [str(MERGE), *options, str(folder), str(folder / "all.csv")],
        capture_output=True, text=True, timeout=60,
        env={"PATH": PATH, "ARRION_TEST_POLL_SECONDS": "0.1"})


def test_every_job_in_job_order_under_one_header(tmp_path):
    folder = instance(tmp_path, 12)
    # A job that ran again after a failed attempt: its CSV file counts.
    (folder / "logs" / "job-4.failed").write_text("exit status 1\n")
    done = merge(folder)
    assert done.returncode == 0, done.stderr
    assert (folder / "all.csv").read_text() == HEADER + "".join(
        "%d,%d\n" % (n, k) for n in range(12) for k in range(3))
    assert [p.name for p in folder.iterdir() if p.name.startswith(".")] == []
    # The mode of a new file, not mktemp's private one.
    assert (folder / "all.csv").stat().st_mode & 0o777 == 0o666 & ~umask()
    # An earlier merge in the folder is no file the merge reads.
    merged = (folder / "all.csv").read_bytes()
    again = merge(folder)
    assert again.returncode == 0, again.stderr
    assert (folder / "all.csv").read_bytes() == merged


def test_the_merge_keeps_the_bytes_the_jobs_wrote(tmp_path):
    # Suites of a Latin-1 model, under a locale of another encoding: the
    # merge is the jobs' bytes.
    folder = instance(tmp_path, 2)
    for n in range(2):
        data = b"Einheit,b\n" + b"Fu\xdf\xb2,%d\n" % n
        (folder / ("%d.csv" % n)).write_bytes(data)
        (folder / ("%d.csv.sha256" % n)).write_text(
            "%s  %d.csv\n" % (hashlib.sha256(data).hexdigest(), n))
    done = subprocess.run(
        [str(MERGE), str(folder), str(folder / "all.csv")],
        capture_output=True, text=True, timeout=60,
        env={"PATH": PATH, "LC_ALL": "C.UTF-8"})
    assert done.returncode == 0, done.stderr
    assert (folder / "all.csv").read_bytes() == \
        b"Einheit,b\nFu\xdf\xb2,0\nFu\xdf\xb2,1\n"


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("case, message", [
    ("no count", "merge-jobs: no job count in "),
    ("failed", "merge-jobs: job-2 failed: exit status 1"),
    # Killed between its two renames, or while it wrote: named.
    ("leftovers", "merge-jobs: job-2 failed: exit status 1; its attempt "
                  "left half-written in '{folder}': .2.csv.0123456789ab.tmp, "
                  "2.csv.sha256\n"),
    ("empty record", "merge-jobs: job-2 failed: no reason given"),
    ("missing", "merge-jobs: job-2 has neither its CSV file nor a failure "
                "record after 1 s"),
])
def test_an_incomplete_run_is_not_merged(tmp_path, case, message):
    folder = instance(tmp_path, 4, count=case != "no count")
    if case != "no count":
        (folder / "2.csv").unlink()
    if case in ("missing", "empty record"):
        (folder / "2.csv.sha256").unlink()
    if case in ("failed", "leftovers"):
        (folder / "logs" / "job-2.failed").write_text("exit status 1\nboom\n")
    if case == "leftovers":
        (folder / ".2.csv.0123456789ab.tmp").write_text(HEADER)
    elif case == "empty record":
        (folder / "logs" / "job-2.failed").write_text("")
    done = merge(folder, "--timeout", "1")
    assert done.returncode == 1
    assert message.format(folder=folder) in done.stderr, done.stderr
    assert "not merged" in done.stderr or case == "no count"
    assert not (folder / "all.csv").exists()


@pytest.mark.parametrize("case, message", [
    # job-count edited by hand: 2 of 4 jobs would be merged, or 2 jobs
    # without a trace waited for.
    ("count 2", "merge-jobs: 'job-count' says 2 jobs, but the folder holds "
                "files of 4 jobs (job-0 to job-3)"),
    ("count 6", "merge-jobs: 'job-count' says 6 jobs, but the folder holds "
                "files of 4 jobs only (no trace of job-4 to job-5)"),
    ("out folder", "merge-jobs: cannot write '{out}': it is a folder"),
    ("out missing folder", "merge-jobs: cannot write '{out}': the folder "
                           "'{parent}' does not exist"),
    # A file that the merge reads, by its path or through a link.
    ("out 0.csv", "merge-jobs: cannot write '{out}': it is the same file as "
                  "job-0's CSV file '{folder}/0.csv', which the merge reads"),
    ("out link 2.csv", "merge-jobs: cannot write '{out}': it is the same "
                       "file as job-2's CSV file '{folder}/2.csv', which the "
                       "merge reads"),
    ("out hard 1.csv.sha256", "merge-jobs: cannot write '{out}': it is the "
                              "same file as job-1's check file "
                              "'{folder}/1.csv.sha256', which the merge "
                              "reads"),
    ("out job-count", "merge-jobs: cannot write '{out}': it is the same file "
                      "as the job count '{folder}/job-count', which the "
                      "merge reads"),
    ("out logs/job-3.queued", "merge-jobs: cannot write '{out}': it is the "
                              "same file as job-3's queued mark "
                              "'{folder}/logs/job-3.queued', which the merge "
                              "reads"),

    # A job's temporary names beyond the count: every later merge would
    # take them for traces of job-9.
    ("out .9.csv.ab12.tmp", "merge-jobs: cannot write '{out}': it is job-9's "
                            "temporary CSV file '{folder}/.9.csv.ab12.tmp' "
                            "(not there yet), which its job writes"),
    ("out logs/.job-9.queued.0123456789ab.tmp",
     "merge-jobs: cannot write '{out}': it is job-9's temporary queued mark "
     "'{folder}/logs/.job-9.queued.0123456789ab.tmp' (not there yet), which "
     "the master writes"),
])
def test_what_cannot_be_merged_is_refused_in_one_line(tmp_path, case,
                                                      message):
    folder = instance(tmp_path, 4)
    out = folder / "all.csv"
    if case.startswith("count"):
        (folder / "job-count").write_text(case.split()[1] + "\n")
    elif case == "out folder":
        out = tmp_path / "outdir"
        out.mkdir()
    elif case == "out missing folder":
        out = tmp_path / "gone" / "all.csv"
    else:
        how, name = case.split()[1:] if case.count(" ") == 2 \
            else ("path", case.split()[1])
        out = folder / name
        if how == "link":
            out = tmp_path / "link.csv"
            out.symlink_to(folder / name)
        elif how == "hard":
            out = tmp_path / "hard.csv"
            os.link(folder / name, out)
    before = folder_bytes(folder)
    started = time.monotonic()
    done = subprocess.run(
        [str(MERGE), str(folder), str(out)], capture_output=True, text=True,
        timeout=60, env={"PATH": PATH, "ARRION_TEST_POLL_SECONDS": "0.1"})
    assert done.returncode == 1
    refusal = message.format(out=out, parent=out.parent, folder=folder)
    assert done.stderr.splitlines()[-1] == refusal, done.stderr
    assert [line for line in done.stderr.splitlines()
            if "job-count" in line or "cannot write" in line] == [refusal]
    # Seen at once; a count above the folder's jobs after the grace.
    assert time.monotonic() - started < 30
    # Nothing written: no merge, no temporary file.
    assert folder_bytes(folder) == before
    assert [p.name for p in folder.iterdir() if p.name.startswith(".")] == []
    if case == "out folder":
        assert list(out.iterdir()) == []


@pytest.mark.parametrize("name", [
    ".9.csv", "9.csv.ab12.tmp", ".9.csv.invalid.ab12.tmp", "logs/job-9.log"])
def test_an_output_beside_the_jobs_files_leaves_later_merges_alone(
        tmp_path, name):
    # Names no writer of the run gives a file: the merge writes them, and
    # no later merge takes them for a job's file.
    folder = instance(tmp_path, 4)
    out = folder / name
    for _ in range(2):
        done = subprocess.run(
            [str(MERGE), "--timeout", "5", str(folder), str(out)],
            capture_output=True, text=True, timeout=60,
            env={"PATH": PATH, "ARRION_TEST_POLL_SECONDS": "0.1"})
        assert done.returncode == 0, done.stderr
        assert done.stderr == "merge-jobs: 4 jobs merged into '%s'\n" % out
    assert out.read_text().count("\n") == 1 + 4 * 3


def run_file_names(n):
    """Job n's files, and the temporary names their writers give them
    first, by their paths in the instance folder."""
    return [
        "%d.csv" % n, "%d.csv.sha256" % n, "%d.csv.invalid" % n,
        ".%d.csv.0123456789ab.tmp" % n, ".%d.csv.sha256.0123456789ab.tmp" % n,
        "logs/job-%d.failed" % n, "logs/.job-%d.failed.4242.89abcdef.tmp" % n,
        "logs/job-%d.slurm-id" % n, "logs/.job-%d.slurm-id.aZ3kQ0x9Lm" % n,
        "logs/job-%d.queued" % n, "logs/.job-%d.queued.0123456789ab.tmp" % n,
        "logs/job-%d.out" % n, "logs/job-%d.err" % n,
        "logs/job-%d-record.log" % n]


RUN_WIDE_NAMES = ["job-count", ".job-count.tmp", "run-id", "master",
                  ".master.0123456789ab.tmp"]
# Close to a job's file, but no writer of a run gives a file such a name.
NEAR_MISSES = [
    "01.csv", "9.csvx", "x.9.csv.tmp", ".9.csv", "9.csv.ab12.tmp",
    ".9.csv.invalid.ab12.tmp", ".9.csv.AB12.tmp", ".9.csv.tmp",
    "9.csv.sha256.invalid", "job-9.failed", "logs/9.csv", "logs/job-09.out",
    "logs/job-9.log", "logs/job-9.failed.ab12.tmp", "logs/.job-9.out.ab.tmp",
    "logs/job-count", ".job-count.ab12.tmp", ".master.tmp", "logs/master"]


@pytest.mark.parametrize("run_id", [RUN_ID, None])
def test_the_merge_refuses_every_name_that_the_job_count_counts(tmp_path,
                                                                 run_id):
    from arrion.alg.ca.divez.job_protocol import count_problem
    from arrion.cleanup.file_cleanup import create_temporary_file
    from arrion.cli.merge_jobs import run_file_problem
    job_names = [name for n in (4, 9, 10) for name in run_file_names(n)]
    # The very names that a job's writer gives its temporary files.
    for name in ("9.csv", "9.csv.sha256"):
        path, fd = create_temporary_file(name, folder=str(tmp_path))
        os.close(fd)
        os.unlink(path)
        job_names.append(os.path.basename(path))
    for k, name in enumerate(job_names + RUN_WIDE_NAMES + NEAR_MISSES):
        folder = instance(tmp_path / str(k), 4)
        if run_id is None:
            (folder / "run-id").unlink()
        out = folder / name
        refused = run_file_problem(folder, str(out)) is not None
        assert refused == (name not in NEAR_MISSES), name
        # As its writer would leave it: a queued mark holds the run id.
        out.write_text(RUN_ID + "\n")
        counted = count_problem(folder, 4, run_id=run_id) is not None
        # What the merge writes, no later merge takes for a job's file;
        # without a run id to tell this run's logs, every job's file counts.
        assert refused or not counted, name
        if run_id is None:
            assert counted == (name in job_names), name


def test_the_merge_waits_for_a_job_still_running(tmp_path):
    folder = instance(tmp_path, 3)
    late = (folder / "1.csv").read_text()
    (folder / "1.csv").unlink()
    (folder / "1.csv.sha256").unlink()
    waiting = subprocess.Popen(
        [str(MERGE), str(folder), str(folder / "all.csv")],
        stderr=subprocess.PIPE, text=True,
        env={"PATH": PATH, "ARRION_TEST_POLL_SECONDS": "0.1"})
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            waiting.wait(timeout=0.5)
        write_job_file(folder, 1, late)
        assert waiting.wait(timeout=30) == 0
    finally:
        waiting.kill()
        waiting.communicate()
    assert (folder / "all.csv").read_text().count("\n") == 1 + 3 * 3


@pytest.mark.parametrize("case, problem", [
    # The last test lost, and half of the last line.
    ("whole lines", "it does not match its check file '1.csv.sha256' (cut "
                    "short or changed after its job wrote it)"),
    ("half a line", "it does not match its check file '1.csv.sha256'"),
    ("no check", "it has no check file '1.csv.sha256'"),
    ("other check", "its check file '1.csv.sha256' is not a check of it"),
])
def test_a_job_file_that_fails_its_check_is_refused(tmp_path, case,
                                                    problem):
    folder = instance(tmp_path, 3)
    text = job_text(1)
    if case == "whole lines":
        (folder / "1.csv").write_text(text[:text.rindex("1,2\n")])
    elif case == "half a line":
        (folder / "1.csv").write_text(text[:-2])
    elif case == "no check":
        (folder / "1.csv.sha256").unlink()
    else:
        (folder / "1.csv.sha256").write_text(
            (folder / "0.csv.sha256").read_text())
    # A record beside it does not make it whole.
    (folder / "logs" / "job-1.failed").write_text("exit status 1\n")
    done = merge(folder)
    assert done.returncode == 1
    assert ("merge-jobs: job-1 failed: its output file '%s/1.csv' is "
            "refused: %s" % (folder, problem)) in done.stderr, done.stderr
    assert "not merged: 1 of 3 jobs" in done.stderr
    assert not (folder / "all.csv").exists()


FAKE_SQUEUE = r"""#!/bin/sh
# Slurm of several clusters: on c2 job 12 runs (job-1 of the run 1a2b); c3
# cannot be reached; the default cluster's controller was restarted afresh,
# and its job 12 is another run's; no other job is known.
echo "$*" >> "$(dirname "$0")/calls"
case "$*" in
  *"-M c2"*) echo "CLUSTER: c2"; echo "12|RUNNING|job-1|arrion:1a2b:job-1" ;;
  *"-M c3"*) echo "squeue: error: 'c3' can't be reached now" >&2; exit 1 ;;
  *"-j 12,13"*) echo "12|RUNNING|job-1|arrion:ffff:job-1" ;;
  *) echo "slurm_load_jobs error: Invalid job id specified" >&2; exit 1 ;;
esac
"""


@pytest.mark.parametrize("ids, failure", [
    # Ended with its record job, leaving nothing: failed after the grace.
    ("14 15", "(Slurm job 14: no longer known to Slurm)"),
    # Asked in its own cluster, where it runs.
    ("12;c2 13;c2", None),
    # Its cluster does not answer: nothing is known of it.
    ("14;c3 15;c3", None),
    # The number is another run's job now: this one is gone.
    ("12 13", "(Slurm job 12: no longer known to Slurm)"),
])
def test_a_job_is_judged_by_slurm_in_its_own_cluster(tmp_path, ids,
                                                      failure):
    folder = instance(tmp_path, 3)
    for n in (1, 2):
        (folder / ("%d.csv" % n)).unlink()
        (folder / ("%d.csv.sha256" % n)).unlink()
    # Job 1 has Slurm ids; job 2 has none, and only its log.
    (folder / "logs" / "job-1.slurm-id").write_text(ids + "\n")
    (folder / "logs" / "job-2.out").write_text("")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "squeue").write_text(FAKE_SQUEUE)
    (bin_dir / "squeue").chmod(0o755)
    done = subprocess.run(
        [str(MERGE), "--timeout", "3", str(folder), str(folder / "all.csv")],
        capture_output=True, text=True, timeout=60,
        env={"PATH": "%s:%s" % (bin_dir, PATH),
             "ARRION_TEST_POLL_SECONDS": "0.2"})
    assert done.returncode == 1
    if failure:
        assert ("merge-jobs: job-1 failed: ended without leaving its CSV "
                "file or a failure record " + failure) in done.stderr, \
            done.stderr
    else:
        assert ("merge-jobs: job-1 has neither its CSV file nor a failure "
                "record after 3 s" in done.stderr), done.stderr
    # Without Slurm ids, until the timeout.
    assert ("merge-jobs: job-2 has neither its CSV file nor a failure record "
            "after 3 s" in done.stderr)
    assert not (folder / "all.csv").exists()
    cluster = ids.partition(";")[2].split()[0] if ";" in ids else None
    for call in (bin_dir / "calls").read_text().splitlines():
        assert call.endswith(" -M " + cluster) if cluster else "-M" not in call


# --- real runs with the README's local submitter -----------------------

SMALL = Path(__file__).parent / "fixtures" / "cli" / "small.acts"
# Jobs of the small model end within seconds; this bounds a broken run.
DEADLINE = 90

# Hands a job named in $HELD ("*": every job) to the README's submitter
# ($REAL) once the file $GATE exists, any other job at once; each held job
# is listed in $GATE.queued, and the status of its hand-off in $GATE.done.
# A held job counts as queued at once; with $SLOW the master waits for its
# hand-off instead, as for a scheduler slow to answer.
HOLDING_SUBMITTER = r"""#!/bin/sh
case " $HELD " in
  *" $1 "*|" * ") ;;
  *) exec "$REAL" "$@" ;;
esac
echo "$1" >> "$GATE.queued"
hand_over() {
  while [ ! -e "$GATE" ]; do sleep 0.1; done
  "$REAL" "$@"
  status=$?
  echo "$1 $status" >> "$GATE.done"
  return $status
}
if [ -n "$SLOW" ]; then
  hand_over "$@"
  exit
fi
( hand_over "$@" ) < /dev/null > /dev/null 2>&1 &
"""


def wait_until(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


class LocalRun:
    """Masters on the small model at t=2 in tmp_path/out, whose jobs the
    README's local submitter starts in the background."""

    def __init__(self, tmp_path):
        from test_outside_slurm import readme_local_submitter
        self.tmp_path = tmp_path
        real = tmp_path / "submit-local.sh"
        real.write_text(readme_local_submitter())
        self.script = tmp_path / "submit-held.sh"
        self.script.write_text(HOLDING_SUBMITTER)
        for script in (real, self.script):
            script.chmod(0o755)
        self.out = tmp_path / "out"
        self.out.mkdir()
        self.folder = self.out / "small-s2-1"
        self.env = dict(child_env(), REAL=str(real),
                        ARRION_TEST_POLL_SECONDS="0.2")

    def start(self, pool, slots, held="", gate="gate", slow=False):
        """The master in the background, its jobs in `jobs` (7 of pool 3,
        4 of pool 6)."""
        env = dict(self.env, HELD=held, GATE=str(self.tmp_path / gate),
                   SLOW="1" if slow else "")
        return subprocess.Popen(
            [sys.executable, "-m", "arrion.cli", "DIVEZ-its", str(SMALL),
             "-t", "2", "--parallel-num-pools", "1", "--max-pool-size",
             str(pool), "--max-parallel-jobs", str(slots), "--out-folder",
             str(self.out), "--submitter-script", str(self.script)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)

    def run(self, pool, held=""):
        master = self.start(pool, 10, held)
        _, err = master.communicate(timeout=DEADLINE)
        assert master.returncode == 0, err

    def wait_for_jobs(self, numbers):
        # A job validates its suite, then gives it its check file and its
        # name: it has ended once its CSV file is there too.
        logs = [self.folder / "logs" / ("job-%d.out" % n) for n in numbers]
        csvs = [self.folder / ("%d.csv" % n) for n in numbers]
        wait_until(lambda: all(log.exists() and "VALIDATION OK"
                               in log.read_text() for log in logs)
                   and all(csv.exists() for csv in csvs),
                   "jobs still running")

    def open_gate(self, gate="gate"):
        (self.tmp_path / gate).touch()

    def start_merge(self):
        return subprocess.Popen(
            [str(MERGE), str(self.folder), str(self.folder / "all.csv")],
            env=self.env, stderr=subprocess.PIPE, text=True)

    def merge(self, merging=None):
        """(status, standard error) of a merge, which must end."""
        return ended(merging or self.start_merge(), DEADLINE, "the merge")


def change_a_byte(path):
    """One byte of the first test changed in place: its size stays."""
    with open(path, "r+b") as fh:
        offset = fh.read().index(b"\n") + 1
        fh.seek(offset)
        fh.write(b"X")


def late_job_changed_after_the_first_look(run):
    run.run(6, held="job-3")
    run.wait_for_jobs(range(3))
    merging = run.start_merge()
    # The merge has seen jobs 0 to 2 finished when it says it waits.
    said = merging.stderr.readline()
    change_a_byte(run.folder / "0.csv")
    run.open_gate()
    status, err = run.merge(merging)
    assert said == "merge-jobs: waiting for 1 of 4 jobs\n"
    return [(status, said + err)]


def csv_removed_after_the_jobs_ended(run):
    run.run(6)
    run.wait_for_jobs(range(4))
    (run.folder / "1.csv").unlink()
    return [run.merge()]


def killed_master_whose_jobs_start_after_the_rerun(run):
    # Six of seven jobs queued, none started: the master waits for a slot.
    master = run.start(3, 6, held="*", gate="old-gate")
    queued = run.tmp_path / "old-gate.queued"
    wait_until(lambda: queued.exists()
               and len(queued.read_text().split()) == 6,
               "the first master queued less than 6 jobs")
    master.kill()
    master.communicate()
    shutil.rmtree(run.folder)
    run.run(6)
    run.wait_for_jobs(range(4))
    before = folder_bytes(run.folder)
    # The old jobs are handed over now: the submitter starts none of them
    # in the new folder, and nothing of them lands there.
    run.open_gate("old-gate")
    done = run.tmp_path / "old-gate.done"
    wait_until(lambda: done.exists() and len(done.read_text().split()) == 12,
               "the old jobs were never handed over")
    assert sorted(done.read_text().splitlines()) == [
        "job-%d 1" % n for n in range(6)]
    assert folder_bytes(run.folder) == before
    merges = [run.merge()]
    # job-count edited by hand below and above the run's own jobs.
    for count in (2, 6):
        (run.folder / "job-count").write_text("%d\n" % count)
        merges.append(run.merge())
    return merges


@pytest.mark.parametrize("case, expected", [
    # A changed byte is seen in the bytes the merge copies.
    (late_job_changed_after_the_first_look, [
        (1, "merge-jobs: job-0 failed: its output file '{folder}/0.csv' is "
            "refused: it does not match its check file '0.csv.sha256' (cut "
            "short or changed after its job wrote it)")]),
    # A lost result is named at once, not waited for.
    (csv_removed_after_the_jobs_ended, [
        (1, "merge-jobs: job-1 failed: its CSV file '{folder}/1.csv' is gone "
            "while its check file '1.csv.sha256' is there: its result is "
            "lost (removed, or its job stopped between writing the two)")]),
    # Jobs of an earlier run leave nothing in this run's folder; a count
    # edited below or above this run's own jobs is still refused.
    (killed_master_whose_jobs_start_after_the_rerun, [
        (0, "merge-jobs: 4 jobs merged into '{folder}/all.csv'"),
        (1, "merge-jobs: 'job-count' says 2 jobs, but the folder holds "
            "files of 4 jobs (job-0 to job-3)"),
        (1, "merge-jobs: 'job-count' says 6 jobs, but the folder holds "
            "files of 4 jobs only (no trace of job-4 to job-5)")]),
], ids=lambda value: getattr(value, "__name__", ""))
def test_real_runs_merge_only_whole_suites_of_their_own_jobs(
        tmp_path, case, expected):
    run = LocalRun(tmp_path)
    merges = case(run)
    for (done, err), (status, line) in zip(merges, expected):
        assert done == status, err
        lines = err.splitlines()
        assert line.format(folder=run.folder) in lines, err
        if status:
            assert lines[-1].startswith("merge-jobs: not merged: 1 of 4 ") \
                or "job-count" in line, err
    assert len(merges) == len(expected)
    merged = run.folder / "all.csv"
    if expected[0][0] == 0:
        model = ActsParser().parse_file(str(SMALL))
        assert validate_test_suite(model, model.load_test_suites([merged]),
                                   2)
    else:
        assert not merged.exists()


# --- an output that is, or will be, a file of a finished local run -------

@pytest.fixture(scope="module")
def finished_run(tmp_path_factory):
    """A local run of four jobs, all ended."""
    from test_outside_slurm import job_processes_in
    run = LocalRun(tmp_path_factory.mktemp("finished"))
    run.run(6)
    run.wait_for_jobs(range(4))
    # Nothing of a job is written any more, its logs included.
    wait_until(lambda: not job_processes_in(run.folder), "jobs still running")
    return run


# Where the merge is told to write (under the copy `folder` of the run and
# the test's `tmp`), and its refusal. Job 3's CSV and check files are not
# there when the merge starts; they come back while it may wait.
APPEARING_JOB_FILE_CASES = [
    ("the CSV file", "{folder}/3.csv",
     "it is job-3's CSV file '{folder}/3.csv' (not there yet), which the "
     "merge reads"),
    ("a link to the CSV file", "{tmp}/link.csv",
     "it is job-3's CSV file '{folder}/3.csv' (not there yet), which the "
     "merge reads"),
    ("the check file in a linked folder", "{tmp}/linked/3.csv.sha256",
     "it is job-3's check file '{folder}/3.csv.sha256' (not there yet), "
     "which the merge reads"),
    ("the failure record by ..", "{folder}/logs/../logs/job-3.failed",
     "it is job-3's failure record '{folder}/logs/job-3.failed' (not there "
     "yet), which the merge reads"),
    ("the output log", "{folder}/logs/job-3.out",
     "it is the same file as job-3's output log '{folder}/logs/job-3.out', "
     "which its job writes"),
    # Seen only right before the write: the merge waited for job 3 with a
    # link elsewhere, which was then moved onto the job's CSV file.
    ("a link moved onto the CSV file", "{tmp}/link.csv",
     "it is the same file as job-3's CSV file '{folder}/3.csv', which the "
     "merge reads"),
]


@pytest.mark.parametrize("case, out, refusal", APPEARING_JOB_FILE_CASES,
                         ids=[case[0] for case in APPEARING_JOB_FILE_CASES])
def test_a_file_of_the_run_is_never_the_merge_output(
        tmp_path, finished_run, case, out, refusal):
    folder = tmp_path / "small-s2-1"
    shutil.copytree(finished_run.folder, folder, symlinks=True)
    (tmp_path / "linked").symlink_to(folder)
    link = tmp_path / "link.csv"
    link.symlink_to(tmp_path / "elsewhere.csv" if case.startswith("a link "
                                                                  "moved")
                    else folder / "3.csv")
    before = folder_bytes(folder)
    aside = tmp_path / "aside"
    aside.mkdir()
    for name in ("3.csv.sha256", "3.csv"):
        (folder / name).rename(aside / name)
    out = out.format(folder=folder, tmp=tmp_path)
    merging = subprocess.Popen(
        [str(MERGE), "--timeout", "60", str(folder), out],
        env=finished_run.env, stderr=subprocess.PIPE, text=True)
    # Refused at once, or waiting for job 3.
    first = merging.stderr.readline()
    if case.startswith("a link moved"):
        assert first == "merge-jobs: waiting for 1 of 4 jobs\n", first
        link.unlink()
        link.symlink_to(folder / "3.csv")
    # As a job leaves them: the check file first.
    for name in ("3.csv.sha256", "3.csv"):
        (aside / name).rename(folder / name)
    status, err = ended(merging, DEADLINE, "the merge")
    assert status == 1, first + err
    assert (first + err).splitlines()[-1] == \
        "merge-jobs: cannot write '%s': %s" % (
            out, refusal.format(folder=folder)), first + err
    # The run's files as its jobs left them, and nothing else written.
    assert folder_bytes(folder) == before
    assert not (tmp_path / "elsewhere.csv").exists()
