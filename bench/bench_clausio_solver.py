#!/usr/bin/env python3
"""Throughput of the SAT layer from Python.

1. Assumption solves on a small constraint formula (10 parameters of 4
   values with exactly-one clauses and 20 random binary constraints, two
   assumption literals per call): solves per second, with the default
   settings and with random phases ("rnd-pol-freq" 0.5) drawn before each solve.
2. Loading 1,000,000 random ternary clauses with one add_clauses call.
"""

import itertools
import random
import time

from clausio.solvers.sat import Glucose41


def constraint_formula(rng, n_params=10, n_values=4, n_constraints=20):
    def x(p, v):
        return p * n_values + v + 1

    clauses = []
    for p in range(n_params):
        lits = [x(p, v) for v in range(n_values)]
        clauses.append(lits)
        clauses.extend([-a, -b] for a, b in itertools.combinations(lits, 2))
    for _ in range(n_constraints):
        p, q = rng.sample(range(n_params), 2)
        clauses.append([-x(p, rng.randrange(n_values)), -x(q, rng.randrange(n_values))])
    return clauses, n_params * n_values


def bench_assumption_solves(seconds=3.0, rnd_pol_freq=0.0):
    rng = random.Random(1)
    clauses, n_vars = constraint_formula(rng)
    solver = Glucose41(seed=1)
    solver.set_incremental()
    solver.add_clauses(clauses)
    solver.set("rnd-pol-freq", rnd_pol_freq)
    # Two values of two different parameters, as an allowed-pair check asks.
    queries = []
    for _ in range(10000):
        p, q = rng.sample(range(10), 2)
        queries.append([p * 4 + rng.randrange(4) + 1, q * 4 + rng.randrange(4) + 1])
    solve = solver.solve
    count = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        for assumptions in queries:
            solve(assumptions)
        count += len(queries)
    elapsed = time.perf_counter() - start
    print("assumption solves, rnd-pol-freq %.1f: %.0f solves/s (%d solves in %.2f s)"
          % (rnd_pol_freq, count / elapsed, count, elapsed))


def bench_add_clauses(n_clauses=1_000_000, n_vars=100_000):
    rng = random.Random(2)
    clauses = [[rng.choice((-1, 1)) * rng.randint(1, n_vars) for _ in range(3)]
               for _ in range(n_clauses)]
    solver = Glucose41()
    start = time.perf_counter()
    solver.add_clauses(clauses)
    elapsed = time.perf_counter() - start
    print("add_clauses: %d ternary clauses in %.3f s" % (n_clauses, elapsed))


if __name__ == "__main__":
    bench_assumption_solves()
    bench_assumption_solves(rnd_pol_freq=0.5)
    bench_add_clauses()
