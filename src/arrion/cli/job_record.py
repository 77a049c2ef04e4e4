"""Failure records of the parallel master's jobs: the one writer.

A job that ends without its CSV file leaves a record, `logs/job-n.failed`:
a first line with the reason, then the last lines of its error output. The
submitter names the record of the job it queues in the job's environment
(`ARRION_JOB_RECORD`); a run without it is no job and never writes one.

Every record is written by `write_record`: in the worker, for the errors it
sees itself, and, for the ends a worker cannot report (never started,
cancelled, killed, out of time), on the submitter's side (a local submitter,
or the record job of scripts/slurm-submit.sh) through
`python3 -m arrion.cli.job_record RECORD REASON [ERROR_FILE]`.

A record tells how the job finally ended, so the worker writes none on
SIGTERM: a scheduler sends SIGTERM alike to a job it cancels, times out,
preempts or requeues, and only the scheduler's final state tells them
apart. A worker that starts removes the record of an earlier attempt of
the same job.

A job of an earlier run writes no record: the record's instance folder (the
folder above the logs folder) must hold the run id that the master gave the
job (ARRION_RUN_ID), whoever writes the record.
"""
import argparse
import contextlib
import errno
import os
import pathlib
import secrets
import signal
import sys
import traceback

from arrion.jobs import job_files

# The environment variable through which a submitter names the record of
# the job it queues.
RECORD_VARIABLE = "ARRION_JOB_RECORD"
# Lines of error output kept in a record, read from at most this many
# bytes at its end.
DETAIL_LINES = 10
TAIL_BYTES = 64 * 1024
# File systems without hard links: the record is created in place, once.
_NO_LINKS = {errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK,
             errno.ENOSYS}
# A full disk: the record is left empty, which still tells of a failure.
_NO_SPACE = {errno.ENOSPC, errno.EDQUOT}


class JobTerminated(BaseException):
    """SIGTERM reached the worker: it stops and cleans up, and leaves the
    verdict to whoever sees how the job finally ended."""


def worker_record(args, environ=os.environ):
    """The record path of this run when it is a job of a parallel master (a
    DIVEZ-its single run that its submitter gave a record), else None."""
    path = environ.get(RECORD_VARIABLE)
    if (not path or getattr(args, "command", None) != "DIVEZ-its"
            or getattr(args, "parallel_num_pools", None) is not None):
        return None
    return pathlib.Path(path)


def last_lines(path, count=DETAIL_LINES):
    """The last `count` lines of a file, from its last TAIL_BYTES only (the
    record job runs in little memory, and an error file can be huge); none
    when it cannot be read (a job that never started has no error file)."""
    try:
        with open(path, "rb") as fh:
            size = fh.seek(0, os.SEEK_END)
            fh.seek(max(0, size - TAIL_BYTES))
            lines = fh.read().decode(errors="replace").splitlines()
    except OSError:
        return []
    if size > TAIL_BYTES and len(lines) > 1:
        lines = lines[1:]  # cut in the middle
    return lines[-count:]


def instance_folder(record):
    """The instance folder of a record: the folder above its logs folder."""
    return pathlib.Path(os.path.abspath(record)).parent.parent


def earlier_run_reason(record, environ=os.environ):
    """Why the job of this process belongs to another run than the folder
    of `record`, or None."""
    return job_files.earlier_run_reason(
        instance_folder(record), job_files.environment_run_id(environ))


class _EarlierRun(Exception):
    pass


@contextlib.contextmanager
def _logs_folder(record, environ=os.environ):
    """A descriptor on the logs folder of `record`, opened through its
    instance folder once that folder's run id was checked on that very
    folder: a folder swapped in afterwards (a rerun) is never written.
    Raises _EarlierRun with the reason for a job of another run, OSError
    when the folders cannot be opened."""
    logs = os.path.dirname(os.path.abspath(record))
    run_id = job_files.environment_run_id(environ)
    try:
        instance_fd = os.open(os.path.dirname(logs),
                              os.O_RDONLY | os.O_DIRECTORY)
    except (FileNotFoundError, NotADirectoryError):
        if run_id is None:
            raise
        raise _EarlierRun("its instance folder '" + os.path.dirname(logs)
                          + "' is gone") from None
    try:
        reason = job_files.earlier_run_reason(os.path.dirname(logs), run_id,
                                              instance_fd)
        if reason is not None:
            raise _EarlierRun(reason)
        logs_fd = os.open(os.path.basename(logs),
                          os.O_RDONLY | os.O_DIRECTORY, dir_fd=instance_fd)
    finally:
        os.close(instance_fd)
    try:
        yield logs_fd
    finally:
        os.close(logs_fd)


def write_record(path, reason, details=()):
    """Write the record at `path` unless a record is there already, which
    tells the first and closer view of the failure. Written completely
    under a temporary name and linked into place, so that a reader never
    sees half of it and no writer replaces another's. Returns whether this
    call wrote it. A job of an earlier run writes none."""
    path = pathlib.Path(path)
    lines = [reason.splitlines()[0] if reason.strip() else "no reason given",
             *list(details)[-DETAIL_LINES:]]
    text = "".join(line.rstrip("\n") + "\n" for line in lines)
    try:
        with _logs_folder(path) as logs_fd:
            return _write_in(logs_fd, path, text)
    except _EarlierRun as earlier:
        _say("c No failure record written: job of an earlier run: "
             + str(earlier))
        return False
    except OSError as err:
        _say("ERROR: could not write the failure record '" + str(path)
             + "': " + str(err))
        return False


def _write_in(logs_fd, path, text):
    name = path.name
    try:
        tmp = ("." + name + "." + str(os.getpid()) + "."
               + secrets.token_hex(4) + ".tmp")
        # Mode 0o666 less the umask, as for any file the job writes.
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666,
                     dir_fd=logs_fd)
        try:
            with os.fdopen(fd, "w") as fh:
                fh.write(text)
            try:
                os.link(tmp, name, src_dir_fd=logs_fd, dst_dir_fd=logs_fd)
            except OSError as err:
                if err.errno not in _NO_LINKS:
                    raise
                _create_once(logs_fd, name, text)
        finally:
            with contextlib.suppress(OSError):
                os.unlink(tmp, dir_fd=logs_fd)
    except FileExistsError:
        return False
    except OSError as err:
        _say("ERROR: could not write the failure record '" + str(path)
             + "': " + str(err))
        if err.errno in _NO_SPACE:
            return _empty_record(logs_fd, path)
        return False
    return True


def _empty_record(logs_fd, path):
    """A record without text, which needs no room for data: the job is
    seen failed all the same."""
    try:
        os.close(os.open(path.name, os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                         0o666, dir_fd=logs_fd))
    except OSError:
        return False
    _say("c Left an empty failure record '" + str(path) + "'")
    return True


def _say(line):
    """A line on standard error, which may itself be on a full disk."""
    try:
        print(line, file=sys.stderr, flush=True)
    except OSError:
        pass


def _create_once(logs_fd, name, text):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666,
                 dir_fd=logs_fd)
    with os.fdopen(fd, "w") as fh:
        fh.write(text)


def _terminate(signum, frame):
    raise JobTerminated("terminated by " + signal.Signals(signum).name)


def _exit_reason(err):
    if isinstance(err.code, str):
        # An exit with a message: the status is 1, the message says why.
        return err.code or "exit status 1"
    if err.code in (None, 0):
        return None
    return "exit status " + str(err.code)


@contextlib.contextmanager
def failure_recorded(path):
    """Run the body as the job whose record is `path` (None: no job). An
    error leaves the record and goes on; a clean exit and SIGTERM leave
    none."""
    if path is None:
        yield
        return
    # A job of an earlier run must not touch this run's folder, not even
    # to remove a record.
    earlier = earlier_run_reason(path)
    if earlier is not None:
        raise job_files.EarlierRunJob(instance_folder(path), earlier)
    # The record of an earlier attempt (the job was requeued) is no longer
    # the truth.
    try:
        with _logs_folder(path) as logs_fd:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(pathlib.Path(path).name, dir_fd=logs_fd)
    except _EarlierRun as earlier:
        raise job_files.EarlierRunJob(instance_folder(path),
                                      str(earlier)) from None
    except FileNotFoundError:
        pass
    previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        yield
    except (JobTerminated, job_files.EarlierRunJob):
        raise
    except SystemExit as err:
        reason = _exit_reason(err)
        if reason is not None:
            write_record(path, reason)
        raise
    except BaseException as err:
        reason = type(err).__name__ + (": " + str(err) if str(err) else "")
        details = "".join(traceback.format_exception(err)).splitlines()
        write_record(path, reason, details)
        raise
    finally:
        signal.signal(signal.SIGTERM, previous)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m arrion.cli.job_record",
        description="Write the failure record of a job that ended without "
                    "success, unless it has one already.")
    parser.add_argument("record", type=pathlib.Path,
                        help="the record file, LOGS/JOB.failed")
    parser.add_argument("reason", help="first line of the record")
    parser.add_argument("error_file", nargs="?", type=pathlib.Path,
                        help="the job's error output; its last lines are "
                             "kept (a missing file adds none)")
    args = parser.parse_args(argv)
    if earlier_run_reason(args.record) is not None:
        # Not this run's job: its record is nobody's business here.
        write_record(args.record, args.reason)
        return 0
    details = last_lines(args.error_file) if args.error_file else []
    write_record(args.record, args.reason, details)
    # A record that exists now, by this call or before, is what the
    # caller needs.
    return 0 if args.record.exists() else 1


if __name__ == "__main__":
    sys.exit(main())
