"""Parallel DIVEZ-its master: split the tuple space into jobs and submit them.

Each job is the DIVEZ-its command run on one range of value tuples. The
user's submitter script queues it; the master learns that a job ended when
the job's CSV file shows up, whole (it matches its check file), in the
run's instance folder, or that it failed when its failure record shows up
in the logs folder, when its CSV file fails its check, or when Slurm no
longer runs it and it left neither. It writes in the instance folder, and
takes a CSV file there as its job's, only while the folder holds its run id
(a rerun may have taken the folder's place); while it runs, its claim there
tells a second master on the folder that it is alive. The folder appears
with its run id and claim in it. A read of the folder that fails with an
error other than "not found" (a shared file system's passing fault) is
tried again at the next poll; only errors that last READ_ERROR_POLLS polls
stop the master.
"""
import ast
import contextlib
import errno
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import time

from arrion.jobs import job_files, master_claim, whole_folder
from arrion.jobs.file_retries import FileRetries, LastingFileError
from arrion.jobs.run_folder import FolderLost, RunFolder
from arrion.cleanup.file_cleanup import termination_unwinds
from arrion.sut import ActsParser, SystemUnderTest
from arrion.sut.test_suite import TestSuite
from arrion.sut import fast_tupls
from arrion.alg.ca.divez import job_failures, job_protocol, slurm_jobs
# The rules of the jobs' ends, under the names the master always had.
from arrion.alg.ca.divez.job_protocol import (  # noqa: F401
    GRACE_POLLS, JOB_COUNT_FILE, LEFT_NOTHING, POLL_SECONDS,
    RECORD_JOB_POLLS)


class MasterStopped(RuntimeError):
    """The master stopped before its end: one line. `left_jobs` says which
    jobs queued before may still be queued or running."""

    left_jobs = ""


class SubmissionError(MasterStopped):
    """The submitter script did not queue a job."""


class InstanceFolderError(Exception):
    """The run's instance folder could not be created; nothing was
    submitted."""


class InstanceFolderExists(InstanceFolderError, FileExistsError):
    pass


class OutFolderMissing(InstanceFolderError, FileNotFoundError):
    pass


class InstanceFolderNotMade(InstanceFolderError, OSError):
    pass


def tuple_text(tupl):
    """The printed frozenset of (p, v) pairs without blanks.

    Built from the pairs as ints, so the text holds nothing but digits and
    the frozenset punctuation whatever the pairs' own types print as.
    """
    if len(tupl) == 0:
        return "frozenset()"
    return ("frozenset({"
            + ",".join("(" + str(int(p)) + "," + str(int(v)) + ")"
                       for p, v in tupl)
            + "})")


def parse_tuple_text(text):
    """Read a tuple text back: None, a literal, or frozenset(<literal>).

    Only literal data is accepted, never names, attributes or other calls,
    so a range bound on a worker command line cannot run code.
    """
    try:
        tree = ast.parse(text.strip(" \t"), mode="eval").body
    except SyntaxError as err:
        raise ValueError("Invalid tuple '" + text + "': " + str(err)) from None
    if (isinstance(tree, ast.Call) and isinstance(tree.func, ast.Name)
            and tree.func.id == "frozenset" and not tree.keywords
            and len(tree.args) <= 1):
        if not tree.args:
            return frozenset()
        return frozenset(_literal(tree.args[0], text))
    return _literal(tree, text)


def _literal(node, text):
    try:
        return ast.literal_eval(node)
    except ValueError:
        raise ValueError("Invalid tuple '" + text + "': only None, literals "
                         "and frozenset(...) of literals are accepted") \
            from None


def _instance_name(in_file, strength, args):
    name = in_file.stem + "-s" + str(strength) + "-" + str(args.seed)
    if args.filter_tuples:
        name += "-ws"
    if args.progressive:
        name += "-prog"
    if args.maxsat_timeout:
        name += "-msat"
    return name


def submit_divez_workers(in_file, strength, max_pool_size, parallel_num_pools,
                         max_parallel_jobs, out_folder, submitter_script,
                         args):
    print("c Initializing parallel DIVEZ-its with " + str(parallel_num_pools)
          + " pools and " + str(max_parallel_jobs) + " max jobs", flush=True)
    instance_folder = (out_folder
                       / _instance_name(in_file, strength, args)).resolve()
    print("c Storing output in '" + instance_folder.as_posix() + "'",
          flush=True)
    run_id = job_files.new_run_id()
    claim = master_claim.Held(instance_folder)
    _make_instance_folder(instance_folder, out_folder, run_id, claim)
    submitter = None
    folder = RunFolder(instance_folder, run_id)
    retries = _file_retries()
    # Ctrl-C and SIGTERM unwind through the report of the jobs left queued
    # and the release of the claim, then end the master as they would have.
    with termination_unwinds():
        try:
            sut_model = ActsParser().parse_file(in_file)
            test_suite = TestSuite(sut_model)
            submitter = Submitter(sut_model, test_suite, in_file, strength,
                                  instance_folder, max_parallel_jobs,
                                  submitter_script, args.filter_tuples,
                                  args.progressive, args, run_id=run_id,
                                  retries=retries)

            chunk_size = max_pool_size * parallel_num_pools
            print("c Number of tuples per job: " + str(chunk_size),
                  flush=True)
            start = None
            for boundary in fast_tupls.iterChunkTuples(
                    sut_model.params_domains, strength, chunk_size):
                submitter.add_job(start, boundary)
                start = boundary
            submitter.add_job(start, None)
            return submitter.finish()
        except FolderLost:
            # The folder is another run's, or gone: nothing of this run to
            # clean up or report there.
            raise
        except BaseException as caught:
            # Errors that lasted past the bound stop the master as a failed
            # hand-off does: in a line, with the jobs left.
            error = (MasterStopped(str(caught))
                     if isinstance(caught, LastingFileError) else caught)
            # A folder that cannot be told now: the error at hand is said.
            lost, known = folder.lost_if_known()
            if lost is not None:
                if isinstance(error, Exception):
                    raise FolderLost(lost) from None
                sys.stderr.write("ERROR: " + lost + "\n")
                sys.stderr.flush()
            elif submitter is None or submitter.job_count == 0 and \
                    submitter.submitting is None:
                # Nothing was queued: the folder this run made holds
                # nothing of value, and leaving it would refuse the rerun.
                if known:
                    shutil.rmtree(instance_folder, ignore_errors=True)
            else:
                report = submitter.left_jobs_report()
                if isinstance(error, MasterStopped):
                    # Said after the error itself, by the command.
                    error.left_jobs = report
                elif report:
                    sys.stderr.write(report + "\n")
                    sys.stderr.flush()
            if error is caught:
                raise
            raise error from None
        finally:
            _release(claim, retries)


def _file_retries():
    """The master's file operations are tried again at each poll, until
    their errors last READ_ERROR_POLLS polls."""
    poll = job_protocol.poll_seconds()
    return FileRetries(poll, job_protocol.READ_ERROR_POLLS * poll)


def _release(claim, retries):
    """Drop the master's claim; one that cannot be dropped is left, said in
    a line: its master is seen ended on its machine."""
    try:
        claim.release(retries)
    except LastingFileError as err:
        sys.stderr.write(
            "WARNING: could not remove the master's claim '"
            + str(err.error.filename) + "' (" + (err.error.strerror
                                                 or str(err.error))
            + "): on this machine a later master sees that this one has "
            "ended\n")
        sys.stderr.flush()


def _make_instance_folder(instance_folder, out_folder, run_id, claim):
    """Make the instance folder of the run `run_id`, its run id and the
    master's `claim` in it from the first moment another process can see
    it."""
    def fill(made):
        job_files.write_run_id(made, run_id)
        claim.take(made)

    try:
        whole_folder.make_whole(instance_folder, fill)
    except BaseException as error:
        claim.release()
        if isinstance(error, OSError):
            raise _folder_refusal(error, instance_folder, out_folder) \
                from None
        raise


def _folder_refusal(error, instance_folder, out_folder):
    """The InstanceFolderError for `error`, met while making the instance
    folder."""
    if isinstance(error, FileExistsError):
        live = master_claim.live_master(instance_folder)
        advice = (master_claim.claim_advice(live, instance_folder)
                  if live is not None else _rerun_advice(instance_folder))
        return InstanceFolderExists(
            errno.EEXIST, "Instance folder exists already (" + advice + ")",
            instance_folder.as_posix())
    if isinstance(error, FileNotFoundError):
        return OutFolderMissing(
            errno.ENOENT, "Output folder does not exist",
            pathlib.Path(out_folder).as_posix())
    return InstanceFolderNotMade(
        error.errno, "Instance folder could not be made ("
        + (error.strerror or str(error)) + ")", instance_folder.as_posix())


def _recorded_slurm_ids(logs_folder, jobs):
    """(the Slurm ids recorded for `jobs`, the jobs that recorded none)."""
    ids, unrecorded = [], []
    for n in jobs:
        found = slurm_jobs.recorded_jobs(logs_folder, n)
        if found:
            ids.extend(found)
        else:
            unrecorded.append(n)
    return ids, unrecorded


def _rerun_advice(instance_folder):
    """What to do before a run can start again in the existing instance
    folder of an earlier run, as a clause for a message; only what can
    work. The run's jobs are counted as the merge counts them against the
    job count. A job that left its CSV file, a failure record, or its check
    file alone has ended; once all have, and the master wrote the job
    count, the folder only waits to be merged (where the merge wrote, if it
    ran, the folder cannot tell) and removed, unless the merge would refuse
    it."""
    logs_folder = instance_folder / job_files.LOGS_FOLDER
    run_id = job_files.read_run_id(instance_folder)
    count = _job_count(instance_folder)
    jobs = list(range(max(count or 0,
                          job_protocol.traced_jobs(instance_folder, run_id))))
    running = [n for n in jobs
               if not _has_ended(instance_folder, logs_folder, n)]
    if running or count is None:
        return ("remove it to run again, once no job of its run is still "
                "queued or running" + _end_jobs_advice(logs_folder, running))
    problem = job_protocol.count_problem(instance_folder, count,
                                         run_id=run_id)
    if problem is not None:
        return ("every job of its run has ended, but the merge refuses it ("
                + problem + "): remove the folder to run again")
    outputs = {n: instance_folder / job_files.output_name(n) for n in jobs}
    failed = [n for n in jobs if not outputs[n].exists()]
    lost = [n for n in failed if _result_lost(instance_folder, n)]
    refused = [n for n in jobs if n not in failed
               and job_files.output_problem(outputs[n]) is not None]
    ends = [clause for clause in (
        _ended_as([n for n in failed if n not in lost],
                  " without a CSV file (see the logs folder)"),
        _ended_as(lost, " with its result lost (its check file is there, "
                  "its CSV file is gone)", " with their results lost (their "
                  "check files are there, their CSV files are gone)"),
        _ended_as(refused, " with its CSV file refused (it fails its check "
                  "file)", " with their CSV files refused (they fail their "
                  "check files)")) if clause]
    if ends:
        return ("every job of its run has ended, " + " and ".join(ends)
                + ": remove the folder to run again")
    return ("every job of its run has ended: merge it first "
            "(scripts/merge-jobs.sh) if you have not, then remove the "
            "folder to run again")


def _ended_as(jobs, one, more=None):
    """`jobs` and how they ended (`one` for a job, `more` for several), as
    a clause for a message; None for no job."""
    if not jobs:
        return None
    return _job_list(jobs) + (one if len(jobs) == 1 else more or one)


def _job_count(instance_folder):
    """The job count that the master wrote once it had queued every job;
    None when it has not (or the file is unreadable)."""
    try:
        text = (instance_folder / JOB_COUNT_FILE).read_text()
    except (OSError, UnicodeDecodeError):
        return None
    return job_protocol.parse_job_count(text)


def _has_ended(instance_folder, logs_folder, n):
    """A job has ended once it left its CSV file or a failure record, or
    its check file without its CSV file: a job names its CSV file last, so
    its result is lost, and waiting does not bring it back."""
    return ((instance_folder / job_files.output_name(n)).exists()
            or job_failures.record_path(logs_folder, n).exists()
            or _result_lost(instance_folder, n))


def _result_lost(instance_folder, n):
    csv = instance_folder / job_files.output_name(n)
    return job_files.check_path(csv).exists() and not csv.exists()


def _end_jobs_advice(logs_folder, jobs):
    """How to end the earlier run's `jobs`, as a clause for a message:
    scancel for those that recorded Slurm ids; the others, queued by some
    other submitter, only their submitter can end."""
    ids, others = _recorded_slurm_ids(logs_folder, jobs)
    advice = ""
    if ids:
        advice += "; on Slurm: " + " and ".join(_slurm_cancel(logs_folder,
                                                              ids))
    if others:
        one = len(others) == 1
        advice += ("; " + _job_list(others) + (" has" if one else " have")
                   + " no Slurm id: wait for " + ("it" if one else "them")
                   + " to end, or end " + ("it" if one else "them")
                   + ", then remove the folder")
    return advice


def _job_list(jobs):
    """Job names for a message; a long run of numbers as a range."""
    if len(jobs) > 3 and jobs == list(range(jobs[0], jobs[-1] + 1)):
        return "job-%d to job-%d" % (jobs[0], jobs[-1])
    if len(jobs) > 12:
        return ", ".join("job-" + str(n) for n in jobs[:12]) + \
            " and %d more" % (len(jobs) - 12)
    return ", ".join("job-" + str(n) for n in jobs)


def _slurm_cancel(logs_folder, ids):
    """scancel command lines for the recorded Slurm ids `ids`."""
    if len(ids) <= 24 or any(job.cluster for job in ids):
        return slurm_jobs.cancel_commands(ids)
    return ["scancel $(cat " + shlex.quote(str(logs_folder)) + "/*"
            + slurm_jobs.SLURM_ID_SUFFIX + ")"]


def _cancel_advice(logs_folder, jobs):
    """How to cancel `jobs` on Slurm, as a clause for a message: by the ids
    that scripts/slurm-submit.sh recorded, else by job name."""
    ids, unknown = _recorded_slurm_ids(logs_folder, jobs)
    commands = _slurm_cancel(logs_folder, ids) if ids else []
    if unknown:
        if len(unknown) <= 12:
            names = ",".join("job-" + str(n) for n in unknown)
        else:
            names = "$(seq -s, -f job-%.0f 0 " + str(max(unknown)) + ")"
        commands.append("by job name (every job of yours of that name) "
                        "scancel --name=" + names)
    if not commands:
        return ""
    return "; on Slurm: " + " and ".join(commands)


class Submitter:
    """Hands jobs to the submitter script under a limit of outstanding jobs."""

    EXCLUDED_ARGS = {
        "end_tupl", "in_file", "max_parallel_jobs", "out_file", "out_folder",
        "out_format", "parallel_num_pools", "start_tupl", "strength",
        "submitter_script", "filter_tuples", "progressive", "run_command",
        "command", "complete_tests", "output_and_inputs",
    }

    def __init__(self, sut_model: SystemUnderTest, test_suite: TestSuite,
                 in_file, strength, out_folder, max_parallel_jobs,
                 submitter_script, filter_tuples, progressive, args,
                 run_id=None, retries=None):
        self.sut_model = sut_model
        self.test_suite = test_suite
        self.in_file = in_file
        self.strength = strength
        self.out_folder = out_folder
        self.max_parallel_jobs = max_parallel_jobs
        self.submitter_script = \
            pathlib.Path(submitter_script).resolve().as_posix()
        self.filter_tuples = filter_tuples
        self.progressive = progressive
        self.args = {name: value for name, value in vars(args).items()
                     if name not in self.EXCLUDED_ARGS}
        # The id of the run, handed to every job in its environment.
        self.run_id = run_id
        # Without a run id there is nothing to tell the folder by.
        self._folder = (RunFolder(out_folder, run_id)
                        if run_id is not None else None)
        self._logs_folder = (pathlib.Path(out_folder)
                             / job_files.LOGS_FOLDER)
        self._job_count = 0
        self._jobs = []
        self._finished_jobs = set()
        self._failed_jobs = set()
        self._max_jobs = 1 if progressive else max_parallel_jobs
        # The job being handed to the script, if any.
        self.submitting = None
        # Polls so far: the clock of the grace of jobs that Slurm no longer
        # runs.
        self._polls = 0
        self._retries = retries or _file_retries()
        self._watch = job_protocol.JobWatch(out_folder, run_id,
                                            raise_unreadable=True)
        self._logs_folder.mkdir()

    @property
    def job_count(self):
        """Number of jobs that the submitter script has queued."""
        return self._job_count

    def add_job(self, start_tupl, end_tupl):
        self._wait_jobs()
        self._submit_job(start_tupl, end_tupl)

    def _worker_command(self, n, start_tupl, end_tupl):
        """The shell command line of job n.

        Every word that comes from outside (paths, option values, tuple
        texts) is shell-quoted, so the shell that runs the line sees each
        as one literal word. Plain words stay as they are, and a tuple text
        gets the single quotes it always had.
        """
        q = shlex.quote
        out_file = pathlib.Path(self.out_folder) / job_files.output_name(n)
        parts = [
            "arrion DIVEZ-its ",
            q(pathlib.Path(self.in_file).resolve().as_posix()),
            " -t " + str(int(self.strength)),
            " --out-file " + q(out_file.resolve().as_posix()),
            " ",
        ]
        if start_tupl is not None:
            parts.append("--start-tupl " + q(tuple_text(start_tupl)) + " ")
        if end_tupl is not None:
            parts.append("--end-tupl " + q(tuple_text(end_tupl)) + " ")
        if self.filter_tuples and self._finished_jobs:
            parts.append("--ws-csv-folder " + q(str(self.out_folder)) + " ")
        for name, value in self.args.items():
            if value is None or value is False:
                continue
            option = q("--" + name.replace("_", "-"))
            if value is True:
                parts.append(option + " ")
            else:
                parts.append(option + " " + q(str(value)) + " ")
        return "".join(parts)

    def _check_folder(self):
        """Stop, with FolderLost, once the instance folder is no longer this
        run's. A run id that cannot be read is read again."""
        self._retries.run(self._folder_check_once)

    def _lost_now(self):
        """Why the folder is no longer this run's, or None, also while its
        run id cannot be read: the master is stopping on another error."""
        if self._folder is None:
            return None
        return self._folder.lost_if_known()[0]

    def _submit_job(self, start_tupl, end_tupl):
        self._check_folder()
        n = self._job_count
        job = "job-" + str(n)
        command = self._worker_command(n, start_tupl, end_tupl)
        env = None
        if self.run_id is not None:
            env = dict(os.environ)
            env[job_files.RUN_ID_VARIABLE] = self.run_id
        # An argument vector, no shell: the job name, the absolute logs
        # folder and the command line each reach the script as one argument.
        self.submitting = n
        try:
            done = subprocess.run(
                [self.submitter_script, job,
                 self._logs_folder.resolve().as_posix(), command],
                stderr=subprocess.PIPE, check=False, env=env)
        except OSError as err:
            self.submitting = None
            lost = self._lost_now()
            if lost is not None:
                raise FolderLost(lost) from None
            raise SubmissionError("Submitter script could not be run for "
                                  + job + ": " + str(err)) from None
        errors = done.stderr.decode(errors="replace")
        lost = self._lost_now() if done.returncode != 0 else None
        if lost is not None:
            # The script may have refused a folder that is no longer this
            # run's: what it said is its own, the master's line follows.
            sys.stderr.write(errors)
            sys.stderr.flush()
            self.submitting = None
            raise FolderLost(lost)
        if done.returncode > 0:
            # The script says that it queued nothing: a job that was never
            # queued must not be waited for.
            self.submitting = None
        if done.returncode != 0:
            # A script killed on its way may have queued the job: it stays
            # `submitting`, among the jobs that may still be queued.
            status = ("killed by signal " + str(-done.returncode)
                      if done.returncode < 0
                      else "exit status " + str(done.returncode))
            raise SubmissionError("Submitter script failed for " + job
                                  + " (" + status + ")"
                                  + (": " + errors.strip() if errors.strip()
                                     else ""))
        self.submitting = None
        sys.stderr.write(errors)
        sys.stderr.flush()
        self._jobs.append(n)
        self._job_count += 1
        self._mark_queued(n)

    def _mark_queued(self, n):
        """Leave the trace by which the merge counts job n as this run's."""
        if self._folder is None:
            return
        try:
            self._retries.run(lambda: self._folder.write(
                job_files.queued_mark_name(n), self.run_id + "\n",
                in_logs=True))
        except LastingFileError as lasting:
            err = lasting.error
            raise SubmissionError(
                "Could not mark job-" + str(n) + " as queued in '"
                + str(self._logs_folder) + "' (" + (err.strerror or str(err))
                + "): the run cannot be merged") from None

    def _wait_jobs(self):
        while len(self._jobs) >= self._max_jobs:
            before = set(self._jobs)
            self._look()
            ended = before - set(self._jobs)
            if not ended or (
                    self.progressive
                    and len(ended) < self._max_jobs):
                time.sleep(job_protocol.poll_seconds())
                self._polls += 1
                continue
            if self.progressive:
                self._max_jobs += 1
                print("[PROGRESSIVE] Increment max parallel jobs to",
                      self._max_jobs, flush=True)
                if self._max_jobs >= self.max_parallel_jobs:
                    print("[PROGRESSIVE] Reached maximum parallel jobs '"
                          + str(self.max_parallel_jobs)
                          + "'. Progressive submission deactivated.",
                          flush=True)
                    self._max_jobs = self.max_parallel_jobs
                    self.progressive = False
        return True

    # -- looking at the jobs --------------------------------------------

    def _look(self):
        """One look at the submitted jobs (the rules are job_protocol's).
        Each failure is listed on standard error once; a job seen failed
        that later shows a whole CSV file has finished after all; ended
        jobs leave `_jobs`. The folder is checked before and after: what
        was seen counts only if the folder was still the run's. A look on
        which a read fails tells nothing: it is made again at the next
        poll."""
        verdicts = self._retries.run(self._see)
        for n, verdict in verdicts.items():
            if verdict.state == job_protocol.FINISHED:
                self._finished_jobs.add(n)
                self._ended(n)
            elif verdict.state == job_protocol.FAILED:
                self._fail(n, verdict.reason, verdict.details)

    def _see(self):
        """The verdicts of one look, between two checks of the folder."""
        self._folder_check_once()
        # A failed job is looked at again only when a CSV file shows up.
        numbers = [n for n in range(self._job_count)
                   if n not in self._finished_jobs
                   and (n not in self._failed_jobs
                        or (pathlib.Path(self.out_folder)
                            / job_files.output_name(n)).exists())]
        verdicts = self._watch.look(
            numbers, self._polls * job_protocol.poll_seconds())
        self._folder_check_once()
        return verdicts

    def _folder_check_once(self):
        if self._folder is not None:
            self._folder.check()

    def _ended(self, n):
        if n in self._jobs:
            self._jobs.remove(n)

    def _fail(self, n, reason, details=()):
        if n in self._failed_jobs:
            return
        sys.stderr.write("ERROR: job-" + str(n) + " failed: " + reason
                         + "\n" + "".join("  " + line + "\n"
                                          for line in details))
        sys.stderr.flush()
        self._failed_jobs.add(n)
        self._ended(n)

    def finish(self):
        """After the last submission: one more look (no wait), then the job
        count for the merge step. Returns the names of the jobs seen
        failed."""
        self._look()
        count_file = pathlib.Path(self.out_folder) / JOB_COUNT_FILE
        tmp = count_file.with_name(job_files.JOB_COUNT_TEMPORARY)
        text = str(self._job_count) + "\n"

        def write():
            if self._folder is not None:
                self._folder.write(JOB_COUNT_FILE, text, tmp.name)
            else:
                tmp.write_text(text)
                os.replace(tmp, count_file)

        try:
            self._retries.run(write)
        except LastingFileError as lasting:
            err = lasting.error
            if self._folder is None:
                with contextlib.suppress(OSError):
                    tmp.unlink()
            error = SubmissionError(
                "Could not write the job count '" + str(count_file) + "' ("
                + (err.strerror or str(err)) + "): the run cannot be merged")
            error.left_jobs = self.left_jobs_report()
            raise error from None
        print("c Jobs submitted: " + str(self._job_count), flush=True)
        return ["job-" + str(n)
                for n in sorted(self._failed_jobs - self._finished_jobs)]

    def left_jobs_report(self):
        """The master stops early: the line that says which jobs may still
        be queued or running, and how to cancel them ("" for none)."""
        finished = set()
        for n in range(self._job_count):
            path = pathlib.Path(self.out_folder) / job_files.output_name(n)
            try:
                if path.exists() and job_files.output_problem(path) is None:
                    finished.add(n)
            except OSError:
                pass
        left = [n for n in range(self._job_count)
                if n not in finished | self._finished_jobs
                and n not in self._failed_jobs]
        names = ["job-" + str(n) for n in left]
        if self.submitting is not None:
            names.append("job-" + str(self.submitting)
                         + " (stopped while being queued)")
            left.append(self.submitting)
        if not names:
            return ""
        return ("ERROR: the master stopped after queuing "
                + str(self._job_count) + " job(s); these may still be "
                "queued or running: " + ", ".join(names) + ". Cancel them "
                "before removing '" + str(self.out_folder) + "' to run again"
                + _cancel_advice(self._logs_folder, left))

    def _load_test_suites(self, jobs):
        paths = [pathlib.Path(self.out_folder) / job_files.output_name(n)
                 for n in jobs]
        for test in self.sut_model.load_test_suites(paths):
            self.test_suite.add_test(test)
