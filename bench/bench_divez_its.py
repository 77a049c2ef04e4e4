#!/usr/bin/env python3
"""DIVEZ-its suite size and wall time on realistic models.

Each case builds one suite with `RAZOVude.run` (progress lines off) and
validates it after the clock has stopped. The last lines time the parallel
master's splitting of a large tuple space into job ranges.
Usage: bench/bench_divez_its.py [--benchmarks DIR] [case ...]
"""
import argparse
import sys
import time

from arrion.sut import ActsParser, fast_tupls
from arrion.val import validate_test_suite
from arrion.alg.ca.divez import RAZOVude
import benchmark_models

# name -> (model file, strength, constructor options, run options)
CASES = {
    "spins t=2 py": ("spins.acts", 2, {}, {}),
    "spins t=3 py": ("spins.acts", 3, {}, {}),
    "spins t=3 fast": ("spins.acts", 3, {"pool_impl": "fast"}, {}),
    "bugzilla t=2 py": ("bugzilla.acts", 2, {}, {}),
    "bugzilla t=2 fast": ("bugzilla.acts", 2, {"pool_impl": "fast"}, {}),
    "Syn_1 t=2 py": ("Syn_1.acts", 2, {}, {}),
    "Syn_1 t=2 fast": ("Syn_1.acts", 2, {"pool_impl": "fast"}, {}),
    "Syn_1 t=2 py pool 2000": ("Syn_1.acts", 2, {}, {"max_pool_size": 2000}),
    "Syn_1 t=2 fast pool 2000": ("Syn_1.acts", 2, {"pool_impl": "fast"},
                                 {"max_pool_size": 2000}),
    "spins t=2 py refine": ("spins.acts", 2, {},
                            {"maxsat_timeout": 10,
                             "maxsat_lits_threshold": 2000,
                             "refine_min_free_tests": 2}),
    "apache t=2 fast": ("apache.acts", 2, {"pool_impl": "fast"}, {}),
    "gcc t=2 py": ("gcc.acts", 2, {}, {}),
    "gcc t=2 fast": ("gcc.acts", 2, {"pool_impl": "fast"}, {}),
    "bugzilla t=3 fast": ("bugzilla.acts", 3, {"pool_impl": "fast"}, {}),
}


def run_case(models, name):
    fname, strength, options, run_options = CASES[name]
    model = ActsParser().parse_file(str(models / fname))
    start = time.perf_counter()
    driver = RAZOVude(model, strength, **options)
    suite = driver.run(verbose=False, **run_options)
    elapsed = time.perf_counter() - start
    try:
        validate_test_suite(model, list(suite), strength)
        verdict = "valid"
    except Exception as err:  # report, do not stop the other cases
        verdict = "INVALID: " + str(err)[:60]
    print("%-28s tests %5d  time %8.2f s  %s"
          % (name, len(suite), elapsed, verdict), flush=True)


def bench_splitting(models):
    model = ActsParser().parse_file(str(models / "gcc.acts"))
    for strength, chunk in ((2, 1000), (3, 100000)):
        start = time.perf_counter()
        n_jobs = 1 + sum(1 for _ in fast_tupls.iterChunkTuples(
            model.params_domains, strength, chunk))
        elapsed = time.perf_counter() - start
        print("%-28s jobs  %5d  time %8.2f s"
              % ("split gcc t=%d chunk %d" % (strength, chunk), n_jobs,
                 elapsed), flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchmark_models.add_option(parser)
    parser.add_argument("case", nargs="*",
                        help="cases to run, among: " + "; ".join(CASES)
                             + " (default: all, then the splitting times)")
    args = parser.parse_args(argv)
    unknown = [name for name in args.case if name not in CASES]
    if unknown:
        parser.error("unknown case: " + unknown[0])
    for name in args.case or CASES:
        run_case(args.benchmarks, name)
    if not args.case:
        bench_splitting(args.benchmarks)


if __name__ == "__main__":
    main(sys.argv[1:])
