"""Clean-up shared by the writers that go through a temporary file.

A temporary file must never outlive the command: interrupts wait while it
is created, renamed or removed, and Ctrl-C or a termination request
unwinds through the writer's clean-up before it ends the process.  Either
way the handlers found before the block are put back exactly, the
package's native Ctrl-C handler included.
"""
import contextlib
import os
import signal
import threading
import uuid

from arrion.cleanup.signal_dispositions import handlers_replaced, is_ignored

# Signals that end the process: by default, or through the package's
# native Ctrl-C handler.
_ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class _TerminationRequest(BaseException):
    """Ctrl-C or a termination signal, raised so that clean-up code runs
    first."""


def remove_if_present(path, dir_fd=None):
    """Delete `path` (relative to the folder `dir_fd`, if given); one
    already gone (moved into place, or removed by someone else) is no
    error."""
    try:
        os.unlink(path, dir_fd=dir_fd)
    except FileNotFoundError:
        pass


def create_temporary_file(name, folder=None, dir_fd=None):
    """(Path, descriptor) of a new, uniquely named hidden file for `name`,
    opened for writing, in `folder` (or the folder `dir_fd`, the path then
    relative to it).

    The file gets the permissions a plain open() would give it, unlike the
    private ones of the tempfile module.
    """
    while True:
        path = "." + name + "." + uuid.uuid4().hex[:12] + ".tmp"
        if folder is not None:
            path = os.path.join(folder, path)
        try:
            return path, os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                                 0o666, dir_fd=dir_fd)
        except FileExistsError:
            continue


def _in_main_thread():
    # Only the main thread can set signal handlers.
    return threading.current_thread() is threading.main_thread()


@contextlib.contextmanager
def signals_deferred():
    """Hold back Ctrl-C and termination requests for the block's short
    file-system steps, then let them act as they would have."""
    if not _in_main_thread():
        yield
        return
    caught = []

    def hold(signum, frame):
        caught.append(signum)

    try:
        with handlers_replaced(dict.fromkeys(_ENDING_SIGNALS, hold)):
            yield
    finally:
        for signum in caught:
            signal.raise_signal(signum)


@contextlib.contextmanager
def termination_unwinds():
    """Within the block Ctrl-C and termination requests raise, so that the
    block's clean-up runs; the signal then acts as it would have (the
    package's Ctrl-C handler says so and ends the process; a termination
    request ends it by default).  A signal the process ignores stays
    ignored."""
    if not _in_main_thread():
        yield
        return
    received = []

    def unwind(signum, frame):
        if received:
            return  # already unwinding; the first request is enough
        received.append(signum)
        raise _TerminationRequest(signum)

    try:
        with handlers_replaced({signum: unwind for signum in _ENDING_SIGNALS
                                if not is_ignored(signum)}):
            yield
    finally:
        # A handler of the caller's that returns lets the exception go on,
        # so the write is never taken for a success.
        for signum in received:
            signal.raise_signal(signum)
