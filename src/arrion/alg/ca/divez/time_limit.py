"""Time limit of the DIVEZ-its drivers: a one-shot timer and the output lock
that lets its report print a whole suite between two steps of a driver.

A driver writes each progress line under the lock and holds it around every
step that changes the suite; the report takes the same lock, so it prints a
suite between two such steps and no progress line lands inside its block.
"""
import contextlib
import io
import sys
import threading

from clausio.thread_start import Timer
from arrion.alg.ca.divez.utils import print_mem
from arrion.sut.file_text import write_in_encoding

TIME_LIMIT_NOTICE = "c Time limit reached. Print current test suite and exit."


class GuardedOutput:
    """Progress lines and the time-limit report, under one lock."""

    def __init__(self):
        # Reentrant: a driver may print while it holds the lock for a change.
        self.lock = threading.RLock()

    def say(self, *parts):
        """Print `parts` joined by blanks as one flushed line."""
        line = " ".join(str(part) for part in parts) + "\n"
        with self.lock:
            sys.stdout.write(line)
            sys.stdout.flush()

    def say_mem(self):
        with self.lock:
            print_mem()

    def print_suite_report(self, sut_model, pool_mngr):
        """Print the notice and the pool manager's current suite.

        Both go out in one write, so a line printed outside the lock (the
        native fill's end-of-tuples line) cannot land inside the block.
        """
        with self.lock:
            block = io.StringIO()
            block.write(TIME_LIMIT_NOTICE + "\n")
            sut_model.print_test_suite(pool_mngr.test_suite, fh=block)
            # In the model's encoding, as the final suite.
            write_in_encoding(sys.stdout, block.getvalue(),
                              getattr(sut_model, "text_encoding", None))


def time_limit_context(seconds, on_expiry, daemon):
    """A TimeLimit that a `with` block arms on entry and disarms on exit,
    however the block ends; a context that does nothing when `seconds` is
    None."""
    if seconds is None:
        return contextlib.nullcontext()
    return TimeLimit(seconds, on_expiry, daemon)


class TimeLimit:
    """Runs `on_expiry` on a timer thread after `seconds`, unless disarmed.

    Either the handler runs whole or it never runs: it starts under the same
    lock that disarming takes, so disarming while the handler runs waits for
    it to end.
    """

    def __init__(self, seconds, on_expiry, daemon):
        self._lock = threading.Lock()
        self._disarmed = False
        self._on_expiry = on_expiry
        self._timer = Timer(seconds, self._fire)
        self._timer.daemon = daemon

    def arm(self):
        self._timer.start()

    def disarm(self):
        with self._lock:
            self._disarmed = True
        self._timer.cancel()
        self._timer.join()

    def __enter__(self):
        self.arm()
        return self

    def __exit__(self, *exc_info):
        self.disarm()

    def _fire(self):
        with self._lock:
            if not self._disarmed:
                self._on_expiry()
