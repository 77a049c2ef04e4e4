#!/usr/bin/env python3
"""Orig DIVEZ-its: suite size and wall time on realistic models.

Each case builds a suite from an ACTS model of the benchmark folder, once
without refinement and, for strength 2, once with sliding-window MaxSAT
refinement; the generator's progress lines are discarded, and the suite is
validated after the clock has stopped.
Usage: bench/bench_divez_orig.py [--benchmarks DIR] [model ...]
"""
import argparse
import contextlib
import io
import sys
import time

from arrion.alg.ca.divez_orig import RAZOVudeOrig
from arrion.sut import ActsParser
from arrion.val import validate_test_suite
import benchmark_models

# model -> strengths to run
CASES = {
    "spins": (2, 3),
    "Syn_3": (2, 3),
    "bugzilla": (2, 3),
    "Syn_1": (2,),
    "Syn_10": (2,),
}
REFINE = dict(maxsat_timeout=5, intermediate_maxsat_timeout=2,
              maxsat_lits_threshold=200000)


def run_case(sut, strength, run_args):
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        suite = RAZOVudeOrig(sut, strength=strength, seed=1).run(**run_args)
    elapsed = time.perf_counter() - start
    validate_test_suite(sut, suite, strength)
    return len(suite), elapsed


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchmark_models.add_option(parser)
    parser.add_argument("model", nargs="*",
                        help="model names (default: " + ", ".join(CASES)
                             + ")")
    args = parser.parse_args(argv)
    casa = args.benchmarks
    print("%-10s %2s %-7s %6s %9s" % ("model", "t", "refine", "size",
                                      "time (s)"))
    for name in args.model or list(CASES):
        sut = ActsParser().parse_file(str(casa / (name + ".acts")))
        for strength in CASES.get(name, (2,)):
            variants = [("no", {})]
            if strength == 2:
                variants.append(("yes", REFINE))
            for label, run_args in variants:
                size, elapsed = run_case(sut, strength, run_args)
                print("%-10s %2d %-7s %6d %9.2f" % (name, strength, label,
                                                    size, elapsed),
                      flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
