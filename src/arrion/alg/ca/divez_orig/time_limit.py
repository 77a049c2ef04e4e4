"""One-shot time limit whose expiry and disarming exclude each other."""
import threading


class TimeLimit:
    """Runs `on_expiry` on a timer thread after `seconds`, unless disarmed.

    Either the handler runs whole or it never runs: it starts under the same
    lock that disarming takes, so a driver that disarms while the handler is
    running waits for it (and the handler is expected to end the process).
    The timer thread is a daemon, so an armed timer never keeps a failing
    process alive.
    """

    def __init__(self, seconds, on_expiry):
        self._lock = threading.Lock()
        self._disarmed = False
        self._on_expiry = on_expiry
        self._timer = threading.Timer(seconds, self._fire)
        self._timer.daemon = True

    def arm(self):
        self._timer.start()

    def disarm(self):
        with self._lock:
            self._disarmed = True
        self._timer.cancel()

    def _fire(self):
        with self._lock:
            if not self._disarmed:
                self._on_expiry()
