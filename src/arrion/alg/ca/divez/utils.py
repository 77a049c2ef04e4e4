"""Small helpers shared by the DIVEZ-its modules."""
import collections
import contextlib
import gc
import os
import psutil
import math


def nCr(n, r):
    """Binomial coefficient through float division, truncated to an int.

    Deliberately not exact integer arithmetic: exact while the coefficient
    fits a double's mantissa (2**53); above that it is the nearest double,
    and past the double range it raises OverflowError.
    """
    return int(math.factorial(n) / (math.factorial(r) * math.factorial(n - r)))


def print_mem():
    """Print the resident memory of this process in MB, flushed."""
    rss = psutil.Process(os.getpid()).memory_info().rss
    print("c Memory consumption (MB):", rss / 1048576, flush=True)


def sink(*args, **kwargs):
    """Stand-in for print and print_mem when output is switched off."""
    return None


def window_key_order(window_maps):
    """Keys of a sliding window's maps (oldest map first): the newest map's
    keys first, in its entry order, then the keys only older maps hold,
    each placed where it is first met going back in time."""
    # ChainMap lists the keys of its last map first.
    return list(collections.ChainMap(*window_maps))


class CollectorFreeze:
    """Keeps the cyclic collector off the tuples a pool loads.

    A full collection walks every tracked object alive, and a pool holds
    millions of them that live long and hold no cycle. While a run is
    active (`with` this object), each fill runs with the collector paused
    and ends by freezing every object alive into the generation the
    collector never walks; reference counting still frees them. Steps
    that make many short-lived acyclic objects (a test's covered tuples)
    may pause it too. Leaving the run hands the frozen objects back to
    the collector. Someone else's earlier freeze is left alone: the run
    then freezes nothing, since leaving it would undo theirs.
    """

    def __init__(self):
        self.active = False

    def __enter__(self):
        self.active = gc.get_freeze_count() == 0
        return self

    def __exit__(self, *exc_info):
        if self.active:
            self.active = False
            gc.unfreeze()

    @contextlib.contextmanager
    def filling(self):
        """Pause the collector for a fill, then freeze what it loaded."""
        with self.paused(freeze=True):
            yield

    @contextlib.contextmanager
    def paused(self, freeze=False):
        """Pause the collector for a step whose new objects hold no cycle."""
        if not self.active:
            yield
            return
        with collector_paused():
            try:
                yield
            finally:
                if freeze:
                    # Before the collector is back, which would otherwise
                    # walk the whole fill at its next pass.
                    gc.freeze()


@contextlib.contextmanager
def collector_paused():
    """Keep the cyclic collector off for the block, then restore its
    previous state."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()
