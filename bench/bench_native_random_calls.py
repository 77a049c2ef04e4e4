#!/usr/bin/env python3
"""Long random-call runs; reports any child process that did not end
normally.

    PYTHONPATH=src python3 bench/bench_native_random_calls.py [calls per module]
    PYTHONPATH=src python3 bench/bench_native_random_calls.py --memory \\
        [runs] [calls per run] [first seed] [address space in MB]

The first form runs the five native modules and clausio's solvers and
formulas (100,000 calls each by default). The second runs clausio alone
under an address-space limit (default: 20 runs of 20,000 calls, 4096 MB,
seeds from the clock), once with and once without literals that change
their list, and gives the exceptions the calls raised, by kind.
"""
import collections
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from test_native_random_calls import MODULES, run_module  # noqa: E402

# Children at once under the address-space limit: each may hold all of it.
MEMORY_RUNS_AT_ONCE = 3


def all_modules(calls):
    failed = False
    for module in MODULES:
        start = time.perf_counter()
        deaths, _ = run_module(module, calls, seeds=8)
        print("%-22s %7d calls  %5.1f s  %s" % (
            module, calls, time.perf_counter() - start,
            "ok" if not deaths else "DIED: %r" % deaths))
        failed = failed or bool(deaths)
    return failed


def clausio_under_memory_limit(runs, calls, first_seed, megabytes):
    failed = False
    for variant in ((), ("--no-self-changing",)):
        options = ("--address-space", str(megabytes)) + variant
        start = time.perf_counter()
        deaths, raised = [], collections.Counter()
        for seed in range(first_seed, first_seed + runs, MEMORY_RUNS_AT_ONCE):
            batch = min(MEMORY_RUNS_AT_ONCE, first_seed + runs - seed)
            batch_deaths, batch_raised = run_module(
                "clausio", calls * batch, batch, first_seed=seed, options=options,
                timeout=3600)
            deaths += batch_deaths
            raised += batch_raised
        print("clausio, %d MB, %s: %d runs x %d calls (seeds %d-%d), %.1f s, %s" % (
            megabytes, "no self-changing lists" if variant else "self-changing lists",
            runs, calls, first_seed, first_seed + runs - 1, time.perf_counter() - start,
            "no death" if not deaths else "DIED: %r" % deaths))
        for kind, count in sorted(raised.items()):
            print("    %-38s %8d" % (kind, count))
        failed = failed or bool(deaths)
    return failed


def main(argv):
    if argv[:1] == ["--memory"]:
        args = [int(a) for a in argv[1:]]
        runs, calls, first_seed, megabytes = args + [20, 20_000, int(time.time()) % 10**6,
                                                     4096][len(args):]
        failed = clausio_under_memory_limit(runs, calls, first_seed, megabytes)
    else:
        failed = all_modules(int(argv[0]) if argv else 100_000)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main(sys.argv[1:])
