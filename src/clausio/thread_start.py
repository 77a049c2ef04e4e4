"""Timers whose start waits a bounded time for their thread.

`threading.Thread.start` waits without a limit for the new thread to say
that it runs. A thread that fails before it says so (its first allocations
find no memory left) leaves its starter waiting for ever. A `Timer` of this
module waits at most `START_SECONDS` and then raises `ThreadNotStarted`;
should its thread run after all, it finds itself cancelled and does nothing.
"""
import threading

# Far more than a thread takes to start on a busy machine; far less than
# anyone waits for a run that hangs.
START_SECONDS = 10.0


class ThreadNotStarted(RuntimeError):
    """A new thread did not say in time that it runs: memory ran out."""

    def __init__(self):
        # The interpreter's own words for a thread it could not start, so
        # that callers handle both failures alike.
        super().__init__("can't start new thread")


class _StartSignal(threading.Event):
    """The signal a new thread sets once it runs; `Thread.start` waits for
    it without a timeout, which this one gives."""

    def __init__(self, seconds):
        super().__init__()
        self._seconds = seconds

    def wait(self, timeout=None):
        return super().wait(self._seconds if timeout is None else timeout)


class Timer(threading.Timer):
    """A one-shot timer (as `threading.Timer`) whose `start` raises
    `ThreadNotStarted` when the thread has not run within `start_seconds`."""

    def __init__(self, interval, function, args=None, kwargs=None,
                 start_seconds=None):
        super().__init__(interval, function, args, kwargs)
        # The signal that Thread.start waits for and the new thread sets.
        self._started = _StartSignal(START_SECONDS if start_seconds is None
                                     else start_seconds)

    def start(self):
        super().start()
        if not self._started.is_set():
            # A thread that runs late must not fire.
            self.cancel()
            raise ThreadNotStarted()
