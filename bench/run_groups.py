"""Benchmark runs in process groups of their own, so that an interrupted
benchmark ends every run it started, and everything those runs started."""
import contextlib
import os
import signal
import subprocess
import threading

_RUNNING = set()
_RUNNING_LOCK = threading.Lock()


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


@contextlib.contextmanager
def started(cmd, **popen_kwargs):
    """The run of `cmd` in a new session, ended with the benchmark if the
    benchmark is interrupted while it runs."""
    proc = subprocess.Popen(cmd, start_new_session=True, **popen_kwargs)
    with _RUNNING_LOCK:
        _RUNNING.add(proc)
    try:
        yield proc
    finally:
        with _RUNNING_LOCK:
            _RUNNING.discard(proc)


def _end_runs_and_exit(signum, _frame):
    with _RUNNING_LOCK:
        for proc in _RUNNING:
            kill_group(proc)
    os._exit(128 + signum)


def end_runs_on_interrupt():
    """SIGINT and SIGTERM end every run under way, then the benchmark."""
    signal.signal(signal.SIGTERM, _end_runs_and_exit)
    signal.signal(signal.SIGINT, _end_runs_and_exit)
