#!/usr/bin/env python3
"""Warm-start rows per second: reading a suite CSV back and adding its
rows to the DIVEZ-its pool manager's native test suite, at 10,000, 50,000
and 200,000 rows.

Run: PYTHONPATH=src python3 bench/bench_warm_start.py [ROWS ...]
The model is built here (30 parameters of 2 to 5 values, no constraints),
so the script needs no benchmark files. Both phases should keep their rate
as the row count grows: adding rows is linear in their number.
"""
import random
import sys
import tempfile
import time
from pathlib import Path

from arrion.sut import SystemUnderTest
from arrion.alg.ca.divez.pool_manager import PoolManager

DEFAULT_ROWS = (10_000, 50_000, 200_000)
DOMAINS = [2 + p % 4 for p in range(30)]
STRENGTH = 2


def make_model():
    names = ["P" + str(p) for p in range(len(DOMAINS))]
    values = {name: ["v" + str(v) for v in range(d)]
              for name, d in zip(names, DOMAINS)}
    return SystemUnderTest(DOMAINS, names, values)


def write_suite(model, n_rows, path):
    rng = random.Random(n_rows)
    rows = [[rng.randrange(d) for d in DOMAINS] for _ in range(n_rows)]
    with open(path, "w") as fh:
        model.print_test_suite(rows, prefix="", fh=fh)
    return rows


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def run(n_rows, folder):
    model = make_model()
    path = Path(folder) / ("ws_" + str(n_rows) + ".csv")
    written = write_suite(model, n_rows, path)

    rows, load_s = timed(lambda: model.load_test_suites([path]))
    assert len(rows) == n_rows
    mngr, add_s = timed(lambda: PoolManager(
        model, STRENGTH, 1, ws_test_suite=rows, maxsat_timeout=10,
        verbose=False))
    stored = mngr._test_suite.test_suite(start=0)
    assert [list(test) for test in stored] == written
    return load_s, add_s


def main(argv):
    sizes = [int(arg) for arg in argv] or list(DEFAULT_ROWS)
    print("rows      read CSV (rows/s)   add to suite (rows/s)   "
          "total (s)", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        for n_rows in sizes:
            load_s, add_s = run(n_rows, folder)
            print("%-9d %-19.0f %-23.0f %.2f" % (
                n_rows, n_rows / load_s, n_rows / add_s, load_s + add_s),
                flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
