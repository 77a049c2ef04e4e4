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

from arrion.signal_dispositions import handlers_replaced, is_ignored

# Signals that end the process: by default, or through the package's
# native Ctrl-C handler.
_ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class _TerminationRequest(BaseException):
    """Ctrl-C or a termination signal, raised so that clean-up code runs
    first."""


def remove_if_present(path):
    """Delete `path`; one already gone (moved into place, or removed by
    someone else) is no error."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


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
