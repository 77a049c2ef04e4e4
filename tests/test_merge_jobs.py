"""scripts/merge-jobs.sh on hand-made instance folders."""
import hashlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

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


def instance(tmp_path, n_jobs, count=True):
    """Job files with three tests each; job n's tests name n."""
    folder = tmp_path / "run-s2-1"
    (folder / "logs").mkdir(parents=True)
    for n in range(n_jobs):
        write_job_file(folder, n, job_text(n))
    if count:
        (folder / "job-count").write_text("%d\n" % n_jobs)
    return folder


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


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("case, message", [
    ("no count", "merge-jobs: no job count in "),
    ("failed", "merge-jobs: job-2 failed: exit status 1"),
    ("empty record", "merge-jobs: job-2 failed: no reason given"),
    ("missing", "merge-jobs: job-2 has neither its CSV file nor a failure "
                "record after 1 s"),
])
def test_an_incomplete_run_is_not_merged(tmp_path, case, message):
    folder = instance(tmp_path, 4, count=case != "no count")
    if case != "no count":
        (folder / "2.csv").unlink()
    if case == "failed":
        (folder / "logs" / "job-2.failed").write_text("exit status 1\nboom\n")
    elif case == "empty record":
        (folder / "logs" / "job-2.failed").write_text("")
    done = merge(folder, "--timeout", "1")
    assert done.returncode == 1
    assert message in done.stderr
    assert "not merged" in done.stderr or case == "no count"
    assert not (folder / "all.csv").exists()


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
# The Slurm of these tests knows job 12 as running and no other.
case "$*" in
  *12*) echo "12 RUNNING" ;;
  *) echo "slurm_load_jobs error: Invalid job id specified" >&2; exit 1 ;;
esac
"""


def test_a_job_that_slurm_no_longer_runs_is_not_waited_for(tmp_path):
    folder = instance(tmp_path, 3)
    for n in (1, 2):
        (folder / ("%d.csv" % n)).unlink()
    # Job 1 ended with its record job, leaving nothing; job 2 has no ids.
    (folder / "logs" / "job-1.slurm-id").write_text("14 15\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "squeue").write_text(FAKE_SQUEUE)
    (bin_dir / "squeue").chmod(0o755)
    done = subprocess.run(
        [str(MERGE), "--timeout", "5", str(folder), str(folder / "all.csv")],
        capture_output=True, text=True, timeout=60,
        env={"PATH": "%s:%s" % (bin_dir, PATH),
             "ARRION_TEST_POLL_SECONDS": "0.2"})
    assert done.returncode == 1
    # Job 1 after the grace; job 2, without Slurm ids, until the timeout.
    assert ("merge-jobs: job-1 failed: ended without leaving its CSV file or "
            "a failure record (Slurm job 14: no longer known to Slurm)"
            in done.stderr), done.stderr
    assert ("merge-jobs: job-2 has neither its CSV file nor a failure record "
            "after 5 s" in done.stderr)
    assert not (folder / "all.csv").exists()
