#!/usr/bin/env python3
"""Timings of the SUT generator from CNF formulas.

Random 3-SAT formulas with a planted solution stand in for real instances.
Prints one line per figure.
"""
import os
import random
import tempfile
import time

from arrion.sut.gen.gen_sat import (find_satisfiable_subproblem, gen_sut,
                                    simplify)
from clausio.formulas import CNF
from clausio.solvers.sat import Glucose41


def planted_3sat(n_vars, n_clauses, seed):
    rng = random.Random(seed)
    hidden = [0] + [rng.choice((1, -1)) for _ in range(n_vars)]
    clauses = []
    while len(clauses) < n_clauses:
        clause = [v * rng.choice((1, -1))
                  for v in rng.sample(range(1, n_vars + 1), 3)]
        if any(hidden[abs(lit)] * lit > 0 for lit in clause):
            clauses.append(clause)
    return clauses, hidden


def write_cnf(path, n_vars, clauses):
    with open(path, "w") as fh:
        fh.write("p cnf %d %d\n" % (n_vars, len(clauses)))
        fh.writelines(" ".join(map(str, c)) + " 0\n" for c in clauses)


def timed(label, func, *args, **kwargs):
    start = time.perf_counter()
    result = func(*args, **kwargs)
    print("%-58s %8.3f s" % (label, time.perf_counter() - start), flush=True)
    return result


def main():
    with tempfile.TemporaryDirectory() as tmp:
        # simplify: one pass over a large formula under many fixed literals
        n_vars = 200000
        clauses, hidden = planted_3sat(n_vars, 800000, 1)
        formula = CNF()
        formula.add_clauses(clauses)
        # Closed under unit propagation, as the search hands it over.
        solver = Glucose41()
        solver.add_clauses(clauses)
        _, implied = solver.propagate(
            [v * hidden[v] for v in range(1, n_vars + 1, 4)])
        fixed = set(implied)
        print("  fixed literals after propagation: %d" % len(fixed))
        result = timed("simplify 800k clauses, 50k assumed literals", simplify,
                       formula, fixed)
        print("  clauses kept: %d, variables: %d"
              % (len(result.clauses), result.max_var()))

        # gen_sut end to end on an easy instance (accepted on the first try)
        easy = os.path.join(tmp, "easy.cnf")
        clauses, _ = planted_3sat(20000, 60000, 2)
        write_cnf(easy, 20000, clauses)
        timed("gen_sut 20k vars / 60k clauses, first try accepted", gen_sut,
              easy, 60, 30, os.path.join(tmp, "easy.arrion"), min_confl=0)

        # the search loop: harder instance narrowed into a conflict range
        hard = os.path.join(tmp, "hard.cnf")
        clauses, _ = planted_3sat(600, 2400, 3)
        write_cnf(hard, 600, clauses)
        for min_confl, max_confl in ((1, 20000), (50, 2000), (50, 500)):
            random.seed(1)
            start = time.perf_counter()
            try:
                fixed, _ = find_satisfiable_subproblem(
                    hard, 30, min_confl, max_confl, 100, 10, 5,
                    [11, 22, 33, 44, 55], 60)
                outcome = "accepted, %d fixed literals" % len(fixed)
            except ValueError as error:
                outcome = str(error)
            label = ("search 600 vars ratio 4.0, conflicts in [%d, %d]"
                     % (min_confl, max_confl))
            print("%-58s %8.3f s" % (label, time.perf_counter() - start))
            print("  " + outcome, flush=True)


if __name__ == "__main__":
    main()
