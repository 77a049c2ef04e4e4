"""When a job of a parallel run has ended, and how: the one set of rules for
the master and the merge step (scripts/merge-jobs.sh).

- A job has finished when its `n.csv` matches its check file, even beside
  a failure record: an earlier attempt of a requeued job may have left one.
- It has failed when its `n.csv` fails its check, when it left a failure
  record and no `n.csv`, when its result is lost (its check file without
  its `n.csv` on two looks in a row, unless Slurm may run it again; its
  `n.csv` without its check file for the grace), or when Slurm no longer
  runs it and it left neither: after GRACE_POLLS polls once its record job
  has ended too (a shared file system may show a new file late), or after
  RECORD_JOB_POLLS polls while its record job may still run. A poll is the
  master's (POLL_SECONDS); the grace is kept in seconds, so that the merge
  step, which looks more often, waits as long.
- A failed job's line names what an attempt of it left half-written
  (`.n.csv.*.tmp`, a check file without its `n.csv`).
- `job-count` must agree with the jobs of which the folder holds a trace of
  this run: a file in the instance folder (only the run's jobs write
  there), a failure record, or the master's mark that it queued the job,
  holding the run id. A log is no trace: a job of an earlier run writes
  none of these, but its submitter may put its logs in the folder.
"""
import os
import pathlib
import re
from typing import NamedTuple, Tuple

from arrion.jobs import job_files
from arrion.alg.ca.divez import job_failures, slurm_jobs

POLL_SECONDS = 30
GRACE_POLLS = 2
RECORD_JOB_POLLS = 10
# Polls for which the master's reads of its folder may fail in a row (10
# minutes at 30 s a poll) before it stops.
READ_ERROR_POLLS = 20

JOB_COUNT_FILE = job_files.JOB_COUNT_FILE
LOGS_FOLDER = job_files.LOGS_FOLDER

LEFT_NOTHING = "ended without leaving its CSV file or a failure record"

# Slurm job states of a job that may still run, or run again.
LIVE_STATES = frozenset((
    "PENDING", "RUNNING", "SUSPENDED", "COMPLETING", "CONFIGURING",
    "REQUEUED", "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING", "SIGNALING",
    "STAGE_OUT", "STOPPED", "RESV_DEL_HOLD", "SPECIAL_EXIT",
))

# Files of the logs folder that only this run writes for job n: their
# writers check the folder's run id first.
_RUN_TRACES = (job_files.RECORD, job_files.QUEUED)


def parse_job_count(text):
    """The number of jobs that the job-count file's `text` gives, or None
    when it gives none."""
    text = text.strip()
    if not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
        return None
    return int(text)


def poll_seconds():
    # The variable exists only so that tests of whole runs need not wait
    # 30 s between looks.
    text = os.environ.get("ARRION_TEST_POLL_SECONDS")
    return float(text) if text else POLL_SECONDS


def has_ended(state):
    """Whether a job in this Slurm state (None: unknown to Slurm) has ended
    for good, as far as Slurm tells."""
    return state is None or state not in LIVE_STATES


def leftovers(folder, name):
    """Names of what an attempt of the job whose output is `name` (n.csv)
    left half-written in the instance folder (a path, or a descriptor
    open on it): its temporary files, and a check file without its
    n.csv."""
    n = job_files.job_number(name)
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    left = []
    for entry in names:
        found = job_files.run_file(entry)
        if found is not None and found.temporary and \
                found.job is not None and found.job == n:
            left.append(entry)
    if name + job_files.CHECK_SUFFIX in names and name not in names:
        left.append(name + job_files.CHECK_SUFFIX)
    return sorted(left)


def _is_trace(found, logs, entry, run_id):
    """Whether the file `found` (as job_files.run_file tells it) of a job
    is a trace of the run `run_id`: any file of the instance folder (only
    the run's jobs write there), any of the logs folder without a run id
    to compare, else a failure record, or the master's queued mark holding
    the run id."""
    if not found.kind.in_logs or run_id is None:
        return True
    if found.temporary or found.kind not in _RUN_TRACES:
        return False
    return found.kind is not job_files.QUEUED or \
        job_files.queued_by(logs, entry) == run_id


def traced_jobs(folder, run_id=None):
    """1 + the highest job number of which the instance folder (with its
    logs folder) holds a trace of the run `run_id`; 0 when none. A folder
    without a run id (made by hand) counts any file of a job."""
    logs = pathlib.Path(folder) / LOGS_FOLDER
    highest = -1
    for where, in_logs in ((folder, False), (logs, True)):
        try:
            names = os.listdir(where)
        except OSError:
            continue
        for entry in names:
            found = job_files.run_file(entry, in_logs)
            if found is None or found.job is None or found.job <= highest:
                continue
            if _is_trace(found, logs, entry, run_id):
                highest = found.job
    return highest + 1


def count_problem(folder, count, at_least_traced=True, run_id=None):
    """Why `count` (the figure of job-count) is not the number of jobs of
    the run `run_id` in the folder, or None. A folder may not show the last
    jobs yet (a shared file system): with `at_least_traced` false only a
    count below the traces is refused."""
    traced = traced_jobs(folder, run_id)
    if count < traced:
        return ("'" + JOB_COUNT_FILE + "' says " + str(count) + " jobs, "
                "but the folder holds files of " + str(traced) + " jobs "
                "(job-0 to job-" + str(traced - 1) + ")")
    if count > traced and at_least_traced:
        return ("'" + JOB_COUNT_FILE + "' says " + str(count) + " jobs, "
                "but the folder holds files of " + str(traced) + " jobs "
                "only (no trace of job-" + str(traced) + " to job-"
                + str(count - 1) + ")")
    return None


class Verdict(NamedTuple):
    """What a look tells of a job: FINISHED, FAILED (with the reason and
    the record's further lines) or RUNNING."""

    state: str
    reason: str = ""
    details: Tuple[str, ...] = ()


FINISHED = "finished"
FAILED = "failed"
RUNNING = "running"


class JobWatch:
    """Looks at the jobs of one instance folder. The caller's clock (in
    seconds) times the grace of jobs that Slurm no longer runs."""

    def __init__(self, folder, run_id=None, raise_unreadable=False):
        self.folder = pathlib.Path(folder)
        self.logs_folder = self.folder / LOGS_FOLDER
        self.run_id = run_id
        # Whether a file that cannot be read ends the look with its
        # OSError, for a caller that looks again, rather than failing its
        # job.
        self.raise_unreadable = raise_unreadable
        poll = poll_seconds()
        self.grace = GRACE_POLLS * poll
        self.record_grace = RECORD_JOB_POLLS * poll
        self._checked = {}
        self._looks = 0
        # n -> the look that first found job n's check file without its
        # n.csv, or the time that first found its n.csv without its check
        # file.
        self._lost_since = {}
        self._unchecked_since = {}
        self._slurm = {}
        self._ended_since = {}
        self._all_ended_since = {}

    def look(self, numbers, now):
        """Verdicts of the jobs `numbers` at `now`, by number."""
        numbers = list(numbers)
        self._looks += 1
        outputs, recorded, checks = self._files(numbers)
        silent = [n for n in numbers if n not in outputs and n not in recorded]
        states = self._slurm_states(silent)
        if states:
            # Listed again after asking Slurm: a job that ended in between
            # has its file by now.
            outputs, recorded, checks = self._files(numbers)
        verdicts = {}
        for n in numbers:
            if n not in checks or n in outputs or n in recorded:
                self._lost_since.pop(n, None)
            if n not in outputs:
                self._unchecked_since.pop(n, None)
            if n in outputs:
                verdicts[n] = self._judge_output(n, outputs[n], now)
            elif n in recorded:
                reason, details = job_failures.read_record(
                    job_failures.record_path(self.logs_folder, n),
                    self.raise_unreadable)
                verdicts[n] = self._failed(n, reason, details)
            elif n in checks:
                verdicts[n] = self._judge_lost_output(n, states.get(n))
            elif n in states:
                verdicts[n] = self._judge_silent_job(n, now, *states[n])
            else:
                verdicts[n] = Verdict(RUNNING)
        return verdicts

    def _files(self, numbers):
        """The jobs with their n.csv (n -> its path), with a record, and
        with a check file but no n.csv."""
        outputs, recorded, checks = {}, set(), set()
        for n in numbers:
            path = self.folder / job_files.output_name(n)
            if path.exists():
                outputs[n] = path
                continue
            if job_failures.record_path(self.logs_folder, n).exists():
                recorded.add(n)
            if job_files.check_path(path).exists():
                checks.add(n)
        return outputs, recorded, checks

    def _judge_output(self, n, path, now):
        problem = self._output_problem(n, path)
        if problem is None:
            return Verdict(FINISHED)
        if not job_files.check_path(path).exists():
            # A job names its check file before its n.csv, but a shared
            # file system may show the newer name first.
            since = self._unchecked_since.setdefault(n, now)
            if now - since < self.grace:
                return Verdict(RUNNING)
        return self._failed(n, "its output file '" + str(path) + "' is "
                            "refused: " + problem)

    def _judge_lost_output(self, n, slurm_state):
        """Job n's check file is there, its n.csv is not: its result is
        lost, unless Slurm may still run the job (its next attempt writes
        both again). Seen on two looks, so that a job between its two
        renames is not taken for lost."""
        if slurm_state is not None and not has_ended(slurm_state[1]):
            self._lost_since.pop(n, None)
            return Verdict(RUNNING)
        first = self._lost_since.setdefault(n, self._looks)
        if first == self._looks:
            return Verdict(RUNNING)
        name = job_files.output_name(n)
        check = name + job_files.CHECK_SUFFIX
        return self._failed(
            n, "its CSV file '" + str(self.folder / name) + "' is gone while "
            "its check file '" + check + "' is there: its result is lost "
            "(removed, or its job stopped between writing the two)",
            named=(check,))

    def _failed(self, n, reason, details=(), named=()):
        left = [entry for entry in leftovers(self.folder,
                                             job_files.output_name(n))
                if entry not in named]
        if left:
            reason += ("; its attempt left half-written in '"
                       + str(self.folder) + "': " + ", ".join(left))
        return Verdict(FAILED, reason, tuple(details))

    def _judge_silent_job(self, n, now, job, job_state, record_state):
        """Job n has neither its CSV file nor a record: it has failed once
        Slurm has ended it and its record job for the grace, or it for the
        record job's grace."""
        if not has_ended(job_state):
            self._ended_since.pop(n, None)
            self._all_ended_since.pop(n, None)
            return Verdict(RUNNING)
        job_since = self._ended_since.setdefault(n, now)
        if has_ended(record_state):
            all_since = self._all_ended_since.setdefault(n, now)
        else:
            self._all_ended_since.pop(n, None)
            all_since = None
        if (all_since is not None and now - all_since >= self.grace) or \
                now - job_since >= self.record_grace:
            return self._failed(n, LEFT_NOTHING + " (Slurm job " + str(job)
                                + ": " + (job_state or "no longer known to "
                                          "Slurm") + ")")
        return Verdict(RUNNING)

    def _output_problem(self, n, path):
        """Why job n's CSV file is not whole, or None; a file is read again
        only when it or its check file changed."""
        try:
            stamps = tuple((st.st_size, st.st_mtime_ns, st.st_ino)
                           for st in (os.stat(path),
                                      os.stat(job_files.check_path(path))))
        except OSError:
            stamps = None
        cached = self._checked.get(n)
        if stamps is not None and cached is not None and \
                cached[0] == stamps:
            return cached[1]
        problem = job_files.output_problem(path, self.raise_unreadable)
        self._checked[n] = (stamps, problem)
        return problem

    def slurm_jobs(self, n):
        """[job, record job] of job n as the submitter recorded them (the
        record job may be missing), or None."""
        if n not in self._slurm:
            found = slurm_jobs.recorded_jobs(self.logs_folder, n)
            if found is None:
                return None
            self._slurm[n] = found
        return self._slurm[n]

    def _slurm_states(self, numbers):
        """For those of `numbers` whose Slurm jobs are recorded and whose
        cluster answered: n -> (job, its state, its record job's state)."""
        jobs = {n: self.slurm_jobs(n) for n in numbers}
        jobs = {n: pair for n, pair in jobs.items() if pair}
        if not jobs:
            return {}
        found = slurm_jobs.states(
            [job for pair in jobs.values() for job in pair], self.run_id)
        result = {}
        for n, pair in jobs.items():
            if pair[0] not in found:
                continue  # its cluster could not be asked
            record_state = found.get(pair[1]) if len(pair) > 1 else None
            if len(pair) > 1 and pair[1] not in found:
                record_state = "PENDING"  # not asked: it may still run
            result[n] = (pair[0], found[pair[0]], record_state)
        return result
