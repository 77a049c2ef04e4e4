#!/usr/bin/env python3
"""Throughput of the allowed-tuple checker's ``is_allowed`` on a small
constrained model (spins: 18 parameters, 13 constraints).

Run: bench/bench_checker.py [--benchmarks DIR]
"""
import argparse
import random
import sys
import time

from arrion.sut import ActsParser
from arrion.sut.checkers import SatForbiddenTuplChecker
import benchmark_models

CALLS = 200_000


def random_tuples(model, strength, count, rng):
    tuples = []
    for _ in range(count):
        params = rng.sample(range(model.n_params), strength)
        tuples.append(frozenset(
            (p, rng.randrange(model.params_domains[p])) for p in params))
    return tuples


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchmark_models.add_option(parser)
    args = parser.parse_args(argv)
    casa = args.benchmarks
    model = ActsParser().parse_file(str(casa / "spins.acts"))
    checker = SatForbiddenTuplChecker(model)
    rng = random.Random(1)
    for strength in (2, 3):
        tuples = random_tuples(model, strength, CALLS, rng)
        is_allowed = checker.is_allowed
        begin = time.perf_counter()
        n_allowed = sum(1 for tupl in tuples if is_allowed(tupl))
        elapsed = time.perf_counter() - begin
        print("is_allowed strength=%d: %d calls in %.3f s = %.0f calls/s "
              "(%d allowed)" % (strength, CALLS, elapsed, CALLS / elapsed,
                                n_allowed))


if __name__ == "__main__":
    main(sys.argv[1:])
