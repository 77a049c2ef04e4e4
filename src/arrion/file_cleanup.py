"""Clean-up shared by the writers that go through a temporary file.

A temporary file must never outlive the command: interrupts wait while it
is created, renamed or removed, and a termination request unwinds through
the writer's clean-up before it ends the process.
"""
import contextlib
import os
import signal
import threading

# Signals that end the process by default.
_TERMINATION_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class _TerminationRequest(BaseException):
    """A termination signal, raised so that clean-up code runs first."""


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
    previous = {}
    for signum in (signal.SIGINT,) + _TERMINATION_SIGNALS:
        previous[signum] = signal.signal(
            signum, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        _restore_handlers(previous)
        for signum in caught:
            signal.raise_signal(signum)


@contextlib.contextmanager
def termination_unwinds():
    """Within the block a termination request raises, as Ctrl-C does, so
    that the block's clean-up runs; the signal then acts as it would have
    (by default it ends the process).  A signal the process ignores stays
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

    previous = {}
    for signum in _TERMINATION_SIGNALS:
        if signal.getsignal(signum) is not signal.SIG_IGN:
            previous[signum] = signal.signal(signum, unwind)
    try:
        yield
    finally:
        _restore_handlers(previous)
        # A handler of the caller's that returns lets the exception go on,
        # so the write is never taken for a success.
        for signum in received:
            signal.raise_signal(signum)


def _restore_handlers(previous):
    for signum, handler in previous.items():
        signal.signal(signum, signal.SIG_DFL if handler is None else handler)
