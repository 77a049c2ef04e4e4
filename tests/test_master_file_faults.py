"""The parallel master on a shared file system that fails a read now and
then, and two masters started on one folder at once. Faults are injected
into the master's own file operations (file_faults.py); its jobs, run by a
stand-in submitter, see none."""
import errno
import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from arrion.jobs import whole_folder
from arrion.jobs.file_retries import FileRetries, LastingFileError
from support import child_env
from test_merge_jobs import wait_until
from test_parallel_divez_its import (SMALL_ACTS, folder_bytes,
                                     live_master_refusal)

FAULTS = Path(__file__).parent / "file_faults.py"
POLL = 0.05
# The master's bound on errors in a row: 20 polls.
BOUND = 20 * POLL

# Records each job it is handed; finishes it at once (its CSV file after
# its check file), but leaves job-1's failure record instead, and leaves
# the jobs named in $DEFER queued.
STAND_IN = """#!{python}
import hashlib, os, shlex, sys
job, logs, command = sys.argv[1:]
with open({record!r}, "a") as fh:
    fh.write(job + "\\n")
if job in os.environ.get("DEFER", "").split():
    sys.exit(0)
if job == "job-1":
    with open(os.path.join(logs, job + ".failed"), "w") as fh:
        fh.write("exit status 3\\nboom\\n")
    sys.exit(0)
words = shlex.split(command)
out = words[words.index("--out-file") + 1]
with open(out + ".sha256", "w") as fh:
    fh.write(hashlib.sha256(b"a,b\\n").hexdigest() + "  "
             + os.path.basename(out) + "\\n")
with open(out, "w") as fh:
    fh.write("a,b\\n")
"""


class Runs:
    """Masters of the small model (7 jobs, one at a time) into
    `tmp_path`/out."""

    def __init__(self, tmp_path):
        tmp_path.mkdir(exist_ok=True)
        self.record = tmp_path / "jobs.txt"
        self.script = tmp_path / "submit.py"
        self.script.write_text(STAND_IN.format(python=sys.executable,
                                               record=str(self.record)))
        self.script.chmod(0o755)
        self.out = tmp_path / "out"
        self.out.mkdir()
        self.folder = (self.out / "small-s2-1").resolve()

    def start(self, fault=None, defer=""):
        """A master with `fault` (relative to the instance folder unless it
        names its folder) in its file operations."""
        fault = dict({"folder": str(self.folder), "call": "open",
                      "name": "nothing"}, **(fault or {}))
        return subprocess.Popen(
            [sys.executable, str(FAULTS), json.dumps(fault), "DIVEZ-its",
             str(SMALL_ACTS), "--parallel-num-pools", "1",
             "--max-pool-size", "3", "--max-parallel-jobs", "1",
             "--submitter-script", str(self.script), "--out-folder",
             str(self.out)],
            env=dict(child_env(), ARRION_TEST_POLL_SECONDS=str(POLL),
                     DEFER=defer),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def run(self, fault=None, defer=""):
        master = self.start(fault, defer)
        _, err = master.communicate(timeout=120)
        return master.returncode, err

    def jobs(self):
        return self.record.read_text().split()

    def files(self):
        """The folder's files, and the text of those that the run id does
        not change."""
        run_id = (self.folder / "run-id").read_text()
        found = {}
        for path in sorted(self.folder.rglob("*")):
            if path.is_file():
                text = path.read_text()
                found[str(path.relative_to(self.folder))] = \
                    "<run id>" if text == run_id else text
        return found


RECORDED_FAILURE = ("ERROR: job-1 failed: exit status 3\n  boom\n"
                    "ERROR: 1 job(s) failed: job-1\n")


# One failed call of each kind that the master makes to follow its jobs:
# (call, path in the instance folder, which of its calls fail, error).
@pytest.mark.parametrize("call, name, when, error", [
    # The run id, read before each job is queued and around each look...
    ("open", "run-id", [1], "ESTALE"),
    ("open", "run-id", [2, 4, 8, 12], "ESTALE"),
    ("open", "run-id", [6], "EIO"),
    ("open", "run-id", [3], "EACCES"),
    # ... and through the folder's handle, with the logs folder and the
    # temporary names, to write the queued marks and the job count.
    ("open", "logs", [2], "ESTALE"),
    ("open", r"logs/\.job-2\.queued\.[0-9a-f]+\.tmp", [1], "EIO"),
    ("open", r"\.job-count\.tmp", [1], "EIO"),
    # The jobs' CSV files, check files and failure records: seen, and
    # read.
    ("stat", r"[0-9]+\.csv", [2, 5], "ESTALE"),
    ("open", r"[0-9]+\.csv", [2], "EIO"),
    ("open", r"[0-9]+\.csv\.sha256", [1], "ESTALE"),
    ("stat", r"logs/job-1\.failed", [1], "EIO"),
    ("open", r"logs/job-1\.failed", [1], "ESTALE"),
    # The claim, removed at the end.
    ("unlink", "master", [1], "ESTALE"),
])
def test_a_passing_error_leaves_the_run_as_it_would_have_been(
        tmp_path, call, name, when, error):
    clean = Runs(tmp_path / "clean")
    assert clean.run() == (1, RECORDED_FAILURE)
    runs = Runs(tmp_path / "faulty")
    assert runs.run({"call": call, "name": name, "when": when,
                     "errno_name": error}) == (1, RECORDED_FAILURE)
    assert runs.jobs() == clean.jobs() == ["job-%d" % n for n in range(7)]
    assert runs.files() == clean.files()


def test_a_lasting_error_stops_the_master_in_a_line_within_its_bound(
        tmp_path):
    runs = Runs(tmp_path)
    # From the look after job-0 was queued on.
    status, err = runs.run({"call": "open", "name": "run-id", "since": 3,
                            "errno_name": "ESTALE"}, defer="job-0")
    first, advice = err.splitlines()
    found = re.fullmatch(
        r"ERROR: the master could not read '(.*)' for ([0-9.]+) s \(Stale "
        r"file handle\), so it cannot follow its jobs: it stopped", first)
    assert found, err
    assert found.group(1) == str(runs.folder / "run-id")
    assert float(found.group(2)) <= BOUND
    assert (status, advice) == (1, (
        "ERROR: the master stopped after queuing 1 job(s); these may still "
        "be queued or running: job-0. Cancel them before removing '%s' to "
        "run again; on Slurm: by job name (every job of yours of that name) "
        "scancel --name=job-0" % runs.folder))
    assert runs.jobs() == ["job-0"]
    assert sorted(runs.files()) == ["logs/job-0.queued", "run-id"]


def test_of_two_masters_started_together_one_runs_and_one_is_refused(
        tmp_path):
    runs = Runs(tmp_path)
    # The first is held at its first file in the folder it makes until the
    # second has queued a job; the second's job never ends.
    first = runs.start({"folder": str(runs.out),
                        "name": r"\.?small-s2-1[^/]*/.+", "when": [1],
                        "wait_for": str(runs.folder / "logs" /
                                        "job-0.queued")})
    second = None
    try:
        wait_until(lambda: any(runs.out.iterdir()) or first.poll() is not None,
                   "the first master made no folder")
        assert first.poll() is None, first.communicate()
        # What another process sees of the first master's folder so far.
        assert not runs.folder.exists()
        second = runs.start(defer="job-0")
        _, err = first.communicate(timeout=120)
        assert (first.returncode, err) == (
            1, live_master_refusal(second.pid, runs.folder))
        assert second.poll() is None
    finally:
        if second is not None:
            second.send_signal(signal.SIGINT)
            second.communicate(timeout=120)
        first.kill()
        first.wait()
    assert runs.jobs() == ["job-0"]
    # Nothing of the refused master is left.
    assert [path.name for path in runs.out.iterdir()] == ["small-s2-1"]


# --- the pieces: retries, and a folder made whole -------------------------

class Clock:
    """A clock that only the sleeps move."""

    def __init__(self):
        self.now = 0.0

    def sleep(self, seconds):
        self.now += seconds


def failing(codes):
    """An operation that fails with each of `codes` in turn, then gives
    "done"."""
    left = list(codes)

    def operation():
        if left:
            code = left.pop(0)
            raise OSError(code, os.strerror(code), "/f")
        return "done"
    return operation


@pytest.mark.parametrize("codes, result", [
    ([], "done"),
    # Passing errors, within the bound of 10 s at 1 s a try.
    ([errno.ESTALE] * 9, "done"),
    ([errno.EIO, errno.EACCES, errno.ENOENT], "done"),
    # Errors that last: the tenth try would end past the bound.
    ([errno.ESTALE] * 10, (errno.ESTALE, 9.0)),
    # A full disk is an answer at once.
    ([errno.ENOSPC], (errno.ENOSPC, 0.0)),
])
def test_errors_are_tried_again_within_the_bound(codes, result):
    clock = Clock()
    retries = FileRetries(1, 10, sleep=clock.sleep, clock=lambda: clock.now)
    if result != "done":
        with pytest.raises(LastingFileError) as lasting:
            retries.run(failing(codes))
        assert (lasting.value.error.errno, lasting.value.seconds) == result
        return
    assert retries.run(failing(codes)) == "done"
    # A success starts the count again.
    assert retries.run(failing([errno.EIO] * 9)) == "done"


@pytest.mark.parametrize("flag", ["renameat2", "without the flag"])
@pytest.mark.parametrize("there", [None, "empty folder", "folder", "file"])
def test_a_whole_folder_takes_no_place_of_anything(tmp_path, monkeypatch,
                                                   flag, there):
    if flag != "renameat2":
        monkeypatch.setattr(whole_folder, "_renameat2", lambda: None)
    target = tmp_path / "run"
    if there == "file":
        target.write_text("keep\n")
    elif there is not None:
        target.mkdir()
        if there == "folder":
            (target / "keep").write_text("keep\n")
    before = folder_bytes(tmp_path)

    def fill(made):
        # What a process sees of the folder while it is being filled.
        assert sorted(os.listdir(tmp_path)) == sorted(
            [made.name] + ([] if there is None else ["run"]))
        (made / "run-id").write_text("1a2b\n")

    if there is None:
        whole_folder.make_whole(target, fill)
        assert os.listdir(tmp_path) == ["run"]
        assert (target / "run-id").read_text() == "1a2b\n"
        return
    with pytest.raises(FileExistsError):
        whole_folder.make_whole(target, fill)
    assert folder_bytes(tmp_path) == before
