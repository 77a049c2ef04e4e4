"""File operations of the master that a shared file system may fail for a
while.

On a network mount a read can fail and work again moments later: a stale
file handle, an I/O error, access refused while a ticket is renewed. Such
an error tells nothing of the run, only that the master cannot tell now, so
the master tries again after a pause, and gives up only once the errors
have lasted for its bound. "Not found" is an answer, not an error: the
operations give it as their result where it means something. A full disk
or a read-only file system is an answer too, given at once.
"""
import errno
import time

# Errors that say what the file system is, not that it cannot tell now.
_ANSWERS = frozenset((errno.ENOSPC, errno.EDQUOT, errno.EROFS))


class LastingFileError(Exception):
    """The operation failed with `error` every time for `seconds`."""

    def __init__(self, error, seconds):
        super().__init__(error, seconds)
        self.error = error
        self.seconds = seconds

    def __str__(self):
        err = self.error
        where = "'" + str(err.filename) + "'" if err.filename else "its files"
        return ("the master could not read " + where + " for "
                + "%g" % round(self.seconds, 1) + " s ("
                + (err.strerror or str(err)) + "), so it cannot follow its "
                "jobs: it stopped")


class FileRetries:
    """Runs operations, trying again every `pause_seconds` (slept with
    `sleep`) while they fail with an OSError, until the errors in a row
    would last `bound_seconds`."""

    def __init__(self, pause_seconds, bound_seconds, sleep=time.sleep,
                 clock=time.monotonic):
        self.pause_seconds = pause_seconds
        self.bound_seconds = bound_seconds
        self._sleep = sleep
        self._clock = clock
        # When the errors in a row began; None while operations succeed.
        self._failing_since = None

    def run(self, operation):
        """The result of `operation()`; raises LastingFileError, ending
        the tries within the bound, while it keeps failing."""
        while True:
            try:
                result = operation()
            except OSError as err:
                now = self._clock()
                if self._failing_since is None:
                    self._failing_since = now
                lasted = now - self._failing_since
                if err.errno in _ANSWERS or \
                        lasted + self.pause_seconds >= self.bound_seconds:
                    raise LastingFileError(err, lasted) from None
                self._sleep(self.pause_seconds)
                continue
            self._failing_since = None
            return result
