import itertools
import random
import threading

import pytest

from clausio.solvers.sat import Cadical, Cadical152, Glucose41

SOLVERS = [Glucose41, Cadical, Cadical152]


def satisfies(model, clauses):
    true = set(model)
    return all(any(lit in true for lit in clause) for clause in clauses)


def brute_force_sat(clauses, n_vars, assumptions=()):
    for bits in itertools.product((1, -1), repeat=n_vars):
        model = [s * (v + 1) for v, s in enumerate(bits)]
        if satisfies(model, clauses) and set(assumptions) <= set(model):
            return True
    return False


def pigeonhole(pigeons, holes):
    def x(p, h):
        return p * holes + h + 1

    clauses = [[x(p, h) for h in range(holes)] for p in range(pigeons)]
    for h in range(holes):
        for p, q in itertools.combinations(range(pigeons), 2):
            clauses.append([-x(p, h), -x(q, h)])
    return clauses


def random_formula(rng, n_vars, n_clauses, width=3):
    def clause():
        size = rng.randint(1, min(width, n_vars))
        return [rng.choice((-1, 1)) * v for v in rng.sample(range(1, n_vars + 1), size)]

    return [clause() for _ in range(n_clauses)]


@pytest.mark.parametrize("cls", SOLVERS)
@pytest.mark.parametrize("clauses, assumptions, expected", [
    ([[1, 2], [-1, 2], [-2, 3]], [], True),
    ([[1, 2], [-1, 2], [-2, 3]], [-3], False),
    ([[1], [-1]], [], False),
    ([[1, 2]], [-1, -2], False),
    ([[1, 2]], {-1}, True),
    ([[]], [], False),
    ([], [4, -5], True),
])
def test_solve_results_models_and_cores(cls, clauses, assumptions, expected):
    s = cls(seed=1)
    s.set_incremental()
    s.add_clauses(clauses)
    result = s.solve(assumptions)
    assert result is expected
    if expected:
        model = s.model()
        assert len(model) == s.max_var()
        assert satisfies(model, clauses) and set(assumptions) <= set(model)
    else:
        core = s.core()
        assert set(core) <= set(assumptions)
        assert not brute_force_sat(clauses, s.max_var(), core)


def test_solver_writes_nothing_to_stdout(capfd):
    s = Glucose41()
    s.add_clauses([[1], [-1], []])
    assert s.solve() is False
    assert capfd.readouterr().out == ""


def test_random_formulas_agree_with_brute_force():
    rng = random.Random(7)
    for _ in range(60):
        n = rng.randint(3, 8)
        clauses = random_formula(rng, n, rng.randint(1, 4 * n))
        s = Glucose41(seed=rng.randrange(100))
        s.add_clauses(clauses)
        s._reserve_vars(n)
        for _ in range(5):
            assumptions = [rng.choice((-1, 1)) * v for v in rng.sample(range(1, n + 1), 3)]
            result = s.solve(assumptions)
            assert result is brute_force_sat(clauses, n, assumptions)
            if result:
                model = s.model()
                assert len(model) == n
                assert satisfies(model, clauses) and set(assumptions) <= set(model)
            else:
                core = s.core()
                assert set(core) <= set(assumptions)
                assert not brute_force_sat(clauses, n, core)


def test_model_covers_unused_new_variables_and_survives_added_clauses():
    s = Cadical()
    s.add_clause([1])
    assert [s.new_var(), s.new_var()] == [2, 3]
    assert s.solve() is True
    assert s.model() == [1, -2, -3]
    s.add_clause([2, 3])  # the model of the last True call stays readable
    assert s.model() == [1, -2, -3]


def test_assumptions_hold_for_one_call_only():
    s = Glucose41()
    s.add_clauses([[1, 2]])
    assert s.solve([-1, -2]) is False
    assert s.solve() is True


def test_core_keeps_the_assumption_literals_as_passed():
    s = Glucose41()
    s.add_clauses([[-1, -2]])
    assert s.solve([3, 1, 2, -4]) is False
    assert sorted(s.core()) == [1, 2]


def test_interrupt_from_timer_stops_a_hard_solve():
    s = Glucose41()
    s.add_clauses(pigeonhole(10, 9))
    timer = threading.Timer(0.2, s.interrupt)
    timer.start()
    try:
        result = s.solve()
    finally:
        timer.cancel()
    assert result is None
    with pytest.raises(RuntimeError):
        s.model()


def test_interrupt_before_solve_sticks_until_cleared():
    s = Cadical()
    s.add_clauses([[1, 2]])
    s.interrupt()
    assert s.solve() is None
    assert s.solve([1]) is None
    s.clear_interrupt()
    assert s.solve() is True


def test_budget_limits_one_call_only():
    s = Glucose41()
    s.add_clauses(pigeonhole(7, 6))
    s.set_conf_budget(1)
    assert s.solve_hard_limited([]) is None
    assert s.solve_hard_limited([]) is False  # the budget was spent by one call
    s2 = Glucose41()
    s2.add_clauses(pigeonhole(7, 6))
    s2.set_conf_budget(1)
    assert s2.solve() is False  # an unlimited solve ignores the budget
    assert s2.num_conflicts() > 1


def test_repeated_one_conflict_budgets_reach_a_decision():
    # Learned clauses persist between limited calls, so the calls together
    # make one search instead of meeting the same first conflict each time.
    s = Glucose41()
    s.add_clauses(pigeonhole(6, 5))
    for _ in range(10000):
        s.set_conf_budget(1)
        result = s.solve_hard_limited([])
        if result is not None:
            break
    assert result is False


def test_conflict_count_is_cumulative():
    s = Glucose41()
    s.add_clauses(pigeonhole(6, 5))
    assert s.num_conflicts() == 0
    assert s.solve() is False
    first = s.num_conflicts()
    assert first > 0
    s.solve()
    assert s.num_conflicts() >= first


@pytest.mark.parametrize("call", [
    lambda s: s.model(),
    lambda s: s.core(),
])
def test_queries_before_any_answer_raise(call):
    with pytest.raises(RuntimeError):
        call(Glucose41())


def test_core_after_true_and_model_after_false_raise():
    s = Glucose41()
    s.add_clauses([[1]])
    assert s.solve() is True
    with pytest.raises(RuntimeError):
        s.core()
    assert s.solve([-1]) is False
    with pytest.raises(RuntimeError):
        s.model()


@pytest.mark.parametrize("bad, error", [
    ([[1, 0]], ValueError),
    ([[-1], [2.0]], TypeError),
    ([[-1], [True]], TypeError),
    ([[-1], [2**40]], ValueError),
    ([[-1], 5], TypeError),
])
def test_bad_clause_leaves_solver_unchanged(bad, error):
    s = Glucose41()
    s.add_clause([1])
    with pytest.raises(error):
        s.add_clauses(bad)
    assert s.max_var() == 1
    assert s.solve() is True and s.model() == [1]


@pytest.mark.parametrize("bad, error", [
    ([1, 0], ValueError),
    ([1.0], TypeError),
    ([-2**31], ValueError),
    (5, TypeError),
])
def test_bad_assumptions_raise_before_solving(bad, error):
    s = Glucose41()
    s.add_clause([1])
    with pytest.raises(error):
        s.solve(bad)
    assert s.solve() is True and s.model() == [1]


class ClearsList:
    """An int-like literal whose __index__ empties the list holding it."""

    def __init__(self, value):
        self.value = value
        self.owner = None

    def __index__(self):
        self.owner.clear()
        return self.value


def shrinking(first):
    lits = [ClearsList(first)] + [10**6 + i for i in range(2000)]
    lits[0].owner = lits
    return lits


def test_literals_that_change_their_list_are_read_safely():
    s = Glucose41(propagation=True)
    s.add_clause(shrinking(2))
    s.add_clauses([shrinking(-3)])
    assert s.max_var() == 3
    assert s.solve(shrinking(-1)) is True and s.model() == [-1, 2, -3]
    assert s.propagate(shrinking(-2))[0] is False


VARIABLE_STEP = 2**24


@pytest.mark.parametrize("call", [
    lambda s: s.solve([VARIABLE_STEP + 2]),
    lambda s: s.solve([2**31 - 1]),
    lambda s: s.add_clause([-(VARIABLE_STEP + 2)]),
    lambda s: s.add_clauses([[1], [2**31 - 1]]),
    lambda s: s.add_clauses([[2], [VARIABLE_STEP + 3]]),
    lambda s: s.set_decision_var(VARIABLE_STEP + 2, False),
    lambda s: s._reserve_vars(VARIABLE_STEP + 2),
    # The limit is fixed when the call begins: literals of one call cannot
    # climb on each other.
    lambda s: s.add_clause([VARIABLE_STEP, 2 * VARIABLE_STEP]),
    lambda s: s.add_clauses([[VARIABLE_STEP], [2 * VARIABLE_STEP]]),
    lambda s: s.solve([VARIABLE_STEP, 2 * VARIABLE_STEP]),
])
def test_absurd_variables_are_refused_before_the_solver_sees_them(call):
    s = Glucose41()
    s.add_clause([1])
    with pytest.raises(ValueError, match="out of range"):
        call(s)
    assert s.max_var() == 1
    assert s.solve([-2]) is True and s.model() == [1, -2]


def test_the_variable_limit_follows_the_highest_variable_seen():
    # Reservations only move the limit: nothing is allocated in the engine
    # until a clause or a solve names the variables.
    s = Glucose41()
    s._reserve_vars(VARIABLE_STEP)
    s._reserve_vars(2 * VARIABLE_STEP)
    with pytest.raises(ValueError, match="out of range"):
        s._reserve_vars(3 * VARIABLE_STEP + 1)
    while s.max_var() < 2**28:
        s._reserve_vars(min(s.max_var() + VARIABLE_STEP, 2**28))
    with pytest.raises(ValueError, match="out of range"):
        s._reserve_vars(2**28 + 1)
    with pytest.raises(OverflowError):
        s.new_var()


def test_a_solve_that_raises_leaves_no_model_or_core():
    s = Glucose41()
    s.add_clause([1])
    assert s.solve([1]) is True
    with pytest.raises(ValueError):
        s.solve([2**31 - 1])
    with pytest.raises(RuntimeError, match="no model"):
        s.model()
    assert s.solve([-1]) is False and s.core() == [-1]
    with pytest.raises(TypeError):
        s.solve(["x"])
    with pytest.raises(RuntimeError, match="no core"):
        s.core()


def test_options():
    s = Glucose41(seed=5)
    assert s.get("seed") == 5
    s.set("verbose", 0)  # a CaDiCaL option before any clause
    s.add_clauses([[1, 2]])
    for name, value in [("seed", 9), ("rnd-freq", 0.5), ("rnd-pol-freq", 0.5)]:
        s.set(name, value)  # accepted at any time
        assert s.get(name) == value
    with pytest.raises(RuntimeError):
        s.set("verbose", 1)
    with pytest.raises(ValueError):
        s.set("no-such-option", 1)
    with pytest.raises(ValueError):
        s.set("rnd-freq", 2.0)
    s.set_decision_var(2, False)
    assert not s.is_decision_var(2) and s.is_decision_var(1)
    assert s.solve() is True


def closure(clauses, literals):
    """Unit propagation by brute repetition: (no conflict, assigned literals)."""
    assigned = set()
    for lit in literals:
        if -lit in assigned:
            return False, assigned
        assigned.add(lit)
    changed = True
    while changed:
        changed = False
        for clause in clauses:
            if any(lit in assigned for lit in clause):
                continue
            open_lits = [lit for lit in clause if -lit not in assigned]
            if not open_lits:
                return False, assigned
            if len(open_lits) == 1:
                assigned.add(open_lits[0])
                changed = True
    return True, assigned


def test_propagate_matches_brute_force_closure():
    rng = random.Random(3)
    for _ in range(200):
        n = rng.randint(2, 10)
        clauses = random_formula(rng, n, rng.randint(1, 3 * n))
        s = Glucose41(propagation=True)
        s.add_clauses(clauses)
        picked = rng.sample(range(1, n + 1), rng.randint(0, min(3, n)))
        given = [rng.choice((-1, 1)) * v for v in picked]
        for _ in range(2):  # a second call sees the watches left by the first
            ok, lits = s.propagate(given)
            expected_ok, expected = closure(clauses, given)
            assert ok is expected_ok
            assert lits[:len(given)] == given or not ok
            if ok:
                assert set(lits) == expected and len(lits) == len(expected)


def test_trail_of_level_zero_and_propagate_accepts_sets():
    s = Glucose41(propagation=True)
    s.add_clauses([[1], [-1, 2], [3, 4]])
    assert sorted(s.get_trail(0)) == [1, 2]
    assert s.propagate({-3})[0] is True
    assert set(s.propagate({-3})[1]) == {-3, 4, 1, 2}
    with pytest.raises(ValueError):
        s.get_trail(1)


def test_propagation_only_for_solvers_made_for_it():
    s = Glucose41(7)
    s.add_clauses([[1], [-1, 2]])
    for call in (lambda: s.propagate([1]), lambda: s.get_trail(0)):
        with pytest.raises(RuntimeError, match="propagation=True"):
            call()
    assert s.solve() is True


def test_load_cnf_into_solver(tmp_path):
    path = tmp_path / "f.cnf"
    path.write_text("c x\np cnf 6 2\n1 -2 0\n2 0\n")
    s = Glucose41()
    formula = s.load_cnf(str(path), return_complete=True)
    assert formula.clauses == [[1, -2], [2]]
    assert s.max_var() == 6
    assert s.solve() is True and s.model()[:2] == [1, 2] and len(s.model()) == 6
    assert Glucose41().load_cnf(str(path)) is None


def planted_3sat(n_vars, n_clauses, seed):
    """Random ternary clauses that a hidden assignment satisfies; at this
    size there are many models and CaDiCaL's lucky phases find none of them."""
    rng = random.Random(seed)
    hidden = [0] + [rng.choice((1, -1)) for _ in range(n_vars)]
    clauses = []
    while len(clauses) < n_clauses:
        clause = [v * rng.choice((1, -1)) for v in rng.sample(range(1, n_vars + 1), 3)]
        if any(hidden[abs(lit)] * lit > 0 for lit in clause):
            clauses.append(clause)
    return clauses


@pytest.fixture(scope="module")
def many_models():
    return planted_3sat(200, 800, 1)


def seeded_runs(clauses, seeds, rnd_pol_freq):
    """Models and conflict counts of seeded solves on one solver, the seed
    set after the clauses before every solve."""
    s = Glucose41()
    s.set_incremental()
    s.add_clauses(clauses)
    s.set("rnd-freq", 0.5)
    s.set("rnd-pol-freq", rnd_pol_freq)
    runs = []
    for seed in seeds:
        before = s.num_conflicts()
        s.set("seed", seed)
        assert s.solve() is True
        model = s.model()
        assert satisfies(model, clauses)
        runs.append((tuple(model), s.num_conflicts() - before))
    return runs


@pytest.mark.parametrize("rnd_pol_freq", [0.5, 1.0])
def test_random_phases_follow_the_seed(many_models, rnd_pol_freq):
    seeds = [11, 22, 33, 44, 55]
    runs = seeded_runs(many_models, seeds, rnd_pol_freq)
    assert len({model for model, _ in runs}) >= 2
    assert seeded_runs(many_models, seeds, rnd_pol_freq) == runs
    # Fresh solvers: the same seed gives the same model, another seed another one.
    fresh = [seeded_runs(many_models, [seed], rnd_pol_freq)[0][0] for seed in seeds]
    assert fresh[0] == seeded_runs(many_models, [11], rnd_pol_freq)[0][0]
    assert len(set(fresh)) >= 2


def test_without_random_phases_seeds_set_late_change_nothing(many_models):
    plain = Glucose41()
    plain.add_clauses(many_models)
    assert plain.solve() is True
    for seed in [11, 22, 33]:
        assert seeded_runs(many_models, [seed], 0.0)[0][0] == tuple(plain.model())


def test_switching_random_phases_off_again_keeps_solving(many_models):
    s = Glucose41()
    s.add_clauses(many_models)
    s.set("rnd-pol-freq", 1.0)
    assert s.solve() is True
    s.set("rnd-pol-freq", 0.0)  # the drawn phases are dropped before this solve
    s.add_clause([s.new_var()])  # a variable that no phase was drawn for
    for _ in range(2):
        assert s.solve() is True and satisfies(s.model(), many_models)
