"""Progress output that the time-limit report can silence for good.

Every progress line of this generator goes through `say`, one whole line per
write, under `STDOUT_LOCK`. The time-limit report takes the lock and keeps it
until the process ends, so no line of the generator can run into or follow
the suite that the report prints.
"""
import sys
import threading

from arrion.alg.ca.divez.utils import print_mem

STDOUT_LOCK = threading.Lock()


def say(*parts):
    """Print `parts` joined by blanks as one flushed line."""
    line = " ".join(str(part) for part in parts) + "\n"
    with STDOUT_LOCK:
        sys.stdout.write(line)
        sys.stdout.flush()


def say_mem():
    with STDOUT_LOCK:
        print_mem()
