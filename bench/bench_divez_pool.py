#!/usr/bin/env python3
"""DIVEZ pool managers at the Python level: a greedy one-test-at-a-time
build (seed tuple, value choice, add test) with PoolManager and
FastPoolManager for each value heuristic, and one sliding-window MaxSAT
refinement of a deliberately wasteful window. Constraints are ignored:
the figures are about the pool operations, not about SAT checks."""
import random
import time

from arrion.sut import SystemUnderTest
from arrion.alg.ca.divez.pool_manager import PoolManager, FastPoolManager
from arrion.alg.ca.divez.test_case import TestCase


def build(mngr, sut, seed=1):
    rng = random.Random(seed)
    calls = 0
    while mngr.more_tuples_to_cover():
        mngr.fill_pool()
        _, tupl = mngr.pict_heuristic()
        if tupl is None:
            break
        tc = TestCase(sut)
        tc.fix_tuple(tupl)
        while True:
            cands, count = mngr.get_best_pv(tc, set())
            calls += 1
            if count <= 0:
                break
            tc.fix_param(*rng.choice(cands))
        for p in tc.get_unfixed_params():
            tc.fix_param(p, 0)
        mngr.add_test_case(tc)
    return mngr.test_suite_size, calls


def bench_build(domains, strength, max_pool_size):
    sut = SystemUnderTest(domains)
    print(f"model {len(domains)} parameters, t={strength}, "
          f"pool bound {max_pool_size}", flush=True)
    for cls in (PoolManager, FastPoolManager):
        for heuristic in ("exact", "ipog", "approx"):
            kwargs = {"verbose": False} if cls is PoolManager else {}
            mngr = cls(sut, strength, 1, pv_heuristic=heuristic,
                       max_pool_size=max_pool_size, **kwargs)
            start = time.perf_counter()
            size, calls = build(mngr, sut)
            elapsed = time.perf_counter() - start
            print(f"  {cls.__name__:16s} {heuristic:6s} tests {size:5d} "
                  f"value calls {calls:7d}  {elapsed:7.2f} s", flush=True)


def bench_refine():
    sut = SystemUnderTest([3] * 6)
    mngr = PoolManager(sut, 2, 1, maxsat_timeout=30, refine_min_free_tests=1,
                       verbose=False)
    mngr.fill_pool()
    # One test per pool tuple of the first parameter pairs: a wasteful window.
    while mngr.pool_size and mngr.test_suite_size < 40:
        _, tupl = mngr.pict_heuristic()
        tc = TestCase(sut)
        tc.fix_tuple(tupl)
        mngr.add_test_case(tc)
    before = mngr.test_suite_size
    start = time.perf_counter()
    mngr.refine(ignore_intermediate_timeout=True)
    elapsed = time.perf_counter() - start
    print(f"refine: window of {before} tests -> {mngr.test_suite_size} tests "
          f"in {elapsed:.2f} s", flush=True)


if __name__ == "__main__":
    bench_build([6] * 30 + [4] * 30 + [2] * 20, 2, None)
    bench_build([4] * 15 + [3] * 10 + [2] * 5, 3, 100000)
    bench_refine()
