#!/usr/bin/env python3
"""The DIVEZ pool managers: get_best_pv and add_test_case of fast_pool_mngr
on pools of 1,000,000 tuples over 20 parameters of 10 values (strength 3:
1,000 t-sets; strength 4: 100 t-sets, where the pool walk wins more
often), the memory per pooled tuple of both managers, and get_best_pv
through whole greedy tests on the gcc model at strength 3 (1.3 million
t-sets).

Run: bench/bench_fast_pool_mngr.py [--benchmarks DIR]
"""
import argparse
import gc
import math
import random
import sys
import time

import psutil

from arrion.sut import ActsParser

from arrion.alg.ca.divez import fast_pool_mngr as fm
from arrion.alg.ca.divez import fast_pool_mngr_naive as fn
import benchmark_models

N_PARAMS, N_VALUES, STRENGTH = 20, 10, 3  # STRENGTH: memory comparison
DOMAINS = [N_VALUES] * N_PARAMS
POOL_BOUND = 1_000_000


def rss():
    gc.collect()
    return psutil.Process().memory_info().rss


def timed(fn_, repeats):
    start = time.perf_counter()
    for _ in range(repeats):
        fn_()
    return (time.perf_counter() - start) / repeats


def bench_get_best_pv(h, rng, strength, entries):
    print("  get_best_pv (candidates: every unassigned parameter, all its values)")
    for n_assigned in (0, 2, 3, 5, 10, 15, 19):
        assigned = rng.sample(range(N_PARAMS), n_assigned)
        partial = [-1] * N_PARAMS
        for p in assigned:
            partial[p] = rng.randrange(N_VALUES)
        params = [p for p in range(N_PARAMS) if partial[p] == -1]
        vals = [list(range(N_VALUES)) for _ in params]
        per_call = timed(lambda: fm.get_best_pv(h, partial, params, vals), 20)
        estimate = math.comb(n_assigned, strength - 1) * len(params)
        way = "key lookups" if entries > estimate else "pool walk"
        print(f"    {n_assigned:2d} assigned, {len(params):2d} candidates: "
              f"{per_call * 1e3:8.3f} ms/call ({way})")


def bench_add_test_case(h, rng, calls):
    tests = [[rng.randrange(N_VALUES) for _ in range(N_PARAMS)] for _ in range(calls)]
    start = time.perf_counter()
    marked = sum(fm.add_test_case(h, t) for t in tests)
    per_call = (time.perf_counter() - start) / calls
    print(f"  add_test_case (complete random tests): {per_call * 1e3:8.3f} ms/call, "
          f"{marked / calls:.0f} tuples marked per call")


def loaded_sets(domains, strength, bound):
    """t-sets that fill_pool loads on an untouched model whose t-sets all
    have the same size: whole t-sets until the bound is reached."""
    size = domains[0] ** strength
    return min(math.comb(len(domains), strength), -(-bound // size))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchmark_models.add_option(parser)
    args = parser.parse_args(argv)
    casa = args.benchmarks
    rng = random.Random(1)
    keep = []  # every pool stays alive so that freed memory is not reused

    # The naive manager always loads the whole model: a smaller one for
    # the comparison of the two.
    small = [N_VALUES] * 12
    n_small = loaded_sets(small, STRENGTH, 1 << 62) * N_VALUES ** STRENGTH
    before = rss()
    keep.append(fm.newFastPoolManager(small, STRENGTH))
    fm.fill_pool(keep[-1])
    fast_bytes = (rss() - before) / n_small
    before = rss()
    keep.append(fn.newFastPoolManagerNaive(small, STRENGTH))
    start = time.perf_counter()
    keep[-1].fill_pool()
    naive_time = time.perf_counter() - start
    naive_bytes = (rss() - before) / n_small
    print(f"12 parameters x {N_VALUES} values, strength {STRENGTH}, {n_small} tuples:")
    print(f"  fast_pool_mngr:       {fast_bytes:8.2f} bytes per pooled tuple")
    print(f"  fast_pool_mngr_naive: {naive_bytes:8.2f} bytes per pooled tuple "
          f"(loaded in {naive_time:.2f} s)")

    for strength in (3, 4):
        print(f"{N_PARAMS} parameters x {N_VALUES} values, strength {strength}, "
              f"pool bound {POOL_BOUND}:")
        before = rss()
        start = time.perf_counter()
        h = fm.newFastPoolManager(DOMAINS, strength, POOL_BOUND)
        fm.fill_pool(h)
        keep.append(h)
        entries = loaded_sets(DOMAINS, strength, POOL_BOUND)
        n_tuples = entries * N_VALUES ** strength
        print(f"  fast_pool_mngr: {n_tuples} tuples in {entries} t-sets loaded in "
              f"{time.perf_counter() - start:.3f} s, "
              f"{(rss() - before) / n_tuples:.2f} bytes per pooled tuple")
        bench_get_best_pv(h, rng, strength, entries)
        bench_add_test_case(h, rng, 200)
    del keep
    bench_gcc(casa / "gcc.acts", rng)


def bench_gcc(model_path, rng, n_tests_before=(0, 40)):
    """Per-call time of get_best_pv while one test is built parameter by
    parameter (every free parameter a candidate), on a fresh pool and on
    one that random tests have already thinned out."""
    domains = ActsParser().parse_file(str(model_path)).params_domains
    n = len(domains)
    for n_tests in n_tests_before:
        h = fm.newFastPoolManager(domains, 3)
        start = time.perf_counter()
        fm.fill_pool(h)
        loaded = time.perf_counter() - start
        for _ in range(n_tests):
            fm.add_test_case(h, [rng.randrange(d) for d in domains])
        order = rng.sample(range(n), n)
        partial = [-1] * n
        for p in order[:2]:
            partial[p] = rng.randrange(domains[p])
        spent, calls = 0.0, 0
        for p in order[2:]:
            params = [q for q in range(n) if partial[q] == -1]
            vals = [list(range(domains[q])) for q in params]
            start = time.perf_counter()
            fm.get_best_pv(h, partial, params, vals)
            spent += time.perf_counter() - start
            calls += 1
            partial[p] = rng.randrange(domains[p])
        print(f"gcc ({n} parameters), strength 3, loaded in {loaded:.2f} s, "
              f"{n_tests} tests added: get_best_pv {spent / calls * 1e3:8.3f} ms/call, "
              f"{spent:.2f} s for one test ({calls} calls)")
        del h


if __name__ == "__main__":
    main(sys.argv[1:])
