import itertools

import pytest

from clausio.encoders.pb import Encoder, IncrementalEncoder
from clausio.solvers.sat import Glucose41

# (literals, weights); literals may be negative, and the inputs sit above
# unrelated variables so that max_var matters.
CASES = [
    ([1, 2, 3, 4], None),
    ([1, -2, 3, 4, -5], [1, 1, 1, 1, 1]),
    ([1, 2, 3, 4], [2, 3, 1, 5]),
    ([-1, 2, -3], [4, 4, 6]),  # common divisor 2
    ([1, 2, 3, 4, 5], [7, 1, 1, 3, 0]),  # a zero weight never counts
    ([3], [2]),
    ([1, 2, 3, 4, 5, 6, 7, 8, 9], None),  # carries over several levels
    ([-1, 2, -3, 4, 5, -6, 7], [3] * 7),
    ([1, 2, 3], [100, 37, 250]),  # large weights
]


def weighted_sum(assignment, literals, weights):
    weights = weights or [1] * len(literals)
    true = set(assignment)
    return sum(w for lit, w in zip(literals, weights) if lit in true)


def assignments(literals):
    variables = sorted({abs(lit) for lit in literals})
    for signs in itertools.product((1, -1), repeat=len(variables)):
        yield [s * v for s, v in zip(signs, variables)]


def assert_aux_above(top, clauses, literals, max_var):
    inputs = {abs(lit) for lit in literals}
    for clause in clauses:
        for lit in clause:
            assert abs(lit) in inputs or max_var < abs(lit) <= top


@pytest.mark.parametrize("literals, weights", CASES)
@pytest.mark.parametrize("order", ["rising", "falling", "mixed"])
def test_incremental_bounds_exhaustively(literals, weights, order):
    total = sum(weights or [1] * len(literals))
    max_var = 10
    enc = IncrementalEncoder(literals, bound=total, weights=weights, max_var=max_var)
    top, init = enc.get_init_clauses()
    assert_aux_above(top, init, literals, max_var)
    solver = Glucose41()
    solver.add_clauses(init)
    solver._reserve_vars(top)
    bounds = list(range(-1, total + 2))
    if order == "falling":
        bounds.reverse()
    elif order == "mixed":
        bounds = bounds[1::2] + bounds[::2] + bounds  # every bound twice
    for k in bounds:
        k_top, extra = enc.extend(k)
        assert k_top == top  # extend never numbers a new variable
        assert_aux_above(top, extra, literals, max_var)
        # As a linear search does it: each bound behind an activation literal.
        act = solver.new_var()
        for clause in extra:
            solver.add_clause([-act] + clause)
        for assignment in assignments(literals):
            expected = weighted_sum(assignment, literals, weights) <= k
            assert solver.solve(assignment + [act]) is expected, (k, assignment)


@pytest.mark.parametrize("literals, weights", CASES)
def test_one_shot_at_most_k_exhaustively(literals, weights):
    total = sum(weights or [1] * len(literals))
    for bound in range(-1, total + 1):
        top, clauses = Encoder.at_most_k(literals, bound, weights, max_var=20,
                                         encoding="mtotalizer")
        assert_aux_above(top, clauses, literals, 20)
        solver = Glucose41()
        solver.add_clauses(clauses)
        for assignment in assignments(literals):
            expected = weighted_sum(assignment, literals, weights) <= bound
            assert solver.solve(assignment) is expected, (bound, assignment)


def test_initial_bound_is_enforced_and_empty_input():
    enc = IncrementalEncoder([1, 2, 3], bound=1, max_var=3)
    top, clauses = enc.get_init_clauses()
    solver = Glucose41()
    solver.add_clauses(clauses)
    assert solver.solve([1, 2]) is False and solver.solve([1, -2, -3]) is True
    assert IncrementalEncoder([], bound=0, max_var=4).get_init_clauses() == (4, [])
    assert IncrementalEncoder([], bound=0, max_var=4).extend(-1) == (4, [[]])


@pytest.mark.parametrize("args, kwargs, error", [
    (([1, 0], 1), {}, ValueError),
    (([1, 2], 1), {"weights": [1]}, ValueError),
    (([1, 2], 1), {"weights": [1, -2]}, ValueError),
    (([1, 2], 1), {"encoding": "seqcounter"}, ValueError),
    (([1, 2.5], 1), {}, TypeError),
])
def test_bad_encoder_input(args, kwargs, error):
    with pytest.raises(error):
        Encoder.at_most_k(*args, **kwargs)
