#!/usr/bin/env python3
"""Time to validate a valid strength-3 suite of 20 parameters of 5 values.

The suite is a covering array built by composing the 125-row orthogonal
array of the polynomials of degree <= 2 over GF(5) (6 columns) with a
seeded family of maps from the 20 parameters onto those 6 columns that
separates every 3 parameters. All tuples are covered, so the scan makes
no SAT call; the forbidden check makes one per test.

Run: PYTHONPATH=src python3 bench/bench_validation.py
"""
import itertools
import random
import time

from arrion.sut import SystemUnderTest
from arrion.sut.test_suite import FastTestSuite
from arrion.val import TupleNotFoundError, validate_test_suite

N_PARAMS, N_VALUES, STRENGTH = 20, 5, 3


def orthogonal_array():
    """Rows (f(0), ..., f(4), a) for every f = a x^2 + b x + c over GF(5)."""
    return [[(a * x * x + b * x + c) % 5 for x in range(5)] + [a]
            for a in range(5) for b in range(5) for c in range(5)]


def separating_maps(rng):
    """Maps parameter -> column such that each 3 parameters meet 3 columns
    under at least one map."""
    pending = set(itertools.combinations(range(N_PARAMS), STRENGTH))
    maps = []
    while pending:
        column_of = [rng.randrange(6) for _ in range(N_PARAMS)]
        separated = {t for t in pending
                     if len({column_of[p] for p in t}) == STRENGTH}
        if separated:
            maps.append(column_of)
            pending -= separated
    return maps


def covering_array():
    rows = orthogonal_array()
    return [[row[column_of[p]] for p in range(N_PARAMS)]
            for column_of in separating_maps(random.Random(1))
            for row in rows]


def main():
    model = SystemUnderTest([N_VALUES] * N_PARAMS)
    tests = covering_array()
    n_tuples = model.total_num_tupls(STRENGTH)
    print("suite: %d tests, %d value tuples of strength %d"
          % (len(tests), n_tuples, STRENGTH))

    begin = time.perf_counter()
    result = validate_test_suite(model, tests, STRENGTH)
    elapsed = time.perf_counter() - begin
    print("validate_test_suite(list): %.3f s, result %s" % (elapsed, result))

    suite = FastTestSuite(model)
    for test in tests:
        suite.add_test(test)
    begin = time.perf_counter()
    result = validate_test_suite(model, suite, STRENGTH)
    elapsed = time.perf_counter() - begin
    print("validate_test_suite(FastTestSuite): %.3f s, result %s"
          % (elapsed, result))

    # Every other test dropped: the tuples left uncovered cost one SAT
    # call each; counted with fail_first off.
    begin = time.perf_counter()
    try:
        validate_test_suite(model, tests[::2], STRENGTH, fail_first=False)
        message = "no tuple uncovered"
    except TupleNotFoundError as error:
        message = str(error)
    elapsed = time.perf_counter() - begin
    print("validate_test_suite(half the tests): %.3f s, %s"
          % (elapsed, message))

if __name__ == "__main__":
    main()
