"""Parallel DIVEZ-its master: split the tuple space into jobs and submit them.

Each job is the DIVEZ-its command run on one range of value tuples. The
user's submitter script queues it; the master learns that a job ended when
the job's CSV file shows up in the run's instance folder, or that it failed
when its failure record shows up in the logs folder.
"""
import ast
import errno
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import time

from arrion.sut import ActsParser, SystemUnderTest
from arrion.sut.test_suite import TestSuite
from arrion.sut import fast_tupls
from arrion.alg.ca.divez import job_failures

# Seconds between two looks at the instance folder while the job limit is
# reached.
POLL_SECONDS = 30

# File of the instance folder that holds the number of submitted jobs, once
# all of them have been handed to the submitter script.
JOB_COUNT_FILE = "job-count"


class SubmissionError(RuntimeError):
    """The submitter script did not queue a job."""


class InstanceFolderError(Exception):
    """The run's instance folder could not be created; nothing was
    submitted."""


class InstanceFolderExists(InstanceFolderError, FileExistsError):
    pass


class OutFolderMissing(InstanceFolderError, FileNotFoundError):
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
    _make_instance_folder(instance_folder, out_folder)
    submitter = None
    try:
        sut_model = ActsParser().parse_file(in_file)
        test_suite = TestSuite(sut_model)
        submitter = Submitter(sut_model, test_suite, in_file, strength,
                              instance_folder, max_parallel_jobs,
                              submitter_script, args.filter_tuples,
                              args.progressive, args)

        chunk_size = max_pool_size * parallel_num_pools
        print("c Number of tuples per job: " + str(chunk_size), flush=True)
        start = None
        for boundary in fast_tupls.iterChunkTuples(sut_model.params_domains,
                                                   strength, chunk_size):
            submitter.add_job(start, boundary)
            start = boundary
        submitter.add_job(start, None)
    except BaseException:
        if submitter is None or submitter.job_count == 0:
            # Nothing was queued: the folder this run made holds nothing
            # of value, and leaving it would refuse the rerun.
            shutil.rmtree(instance_folder, ignore_errors=True)
        raise
    return submitter.finish()


def _poll_seconds():
    # The variable exists only so that tests of whole runs need not wait
    # 30 s between looks.
    text = os.environ.get("ARRION_TEST_POLL_SECONDS")
    return float(text) if text else POLL_SECONDS


def _make_instance_folder(instance_folder, out_folder):
    try:
        instance_folder.mkdir()
    except FileExistsError:
        raise InstanceFolderExists(
            errno.EEXIST, "Instance folder exists already (remove it to run "
            "again)", instance_folder.as_posix()) from None
    except FileNotFoundError:
        raise OutFolderMissing(
            errno.ENOENT, "Output folder does not exist",
            pathlib.Path(out_folder).as_posix()) from None


class Submitter:
    """Hands jobs to the submitter script under a limit of outstanding jobs."""

    EXCLUDED_ARGS = {
        "end_tupl", "in_file", "max_parallel_jobs", "out_file", "out_folder",
        "out_format", "parallel_num_pools", "start_tupl", "strength",
        "submitter_script", "filter_tuples", "progressive", "run_command",
        "command", "complete_tests",
    }

    def __init__(self, sut_model: SystemUnderTest, test_suite: TestSuite,
                 in_file, strength, out_folder, max_parallel_jobs,
                 submitter_script, filter_tuples, progressive, args):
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
        self._logs_folder = pathlib.Path(out_folder) / "logs"
        self._job_count = 0
        self._jobs = []
        self._finished_jobs = set()
        self._failed_jobs = set()
        self._max_jobs = 1 if progressive else max_parallel_jobs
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
        out_file = pathlib.Path(self.out_folder) / (str(n) + ".csv")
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

    def _submit_job(self, start_tupl, end_tupl):
        n = self._job_count
        job = "job-" + str(n)
        command = self._worker_command(n, start_tupl, end_tupl)
        # An argument vector, no shell: the job name, the absolute logs
        # folder and the command line each reach the script as one argument.
        try:
            done = subprocess.run(
                [self.submitter_script, job,
                 self._logs_folder.resolve().as_posix(), command],
                stderr=subprocess.PIPE, check=False)
        except OSError as err:
            raise SubmissionError("Submitter script could not be run for "
                                  + job + ": " + str(err)) from None
        errors = done.stderr.decode(errors="replace")
        if done.returncode != 0:
            # A job that was never queued must not be waited for.
            status = ("killed by signal " + str(-done.returncode)
                      if done.returncode < 0
                      else "exit status " + str(done.returncode))
            raise SubmissionError("Submitter script failed for " + job
                                  + " (" + status + ")"
                                  + (": " + errors.strip() if errors.strip()
                                     else ""))
        sys.stderr.write(errors)
        sys.stderr.flush()
        self._jobs.append(n)
        self._job_count += 1

    def _wait_jobs(self):
        while len(self._jobs) >= self._max_jobs:
            done = {int(path.stem)
                    for path in pathlib.Path(self.out_folder).glob("*.csv")}
            newly_finished = done - self._finished_jobs
            self._report_failures(done)
            # A failed job has ended too: it gives its slot back.
            failed = self._failed_jobs.intersection(self._jobs)
            ended = newly_finished | failed
            if not ended or (
                    self.progressive
                    and len(ended) < self._max_jobs):
                time.sleep(_poll_seconds())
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
            for n in newly_finished:
                # The output of a job already given up as failed is no
                # stray file.
                if n in self._failed_jobs and n not in self._jobs:
                    continue
                self._jobs.remove(n)
            for n in failed - newly_finished:
                self._jobs.remove(n)
            self._finished_jobs |= newly_finished
        return True

    def _done_jobs(self):
        """Numbers of the jobs whose CSV file exists."""
        return {int(path.stem)
                for path in pathlib.Path(self.out_folder).glob("*.csv")
                if path.stem.isdecimal()}

    def _report_failures(self, done):
        """List each new failure record of a submitted job on standard
        error, once. A job with its CSV file (`done`) has not failed, even
        with a record: an earlier attempt of a requeued job may have left
        it."""
        recorded = job_failures.recorded_jobs(self._logs_folder) - done
        new = sorted(n for n in recorded - self._failed_jobs
                     if n < self._job_count)
        for n in new:
            reason, details = job_failures.read_record(
                job_failures.record_path(self._logs_folder, n))
            sys.stderr.write("ERROR: job-" + str(n) + " failed: " + reason
                             + "\n" + "".join("  " + line + "\n"
                                              for line in details))
            sys.stderr.flush()
        self._failed_jobs.update(new)

    def finish(self):
        """After the last submission: one more look for failure records
        (no wait), then the job count for the merge step. Returns the
        names of the jobs seen failed."""
        done = self._done_jobs()
        self._report_failures(done)
        count_file = pathlib.Path(self.out_folder) / JOB_COUNT_FILE
        tmp = count_file.with_name("." + JOB_COUNT_FILE + ".tmp")
        tmp.write_text(str(self._job_count) + "\n")
        os.replace(tmp, count_file)
        print("c Jobs submitted: " + str(self._job_count), flush=True)
        return ["job-" + str(n) for n in sorted(self._failed_jobs - done)]

    def _load_test_suites(self, jobs):
        paths = [pathlib.Path(self.out_folder) / (str(n) + ".csv")
                 for n in jobs]
        for test in self.sut_model.load_test_suites(paths):
            self.test_suite.add_test(test)
