"""scripts/merge-jobs.sh on hand-made instance folders."""
import subprocess
from pathlib import Path

import pytest

MERGE = Path(__file__).resolve().parents[1] / "scripts" / "merge-jobs.sh"
HEADER = "a,b\n"


def instance(tmp_path, n_jobs, count=True):
    """Job files with three tests each; job n's tests name n."""
    folder = tmp_path / "run-s2-1"
    (folder / "logs").mkdir(parents=True)
    for n in range(n_jobs):
        (folder / ("%d.csv" % n)).write_text(
            HEADER + "".join("%d,%d\n" % (n, k) for k in range(3)))
    if count:
        (folder / "job-count").write_text("%d\n" % n_jobs)
    return folder


def merge(folder, *options):
    return subprocess.run(
        [str(MERGE), *options, str(folder), str(folder / "all.csv")],
        capture_output=True, text=True, timeout=60,
        env={"PATH": "/usr/bin:/bin", "ARRION_TEST_POLL_SECONDS": "0.1"})


def test_every_job_in_job_order_under_one_header(tmp_path):
    folder = instance(tmp_path, 12)
    # A job that ran again after a failed attempt: its CSV file counts.
    (folder / "logs" / "job-4.failed").write_text("exit status 1\n")
    done = merge(folder)
    assert done.returncode == 0, done.stderr
    assert (folder / "all.csv").read_text() == HEADER + "".join(
        "%d,%d\n" % (n, k) for n in range(12) for k in range(3))
    assert [p.name for p in folder.iterdir() if p.name.startswith(".")] == []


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
    waiting = subprocess.Popen(
        [str(MERGE), str(folder), str(folder / "all.csv")],
        stderr=subprocess.PIPE, text=True,
        env={"PATH": "/usr/bin:/bin", "ARRION_TEST_POLL_SECONDS": "0.1"})
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            waiting.wait(timeout=0.5)
        (folder / "1.csv").write_text(late)
        assert waiting.wait(timeout=30) == 0
    finally:
        waiting.kill()
        waiting.communicate()
    assert (folder / "all.csv").read_text().count("\n") == 1 + 3 * 3
