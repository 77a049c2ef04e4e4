#!/usr/bin/env python3
"""Encoding time and size of the covering-array encodings, and the time the
linear MaxSAT solver needs to prove the optimum of small models.

Run: PYTHONPATH=src python3 bench/bench_enc.py
"""
import contextlib
import io
import time

from clausio.formulas import CNF

from arrion.enc.ca.maxsat import encode_maxsat
from arrion.enc.ca.sat import encode_sat
from arrion.enc.linear import IncrementalLinearMaxSat, LinearMaxSat
from arrion.enc.tn.maxsat import encode_tuple_number_maxsat_one_test
from arrion.sut.sut import SystemUnderTest

REPEATS = 5


def model(domains):
    sut = SystemUnderTest(list(domains))
    sut.set_constraints(CNF())
    return sut


def best_time(func):
    best, result = float("inf"), None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = func()
        best = min(best, time.perf_counter() - start)
    return best, result


def bench_encodings():
    sut = model([3] * 10)
    print("Encoding, strength 2, 10 parameters of 3 values, ub 20 (best of %d):" % REPEATS)
    seconds, (lb, formula, _) = best_time(lambda: encode_sat(sut, 20, 2, return_cvars=True))
    print("  SAT:      %7.1f ms  lb %d  vars %6d  clauses %6d"
          % (seconds * 1e3, lb, formula.max_var(), len(formula.clauses)))
    for enc in ("ccx", "cx", "ccx-a1"):
        seconds, (lb, formula) = best_time(lambda: encode_maxsat(sut, 20, 2, enc=enc))
        print("  %-8s: %7.1f ms  lb %d  vars %6d  hard %6d  soft %d"
              % (enc, seconds * 1e3, lb, formula.max_var(), len(formula.hard_clauses),
                 len(formula.soft_clauses)))


def bench_linear():
    print("LinearMaxSat to the proved optimum, domains [2, 3, 2, 4]:")
    sut = model([2, 3, 2, 4])
    for strength, ub in ((2, 20), (3, 40)):
        for enc in ("ccx", "cx", "ccx-a1"):
            start = time.perf_counter()
            lb, formula = encode_maxsat(sut, ub, strength, enc=enc)
            encoded = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                cost = LinearMaxSat(formula, verbose=False).solve()
            solved = time.perf_counter()
            print("  t=%d ub=%d %-7s lb %2d cost %s  encode %6.1f ms  solve %6.1f ms"
                  % (strength, ub, enc, lb, cost, (encoded - start) * 1e3,
                     (solved - encoded) * 1e3))
    sut = model([2, 2, 2, 2, 2])
    lb, formula = encode_maxsat(sut, 12, 3)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        cost = LinearMaxSat(formula, verbose=False).solve()
    print("  t=3 ub=12 on 2^5: lb %d, cost %s (suite of %d), solve %.1f ms"
          % (lb, cost, lb + cost, (time.perf_counter() - start) * 1e3))


def bench_one_test():
    sut = model([3] * 10)
    start = time.perf_counter()
    formula, cvars = encode_tuple_number_maxsat_one_test(sut, 2)
    encoded = time.perf_counter()
    msat = IncrementalLinearMaxSat(formula, verbose=False)
    assumptions, tests = [], 0
    with contextlib.redirect_stdout(io.StringIO()):
        while cvars:
            msat.solve(assumptions=assumptions)
            model_ = msat.get_model()
            covered = [key for key, var in cvars.items() if model_[var - 1] > 0]
            for key in covered:
                assumptions.append(-cvars.pop(key))
            tests += 1
    print("One-test encoding, strength 2, 3^10: encode %.1f ms, %d tests greedily in %.1f ms"
          % ((encoded - start) * 1e3, tests, (time.perf_counter() - encoded) * 1e3))


if __name__ == "__main__":
    bench_encodings()
    bench_linear()
    bench_one_test()
