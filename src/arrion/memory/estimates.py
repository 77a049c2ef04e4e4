"""Estimates, in bytes, of the memory of the steps that can outgrow a machine.

Each estimate counts what the step really builds, from the model alone and
before it builds anything, and prices each item by what it was measured to
take over a table of model shapes (many binary parameters, few wide ones, a
wide one narrowed by a constraint, strengths 2 to 6, many constraint
clauses): the growth of the process's peak resident size over the step,
`bench/bench_memory_estimates.py`. The refusal compares an estimate with what
the process can get (`memory_fit.Room`).

- The DIVEZ-its pools hold every combination, forbidden ones included: the
  `py` pool one frozen set per combination in its indexes, priced per
  strength; the `fast` pool two bytes per combination and a table entry per
  parameter tuple (t-set).
- The encoders (VAZOV, zedado-ruze, vuruzi-rev with --filter-allowed) encode
  only the combinations that the constraints allow: the estimate counts
  them per parameter tuple with the SAT checker (`allowed_combinations`)
  while that takes little time, and otherwise leaves out the values that no
  allowed test can take (`allowed_domains`, one SAT check per value), which
  bounds the allowed combinations from above.
- A bounded `py` pool that is refilled as tests cover it takes more per
  pooled combination than one filled once (`bounded_pool_bytes`).
- A whole-suite encoding copies the constraint clauses (and the clauses
  that give each parameter one value) into every test: counted per test.
"""
import itertools
import time
from math import isqrt

from arrion.sut.one_value import regular_enc

# Python lists of the linear MaxSAT solver's counting tree (held twice while
# the solver takes them) and the solver's own copy, per clause of the tree.
BYTES_PER_COUNTING_TREE_CLAUSE = 430
# Largest average weight for which the counting tree counts each soft
# clause as often as its weight (the encoder's own rule).
REPEATED_WEIGHT_LIMIT = 50
# One-test encoding: per encoded combination, its hard clauses, soft clause,
# cover variable and entry in the table of cover variables.
BYTES_PER_ONE_TEST_COMBINATION = 700
# The `py` pool of uncovered combinations, per combination held, by
# strength (a frozen set of t pairs, larger from 5 pairs on, with its place
# in the indexes of t pairs and of its parameter tuple); strengths above 6
# take the price of 6.
BYTES_PER_PY_POOL_COMBINATION = {1: 430, 2: 430, 3: 450, 4: 620, 5: 1060,
                                 6: 1100}
# The `fast` pool: one coverage byte per combination (counted twice: the
# byte lists grow while they are filled) and, per loaded t-set, its table
# entry, key and index slot.
BYTES_PER_FAST_POOL_COMBINATION = 2
BYTES_PER_FAST_POOL_TSET = 210
# A bounded `py` pool refilled as tests cover it, per pooled combination,
# against its price above (measured 2.1 times at strength 2 and 2.8 at 3,
# the interpreter's start-up left out).
REFILLED_PY_POOL_FACTOR = 3
# Whole-suite encodings: per clause of the formula, its Python list and
# integers and the SAT solver's copy.
BYTES_PER_SUITE_CLAUSE = 450
# The formula's file for an outside solver, per clause (measured 17 on a
# MaxSAT encoding of 30 to 60 tests).
BYTES_PER_FILE_CLAUSE = 24
# Per constraint clause copied into a test (built in one batch per test,
# measured on 100,000 three-literal clauses in 10 tests).
BYTES_PER_COPIED_CLAUSE = 280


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


def one_test_maxsat_bytes(sut_model, strength, soft_param_tupls,
                          n_combinations=None):
    """The one-test MaxSAT encoding of `n_combinations` combinations (all
    of the strength by default) and its linear MaxSAT solver, as one test
    at a time builds them."""
    if n_combinations is None:
        n_combinations = combinations_count(sut_model.params_domains,
                                            strength)
    n_soft = (parameter_tuples_count(sut_model.n_params, strength)
              if soft_param_tupls else n_combinations)
    return (BYTES_PER_ONE_TEST_COMBINATION * n_combinations
            + BYTES_PER_COPIED_CLAUSE * clauses_per_test(sut_model)
            + linear_maxsat_bytes(n_soft))


def pool_bytes(sut_model, strength, pool_impl, n_combinations=None):
    """A pool that holds `n_combinations` combinations at once (all of
    them by default: an unbounded pool holds all at the start)."""
    if n_combinations is None:
        n_combinations = combinations_count(sut_model.params_domains,
                                            strength)
    return bytes_per_pool_combination(sut_model, strength,
                                      pool_impl) * n_combinations


def bounded_pool_bytes(sut_model, strength, pool_impl, max_pool_size):
    """A pool bounded to `max_pool_size` combinations, refilled as tests
    cover it, never above the unbounded pool."""
    n_held = min(max_pool_size,
                 combinations_count(sut_model.params_domains, strength))
    factor = REFILLED_PY_POOL_FACTOR if pool_impl == "py" else 1
    return factor * pool_bytes(sut_model, strength, pool_impl, n_held)


def largest_fitting_pool(sut_model, strength, pool_impl, n_bytes):
    """The largest bounded pool whose estimate is within `n_bytes`."""
    per_combination = bytes_per_pool_combination(sut_model, strength,
                                                 pool_impl)
    factor = REFILLED_PY_POOL_FACTOR if pool_impl == "py" else 1
    return int(n_bytes / (factor * per_combination))


def bytes_per_pool_combination(sut_model, strength, pool_impl):
    """What one pooled combination takes on average: the price by which
    `--max-mem-GB` sizes the pool, as the refusal prices it."""
    if pool_impl == "fast":
        n_all = combinations_count(sut_model.params_domains, strength)
        n_tsets = parameter_tuples_count(sut_model.n_params, strength)
        return (BYTES_PER_FAST_POOL_COMBINATION
                + BYTES_PER_FAST_POOL_TSET * n_tsets / max(n_all, 1))
    return BYTES_PER_PY_POOL_COMBINATION[min(max(strength, 1), 6)]


def allowed_domains(sut_model, checker):
    """Per parameter, the number of its values that some allowed test
    takes (one SAT check per value of `checker`, a
    `SatForbiddenTuplChecker`); the combinations over these values bound
    the allowed ones from above."""
    return [len(checker.allowed_values((), p))
            for p in range(sut_model.n_params)]


# Seconds that counting the allowed combinations may take before the
# estimate falls back to the count over allowed values.
ALLOWED_COUNT_SECONDS = 5


def allowed_combinations(sut_model, strength, checker,
                         seconds=ALLOWED_COUNT_SECONDS):
    """The number of combinations of `strength` that some allowed test
    holds, counted per parameter tuple with `checker` (a
    `SatForbiddenTuplChecker`), or None when that takes more than
    `seconds`."""
    deadline = time.monotonic() + seconds
    values = [checker.allowed_values((), p) for p in range(sut_model.n_params)]

    def count(tupl, params):
        if time.monotonic() > deadline:
            raise TimeoutError
        if not params:
            return 1
        total = 0
        allowed = (values[params[0]] if not tupl else
                   checker.allowed_values(tupl, params[0]))
        for v in allowed:
            total += count(tupl + ((params[0], v),), params[1:])
        return total

    try:
        return sum(count((), params) for params in
                   itertools.combinations(range(sut_model.n_params),
                                          strength))
    except TimeoutError:
        return None


def encoded_combinations(sut_model, strength, checker):
    """The combinations that an encoder of allowed ones encodes, counted
    with `checker`: exactly while that is quick, else over the allowed
    values (an upper bound)."""
    count = allowed_combinations(sut_model, strength, checker)
    if count is None:
        count = combinations_count(allowed_domains(sut_model, checker),
                                   strength)
    return count


def _one_value_clauses(domain):
    return len(regular_enc(list(range(1, domain + 1)), max_var=domain)[1])


def clauses_per_test(sut_model):
    """Clauses that every test of a whole-suite encoding copies: the
    constraint clauses, and those that give each parameter one value."""
    known = {}
    count = len(sut_model.constraints.clauses)
    for p in range(sut_model.n_params):
        domain = sut_model.params_domains[p]
        if domain == 1:
            count += 1
            continue
        if domain <= 2 and len({abs(sut_model.x(0, p, v))
                                for v in range(domain)}) == 1:
            # One variable read both ways already carries the choice.
            continue
        if domain not in known:
            known[domain] = _one_value_clauses(domain)
        count += known[domain]
    return count


def suite_encoding_clauses_per_combination(strength, ub, lb, enc):
    """Hard clauses of one combination in the encoding of `ub` tests."""
    if enc == "sat":
        return strength * ub + 1
    used_test_links = max(0, ub - lb)
    if enc == "ccx-a1":
        return strength * ub + 1 + used_test_links + ub - 1
    return strength * ub + 1 + used_test_links


def suite_encoding_bytes(sut_model, strength, ub, lb, enc,
                         n_combinations=None, with_file=False):
    """A whole-suite encoding of `ub` tests (`enc`: "sat" for the SAT
    encoding, or a MaxSAT encoding's name) with its solver's copy, over
    `n_combinations` combinations (all of the strength by default) and the
    clauses that every test copies; `with_file`: and the formula's file.
    """
    if n_combinations is None:
        n_combinations = combinations_count(sut_model.params_domains,
                                            strength)
    return (BYTES_PER_SUITE_CLAUSE * n_combinations
            * suite_encoding_clauses_per_combination(strength, ub, lb, enc)
            + BYTES_PER_COPIED_CLAUSE * ub * clauses_per_test(sut_model)
            + (formula_file_bytes(sut_model, strength, ub, lb, enc,
                                  n_combinations) if with_file else 0))


def formula_file_bytes(sut_model, strength, ub, lb, enc, n_combinations):
    """The file of a whole-suite encoding written for an outside solver."""
    return BYTES_PER_FILE_CLAUSE * (
        n_combinations
        * suite_encoding_clauses_per_combination(strength, ub, lb, enc)
        + ub * clauses_per_test(sut_model))


def largest_fitting_ub(sut_model, strength, lb, enc, n_bytes,
                       n_combinations=None, with_file=False):
    """The largest number of tests, not below `lb`, whose encoding's
    estimate is within `n_bytes`; None when not even `lb` tests fit."""
    def fits(ub):
        return suite_encoding_bytes(sut_model, strength, ub, lb, enc,
                                    n_combinations, with_file) <= n_bytes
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
