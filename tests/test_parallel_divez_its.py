"""The parallel DIVEZ-its master against stand-in submitter scripts."""
import hashlib
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from arrion.cli.__main__ import get_parser
from arrion.sut import ActsParser, ActsParseError, fast_tupls
from arrion.val import validate_test_suite
from arrion.alg.ca.divez import parallel_divez_its
from arrion.alg.ca.divez.parallel_divez_its import (
    Submitter, parse_tuple_text, submit_divez_workers, tuple_text)
from outside import needs_root, real_program
from support import (UNCHECKED_WARM_START, casa_model_path, child_env,
                     ended)
from test_merge_jobs import DEADLINE, LocalRun, wait_until

SMALL_ACTS = Path(__file__).parent / "fixtures" / "cli" / "small.acts"
SMALL_ARRION = Path(__file__).parent / "fixtures" / "cli" / "small.arrion"

# What the stand-in does with a job besides recording its arguments:
#   run   - run the worker command line through /bin/sh, as a real queue
#           would, with `arrion` on the PATH;
#   touch - create the job's output file at once, empty but whole (with its
#           check file): the job "finished";
#   defer - nothing (the job is still running).
STAND_IN = """#!{python}
import hashlib, json, os, shlex, subprocess, sys
job, logs, command = sys.argv[1:]
with open({record!r}, "a") as fh:
    fh.write(json.dumps(sys.argv[1:]) + "\\n")
mode = {mode!r}
if mode == "run":
    with open(logs + "/" + job + ".log", "w") as log:
        subprocess.run(["/bin/sh", "-c", command], stdout=log,
                       stderr=subprocess.STDOUT, check=True)
elif mode == "touch":
    words = shlex.split(command)
    out = words[words.index("--out-file") + 1]
    open(out + ".sha256", "w").write(
        hashlib.sha256(b"").hexdigest() + "  " + os.path.basename(out) + "\\n")
    open(out, "w").close()
"""


def finish_output(out, text=""):
    """A job's output file `out` as a job leaves it: its check file, then
    the file itself."""
    check = out.with_name(out.name + ".sha256")
    check.write_text(hashlib.sha256(text.encode()).hexdigest() + "  "
                     + out.name + "\n")
    out.write_text(text)


class Master:
    """One master run in tmp_path, with a stand-in script in a given mode."""

    def __init__(self, tmp_path, monkeypatch, mode, model=SMALL_ACTS):
        self.tmp_path = tmp_path
        self.record = tmp_path / "jobs.jsonl"
        self.script = tmp_path / "submit.py"
        self.script.write_text(STAND_IN.format(
            python=sys.executable, record=str(self.record), mode=mode))
        self.script.chmod(0o755)
        if mode == "run":
            # `arrion` on the jobs' PATH runs this tree's front end.
            bin_dir = tmp_path / "bin"
            bin_dir.mkdir()
            fake = bin_dir / "arrion"
            fake.write_text("#!/bin/sh\nexec " + shlex.quote(sys.executable)
                            + " -m arrion.cli \"$@\"\n")
            fake.chmod(0o755)
            env = child_env()
            monkeypatch.setenv("PATH", str(bin_dir) + ":" + env["PATH"])
            monkeypatch.setenv("PYTHONPATH", env["PYTHONPATH"])
        self.model = model
        self.out = tmp_path / "out"
        self.out.mkdir()

    def args(self, *options):
        return get_parser().parse_args(
            ["DIVEZ-its", str(self.model), "--submitter-script",
             str(self.script), "--out-folder", str(self.out)]
            + [str(option) for option in options])

    def submit(self, pool_size, num_pools, *options):
        args = self.args("--parallel-num-pools", num_pools,
                         "--max-pool-size", pool_size, *options)
        self.failed = submit_divez_workers(
            Path(args.in_file), args.strength, pool_size, num_pools,
            args.max_parallel_jobs, args.out_folder, args.submitter_script,
            args)
        return args

    def jobs(self):
        if not self.record.exists():
            return []
        return [json.loads(line)
                for line in self.record.read_text().splitlines()]

    def words(self):
        return [shlex.split(command) for _, _, command in self.jobs()]


def option_value(words, option):
    return words[words.index(option) + 1] if option in words else None


# --- jobs that really run ------------------------------------------------

@pytest.mark.parametrize("strength, pool_size, num_pools", [(2, 4, 2),
                                                            (3, 10, 2)])
def test_job_outputs_together_cover_every_tuple(tmp_path, monkeypatch,
                                                strength, pool_size,
                                                num_pools):
    master = Master(tmp_path, monkeypatch, "run")
    master.submit(pool_size, num_pools, "-t", strength)
    model = ActsParser().parse_file(str(SMALL_ACTS))
    boundaries = list(fast_tupls.iterChunkTuples(
        model.params_domains, strength, pool_size * num_pools))
    assert boundaries
    folder = master.out / ("small-s" + str(strength) + "-1")
    outputs = [folder / (str(n) + ".csv")
               for n in range(len(boundaries) + 1)]
    assert sorted(folder.glob("*.csv")) == sorted(outputs)
    for n in range(len(outputs)):
        log = (folder / "logs" / ("job-" + str(n) + ".log")).read_text()
        assert "VALIDATION OK" in log
    union = model.load_test_suites(outputs)
    assert validate_test_suite(model, union, strength)


def test_hostile_file_names_reach_the_worker_as_one_word(tmp_path,
                                                         monkeypatch):
    folder = tmp_path / "it's a; $(touch INJECTED) `touch INJECTED`"
    folder.mkdir()
    model = folder / "m;touch INJECTED&.acts"
    shutil.copyfile(SMALL_ACTS, model)
    master = Master(tmp_path, monkeypatch, "run", model=model)
    master.submit(50, 1)
    (words,) = master.words()
    assert words[:3] == ["arrion", "DIVEZ-its", model.resolve().as_posix()]
    assert not list(tmp_path.rglob("INJECTED*"))
    assert not list(Path.cwd().glob("INJECTED*"))
    instance = master.out / "m;touch INJECTED&-s2-1"
    log = (instance / "logs" / "job-0.log").read_text()
    assert "VALIDATION OK" in log


# --- command lines, names and progress -----------------------------------

def test_command_lines_job_names_and_progress_lines(tmp_path, monkeypatch,
                                                    capsys):
    master = Master(tmp_path, monkeypatch, "touch")
    master.submit(5, 2, "--filter-tuples", "--seed", 7, "--time-limit", 9,
                  "--skip-validation", "--no-complete-tests")
    instance = (master.out / "small-s2-7-ws").resolve()
    model = ActsParser().parse_file(str(SMALL_ACTS))
    boundaries = list(fast_tupls.iterChunkTuples(model.params_domains, 2, 10))
    jobs = master.jobs()
    assert len(jobs) == len(boundaries) + 1 >= 3
    assert capsys.readouterr().out.splitlines() == [
        "c Initializing parallel DIVEZ-its with 2 pools and 48 max jobs",
        "c Storing output in '" + instance.as_posix() + "'",
        "c Number of tuples per job: 10",
        "c Jobs submitted: " + str(len(jobs)),
    ]
    assert (instance / "job-count").read_text() == str(len(jobs)) + "\n"
    assert [name for name, _, _ in jobs] == \
        ["job-" + str(n) for n in range(len(jobs))]
    assert {logs for _, logs, _ in jobs} == {(instance / "logs").as_posix()}

    first = tuple_text(boundaries[0])
    assert jobs[0][2] == (
        "arrion DIVEZ-its " + SMALL_ACTS.resolve().as_posix() + " -t 2"
        " --out-file " + (instance / "0.csv").as_posix() + " "
        "--end-tupl '" + first + "' "
        "--skip-validation --impl new --seed 7 --pv-heuristic exact "
        "--time-limit 9 --pool-impl py --max-pool-size 5 "
        "--max-window-size 1500000 --min-free-tests 10 ")
    words = master.words()
    assert option_value(words[1], "--start-tupl") == first
    for before, after in zip(words, words[1:]):
        assert option_value(before, "--end-tupl") == \
            option_value(after, "--start-tupl")
    assert "--start-tupl" not in words[0] and "--end-tupl" not in words[-1]
    # The limit was never reached: no wait, so no finished job to share.
    assert not any("--ws-csv-folder" in w for w in words)


def test_a_small_tuple_space_is_one_job(tmp_path, monkeypatch):
    master = Master(tmp_path, monkeypatch, "touch")
    master.submit(100, 1)
    (words,) = master.words()
    assert "--start-tupl" not in words and "--end-tupl" not in words
    assert master.jobs()[0][0] == "job-0"


def test_finished_jobs_become_the_warm_start_of_later_ones(tmp_path,
                                                           monkeypatch):
    master = Master(tmp_path, monkeypatch, "touch")
    extra = tmp_path / "earlier"
    extra.mkdir()
    master.submit(5, 2, "--filter-tuples", "--max-parallel-jobs", 1,
                  "--ws-csv-folder", extra)
    instance = str((master.out / "small-s2-1-ws").resolve())
    words = master.words()
    assert len(words) >= 3
    assert [w.count("--ws-csv-folder") for w in words] == \
        [1] + [2] * (len(words) - 1)
    for w in words[1:]:
        # The instance folder comes before the master's own folder.
        assert option_value(w, "--ws-csv-folder") == instance
        assert w[-2:] == ["--ws-csv-folder", str(extra)]


def test_master_polls_while_the_job_limit_is_reached(tmp_path, monkeypatch,
                                                     capsys):
    master = Master(tmp_path, monkeypatch, "defer")
    instance = master.out / "small-s2-1"
    sleeps = []

    def finish_oldest_job(seconds):
        # While the master sleeps, the oldest unfinished job ends.
        sleeps.append(seconds)
        for n in range(len(master.jobs())):
            out = instance / (str(n) + ".csv")
            if not out.exists():
                finish_output(out)
                return
    monkeypatch.setattr(parallel_divez_its.time, "sleep", finish_oldest_job)
    master.submit(3, 1, "--max-parallel-jobs", 2)
    n_jobs = len(master.jobs())
    assert n_jobs >= 4
    # Two slots: every job from the third on waited for one to free up.
    assert sleeps == [30] * (n_jobs - 2)
    # The last jobs are not waited for.
    assert len(list(instance.glob("*.csv"))) == n_jobs - 2
    assert "PROGRESSIVE" not in capsys.readouterr().out


@pytest.mark.parametrize("progressive", [False, True])
def test_failed_jobs_free_their_slot_and_are_reported(tmp_path, monkeypatch,
                                                      capsys, progressive):
    master = Master(tmp_path, monkeypatch, "defer")
    name = "small-s2-1-prog" if progressive else "small-s2-1"
    instance = master.out / name
    sleeps = []

    def end_oldest_job(seconds):
        # Odd jobs fail with a record, even ones write their output.
        sleeps.append(seconds)
        for n in range(len(master.jobs())):
            out = instance / (str(n) + ".csv")
            record = instance / "logs" / ("job-" + str(n) + ".failed")
            if not out.exists() and not record.exists():
                if n % 2:
                    record.write_text("exit status 3\nlast words\n")
                else:
                    finish_output(out)
                return
    monkeypatch.setattr(parallel_divez_its.time, "sleep", end_oldest_job)
    options = ["--progressive"] if progressive else []
    master.submit(3, 1, "--max-parallel-jobs", 1, *options)
    n_jobs = len(master.jobs())
    assert n_jobs >= 4
    # One slot: each job after the first waited for the one before, failed
    # or not.
    assert len(sleeps) == n_jobs - 1
    failed = ["job-" + str(n) for n in range(1, n_jobs - 1, 2)]
    err = capsys.readouterr().err
    assert err == "".join("ERROR: " + job + " failed: exit status 3\n"
                          "  last words\n" for job in failed)
    assert master.failed == failed
    assert (instance / "job-count").read_text() == str(n_jobs) + "\n"


def test_a_job_with_its_output_has_not_failed_despite_a_record(
        tmp_path, monkeypatch, capsys):
    master = Master(tmp_path, monkeypatch, "defer")
    instance = master.out / "small-s2-1"

    def end_oldest_job(seconds):
        # Job 1 ran twice: its first attempt left a record.
        for n in range(len(master.jobs())):
            out = instance / (str(n) + ".csv")
            if not out.exists():
                if n == 1:
                    (instance / "logs" / "job-1.failed").write_text("x\n")
                finish_output(out)
                return
    monkeypatch.setattr(parallel_divez_its.time, "sleep", end_oldest_job)
    master.submit(3, 1, "--max-parallel-jobs", 1)
    assert len(master.jobs()) >= 3
    assert master.failed == []
    assert capsys.readouterr().err == ""


DEACTIVATED = ("[PROGRESSIVE] Reached maximum parallel jobs '%d'. "
               "Progressive submission deactivated.")


@pytest.mark.parametrize("pool_size, num_pools, max_jobs, expected", [
    # With one job at most, the first increment already passes the limit.
    (5, 2, 1, ["[PROGRESSIVE] Increment max parallel jobs to 2",
               DEACTIVATED % 1]),
    # Batches grow one job at a time up to the limit.
    (3, 1, 3, ["[PROGRESSIVE] Increment max parallel jobs to 2",
               "[PROGRESSIVE] Increment max parallel jobs to 3",
               DEACTIVATED % 3]),
])
def test_progressive_submission(tmp_path, monkeypatch, capsys, pool_size,
                                num_pools, max_jobs, expected):
    master = Master(tmp_path, monkeypatch, "touch")
    master.submit(pool_size, num_pools, "--progressive",
                  "--max-parallel-jobs", max_jobs)
    lines = [line for line in capsys.readouterr().out.splitlines()
             if line.startswith("[PROGRESSIVE]")]
    assert lines == expected
    assert (master.out / "small-s2-1-prog").is_dir()


@pytest.mark.parametrize("options, name, forwarded", [
    ([], "small-s2-1", None),
    (["--seed", 7, "--filter-tuples", "--progressive",
      "--maxsat-timeout", 60], "small-s2-7-ws-prog-msat", "60"),
    # A timeout of 0 names no refinement, yet it is forwarded.
    (["--maxsat-timeout", 0], "small-s2-1", "0"),
])
def test_instance_folder_name(tmp_path, monkeypatch, options, name,
                              forwarded):
    master = Master(tmp_path, monkeypatch, "touch")
    master.submit(100, 1, *options)
    assert (master.out / name / "logs").is_dir()
    (words,) = master.words()
    assert option_value(words, "--maxsat-timeout") == forwarded


def test_failures_before_any_job(tmp_path, monkeypatch):
    master = Master(tmp_path, monkeypatch, "touch")
    master.submit(100, 1)
    with pytest.raises(FileExistsError):
        master.submit(100, 1)
    assert len(master.jobs()) == 1

    master.out = tmp_path / "missing"
    with pytest.raises(FileNotFoundError):
        master.submit(100, 1)

    # The master reads every model as ACTS text.
    native_dir = tmp_path / "native"
    native_dir.mkdir()
    native = Master(native_dir, monkeypatch, "touch", model=SMALL_ARRION)
    with pytest.raises(ActsParseError):
        native.submit(100, 1)
    assert native.jobs() == []
    # No job queued: the instance folder is gone, and a rerun may start.
    assert list(native.out.iterdir()) == []


def test_files_that_are_no_outstanding_job_are_ignored(tmp_path,
                                                       monkeypatch):
    master = Master(tmp_path, monkeypatch, "touch")
    args = master.args("--parallel-num-pools", 1, "--max-pool-size", 1)
    folder = master.out / "inst"
    folder.mkdir()
    submitter = Submitter(None, None, SMALL_ACTS, 2, folder, 1, master.script,
                          False, False, args)
    submitter.add_job(None, None)
    # A note, and the output of a job of an earlier run that is not one of
    # this run's jobs.
    (folder / "notes.csv").touch()
    finish_output(folder / "7.csv")
    submitter.add_job(None, None)
    assert submitter.job_count == 2
    assert submitter.finish() == []


def test_forwarded_arguments_exclude_master_only_options(tmp_path,
                                                         monkeypatch):
    master = Master(tmp_path, monkeypatch, "touch")
    args = master.args("--parallel-num-pools", 1, "--max-mem-GB", 2)
    submitter = Submitter(None, None, SMALL_ACTS, 2, tmp_path, 1,
                          master.script, False, False, args)
    assert list(submitter.args) == [
        "in_format", "skip_validation", "all_missing_tuples", "impl", "seed",
        "pv_heuristic", "time_limit", "pool_impl", "max_pool_size",
        "max_mem_GB", "maxsat_timeout", "intermediate_maxsat_timeout",
        "max_window_size", "min_free_tests", "ws_csv_folder",
        "no_memory_check"]
    assert submitter.submitter_script == master.script.resolve().as_posix()
    assert submitter._max_jobs == 1 and (tmp_path / "logs").is_dir()


# --- tuple texts ---------------------------------------------------------

def test_tuple_texts_round_trip():
    boundary = next(iter(fast_tupls.iterChunkTuples([3, 2, 2, 3], 2, 10)))
    text = tuple_text(boundary)
    assert text == str(boundary).replace(" ", "")
    assert parse_tuple_text(" " + text + "\t") == boundary
    assert tuple_text(frozenset({(0, 1), (3, 2)})) in (
        "frozenset({(0,1),(3,2)})", "frozenset({(3,2),(0,1)})")
    assert parse_tuple_text("None") is None
    assert parse_tuple_text("frozenset()") == frozenset()


@pytest.mark.parametrize("text", [
    "__import__('os').system('true')",
    "frozenset(open('x'))",
    "frozenset({(0,1)}, key=1)",
    "sut_model",
    "frozenset({(0,1)",
])
def test_tuple_texts_that_are_not_data_are_refused(text):
    with pytest.raises(ValueError, match="Invalid tuple"):
        parse_tuple_text(text)


# --- refused folders and the workers' failure records ----------------------

def run_cli(*words):
    return subprocess.run([sys.executable, "-m", "arrion.cli"]
                          + [str(word) for word in words],
                          env=child_env(), capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("case", ["instance exists", "out folder missing",
                                  "out folder is a file"])
def test_a_refused_folder_is_one_line_and_submits_nothing(tmp_path,
                                                          monkeypatch, case):
    master = Master(tmp_path, monkeypatch, "touch")
    if case == "instance exists":
        out = master.out
        # Jobs of its run: one with the Slurm ids that slurm-submit.sh
        # records, one with a log only.
        (out / "small-s2-1" / "logs").mkdir(parents=True)
        (out / "small-s2-1" / "logs" / "job-0.slurm-id").write_text("12 13\n")
        (out / "small-s2-1" / "logs" / "job-1.out").write_text("")
        # One that has ended (its CSV file): not named, though it has ids.
        (out / "small-s2-1" / "logs" / "job-2.slurm-id").write_text("14 15\n")
        (out / "small-s2-1" / "2.csv").write_text("")
        expected = ("ERROR: Instance folder exists already (remove it to run "
                    "again, once no job of its run is still queued or "
                    "running; on Slurm: scancel 12 13; job-1 has no Slurm "
                    "id: wait for it to end, or end it, then remove the "
                    "folder): '" + (out / "small-s2-1").resolve().as_posix()
                    + "'\n")
    elif case == "out folder missing":
        out = tmp_path / "missing"
        expected = "ERROR: Output folder does not exist: '" + str(out) + "'\n"
    else:
        out = tmp_path / "a-file"
        out.write_text("keep\n")
        expected = ("ERROR: Instance folder could not be made (Not a "
                    "directory): '" + str(out / "small-s2-1") + "'\n")
    done = run_cli("DIVEZ-its", SMALL_ACTS, "--parallel-num-pools", 1,
                   "--max-pool-size", 100, "--submitter-script", master.script,
                   "--out-folder", out)
    assert (done.returncode, done.stderr) == (1, expected)
    assert master.jobs() == []


# Starts each job in the background on this machine and leaves the
# record of one that fails, as the README's local submitter does: no Slurm
# id is recorded. Job {hold} is never started (still queued); job {fail}
# fails at its start.
LOCAL_SUBMITTER = """#!/bin/sh
record="$2/$1.failed"
case "$1" in
  job-{hold}) exit 0 ;;
  job-{fail}) command="exit 3" ;;
  *) command="$3" ;;
esac
{{ ARRION_JOB_RECORD=$record sh -c "$command" > "$2/$1.out" 2> "$2/$1.err" ||
    {python} -m arrion.cli.job_record "$record" "exit status $?" "$2/$1.err"
}} < /dev/null > /dev/null 2>&1 &
"""
MERGE = Path(__file__).resolve().parents[1] / "scripts" / "merge-jobs.sh"


def folder_bytes(folder):
    return {path.relative_to(folder): path.read_bytes()
            for path in sorted(folder.rglob("*")) if path.is_file()}


# (job left queued, job that fails, what is changed once the jobs ended,
# merged before the rerun, the advice in the refusal of the rerun). The
# advice says to merge exactly when the merge works.
RERUN_CASES = [
    (None, None, None, True, "every job of its run has ended: merge it first "
     "(scripts/merge-jobs.sh) if you have not, then remove the folder to run "
     "again"),
    (None, None, None, False, "every job of its run has ended: merge it "
     "first (scripts/merge-jobs.sh) if you have not, then remove the folder "
     "to run again"),
    (1, None, None, False, "remove it to run again, once no job of its run "
     "is still queued or running; job-1 has no Slurm id: wait for it to end, "
     "or end it, then remove the folder"),
    (None, 2, None, False, "every job of its run has ended, job-2 without a "
     "CSV file (see the logs folder): remove the folder to run again"),
    # Its check file tells that it ended: nothing to wait for.
    (None, None, "remove 1.csv", False, "every job of its run has ended, "
     "job-1 with its result lost (its check file is there, its CSV file is "
     "gone): remove the folder to run again"),
    (None, 2, "remove 1.csv", False, "every job of its run has ended, job-2 "
     "without a CSV file (see the logs folder) and job-1 with its result "
     "lost (its check file is there, its CSV file is gone): remove the "
     "folder to run again"),
    # What the merge refuses: no advice to merge.
    (None, None, "change 0.csv", True, "every job of its run has ended, "
     "job-0 with its CSV file refused (it fails its check file): remove the "
     "folder to run again"),
    (None, None, "count 2", False, "every job of its run has ended, but the "
     "merge refuses it ('job-count' says 2 jobs, but the folder holds files "
     "of {jobs} jobs (job-0 to job-{last})): remove the folder to run "
     "again"),
]


@pytest.mark.parametrize("hold, fail, change, merged, advice", RERUN_CASES)
def test_rerun_advice_after_a_local_run_names_only_jobs_not_ended(
        tmp_path, monkeypatch, hold, fail, change, merged, advice):
    master = Master(tmp_path, monkeypatch, "run")
    master.script.write_text(LOCAL_SUBMITTER.format(
        hold=hold, fail=fail, python=shlex.quote(sys.executable)))
    instance = master.out / "small-s2-1"
    run = ("DIVEZ-its", SMALL_ACTS, "--parallel-num-pools", 1,
           "--max-pool-size", 5, "--submitter-script", master.script,
           "--out-folder", master.out)
    first = run_cli(*run)
    assert first.returncode in (0, 1), first.stderr
    jobs = int((instance / "job-count").read_text())
    assert jobs > 3
    deadline = time.monotonic() + 120
    while not all((instance / (str(n) + ".csv")).exists()
                  or (instance / "logs" / ("job-%d.failed" % n)).exists()
                  for n in range(jobs) if n != hold):
        assert time.monotonic() < deadline, "jobs did not end"
        time.sleep(0.2)

    def merge():
        return subprocess.run(
            [str(MERGE), "--timeout", "60", str(instance),
             str(tmp_path / "all.csv")],
            env=dict(child_env(), ARRION_TEST_POLL_SECONDS="0.2"),
            capture_output=True, text=True, timeout=120)
    if merged:
        done = merge()
        assert done.returncode == 0, done.stderr
    if change is not None:
        what, name = change.split()
        if what == "remove":
            (instance / name).unlink()
        elif what == "change":
            with open(instance / name, "r+b") as fh:
                fh.seek(-2, os.SEEK_END)
                fh.write(b"X")
        else:
            (instance / "job-count").write_text(name + "\n")
    before = folder_bytes(instance)
    second = run_cli(*run)
    assert (second.returncode, second.stderr) == (1, (
        "ERROR: Instance folder exists already (%s): '%s'\n"
        % (advice.format(jobs=jobs, last=jobs - 1),
           instance.resolve().as_posix())))
    assert folder_bytes(instance) == before
    if hold is None:
        assert merge().returncode == (0 if "merge it first" in advice
                                      else 1)


def test_the_master_refuses_an_out_file_before_it_queues_a_job(tmp_path):
    from test_outside_slurm import readme_local_submitter
    script = tmp_path / "submit-local.sh"
    script.write_text(readme_local_submitter())
    script.chmod(0o755)
    out = tmp_path / "par"
    out.mkdir()
    done = run_cli("DIVEZ-its", SMALL_ACTS, "--parallel-num-pools", 1,
                   "--max-pool-size", 5, "--submitter-script", script,
                   "--out-folder", out, "--out-file", tmp_path / "x.csv")
    assert (done.returncode, done.stderr) == (1, (
        "ERROR: --out-file cannot be given in parallel mode: the master "
        "writes no suite; scripts/merge-jobs.sh merges the jobs' suites into "
        "one file\n"))
    # No instance folder, no job, no file.
    assert list(out.iterdir()) == []
    assert not (tmp_path / "x.csv").exists()


START_END = ("NotImplementedError: Start tupl and end tupl not implemented "
             "yet for Fast pool")
REFINE = "NotImplementedError: Refinement not implemented yet in Fast pool"
WARM_FAST = "NotImplementedError: Warm start not implemented yet for Fast pool"
WARM_ORIG = ("NotImplementedError: Warm start not implemented yet for --impl "
             "orig")


# pool size per job (small.acts has 37 tuples of strength 2), options, the
# refusal's last line (None: the jobs are queued).
OPTIONS_NO_JOB_RUNS = [
    (20, ["--pool-impl", "fast"], START_END),
    (20, ["--pool-impl", "fast", "--maxsat-timeout", 5], START_END),
    (100, ["--pool-impl", "fast", "--maxsat-timeout", 5], REFINE),
    (100, ["--pool-impl", "fast", "--intermediate-maxsat-timeout", 5],
     REFINE),
    (20, ["--ws-csv-folder", "{empty}"],
     "ValueError: No test suite file (*.csv) in the folder '{empty}'"),
    # Every job starts from the given suites.
    (100, ["--pool-impl", "fast", "--ws-csv-folder", "{ws}"], WARM_FAST),
    (100, ["--impl", "orig", "--ws-csv-folder", "{ws}"], WARM_ORIG),
    # The jobs after the first finished one start from the instance folder.
    (20, ["--impl", "orig", "--filter-tuples"], WARM_ORIG),
    (20, ["--filter-tuples"], None),
    # One job, without a range, for the whole tuple space.
    (100, ["--pool-impl", "fast"], None),
    (100, ["--impl", "orig", "--filter-tuples"], None),
    # The orig variant has only the Python pool.
    (20, ["--impl", "orig", "--pool-impl", "fast"], None),
]


@pytest.mark.parametrize("pool_size, options, refusal", OPTIONS_NO_JOB_RUNS)
def test_options_that_no_job_runs_are_refused_before_any_job(
        tmp_path, monkeypatch, pool_size, options, refusal):
    master = Master(tmp_path, monkeypatch, "touch")
    empty = tmp_path / "empty"
    empty.mkdir()
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "part.csv").write_text("A,B,C,D\na0,b0,c0,d0\n")
    options = [str(option).format(empty=empty, ws=ws) for option in options]
    done = run_cli("DIVEZ-its", SMALL_ACTS, "--parallel-num-pools", 1,
                   "--max-pool-size", pool_size, "--submitter-script",
                   master.script, "--out-folder", master.out, *options)
    if refusal is None:
        assert done.returncode == 0, done.stderr
        assert master.jobs()
        return
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == refusal.format(empty=empty)
    assert master.jobs() == [] and list(master.out.iterdir()) == []


def test_the_fast_pool_runs_a_job_without_a_range(tmp_path, monkeypatch):
    master = Master(tmp_path, monkeypatch, "run")
    master.submit(100, 1, "--pool-impl", "fast")
    (words,) = master.words()
    assert option_value(words, "--pool-impl") == "fast"
    assert "--start-tupl" not in words and "--end-tupl" not in words
    log = (master.out / "small-s2-1" / "logs" / "job-0.log").read_text()
    assert "VALIDATION OK" in log.splitlines()


def job_layout(tmp_path, n=3, run_id=None):
    """The output file of job n in an instance folder, and its record; the
    folder of the run `run_id` when given."""
    instance = tmp_path / "inst"
    (instance / "logs").mkdir(parents=True)
    if run_id is not None:
        (instance / "run-id").write_text(run_id + "\n")
    return instance / (str(n) + ".csv"), instance / "logs" / ("job-%d.failed"
                                                              % n)


def run_worker(out_file, record, *options, run_id=None, unchecked=False):
    """A DIVEZ-its run into `out_file`; a job when `record` names its
    record, of the run `run_id` when given; its warm-start tests taken
    unchecked when `unchecked`."""
    env = child_env()
    env.pop("ARRION_JOB_RECORD", None)
    env.pop("ARRION_RUN_ID", None)
    if record is not None:
        env["ARRION_JOB_RECORD"] = str(record)
    if run_id is not None:
        env["ARRION_RUN_ID"] = run_id
    start = ["-c", UNCHECKED_WARM_START] if unchecked \
        else ["-m", "arrion.cli"]
    return subprocess.run(
        [sys.executable] + start + ["DIVEZ-its", str(SMALL_ACTS),
                                    "--out-file", str(out_file)]
        + [str(o) for o in options],
        env=env, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("job, fails", [(True, True), (True, False),
                                        (False, True)])
def test_only_a_failing_job_leaves_its_record(tmp_path, job, fails):
    # Not a job: a run into n.csv beside a logs folder, as a job's would be.
    out_file, record = job_layout(tmp_path)
    empty = tmp_path / "empty"
    empty.mkdir()
    options = ["--ws-csv-folder", empty] if fails else []
    done = run_worker(out_file, record if job else None, *options)
    assert done.returncode == (1 if fails else 0), done.stderr
    if job and fails:
        # A refusal in one line: the record is that line.
        assert record.read_text().splitlines() == [
            "ValueError: No test suite file (*.csv) in the folder '"
            + str(empty) + "'"]
        assert not out_file.exists()
    else:
        assert not list(tmp_path.rglob("*.failed"))
    assert not list(tmp_path.rglob(".*"))


def test_a_job_that_runs_again_drops_the_record_of_its_earlier_attempt(
        tmp_path):
    out_file, record = job_layout(tmp_path)
    record.write_text("Slurm job 7 ended without success: JobState=FAILED\n")
    done = run_worker(out_file, record)
    assert done.returncode == 0, done.stderr
    assert out_file.exists() and not record.exists()


def test_a_terminated_worker_leaves_the_verdict_to_its_submitter(tmp_path):
    # SIGTERM may be a requeue: only the scheduler knows how the job ended.
    model = casa_model_path("apache")
    out_file, record = job_layout(tmp_path)
    worker = subprocess.Popen(
        [sys.executable, "-m", "arrion.cli", "DIVEZ-its", str(model), "-t",
         "3", "--out-file", str(out_file)],
        env=dict(child_env(), ARRION_JOB_RECORD=str(record)),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in worker.stdout:
            if line.startswith("c Initializing DIVEZ-its"):
                break
        worker.send_signal(signal.SIGTERM)
        _, err = worker.communicate(timeout=60)
    finally:
        worker.kill()
        worker.wait()
    assert worker.returncode == 1
    assert "JobTerminated: terminated by SIGTERM" in err
    assert not record.exists() and not out_file.exists()
    assert not list(tmp_path.rglob(".*"))


def write_record(*words):
    return subprocess.run(
        [sys.executable, "-m", "arrion.cli.job_record"]
        + [str(word) for word in words],
        env=child_env(), capture_output=True, text=True, timeout=60)


def test_the_record_writer_keeps_a_record_and_quotes_the_error_file(
        tmp_path):
    record = tmp_path / "job-0.failed"
    err = tmp_path / "job-0.err"
    # A job that never started has no error file.
    assert write_record(record, "cancelled", err).returncode == 0
    assert record.read_text() == "cancelled\n"
    # The first record stays: the worker's own, or the earlier writer's.
    err.write_text("".join("line %d\n" % n for n in range(15)))
    assert write_record(record, "exit status 1", err).returncode == 0
    assert record.read_text() == "cancelled\n"
    record.unlink()
    assert write_record(record, "exit status 1", err).returncode == 0
    assert record.read_text() == "exit status 1\n" + "".join(
        "line %d\n" % n for n in range(5, 15))
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "job-0.err", "job-0.failed"]
    # A folder that cannot take it: named, status 1.
    done = write_record(tmp_path / "missing" / "job-0.failed", "x")
    assert done.returncode == 1
    assert "could not write the failure record" in done.stderr


def test_the_record_goes_to_the_folder_whose_run_id_was_checked(
        tmp_path, monkeypatch):
    # A rerun swaps in a folder of its own right after the check: the
    # record lands in the folder that was checked (now moved away), never in
    # the rerun's.
    from arrion.jobs import job_files
    from arrion.cli import job_record
    out_file, record = job_layout(tmp_path, run_id="1a2b")
    instance = out_file.parent
    checked = job_files.earlier_run_reason

    def check_then_swap(*args, **kwargs):
        reason = checked(*args, **kwargs)
        instance.rename(tmp_path / "moved")
        (instance / "logs").mkdir(parents=True)
        (instance / "run-id").write_text("ffff\n")
        return reason
    monkeypatch.setattr(job_files, "earlier_run_reason", check_then_swap)
    monkeypatch.setenv("ARRION_RUN_ID", "1a2b")
    assert job_record.write_record(record, "exit status 1")
    assert not record.exists()
    assert (tmp_path / "moved" / "logs" / record.name).read_text() == \
        "exit status 1\n"


def test_a_submission_that_queued_no_job_leaves_no_folder(tmp_path,
                                                          monkeypatch):
    master = Master(tmp_path, monkeypatch, "touch")
    master.script.chmod(0o644)
    command = ["DIVEZ-its", SMALL_ACTS, "--parallel-num-pools", 1,
               "--max-pool-size", 100, "--submitter-script", master.script,
               "--out-folder", master.out]
    done = run_cli(*command)
    assert done.returncode == 1
    assert "ERROR: Submitter script could not be run for job-0: [Errno 13] " \
        "Permission denied" in done.stderr
    assert list(master.out.iterdir()) == []
    master.script.chmod(0o755)
    done = run_cli(*command)
    assert done.returncode == 0, done.stderr
    assert (master.out / "small-s2-1" / "job-count").read_text() == "1\n"


# --- a job's output: whole, validated, of its own run ---------------------

def check_of(path):
    return path.with_name(path.name + ".sha256")


# A job that warm-starts from its own instance folder never loads its own
# output, so that output is no input it would write over.
@pytest.mark.parametrize("own_warm_start", [False, True])
def test_a_job_output_is_whole_and_validated_and_kept_when_run_again(
        tmp_path, own_warm_start):
    out_file, record = job_layout(tmp_path, run_id="1a2b")
    options = ["--ws-csv-folder", out_file.parent] if own_warm_start else []
    done = run_worker(out_file, record, *options, run_id="1a2b")
    assert done.returncode == 0, done.stderr
    text = out_file.read_bytes()
    assert check_of(out_file).read_text() == "%s  3.csv\n" % (
        hashlib.sha256(text).hexdigest())
    assert sorted(p.name for p in out_file.parent.iterdir()) == [
        "3.csv", "3.csv.sha256", "logs", "run-id"]
    # Run again (requeued, preempted): the first attempt's tests stay.
    inode = out_file.stat().st_ino
    done = run_worker(out_file, record, *options, run_id="1a2b")
    assert done.returncode == 0, done.stderr
    assert "c Job output '" + str(out_file) + "' is there already, whole: " \
        "kept" in done.stdout
    assert "c Initializing DIVEZ-its" not in done.stdout
    assert out_file.stat().st_ino == inode and out_file.read_bytes() == text
    # A file that fails its check is no result: the job runs again.
    out_file.write_bytes(text[:-3])
    done = run_worker(out_file, record, *options, run_id="1a2b")
    assert done.returncode == 0, done.stderr
    assert out_file.read_bytes() == text


def forbidden_suite(folder):
    """A CSV suite whose one test holds the forbidden pair (a2, b1)."""
    folder.mkdir()
    (folder / "bad.csv").write_text("A,B,C,D\na2,b1,c0,d0\n")
    return folder


def test_a_suite_that_fails_validation_leaves_no_job_output(tmp_path):
    out_file, record = job_layout(tmp_path, run_id="1a2b")
    done = run_worker(out_file, record, "--ws-csv-folder",
                      forbidden_suite(tmp_path / "bad"), run_id="1a2b",
                      unchecked=True)
    assert done.returncode == 1
    assert "VALIDATION WRONG: Forbidden tuple" in done.stdout
    invalid = out_file.with_name("3.csv.invalid")
    reason = record.read_text().splitlines()[0]
    assert reason.startswith("VALIDATION WRONG: Forbidden tuple")
    assert reason.endswith("(the suite is kept as '" + str(invalid) + "')")
    assert not out_file.exists() and not check_of(out_file).exists()
    assert invalid.read_text().startswith("A,B,C,D\n")
    assert not list(out_file.parent.glob(".*"))


def test_a_job_refuses_a_warm_start_test_that_breaks_the_model(tmp_path):
    out_file, record = job_layout(tmp_path, run_id="1a2b")
    bad = forbidden_suite(tmp_path / "bad")
    done = run_worker(out_file, record, "--ws-csv-folder", bad,
                      run_id="1a2b")
    assert done.returncode == 1
    line = ("Test suite file '" + str(bad / "bad.csv") + "', line 2: the "
            "test A=a2, B=b1, C=c0, D=d0 breaks the constraint "
            "'C1: A != a2 || B == b0'")
    assert done.stderr == line + "\n"
    assert line in record.read_text()
    assert "Test suite size" not in done.stdout
    assert sorted(p.name for p in out_file.parent.iterdir()) == [
        "logs", "run-id"]


def test_a_job_of_an_earlier_run_writes_nothing(tmp_path):
    out_file, record = job_layout(tmp_path, run_id="1a2b")
    record.write_text("exit status 1\n")  # this run's record of job 3
    done = run_worker(out_file, record, run_id="ffff")
    assert done.returncode == 1
    assert done.stderr == (
        "ERROR: job of an earlier run: the instance folder '"
        + str(out_file.parent) + "' belongs to the run 1a2b, this job to "
        "the run ffff; nothing written in '" + str(out_file.parent) + "'\n")
    assert record.read_text() == "exit status 1\n"
    assert sorted(p.name for p in tmp_path.rglob("*")) == [
        "inst", "job-3.failed", "logs", "run-id"]
    # Nor does its submitter's record writer.
    record.unlink()
    done = subprocess.run(
        [sys.executable, "-m", "arrion.cli.job_record", str(record), "x"],
        env=dict(child_env(), ARRION_RUN_ID="ffff"), capture_output=True,
        text=True, timeout=60)
    assert done.returncode == 0
    assert "No failure record written: job of an earlier run" in done.stderr
    assert not record.exists()


def test_the_warm_start_in_the_run_folder_takes_whole_outputs_only(
        tmp_path):
    out_file, record = job_layout(tmp_path, run_id="1a2b")
    folder = out_file.parent
    # Job 0 left a whole output; job 1's was cut short; job 3 (this one)
    # left one of an earlier attempt that fails its check.
    done = run_worker(folder / "0.csv", None, "--end-tupl",
                      "frozenset({(0,1),(1,0)})", run_id="1a2b")
    assert done.returncode == 0, done.stderr
    finish_output(folder / "1.csv", "A,B,C,D\na0,b0,c0,d0\n")
    (folder / "1.csv").write_text("A,B,C,D\na0,b0,c0,d0\na1,b")
    finish_output(out_file, "A,B,C,D\na0,b0,c0,d0\n")
    out_file.write_text("A,B,C,D\n")
    n_tests = len((folder / "0.csv").read_text().splitlines()) - 1
    done = run_worker(out_file, record, "--ws-csv-folder", folder,
                      run_id="1a2b")
    assert done.returncode == 0, done.stderr
    assert ("c Warm start skips '" + str(folder / "1.csv") + "': it does "
            "not match its check file '1.csv.sha256' (cut short or changed "
            "after its job wrote it)") in done.stdout
    assert "c Loaded %d previous tests" % n_tests in done.stdout
    assert "VALIDATION OK" in done.stdout


@pytest.mark.parametrize("fault, problem", [
    ("cut short", "its output file '{out}' is refused: it does not match "
                  "its check file '1.csv.sha256' (cut short or changed after "
                  "its job wrote it)"),
    # Seen on the next look, whatever the submitter.
    ("removed", "its CSV file '{out}' is gone while its check file "
                "'1.csv.sha256' is there: its result is lost (removed, or its "
                "job stopped between writing the two)"),
])
def test_the_master_refuses_a_job_output_that_fails_its_check(
        tmp_path, monkeypatch, capsys, fault, problem):
    master = Master(tmp_path, monkeypatch, "defer")
    instance = master.out / "small-s2-1"

    def end_oldest_job(seconds):
        for n in range(len(master.jobs())):
            out = instance / (str(n) + ".csv")
            if not out.exists() and not (fault == "removed" and n == 1
                                         and out.with_suffix(".csv.sha256")
                                         .exists()):
                finish_output(out, "A,B,C,D\na0,b0,c0,d0\n")
                if n == 1 and fault == "cut short":
                    out.write_text("A,B,C,D\na0,b0")
                elif n == 1:
                    out.unlink()
                return
    monkeypatch.setattr(parallel_divez_its.time, "sleep", end_oldest_job)
    master.submit(3, 1, "--max-parallel-jobs", 1)
    assert master.failed == ["job-1"]
    assert capsys.readouterr().err == (
        "ERROR: job-1 failed: " + problem.format(out=instance / "1.csv")
        + "\n")


FAKE_SQUEUE = """#!/bin/sh
# Slurm knows job 12, job-0's record job, as running and no other.
case "$*" in
  *12*) echo "12|RUNNING|job-0-record|(null)" ;;
  *) echo "slurm_load_jobs error: Invalid job id specified" >&2; exit 1 ;;
esac
"""


def put_squeue_on_path(tmp_path, monkeypatch, script):
    """A stand-in `squeue` running `script`, first on PATH; returns its
    folder."""
    bin_dir = tmp_path / "slurm-bin"
    bin_dir.mkdir()
    (bin_dir / "squeue").write_text(script)
    (bin_dir / "squeue").chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir) + ":" + child_env()["PATH"])
    return bin_dir


@pytest.mark.parametrize("ids, polls", [
    # Slurm knows neither the job nor its record job: the grace.
    ("14 15", parallel_divez_its.GRACE_POLLS),
    # Its record job still runs (job 12): it gets longer to write a record.
    ("14 12", parallel_divez_its.RECORD_JOB_POLLS),
])
def test_a_job_that_slurm_no_longer_runs_fails_after_a_grace(
        tmp_path, monkeypatch, capsys, ids, polls):
    master = Master(tmp_path, monkeypatch, "defer")
    instance = master.out / "small-s2-1"
    put_squeue_on_path(tmp_path, monkeypatch, FAKE_SQUEUE)
    looks = []

    def poll(seconds):
        # Job 0 ended on Slurm (cancelled with its record job) and left
        # nothing; every later job runs on Slurm and then finishes.
        if seconds != parallel_divez_its.POLL_SECONDS:
            sleep(seconds)  # a wait for squeue, not a poll
            return
        looks.append(seconds)
        id_file = instance / "logs" / "job-0.slurm-id"
        if not id_file.exists():
            id_file.write_text(ids + "\n")
            return
        for n in range(1, len(master.jobs())):
            out = instance / (str(n) + ".csv")
            if not out.exists():
                (instance / "logs" / ("job-%d.slurm-id" % n)).write_text(
                    "12 13\n")
                finish_output(out)
                return
    sleep = time.sleep
    monkeypatch.setattr(parallel_divez_its.time, "sleep", poll)
    master.submit(3, 1, "--max-parallel-jobs", 1)
    assert master.failed == ["job-0"]
    # Seen ended at the look after the first poll, failed two polls later;
    # then one poll for each later job but the last.
    n_jobs = len(master.jobs())
    assert len(looks) == 1 + polls + n_jobs - 2
    assert capsys.readouterr().err == (
        "ERROR: job-0 failed: ended without leaving its CSV file or a "
        "failure record (Slurm job 14: no longer known to Slurm)\n")


CLUSTERS_SQUEUE = """#!/bin/sh
# Slurm of several clusters: on c2 job 14 runs (this run's job-0); c3 cannot
# be reached; the default cluster's controller was restarted afresh, and its
# job 14 is another run's.
echo "$*" >> "$(dirname "$0")/calls"
case "$*" in
  *"-M c2"*) echo "CLUSTER: c2"; echo "14|RUNNING|job-0|(null)" ;;
  *"-M c3"*) echo "squeue: error: 'c3' can't be reached now" >&2; exit 1 ;;
  *) echo "14|RUNNING|job-0|arrion:ffff:job-0" ;;
esac
"""


@pytest.mark.parametrize("ids, fails", [
    ("14;c2 15;c2", False),
    ("14;c3 15;c3", False),
    ("14 15", True),
])
def test_a_job_is_judged_in_its_own_cluster_and_run(tmp_path, monkeypatch,
                                                    capsys, ids, fails):
    master = Master(tmp_path, monkeypatch, "defer")
    instance = master.out / "small-s2-1"
    bin_dir = put_squeue_on_path(tmp_path, monkeypatch, CLUSTERS_SQUEUE)
    looks = []

    def poll(seconds):
        # Job 0 shows its output after 12 polls; every later job finishes
        # at the first poll.
        if seconds != parallel_divez_its.POLL_SECONDS:
            sleep(seconds)
            return
        looks.append(seconds)
        (instance / "logs" / "job-0.slurm-id").write_text(ids + "\n")
        for n in range(1, len(master.jobs())):
            if not (instance / (str(n) + ".csv")).exists():
                finish_output(instance / (str(n) + ".csv"))
                return
        if len(looks) >= 12:
            finish_output(instance / "0.csv")
    sleep = time.sleep
    monkeypatch.setattr(parallel_divez_its.time, "sleep", poll)
    master.submit(3, 1, "--max-parallel-jobs", 1)
    err = capsys.readouterr().err
    if fails:
        assert master.failed == ["job-0"]
        assert err == ("ERROR: job-0 failed: ended without leaving its CSV "
                       "file or a failure record (Slurm job 14: no longer "
                       "known to Slurm)\n")
        # Seen ended at the look after the first poll, failed two polls
        # later.
        assert len(looks) == 1 + parallel_divez_its.GRACE_POLLS + len(
            master.jobs()) - 2
    else:
        assert master.failed == [] and err == ""
    cluster = ids.partition(";")[2].split()[0] if ";" in ids else None
    for call in (bin_dir / "calls").read_text().splitlines():
        assert call.endswith(" -M " + cluster) if cluster else "-M" not in call


def test_a_stopped_master_names_the_jobs_it_leaves_queued(tmp_path,
                                                          monkeypatch):
    master = Master(tmp_path, monkeypatch, "defer")
    instance = master.out / "small-s2-1"
    proc = subprocess.Popen(
        [sys.executable, "-m", "arrion.cli", "DIVEZ-its", str(SMALL_ACTS),
         "--parallel-num-pools", "1", "--max-pool-size", "3",
         "--max-parallel-jobs", "2", "--submitter-script", str(master.script),
         "--out-folder", str(master.out)],
        env=dict(child_env(), ARRION_TEST_POLL_SECONDS="0.2"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while len(master.jobs()) < 2:
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.1)
        (instance / "logs" / "job-1.slurm-id").write_text(
            "21;c2 22;c2\n")
        finish_output(instance / "0.csv")
        time.sleep(0.5)  # a look or two: job 0 finished
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == -signal.SIGINT
    lines = err.splitlines()
    assert lines[-2:] == [
        "ERROR: the master stopped after queuing 3 job(s); these may still "
        "be queued or running: job-1, job-2. Cancel them before removing '"
        + str(instance.resolve()) + "' to run again; on Slurm: scancel -M "
        "c2 21 22 and by job name (every job of yours of that name) "
        "scancel --name=job-2",
        "SIGINT: Interrupted by Ctrl-C."]


# --- one master per instance folder ---------------------------------------

def live_master_refusal(pid, folder, host=None):
    return ("ERROR: Instance folder exists already (its master is still "
            "running (process %d on host %s): wait for it to end, or stop "
            "it): '%s'\n" % (pid, host or socket.gethostname(),
                             Path(folder).resolve().as_posix()))


# The first master runs under this machine's host name, or under another
# one given to it alone (a machine renamed while it runs).
@pytest.mark.parametrize("host", [None, "renamed.example"])
def test_a_live_master_is_named_and_a_killed_one_is_seen_gone(
        tmp_path, monkeypatch, host):
    # Its job never ends: the master polls until it is killed.
    master = Master(tmp_path, monkeypatch, "defer")
    instance = master.out / "small-s2-1"
    command = ("DIVEZ-its", SMALL_ACTS, "--parallel-num-pools", 1,
               "--max-pool-size", 3, "--max-parallel-jobs", 1,
               "--submitter-script", master.script, "--out-folder",
               master.out)
    argv = [sys.executable, "-m", "arrion.cli"] + [str(w) for w in command]
    if host is not None:
        needs_root("give a process a host name of its own")
        argv = [real_program("unshare"), "--uts", "sh", "-c",
                'hostname "$0" && exec "$@"', host] + argv
    first = subprocess.Popen(
        argv, env=dict(child_env(), ARRION_TEST_POLL_SECONDS="0.2"),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (instance / "logs" / "job-0.queued").exists():
            assert time.monotonic() < deadline and first.poll() is None
            time.sleep(0.1)
        before = folder_bytes(instance)
        done = run_cli(*command)
        assert (done.returncode, done.stderr) == (
            1, live_master_refusal(first.pid, instance, host))
        assert folder_bytes(instance) == before
    finally:
        first.kill()
        first.wait()
    # Killed, it leaves its claim, which no longer counts.
    assert (instance / "master").exists()
    done = run_cli(*command)
    assert (done.returncode, done.stderr) == (1, (
        "ERROR: Instance folder exists already (remove it to run again, "
        "once no job of its run is still queued or running; job-0 has no "
        "Slurm id: wait for it to end, or end it, then remove the folder): "
        "'%s'\n" % instance.resolve().as_posix()))
    assert len(master.jobs()) == 1


def proc_start(pid):
    """The start time of process `pid`, as /proc gives it."""
    stat = Path("/proc/%d/stat" % pid).read_text()
    return stat.rpartition(")")[2].split()[19]


HERE = {"host": socket.gethostname(),
        "boot": Path("/proc/sys/kernel/random/boot_id").read_text().strip(),
        "pidns": os.readlink("/proc/self/ns/pid")}
MAY_RUN = ("its master may still be running (process 4242 on host {host}, "
           "which this process cannot see): wait for it to end, or stop it; "
           "once it has ended, run again on {host}, or remove "
           "'{folder}/master'")
MERGE_FIRST = ("every job of its run has ended: merge it first "
               "(scripts/merge-jobs.sh) if you have not, then remove the "
               "folder to run again")


# A claim left in the folder of a finished run: (what it says besides this
# machine's host, boot and namespace, the advice of the refusal).
@pytest.mark.parametrize("claim, advice", [
    # Another host (another boot), or another namespace of this one: this
    # process cannot see whether it runs.
    ({"pid": 4242, "host": "elsewhere.example", "boot": "0-1"},
     MAY_RUN.replace("{host}", "elsewhere.example")),
    ({"pid": 4242, "pidns": "pid:[1]"}, MAY_RUN),
    # This machine restarted since, or the process id names another
    # process now, or a zombie: gone.
    ({"pid": "self", "boot": "0-0"}, MERGE_FIRST),
    ({"pid": "self", "start": "1"}, MERGE_FIRST),
    ({"pid": "zombie"}, MERGE_FIRST),
    ({"pid": "x"}, MERGE_FIRST),
    # This machine under the host name it had before: its boot and
    # namespace tell it, the name only names it.
    ({"pid": "zombie", "host": "renamed.example"}, MERGE_FIRST),
    ({"pid": "self", "host": "renamed.example"},
     "its master is still running (process {pid} on host renamed.example): "
     "wait for it to end, or stop it"),
])
def test_a_claim_counts_while_its_master_may_run(tmp_path, monkeypatch,
                                                 claim, advice):
    master = Master(tmp_path, monkeypatch, "touch")
    instance = master.out / "small-s2-1"
    (instance / "logs").mkdir(parents=True)
    (instance / "run-id").write_text("1a2b\n")
    (instance / "logs" / "job-0.queued").write_text("1a2b\n")
    finish_output(instance / "0.csv", "a,b\n")
    (instance / "job-count").write_text("1\n")
    fields = dict(HERE, **claim)
    zombie = subprocess.Popen(["true"])
    try:
        # A real process of its own start time, unless the case says other.
        real = {"self": os.getpid(), "zombie": zombie.pid}.get(fields["pid"])
        if real is not None:
            fields["pid"] = real
            fields.setdefault("start", proc_start(real))
        while Path("/proc/%d/stat" % zombie.pid).read_text().rpartition(
                ")")[2].split()[0] != "Z":
            time.sleep(0.05)
        fields.setdefault("start", "1")
        (instance / "master").write_text(" ".join(
            "%s=%s" % item for item in fields.items()) + "\n")
        done = run_cli("DIVEZ-its", SMALL_ACTS, "--parallel-num-pools", 1,
                       "--max-pool-size", 100, "--submitter-script",
                       master.script, "--out-folder", master.out)
    finally:
        zombie.wait()
    folder = instance.resolve().as_posix()
    assert (done.returncode, done.stderr) == (1, (
        "ERROR: Instance folder exists already (%s): '%s'\n"
        % (advice.replace("{host}", socket.gethostname()).replace(
            "{folder}", folder).replace("{pid}", str(os.getpid())),
           folder)))
    assert master.jobs() == []


def lost_line(folder, how):
    return ("ERROR: the instance folder '%s' was %s, so the results of this "
            "run are not there: the master queued no more jobs and wrote "
            "nothing more there" % (Path(folder).resolve(), how))


def assert_only_the_reruns_files(run, jobs):
    """The instance folder holds a finished run of `jobs` jobs and nothing
    of another run (merged into all.csv, valid)."""
    folder = run.folder
    names = {"run-id", "job-count", "all.csv"}
    for n in range(jobs):
        names |= {"%d.csv" % n, "%d.csv.sha256" % n,
                  "logs/job-%d.out" % n, "logs/job-%d.err" % n,
                  "logs/job-%d.queued" % n}
    assert {str(path) for path in folder_bytes(folder)} == names
    run_id = (folder / "run-id").read_text()
    assert (folder / "job-count").read_text() == "%d\n" % jobs
    for n in range(jobs):
        assert (folder / "logs" / ("job-%d.queued" % n)).read_text() == run_id
        assert "VALIDATION OK" in (
            folder / "logs" / ("job-%d.out" % n)).read_text()
        assert (folder / "logs" / ("job-%d.err" % n)).read_text() == ""
    model = ActsParser().parse_file(str(SMALL_ACTS))
    assert validate_test_suite(model, model.load_test_suites(
        [folder / "all.csv"]), 2)


# When the first master, asleep between two looks at its one job (stopped
# here), goes on: before the rerun made the folder again, or after the rerun
# and its merge.
@pytest.mark.parametrize("goes_on", ["removed", "taken by another run"])
def test_a_master_whose_folder_was_removed_leaves_the_rerun_alone(
        tmp_path, goes_on):
    # The sequence: a master of 4 jobs, one at a time, refuses a
    # second one; its folder is removed once its job-0 has ended, a rerun
    # of 7 jobs is made and merged, then the first master goes on.
    run = LocalRun(tmp_path)
    first = run.start(6, 1, held="job-0")
    try:
        wait_until(lambda: (run.folder / "logs" / "job-0.queued").exists(),
                   "job-0 was never queued")
        first.send_signal(signal.SIGSTOP)
        run.open_gate()
        run.wait_for_jobs([0])
        second = run.start(6, 1)
        assert ended(second, DEADLINE, "the second master") == (
            1, live_master_refusal(first.pid, run.folder))
        # As the refusal of a folder whose jobs all ended once advised.
        shutil.rmtree(run.folder)
        if goes_on == "removed":
            first.send_signal(signal.SIGCONT)
            wait_until(lambda: first.poll() is not None,
                       "the first master goes on")
            assert not run.folder.exists()
        run.run(3)
        run.wait_for_jobs(range(7))
        status, err = run.merge()
        assert status == 0, err
        merged = folder_bytes(run.folder)
    finally:
        first.send_signal(signal.SIGCONT)
    assert ended(first, DEADLINE, "the first master") == (
        1, lost_line(run.folder, goes_on) + "\n")
    assert folder_bytes(run.folder) == merged
    assert run.merge() == (0, "merge-jobs: 7 jobs merged into '%s'\n"
                           % (run.folder / "all.csv"))
    assert_only_the_reruns_files(run, 7)


def test_a_hand_off_held_past_a_rerun_leaves_the_rerun_alone(tmp_path):
    # The submitter holds job-1's hand-off (a busy scheduler) until the rerun
    # of the removed folder has queued its first jobs.
    run = LocalRun(tmp_path)
    first = run.start(6, 10, held="job-1", slow=True)
    try:
        wait_until(lambda: (tmp_path / "gate.queued").exists(),
                   "job-1 was never handed over")
        run.wait_for_jobs([0])
        second = run.start(6, 10)
        assert ended(second, DEADLINE, "the second master") == (
            1, live_master_refusal(first.pid, run.folder))
        shutil.rmtree(run.folder)
        rerun = run.start(3, 10)
        wait_until(lambda: (run.folder / "logs" / "job-1.queued").exists(),
                   "the rerun queued no job")
    finally:
        run.open_gate()
    assert ended(first, DEADLINE, "the first master") == (
        1, lost_line(run.folder, "taken by another run") + "\n")
    # The submitter refused the hand-off: the folder was the rerun's.
    assert (tmp_path / "gate.done").read_text() == "job-1 1\n"
    status, err = ended(rerun, DEADLINE, "the rerun")
    assert status == 0, err
    run.wait_for_jobs(range(7))
    status, err = run.merge()
    assert status == 0, err
    assert_only_the_reruns_files(run, 7)
