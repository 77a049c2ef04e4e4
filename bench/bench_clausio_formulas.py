#!/usr/bin/env python3
"""Formula throughput: adding, writing and reading back 1,000,000 ternary clauses."""

import os
import random
import tempfile
import time

from clausio.formulas import CNF
from clausio.formulas.loaders import load_cnf


def timed(label, action):
    start = time.perf_counter()
    result = action()
    print("%s: %.3f s" % (label, time.perf_counter() - start))
    return result


def main(n_clauses=1_000_000, n_vars=100_000):
    rng = random.Random(1)
    clauses = [[rng.choice((-1, 1)) * rng.randint(1, n_vars) for _ in range(3)]
               for _ in range(n_clauses)]
    formula = CNF()
    timed("CNF.add_clauses, %d clauses" % n_clauses, lambda: formula.add_clauses(clauses))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "f.cnf")
        timed("write_dimacs_file", lambda: formula.write_dimacs_file(path))
        back = timed("load_cnf", lambda: load_cnf(path))
    assert back.clauses == formula.clauses


if __name__ == "__main__":
    main()
