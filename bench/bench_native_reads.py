#!/usr/bin/env python3
"""Per-call cost of the hot native reads: fast_ts.isCovered,
fast_pool.selectBestValue, fast_pool.checkCoverage and
fast_pool_mngr.get_best_pv, with arguments like the generators pass.

    PYTHONPATH=src python3 bench/bench_native_reads.py
    PYTHONPATH=src python3 bench/bench_native_reads.py --against ../baseline/src

With --against, both trees are measured in alternating child processes
(median of the rounds) and the ratio this/other is printed per read. With
--instructions the cost is counted in instructions under callgrind
inside each native procedure (repeatable on a busy machine); build both
trees' modules with -DCMAKE_BUILD_TYPE=RelWithDebInfo (symbols kept) and
point at src folders holding them:

    python3 bench/bench_native_reads.py --instructions --this SRC --against SRC
"""
import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 5


def reads():
    """Name -> zero-argument call of every measured read."""
    from arrion.alg.ca.divez import fast_pool_mngr as fm
    from arrion.alg.ca.ipog import fast_pool as fp
    from arrion.sut import fast_ts as ts

    rng = random.Random(1)
    domains = [4] * 12
    suite = ts.newTestSuite(domains)
    for _ in range(300):
        ts.addTestCase(suite, [rng.randrange(4) for _ in domains])
    tupls = [[(p, rng.randrange(4)) for p in sorted(rng.sample(range(12), 3))]
             for _ in range(64)]
    it = iter(range(1 << 62))

    # IPOG extending a strength-3 model of 10 parameters with 5 values.
    pool = fp.newTuplesPool([5] * 11, 3, list(range(10)), 10)
    test = [rng.randrange(5) for _ in range(10)] + [-1]
    pvs = list(range(5))

    # DIVEZ choosing the next pair on a strength-2 model of 20 parameters.
    mngr = fm.newFastPoolManager([3] * 20, 2)
    fm.fill_pool(mngr)
    partial = [rng.randrange(3) for _ in range(10)] + [-1] * 10
    params = list(range(10, 20))
    vals = [[0, 1, 2] for _ in params]
    return {
        "isCovered": (lambda: ts.isCovered(suite, tupls[next(it) & 63]), 20000),
        "selectBestValue": (lambda: fp.selectBestValue(pool, test, pvs), 5000),
        "checkCoverage": (lambda: fp.checkCoverage(pool, test, 2), 5000),
        "get_best_pv": (lambda: fm.get_best_pv(mngr, partial, params, vals), 5000),
    }


def per_call(fn, calls):
    """Best of three timed loops, in nanoseconds per call."""
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter_ns()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter_ns() - start) / calls)
    return best


def measure():
    return {name: per_call(fn, calls) for name, (fn, calls) in reads().items()}


def run_calls(name, calls):
    for read, (fn, _) in reads().items():
        if name in (read, "all"):
            for _ in range(calls):
                fn()


# Native entry point of each read, as callgrind names it: a procedure
# template instance, or a hand-written vectorcall function.
NATIVE_NAMES = {"isCovered": "isCovered", "selectBestValue": "selectBestValue",
                "checkCoverage": "checkCoverage", "get_best_pv": "getBestPv"}


def instructions_per_call(src, calls=5000):
    """Instructions inside each read's native procedure (binding, checks,
    work and result), per call, counted by callgrind. The modules under
    `src` must keep their symbols (a RelWithDebInfo build)."""
    env = dict(os.environ, PYTHONPATH=src, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        sys.executable, __file__, "--calls", "all", str(calls)],
                       env=env, check=True, capture_output=True)
        report = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                                check=True, capture_output=True, text=True).stdout
    costs = {}
    for name, native in NATIVE_NAMES.items():
        entry = re.compile(r"procedure<\(anonymous namespace\)::k\w+, &\(anonymous namespace\)::%s>"
                           r"|\(anonymous namespace\)::%s\(_object\*" % (native, native))
        # The first line of a function is its whole inclusive cost.
        line = next((ln for ln in report.splitlines() if entry.search(ln)), None)
        if line is None:
            sys.exit("no callgrind entry for %s in %s: build the modules with "
                     "-DCMAKE_BUILD_TYPE=RelWithDebInfo to keep their symbols"
                     % (native, src))
        costs[name] = int(line.split()[0].replace(",", "")) / calls
    return costs


def child(src):
    env = dict(os.environ, PYTHONPATH=src)
    done = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.splitlines()[-1])  # after the progress line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", help="src folder of another tree to compare with")
    parser.add_argument("--this", help="src folder measured (default: this tree)")
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions under callgrind instead of timing")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--calls", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure()))
        return
    if args.calls:
        run_calls(args.calls[0], int(args.calls[1]))
        return
    here = args.this or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    if args.instructions:
        this = instructions_per_call(here)
        other = instructions_per_call(args.against or here)
        print("%-16s %12s %12s %7s" % ("read", "this instr", "other instr", "ratio"))
        for name, a in this.items():
            print("%-16s %12.0f %12.0f %7.3f" % (name, a, other[name], a / other[name]))
        return
    if not args.against:
        for name, ns in measure().items():
            print("%-16s %9.0f ns/call" % (name, ns))
        return
    runs = {"this": [], "other": []}
    for _ in range(ROUNDS):
        runs["this"].append(child(here))
        runs["other"].append(child(args.against))
    print("%-16s %12s %12s %7s" % ("read", "this ns", "other ns", "ratio"))
    for name in runs["this"][0]:
        a = statistics.median(r[name] for r in runs["this"])
        b = statistics.median(r[name] for r in runs["other"])
        print("%-16s %12.0f %12.0f %7.3f" % (name, a, b, a / b))


if __name__ == "__main__":
    main()
