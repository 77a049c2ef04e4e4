#!/usr/bin/env python3
"""Model hot paths: constr2cnf on a large model, x() calls, tuple enumeration,
reading a large ACTS model.

Run: PYTHONPATH=src python3 bench/bench_sut.py
"""
import io
import itertools
import random
import time

from clausio.formulas import CNF

from arrion.sut import ActsParser, SystemUnderTest

N_PARAMS = 1000
N_VALUES = 10
N_CLAUSES = 5000


def timed(label, func, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = func()
        best = min(best, time.perf_counter() - start)
    print(f"{label:<55s} {best * 1000:9.1f} ms")
    return result


def large_model():
    rng = random.Random(1)
    model = SystemUnderTest([N_VALUES] * N_PARAMS)
    constraints = CNF()
    for _ in range(N_CLAUSES):
        params = rng.sample(range(N_PARAMS), 3)
        constraints.add_clause([
            model.x(0, p, rng.randrange(N_VALUES)) * rng.choice((1, -1))
            for p in params])
    model.set_constraints(constraints)
    return model


def large_acts_text(n_params=16000, n_constraints=1600):
    """A model with names holding blanks and values holding brackets,
    whose constraints name parameters all over the declarations."""
    rng = random.Random(1)
    lines = ["[Parameter]"]
    lines += ["P %d (enum) : a, b (%d), c" % (p, p) for p in range(n_params)]
    lines.append("[Constraint]")
    for c in range(n_constraints):
        lits = []
        for p in rng.sample(range(n_params), 3):
            value = rng.choice(["a", "b (%d)" % p, '"c"'])
            lits.append("(P %d %s %s)" % (p, rng.choice(("==", "!=")), value))
        lines.append("C%d: " % c + " || ".join(lits))
    return "\n".join(lines) + "\n"


def main():
    text = large_acts_text()
    timed("ActsParser, 16000 params, 1600 constraints",
          lambda: ActsParser().parse_file(io.StringIO(text)))

    model = large_model()
    cnf = timed(f"constr2cnf, {N_PARAMS} params x {N_VALUES} values, "
                f"{N_CLAUSES} clauses", model.constr2cnf)
    print(f"  -> {len(cnf.clauses)} clauses, max_var {cnf.max_var()}")

    suite = CNF()
    suite.set_minimum_vars(model.n_xvars(10))
    timed("constr2cnf into one formula, 10 tests",
          lambda: [model.constr2cnf(suite, t) for t in range(10)], repeat=1)

    x = model.x
    n_calls = 1_000_000
    timed(f"x(t, p, v), {n_calls} calls, generated layout",
          lambda: [x(5, p % N_PARAMS, p % N_VALUES)
                   for p in range(n_calls)])
    given = SystemUnderTest([N_VALUES] * N_PARAMS, xvars=[
        [p * N_VALUES + v + 1 for v in range(N_VALUES)]
        for p in range(N_PARAMS)])
    xg = given.x
    timed(f"x(t, p, v), {n_calls} calls, given layout",
          lambda: [xg(5, p % N_PARAMS, p % N_VALUES)
                   for p in range(n_calls)])

    small = SystemUnderTest([2] * 10 + [3] * 10 + [4] * 10 + [5] * 5)
    n_t = small.total_num_tupls(3)
    timed(f"iter_all_val_tuples strength 3 ({n_t} tuples)",
          lambda: sum(1 for _ in small.iter_all_val_tuples(3)), repeat=1)
    timed(f"iter_all_val_tuples_lazy strength 3 ({n_t} tuples)",
          lambda: sum(1 for _ in small.iter_all_val_tuples_lazy(
              3, argsort=True)), repeat=1)
    first = timed("first item of lazy iterator on the 1000-param model",
                  lambda: next(model.iter_all_val_tuples_lazy(3)))
    assert first
    timed("first 1000 items of eager iterator on the 1000-param model",
          lambda: list(itertools.islice(model.iter_all_val_tuples(3), 1000)))


if __name__ == "__main__":
    main()
