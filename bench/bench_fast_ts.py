#!/usr/bin/env python3
"""Throughput of the native test suite's hot paths.

Run: PYTHONPATH=src python3 bench/bench_fast_ts.py
Prints the rate of the ranged uncovered-tuple walk from Python on an empty
suite (3-tuples of 30 parameters of 5 values), the rate of isCovered calls,
and the number of heap allocations made by 100000 isCovered calls (counted
by a malloc shim preloaded into a child process, when a C compiler is
available).
"""
import os
import subprocess
import sys
import tempfile
import time

from arrion.sut import fast_ts

DOMAINS = [5] * 30
STRENGTH = 3


def best_of(runs, fn):
    return min(fn() for _ in range(runs))


def lazy_walk_seconds():
    suite = fast_ts.newTestSuite(DOMAINS)
    start = time.perf_counter()
    count = 0
    for _ in fast_ts.iterUncovTuplesLazy(suite, STRENGTH):
        count += 1
    assert count == 507500, count
    return time.perf_counter() - start


def is_covered_seconds(calls=1_000_000):
    suite = fast_ts.newTestSuite(DOMAINS)
    for k in range(200):
        fast_ts.addTestCase(suite, [(k * 7 + p) % 5 for p in range(30)])
    tupl = [(0, 1), (5, 2), (7, 3)]
    is_covered = fast_ts.isCovered
    start = time.perf_counter()
    for _ in range(calls):
        is_covered(suite, tupl)
    return (time.perf_counter() - start) / calls


# A malloc-counting shim preloaded into a child process: C++ operator new
# and every other heap allocation go through malloc/calloc/realloc.
SHIM = r"""
#include <stddef.h>
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
static unsigned long counted;
static int counting;
void *malloc(size_t n) { counted += counting; return __libc_malloc(n); }
void *calloc(size_t a, size_t b) { counted += counting; return __libc_calloc(a, b); }
void *realloc(void *p, size_t n) { counted += counting; return __libc_realloc(p, n); }
void count_start(void) { counted = 0; counting = 1; }
unsigned long count_stop(void) { counting = 0; return counted; }
"""

CHILD = r"""
import ctypes, sys
from arrion.sut import fast_ts
shim = ctypes.CDLL(sys.argv[1])
shim.count_stop.restype = ctypes.c_ulong
suite = fast_ts.newTestSuite([5] * 30)
for k in range(200):
    fast_ts.addTestCase(suite, [(k * 7 + p) % 5 for p in range(30)])
tupl = [(0, 1), (5, 2), (7, 3)]
is_covered = fast_ts.isCovered
for _ in range(1000):
    is_covered(suite, tupl)          # warm up the interpreter's free lists
shim.count_start()
for _ in range(100000):
    is_covered(suite, tupl)
print(shim.count_stop())
"""


def malloc_calls_of_is_covered():
    """malloc calls made by 100000 isCovered calls, or None if unmeasurable."""
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "count_malloc.c")
        library = os.path.join(tmp, "count_malloc.so")
        with open(source, "w") as f:
            f.write(SHIM)
        env = dict(os.environ, LD_PRELOAD=library, PYTHONPATH=os.pathsep.join(sys.path))
        try:
            subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source],
                           check=True, capture_output=True, timeout=60)
            out = subprocess.run([sys.executable, "-c", CHILD, library], env=env, check=True,
                                 capture_output=True, text=True, timeout=120)
            return int(out.stdout.split()[-1])
        except (OSError, ValueError, IndexError, subprocess.SubprocessError):
            return None


def main():
    seconds = best_of(3, lazy_walk_seconds)
    print("iterUncovTuplesLazy, 507500 uncovered 3-tuples of 30x5, empty suite: "
          "%.3f s, %.0f items/s" % (seconds, 507500 / seconds))
    per_call = best_of(3, is_covered_seconds)
    print("isCovered (200 tests, 3-tuple) from Python: %.0f ns/call, %.0f calls/s"
          % (per_call * 1e9, 1 / per_call))
    mallocs = malloc_calls_of_is_covered()
    if mallocs is None:
        print("malloc calls during 100000 isCovered calls: not measured")
    else:
        print("malloc calls during 100000 isCovered calls: %d" % mallocs)


if __name__ == "__main__":
    main()
