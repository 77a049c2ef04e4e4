#!/usr/bin/env python3
"""Throughput of IPOG's native tuple pool on a strength-3 model of 20
parameters with 10 values each: tuples touched per second by
selectBestValue and removeTuples, for the step that adds the last
parameter (171 blocks of 1,000 tuples) and one in the middle."""
import random
import time

from arrion.alg.ca.ipog import fast_pool

N_PARAMS, N_VALUES, STRENGTH = 20, 10, 3
DOMAINS = [N_VALUES] * N_PARAMS


def run_step(p, calls, rng):
    prev = list(range(p))
    h = fast_pool.newTuplesPool(DOMAINS, STRENGTH, prev, p)
    n_blocks = len(prev) * (len(prev) - 1) // 2
    tests = [[rng.randrange(N_VALUES) for _ in range(p)] + [-1] * (N_PARAMS - p)
             for _ in range(calls)]
    pvs = list(range(N_VALUES))

    start = time.perf_counter()
    for test in tests:
        fast_pool.selectBestValue(h, test, pvs)
    select_time = time.perf_counter() - start
    # Every block still has uncovered tuples, so each call reads one byte
    # per block and candidate value.
    select_touched = calls * n_blocks * len(pvs)

    # Fresh pools in batches small enough that no block fills up, so each
    # call really visits one byte per block.
    batch = 500
    remove_time = 0.0
    for first in range(0, calls, batch):
        h = fast_pool.newTuplesPool(DOMAINS, STRENGTH, prev, p)
        start = time.perf_counter()
        for i, test in enumerate(tests[first:first + batch]):
            fast_pool.removeTuples(h, test, i % N_VALUES)
        remove_time += time.perf_counter() - start
    remove_touched = calls * n_blocks

    print(f"step p={p}: {n_blocks} blocks, {fast_pool.numTuples(h)} tuples, {calls} calls")
    print(f"  selectBestValue: {select_time / calls * 1e6:8.2f} us/call, "
          f"{select_touched / select_time / 1e6:8.1f} M tuples touched/s")
    print(f"  removeTuples:    {remove_time / calls * 1e6:8.2f} us/call, "
          f"{remove_touched / remove_time / 1e6:8.1f} M tuples touched/s")


def main():
    rng = random.Random(1)
    for p in (10, 19):
        run_step(p, 20000, rng)


if __name__ == "__main__":
    main()
