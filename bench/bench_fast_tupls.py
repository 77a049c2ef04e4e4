#!/usr/bin/env python3
"""Cost of cutting the tuple space into chunks and of the tuple walks.

Run: PYTHONPATH=src python3 bench/bench_fast_tupls.py
Chunking counts whole parameter tuples by their size and decodes each
boundary directly, so its time follows the number of parameter tuples, not
the number of value tuples; the last line shows a space far too large to
walk value by value.
"""
import time
from math import comb

from arrion.sut import fast_tupls


def timed(label, iterator_factory, value_tuples):
    start = time.perf_counter()
    count = sum(1 for _ in iterator_factory())
    seconds = time.perf_counter() - start
    print("%-58s %8d items %9.4f s  (space of %.3g)"
          % (label, count, seconds, value_tuples))


def main():
    timed("iterChunkTuples 30x5, t=3, chunk 1000",
          lambda: fast_tupls.iterChunkTuples([5] * 30, 3, 1000), comb(30, 3) * 125)
    timed("iterChunkTuples 30x5, t=3, chunk 0 (one per parameter tuple)",
          lambda: fast_tupls.iterChunkTuples([5] * 30, 3, 0), comb(30, 3) * 125)
    timed("iterChunkTuples 60x10, t=4, chunk 10**6",
          lambda: fast_tupls.iterChunkTuples([10] * 60, 4, 10 ** 6), comb(60, 4) * 10 ** 4)
    timed("iterChunkTuples 12x2**20, t=3, chunk 10**15",
          lambda: fast_tupls.iterChunkTuples([2 ** 20] * 12, 3, 10 ** 15),
          comb(12, 3) * 2 ** 60)
    timed("iterParamTuples 60 parameters, t=4",
          lambda: fast_tupls.iterParamTuples([10] * 60, 4, True), comb(60, 4))
    timed("iterValTuples 4 parameters of 30 values",
          lambda: fast_tupls.iterValTuples([0, 1, 2, 3], [30] * 4), 30 ** 4)


if __name__ == "__main__":
    main()
