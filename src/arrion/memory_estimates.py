"""Estimates, in bytes, of the memory of the steps that can outgrow a machine.

Each estimate counts what the step builds from the model alone, before it
builds anything, and prices it by what such objects were measured to take
(peak resident size of real runs on the benchmark models, less that of the
interpreter with the package loaded). They count every combination of the
strength, forbidden ones included, so they err on the high side when the
constraints forbid many.
"""
from math import isqrt

# Python lists of the linear MaxSAT solver's counting tree (held twice while
# the solver takes them) and the solver's own copy, per clause of the tree.
BYTES_PER_COUNTING_TREE_CLAUSE = 430
# Largest average weight for which the counting tree counts each soft
# clause as often as its weight (the encoder's own rule).
REPEATED_WEIGHT_LIMIT = 50
# One-test encoding: per encoded combination, its hard clauses, soft clause,
# cover variable and entry in the table of cover variables.
BYTES_PER_ONE_TEST_COMBINATION = 700
# Pool of uncovered combinations, per combination held: the `py` pool (a
# frozen set of pairs with its place in the pool's indexes), at strength 2
# and at strength 3 and above, and the `fast` pool (native arrays).
BYTES_PER_PY_POOL_COMBINATION = {2: 560, 3: 680}
BYTES_PER_FAST_POOL_COMBINATION = 24
# Whole-suite encodings: per clause of the formula, its Python list and
# integers and the SAT solver's copy.
BYTES_PER_SUITE_CLAUSE = 450


def combinations_count(domains, strength):
    """Number of value combinations of `strength` parameters of `domains`
    (the elementary symmetric polynomial of the domain sizes)."""
    sums = [1] + [0] * strength
    for size in domains:
        for k in range(strength, 0, -1):
            sums[k] += sums[k - 1] * size
    return sums[strength]


def parameter_tuples_count(n_params, strength):
    return combinations_count([1] * n_params, strength)


def counting_tree_clauses(n_literals):
    """Clauses of the counting tree that the linear MaxSAT solvers build over
    `n_literals` soft clauses of weight 1, counted without building it.

    The tree halves its literals at each level, so nodes of one level have
    one of two sizes: each size is counted once.
    """
    if n_literals <= 0:
        return 0
    p = max(2, isqrt(max(n_literals - 1, 0)) + 1)
    known = {}

    def node(m):
        # (low digits, high digits, clauses) of a node over m literals.
        if m == 1:
            return 1, 0, 0
        if m not in known:
            low_a, high_a, clauses_a = node(m // 2)
            low_b, high_b, clauses_b = node(m - m // 2)
            carry = low_a + low_b >= p
            clauses = clauses_a + clauses_b
            for i in range(low_a + 1):
                first = 1 if i == 0 else 0
                # One clause per pair (i, j), and a second one where i + j
                # passes p.
                clauses += low_b - first + 1
                clauses += max(0, low_b - max(first, p - i + 1) + 1)
            pairs = (high_a + 1) * (high_b + 1)
            clauses += pairs - 1 + (pairs if carry else 0)
            known[m] = min(p - 1, m), m // p, clauses
        return known[m]

    low, high, clauses = node(n_literals)
    return clauses + max(0, low - 1) + max(0, high - 1)


def linear_maxsat_bytes(n_soft):
    """The linear MaxSAT solvers' counting tree over `n_soft` unit-weight
    soft clauses."""
    return BYTES_PER_COUNTING_TREE_CLAUSE * counting_tree_clauses(n_soft)


def one_test_maxsat_bytes(sut_model, strength, soft_param_tupls):
    """The one-test MaxSAT encoding of every combination and its linear
    MaxSAT solver, as one test at a time builds them."""
    n_combinations = combinations_count(sut_model.params_domains, strength)
    n_soft = (parameter_tuples_count(sut_model.n_params, strength)
              if soft_param_tupls else n_combinations)
    return (BYTES_PER_ONE_TEST_COMBINATION * n_combinations
            + linear_maxsat_bytes(n_soft))


def pool_bytes(n_combinations, strength, pool_impl):
    """A pool that holds `n_combinations` combinations at once."""
    if pool_impl == "fast":
        return BYTES_PER_FAST_POOL_COMBINATION * n_combinations
    per_combination = BYTES_PER_PY_POOL_COMBINATION[min(max(strength, 2), 3)]
    return per_combination * n_combinations


def suite_encoding_clauses_per_combination(strength, ub, lb, enc):
    """Hard clauses of one combination in the encoding of `ub` tests."""
    if enc == "sat":
        return strength * ub + 1
    used_test_links = max(0, ub - lb)
    if enc == "ccx-a1":
        return strength * ub + 1 + used_test_links + ub - 1
    return strength * ub + 1 + used_test_links


def suite_encoding_bytes(sut_model, strength, ub, lb, enc):
    """A whole-suite encoding of `ub` tests (`enc`: "sat" for the SAT
    encoding, or a MaxSAT encoding's name) with its solver's copy."""
    n_combinations = combinations_count(sut_model.params_domains, strength)
    return (BYTES_PER_SUITE_CLAUSE * n_combinations
            * suite_encoding_clauses_per_combination(strength, ub, lb, enc))


def largest_fitting_ub(sut_model, strength, lb, enc, n_bytes):
    """The largest number of tests, not below `lb`, whose encoding fits in
    `n_bytes`; None when not even `lb` tests fit."""
    def fits(ub):
        return suite_encoding_bytes(sut_model, strength, ub, lb, enc) \
            <= n_bytes
    low = max(lb, 1)
    if not fits(low):
        return None
    high = low
    while fits(high * 2):
        if high > 2 ** 62:
            # Nothing to encode: any number of tests fits.
            return high
        high *= 2
    high *= 2
    # fits(low) holds and fits(high) does not.
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if fits(middle) else (low, middle)
    return low
