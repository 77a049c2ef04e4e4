"""The files that tie a job of the parallel master to its run.

- `run-id` in the instance folder: a random id that the master writes when
  it creates the folder. The master hands it to the submitter script in the
  environment variable ARRION_RUN_ID, and every job, and every failure
  record written for it, checks it against the folder before writing there:
  a job of an earlier run whose folder was removed and made again by a
  rerun writes nothing in it.
- `n.csv.sha256` beside `n.csv`: the SHA-256 digest of the job's CSV file
  in the format of `sha256sum` ("<digest>  n.csv"). The job writes it
  before its CSV file takes its name, and only once the suite is
  validated; a reader (the master, scripts/merge-jobs.sh, a later job's
  warm start) takes a CSV file only when it matches, so a file cut short or
  changed after its job wrote it is refused.
- `n.csv.invalid`: the suite of a job whose validation failed, kept for a
  look under a name that no reader takes.
- `master`: the claim of the master while it runs (its process id, host
  and process start time; arrion.jobs.master_claim), by which a second
  master on the folder sees that the first one still runs.
- `logs/job-n.queued`: the run id, written by the master once the
  submitter script has queued job n. With the check files and the failure
  records, whose writers check the folder's run id, these are the traces
  that tell how many jobs the run has: a log that a job of an earlier run
  left in the folder is none of them.
- `logs/job-n.slurm-id` (written by scripts/slurm-submit.sh): the Slurm ids
  of the job and of its record job (read by
  arrion.alg.ca.divez.slurm_jobs).
- `logs/job-n.out`, `logs/job-n.err`: the job's output and error output,
  where the submitter scripts (scripts/slurm-submit.sh, the README's local
  one) put them; `logs/job-n-record.log`: the output of the record job of
  scripts/slurm-submit.sh.

RUN_FILE_KINDS is the one table of these names, `job-count` and the hidden
temporary names that their writers use first; run_file tells, for a name
in the instance folder or its logs folder, which file of a run, and of
which job, it is. The master, the jobs, the job count's check and the
merge all go by it, so that what one takes for a file of the run the
others do too.
"""
import hashlib
import os
import pathlib
import re
import secrets
from typing import NamedTuple, Optional

RUN_ID_FILE = "run-id"
CLAIM_FILE = "master"
RUN_ID_VARIABLE = "ARRION_RUN_ID"
JOB_COUNT_FILE = "job-count"
JOB_COUNT_TEMPORARY = "." + JOB_COUNT_FILE + ".tmp"
OUTPUT_SUFFIX = ".csv"
CHECK_SUFFIX = ".sha256"
INVALID_SUFFIX = ".invalid"
LOGS_FOLDER = "logs"
JOB_PREFIX = "job-"
RECORD_SUFFIX = ".failed"
SLURM_ID_SUFFIX = ".slurm-id"
QUEUED_SUFFIX = ".queued"
# The names that the submitter scripts give a job's logs: shell scripts,
# which cannot import these, so they spell them too.
OUTPUT_LOG_SUFFIX = ".out"
ERROR_LOG_SUFFIX = ".err"
RECORD_JOB_LOG_SUFFIX = "-record.log"

# A job's number in a name: without leading zeros, so that a job has one
# name for each kind of file.
_JOB_NUMBER = "(0|[1-9][0-9]*)"

# What follows "." + a file's name in the hidden name that its writer
# gives it first: hex digits from create_temporary_file
# (arrion.cleanup.file_cleanup, for a job's CSV and check files), the
# master's queued marks (arrion.jobs.run_folder) and its claim
# (arrion.jobs.master_claim); the process id and hex digits from the failure
# record's writer (arrion.cli.job_record); nothing for the master's
# `.job-count.tmp`; letters and digits from the mktemp of
# scripts/slurm-submit.sh.
_HEX_TEMPORARY = r"\.[0-9a-f]+\.tmp"
_RECORD_TEMPORARY = r"\.[0-9]+\.[0-9a-f]+\.tmp"
_COUNT_TEMPORARY = r"\.tmp"
_MKTEMP_TEMPORARY = r"\.[0-9A-Za-z]+"


class FileKind(NamedTuple):
    """One kind of file of a run: `name` with "{n}" for the job number
    (none for a file of the whole run), where it is, who writes it, and
    the pattern of its temporary name after "." + its name (None: it is
    written in place)."""

    what: str
    name: str
    in_logs: bool
    writer: str
    temporary: Optional[str]

    def name_of(self, job_number=None):
        return self.name.format(n=job_number)

    def _pattern(self, hidden):
        text = re.escape(self.name).replace(re.escape("{n}"), _JOB_NUMBER)
        if hidden:
            text = re.escape(".") + text + self.temporary
        return re.compile(text)


OUTPUT = FileKind("CSV file", "{n}" + OUTPUT_SUFFIX, False, "its job",
                  _HEX_TEMPORARY)
CHECK = FileKind("check file", "{n}" + OUTPUT_SUFFIX + CHECK_SUFFIX, False,
                 "its job", _HEX_TEMPORARY)
# Renamed from the CSV file's temporary file: it has none of its own.
INVALID = FileKind("invalid suite", "{n}" + OUTPUT_SUFFIX + INVALID_SUFFIX,
                   False, "its job", None)
JOB_COUNT = FileKind("job count", JOB_COUNT_FILE, False, "the master",
                     _COUNT_TEMPORARY)
RUN_ID = FileKind("run id", RUN_ID_FILE, False, "the master", None)
CLAIM = FileKind("master's claim", CLAIM_FILE, False, "the master",
                 _HEX_TEMPORARY)
RECORD = FileKind("failure record", JOB_PREFIX + "{n}" + RECORD_SUFFIX, True,
                  "its job", _RECORD_TEMPORARY)
SLURM_ID = FileKind("Slurm id file", JOB_PREFIX + "{n}" + SLURM_ID_SUFFIX,
                    True, "its submitter", _MKTEMP_TEMPORARY)
QUEUED = FileKind("queued mark", JOB_PREFIX + "{n}" + QUEUED_SUFFIX, True,
                  "the master", _HEX_TEMPORARY)
OUTPUT_LOG = FileKind("output log", JOB_PREFIX + "{n}" + OUTPUT_LOG_SUFFIX,
                      True, "its job", None)
ERROR_LOG = FileKind("error log", JOB_PREFIX + "{n}" + ERROR_LOG_SUFFIX,
                     True, "its job", None)
RECORD_JOB_LOG = FileKind("record job log",
                          JOB_PREFIX + "{n}" + RECORD_JOB_LOG_SUFFIX, True,
                          "its job", None)

RUN_FILE_KINDS = (OUTPUT, CHECK, INVALID, JOB_COUNT, RUN_ID, CLAIM, RECORD,
                  SLURM_ID, QUEUED, OUTPUT_LOG, ERROR_LOG, RECORD_JOB_LOG)

# (kind, whether the name is its temporary one, pattern), by folder.
_NAME_PATTERNS = {
    in_logs: [(kind, hidden, kind._pattern(hidden))
              for kind in RUN_FILE_KINDS if kind.in_logs == in_logs
              for hidden in (False, True)
              if not hidden or kind.temporary is not None]
    for in_logs in (False, True)}


class RunFile(NamedTuple):
    """What file of a run a name is: its kind, its job (None for a file of
    the whole run), and whether it is the kind's temporary name."""

    kind: FileKind
    job: Optional[int]
    temporary: bool

    def describe(self):
        """As a message names it: "job-3's check file", "the job count"."""
        what = ("temporary " if self.temporary else "") + self.kind.what
        if self.job is None:
            return "the " + what
        return JOB_PREFIX + str(self.job) + "'s " + what


def run_file(name, in_logs=False):
    """The RunFile that the file `name` of an instance folder (of its logs
    folder with `in_logs`) is, or None when no run has a file of that
    name."""
    for kind, hidden, pattern in _NAME_PATTERNS[in_logs]:
        match = pattern.fullmatch(name)
        if match is not None:
            job = int(match.group(1)) if match.groups() else None
            return RunFile(kind, job, hidden)
    return None


_RUN_ID = re.compile(r"[0-9a-f]{1,64}")


class EarlierRunJob(SystemExit):
    """This job belongs to another run than the folder it would write in.
    It ends the process with status 1 and its message on standard error,
    and leaves no failure record."""

    def __init__(self, folder, reason):
        super().__init__("ERROR: job of an earlier run: " + reason
                         + "; nothing written in '" + str(folder) + "'")


def new_run_id():
    return secrets.token_hex(8)


def write_run_id(folder, run_id):
    """Create the run id file of a new instance folder."""
    fd = os.open(pathlib.Path(folder) / RUN_ID_FILE,
                 os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    with os.fdopen(fd, "w") as fh:
        fh.write(run_id + "\n")


def read_run_id(folder, dir_fd=None):
    """The run id of an instance folder; None when it has none (or the
    folder is gone)."""
    path = RUN_ID_FILE if dir_fd is not None \
        else pathlib.Path(folder) / RUN_ID_FILE
    try:
        fd = os.open(path, os.O_RDONLY, dir_fd=dir_fd)
    except (FileNotFoundError, NotADirectoryError):
        return None
    with os.fdopen(fd, "rb") as fh:
        try:
            data = fh.read(256)
        except OSError as err:
            raise with_filename(err, path)
    text = data.decode(errors="replace").strip()
    return text if _RUN_ID.fullmatch(text) else None


def with_filename(err, path):
    """`err` naming the file `path`, where a failed read of an open file
    named none."""
    if err.filename is None:
        err.filename = str(path)
    return err


def environment_run_id(environ=os.environ):
    """The run id that the master gave this job, or None."""
    text = environ.get(RUN_ID_VARIABLE, "").strip()
    return text or None


def earlier_run_reason(folder, run_id, dir_fd=None):
    """Why `folder` is not the folder of the run `run_id`, or None when it
    is, or when there is no id to compare (no run id in the environment)."""
    if run_id is None:
        return None
    if dir_fd is None and not os.path.isdir(folder):
        return "its instance folder '" + str(folder) + "' is gone"
    found = read_run_id(folder, dir_fd)
    if found == run_id:
        return None
    if found is None:
        return ("its instance folder '" + str(folder) + "' was removed or "
                "holds no run id (this job's run: " + run_id + ")")
    return ("the instance folder '" + str(folder) + "' belongs to the run "
            + found + ", this job to the run " + run_id)


def queued_mark_name(job_number):
    return QUEUED.name_of(job_number)


def queued_by(logs_folder, name):
    """The run id in the queued mark `name` of `logs_folder`, or None."""
    try:
        with open(pathlib.Path(logs_folder) / name, "rb") as fh:
            text = fh.read(256).decode(errors="replace").strip()
    except OSError:
        return None
    return text if _RUN_ID.fullmatch(text) else None


def job_number(path):
    """n for a file named n.csv, else None."""
    found = run_file(pathlib.PurePath(path).name)
    if found is None or found.kind is not OUTPUT or found.temporary:
        return None
    return found.job


def output_name(job_number):
    return OUTPUT.name_of(job_number)


def check_path(csv_path):
    csv_path = pathlib.Path(csv_path)
    return csv_path.with_name(csv_path.name + CHECK_SUFFIX)


def stream_digest(fh):
    """The SHA-256 digest, in hex, of what is left to read in `fh` (a
    binary file)."""
    return hashlib.file_digest(fh, "sha256").hexdigest()


def check_text(name, digest):
    """The check file's line, as `sha256sum` writes it."""
    return digest + "  " + name + "\n"


def _file_digest(path):
    with open(path, "rb") as fh:
        try:
            return stream_digest(fh)
        except OSError as err:
            raise with_filename(err, path)


def read_text(path):
    """The text of the file `path`, undecodable bytes replaced; an error
    names the file."""
    try:
        return pathlib.Path(path).read_text(errors="replace")
    except OSError as err:
        raise with_filename(err, path)


def _checked_digest(csv_path, raise_unreadable=False):
    """(digest in the check file of `csv_path`, None), or (None, why there
    is none)."""
    check = check_path(csv_path)
    try:
        words = read_text(check).split()
    except FileNotFoundError:
        return None, "it has no check file '" + check.name + "'"
    except OSError as err:
        if raise_unreadable:
            raise
        return None, ("its check file '" + check.name + "' cannot be read: "
                      + (err.strerror or str(err)))
    if len(words) != 2 or words[1].lstrip("*") != csv_path.name:
        return None, ("its check file '" + check.name + "' is not a check "
                      "of it")
    return words[0].lower(), None


def _mismatch(csv_path, actual, expected):
    if actual == expected:
        return None
    return ("it does not match its check file '" + check_path(csv_path).name
            + "' (cut short or changed after its job wrote it)")


def output_problem(csv_path, raise_unreadable=False):
    """Why the job output file `csv_path` is not whole (None when it is): it
    must match the digest in its check file. With `raise_unreadable`, a
    file that cannot be read raises its OSError instead: a reader that can
    look again later cannot tell yet."""
    csv_path = pathlib.Path(csv_path)
    expected, problem = _checked_digest(csv_path, raise_unreadable)
    if problem is not None:
        return problem
    try:
        actual = _file_digest(csv_path)
    except OSError as err:
        if raise_unreadable:
            raise
        return "it cannot be read: " + (err.strerror or str(err))
    return _mismatch(csv_path, actual, expected)


def content_problem(csv_path, data):
    """Why `data`, the bytes just read from the job output file `csv_path`,
    are not its whole output (None when they are): a reader that checks the
    very bytes it uses sees a file changed after an earlier look."""
    csv_path = pathlib.Path(csv_path)
    expected, problem = _checked_digest(csv_path)
    if problem is not None:
        return problem
    return _mismatch(csv_path, hashlib.sha256(data).hexdigest(), expected)
