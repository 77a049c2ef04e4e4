"""Small helpers shared by the DIVEZ-its modules."""
import collections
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
