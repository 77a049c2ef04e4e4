#!/usr/bin/env python3
"""Size and build time of the at-most-k encodings."""

import random
import time

from clausio.encoders.pb import IncrementalEncoder


def report(label, literals, weights, bound):
    start = time.perf_counter()
    top, clauses = IncrementalEncoder(literals, bound=bound, weights=weights,
                                      max_var=len(literals)).get_init_clauses()
    elapsed = time.perf_counter() - start
    print("%s: %d clauses, %d auxiliary variables, %.2f s"
          % (label, len(clauses), top - len(literals), elapsed))


def main():
    rng = random.Random(1)
    for n in (1000, 4000):
        lits = list(range(1, n + 1))
        report("cardinality, n=%d, bound n" % n, lits, None, n)
    lits = list(range(1, 201))
    weights = [rng.randint(1, 20) for _ in lits]
    report("weights 1..20, n=200, bound sum", lits, weights, sum(weights))
    report("weights 1..20, n=200, bound sum/2", lits, weights, sum(weights) // 2)


if __name__ == "__main__":
    main()
