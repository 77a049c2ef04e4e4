#!/usr/bin/env python3
"""Checks that IPOG builds the same suites as another source tree.

Every case runs the IPOG command of both trees on the same model, strength,
seed and options, and compares the written suites and the progress output
byte for byte; the times of both runs are printed side by side. Cases: every
CASA model at t=2, gcc, spins and apache at t=3, each with the tie breaks
off and with -bpt -bvt, and the large uniform models 3^500, 3^1000 (t=2) and
10^20 (t=3). The script ends with status 1 if any case differs or fails.

Usage: bench/compare_ipog.py --baseline TREE
           [--models DIR] [--jobs N] [--seeds S ...] [--no-large]
"""
import argparse
import concurrent.futures
import sys
import tempfile
from pathlib import Path

from ipog_runs import (DEFAULT_MODELS, ROOT, run_ipog, seconds_text,
                       write_uniform_model)

T3_MODELS = ["gcc", "spins", "apache"]
# (parameters, values, strength)
LARGE_MODELS = [(500, 3, 2), (1000, 3, 2), (20, 10, 3)]


def cases(models_dir, tmp, seeds, large):
    """(label, model path, strength, ties, seed) of every comparison."""
    casa = sorted(Path(models_dir).glob("*.acts"))
    if not casa:
        sys.exit("no benchmark models in " + str(models_dir))
    runs = [(path, 2) for path in casa]
    runs += [(Path(models_dir, name + ".acts"), 3)
             for name in T3_MODELS]
    if large:
        runs += [(write_uniform_model(tmp, n, d), t)
                 for n, d, t in LARGE_MODELS]
    for path, strength in runs:
        yield (path.stem, path, strength, False, 1)
        for seed in seeds:
            yield (path.stem, path, strength, True, seed)


def compare(baseline, case):
    _, path, strength, ties, seed = case
    before = run_ipog(baseline, path, strength, ties, seed)
    after = run_ipog(ROOT, path, strength, ties, seed)
    same = (before.status == after.status == "ok"
            and before.suite == after.suite and before.log == after.log)
    size = after.suite.count(b"\n") - 1 if after.status == "ok" else -1
    return before, after, same, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", required=True,
                        help="root of the source tree to compare with")
    parser.add_argument("--models", default=str(DEFAULT_MODELS),
                        help="folder that holds the benchmark models "
                             "(*.acts; default: bench/models/casa)")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--seeds", type=int, nargs="+", default=[1],
                        help="seeds of the runs with tie breaks")
    parser.add_argument("--no-large", dest="large", action="store_false",
                        help="leave out the large uniform models")
    args = parser.parse_args()
    if not Path(args.baseline, "src", "arrion").is_dir():
        sys.exit("no arrion sources under " + args.baseline)

    n_bad = 0
    print("%-10s %2s %-9s %5s | %10s %10s | %s" % (
        "model", "t", "ties", "size", "before [s]", "after [s]", "suite"))
    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        all_cases = list(cases(args.models, tmp, args.seeds, args.large))
        results = pool.map(lambda case: compare(args.baseline, case),
                           all_cases)
        for case, (before, after, same, size) in zip(all_cases, results):
            label, _, strength, ties, seed = case
            if not same:
                n_bad += 1
            print("%-10s %2d %-9s %5d | %10s %10s | %s" % (
                label, strength, "seed %d" % seed if ties else "off", size,
                seconds_text(before), seconds_text(after),
                "same" if same else "DIFFERENT"), flush=True)
            if after.status == "error":
                print(after.log, file=sys.stderr)
    print("%d of %d cases differ" % (n_bad, len(all_cases)))
    sys.exit(1 if n_bad else 0)


if __name__ == "__main__":
    main()
