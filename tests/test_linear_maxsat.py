"""Linear-search MaxSAT solvers: outputs, bounds, timers and brute-force optimality."""
import itertools
import random
import threading
import time

import pytest

from clausio.formulas import WCNF
from clausio.solvers.sat import Cadical
from clausio.thread_start import ThreadNotStarted

import arrion.enc.linear as linear
from arrion.enc.linear import IncrementalLinearMaxSat, LinearMaxSat

BOTH = [LinearMaxSat, IncrementalLinearMaxSat]


class ScriptedSolver:
    """SAT solver stand-in: answers with its scripted models in turn, then
    with no model. An entry `BLOCK` waits until the solver is interrupted."""

    BLOCK = object()

    def __init__(self, models=(), top=0):
        self.models = list(models)
        self.clauses = []
        self.single_clauses = []
        self.solve_calls = []
        self.top = top
        self.withheld = []
        self.interrupts = 0
        self._interrupted = threading.Event()

    def add_clauses(self, clauses):
        self.clauses.extend(list(c) for c in clauses)

    def add_clause(self, clause):
        self.clauses.append(list(clause))
        self.single_clauses.append(list(clause))

    def new_var(self):
        self.top += 1
        return self.top

    def set_decision_var(self, var, flag):
        self.withheld.append(var)

    def solve(self, assumptions=()):
        self.solve_calls.append(list(assumptions))
        if self._interrupted.is_set() or not self.models:
            return None if self._interrupted.is_set() else False
        answer = self.models.pop(0)
        if answer is self.BLOCK:
            self._interrupted.wait(5)
            return None
        self._model = answer
        return True

    def model(self):
        return self._model

    def interrupt(self):
        self.interrupts += 1
        self._interrupted.set()

    def clear_interrupt(self):
        self._interrupted.clear()


def unit_softs(n, top=None):
    """Formula with the soft units [1] .. [n] of weight 1."""
    formula = WCNF()
    formula.set_minimum_vars(top or n)
    for var in range(1, n + 1):
        formula.add_clause([var], weight=1)
    return formula


def model_of_cost(cost, n):
    """Assignment of 1..n violating the last `cost` soft units."""
    return [v if v <= n - cost else -v for v in range(1, n + 1)]


def run(cls, formula, solver, **solve_args):
    msat = cls(formula, solver=solver) if cls is LinearMaxSat else cls(formula, solver)
    return msat, msat.solve(**solve_args)


@pytest.fixture
def extend_calls(monkeypatch):
    calls = []
    real = linear.IncrementalEncoder

    class Recording:
        def __init__(self, *args, **kwargs):
            self._encoder = real(*args, **kwargs)

        def get_init_clauses(self):
            return self._encoder.get_init_clauses()

        def extend(self, bound):
            calls.append(bound)
            return self._encoder.extend(bound)

    monkeypatch.setattr(linear, "IncrementalEncoder", Recording)
    return calls


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# --- the search and its output lines -------------------------------------------

@pytest.mark.parametrize("cls", BOTH)
def test_cost_seven_then_four_then_optimum(capsys, extend_calls, cls):
    solver = ScriptedSolver([model_of_cost(7, 7), model_of_cost(4, 7)])
    msat, cost = run(cls, unit_softs(7), solver)
    head = ["c Not deciding over [] vars"] if cls is LinearMaxSat else []
    assert lines(capsys) == head + ["c Cost: 7; Best Cost: inf", "o 7",
                                    "c Cost: 4; Best Cost: 7", "o 4", "s OPTIMUM FOUND"]
    assert (cost, extend_calls) == (4, [6, 3])
    assert msat.get_model() == model_of_cost(4, 7)

    solver = ScriptedSolver([model_of_cost(7, 7), model_of_cost(4, 7)])
    msat = cls(unit_softs(7), solver=solver, verbose=False)
    assert msat.solve() == 4
    assert lines(capsys) == ["s OPTIMUM FOUND", "o 4"]


@pytest.mark.parametrize("cls", BOTH)
def test_first_model_of_cost_zero_ends_search(capsys, extend_calls, cls):
    seen = []
    solver = ScriptedSolver([model_of_cost(0, 3)])
    if cls is LinearMaxSat:
        msat = cls(unit_softs(3), solver, lambda *args: seen.append(args))
    else:
        msat = cls(unit_softs(3), solver)
    assert msat.solve() == 0
    out = lines(capsys)
    assert out[-3:] == ["c Cost: 0; Best Cost: inf", "o 0", "s OPTIMUM FOUND"]
    assert len(solver.solve_calls) == 1 and extend_calls == []
    if cls is LinearMaxSat:
        assert out[0] == "c Not deciding over [] vars"
        assert [args[0] for args in seen] == [0]
        assert seen[0][2] <= seen[0][1]


@pytest.mark.parametrize("cls", BOTH)
def test_unsatisfiable(capsys, cls):
    msat = cls(unit_softs(3), solver=ScriptedSolver(), verbose=False)
    assert msat.solve() is None
    assert lines(capsys) == ["s UNSATISFIABLE", "o None"]
    assert msat.best_model_ is None
    with pytest.raises(RuntimeError):
        msat.get_model()


def test_callback_sees_every_model(capsys):
    seen = []
    solver = ScriptedSolver([model_of_cost(3, 5), model_of_cost(1, 5), model_of_cost(0, 5)])
    msat = LinearMaxSat(unit_softs(5), solver, lambda *args: seen.append(args), verbose=False)
    start = time.time()
    assert msat.solve() == 0
    assert [args[0] for args in seen] == [3, 1, 0]
    assert all(start - 1 <= s <= t for _, t, s in seen)


@pytest.mark.parametrize("cls", BOTH)
def test_block_literals_and_model_cut(capsys, cls):
    formula = WCNF()
    formula.set_minimum_vars(10)
    formula.add_clause([5], weight=1)
    formula.add_clause([1, -2], weight=1)
    model = [v if v != 5 else -5 for v in range(1, 16)]  # also covers block/encoder vars
    solver = ScriptedSolver([model], top=10)
    msat = cls(formula, solver=solver, seed=99)  # a given solver is not seeded
    assert msat.solve() == 1
    assert msat.block_vars == [-5, 11]
    assert solver.single_clauses[0] == [11, 1, -2]
    assert msat.get_model() == model[:10]


def test_withheld_decision_variables(capsys, monkeypatch):
    class TopFourteen:
        def __init__(self, lits, bound, weights, max_var):
            pass

        def get_init_clauses(self):
            return 14, []

    monkeypatch.setattr(linear, "IncrementalEncoder", TopFourteen)
    solver = ScriptedSolver([model_of_cost(0, 10)])
    msat = LinearMaxSat(unit_softs(3, top=10), solver, not_decide_vars=[-3, 7],
                        decide_card_vars=False)
    msat.solve()
    assert lines(capsys)[:2] == [
        "c Not deciding over [11, 12, 13, 14] vars (Num vars formula: 10)",
        "c Not deciding over [-3, 7] vars"]
    assert solver.withheld == [11, 12, 13, 14, 3, 7]


# --- bounds through assumptions ------------------------------------------------

class ScriptedEncoder:
    """Encoder stand-in returning `script[k]` for extend(k); top variable 30."""

    script = {}

    def __init__(self, lits, bound, weights, max_var):
        self.calls = []

    def get_init_clauses(self):
        return 30, [[21, 22]]

    def extend(self, bound):
        return 30, self.script[bound]


@pytest.fixture
def scripted_encoder(monkeypatch):
    monkeypatch.setattr(linear, "IncrementalEncoder", ScriptedEncoder)
    return ScriptedEncoder


def test_unit_bound_is_only_assumed(capsys, scripted_encoder):
    scripted_encoder.script = {6: [[-23]], 3: [[-24]]}
    solver = ScriptedSolver([model_of_cost(7, 7), model_of_cost(4, 7)])
    msat = IncrementalLinearMaxSat(unit_softs(7), solver)
    added = list(solver.clauses)
    caller = [2]
    assert msat.solve(assumptions=caller) == 4
    assert solver.solve_calls == [[2], [2, -23], [2, -23, -24]]
    assert solver.clauses == added and solver.top == 0 and msat._cache == {}
    assert caller == [2]


def test_clause_bound_gets_cached_activation_variable(capsys, scripted_encoder):
    scripted_encoder.script = {6: [[21, 25], [-22]], 3: [[26, 27, 28]]}
    solver = ScriptedSolver([model_of_cost(7, 7), model_of_cost(4, 7)])
    msat = IncrementalLinearMaxSat(unit_softs(7), solver)
    msat.solve()
    act6, act3 = msat._cache[6], msat._cache[3]
    # Activation variables lie above every variable of the formula and the encoder.
    assert min(act6, act3) > 30 and act6 != act3
    assert solver.single_clauses == [[-act6, 21, 25], [-act6, -22], [-act3, 26, 27, 28]]
    assert solver.solve_calls[-1] == [act6, act3]

    # A later search starts without bounds and re-uses the cached variable.
    n_clauses, top = len(solver.clauses), solver.top
    solver.models = [model_of_cost(7, 7)]
    assert msat.solve(assumptions=[-1]) == 7
    assert solver.solve_calls[-2:] == [[-1], [-1, act6]]
    assert (len(solver.clauses), solver.top) == (n_clauses, top)


# --- timers ----------------------------------------------------------------------

@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("limits", [dict(timeout=0.05), dict(intermediate_timeout=0.05)])
def test_time_limit_before_first_model(capsys, cls, limits):
    solver = ScriptedSolver([ScriptedSolver.BLOCK])
    msat, cost = run(cls, unit_softs(3), solver, **limits)
    assert cost is None and lines(capsys)[-1] == "s UNKNOWN"


@pytest.mark.parametrize("cls", BOTH)
def test_time_limit_after_some_models(capsys, cls):
    solver = ScriptedSolver([model_of_cost(3, 5), model_of_cost(2, 5), ScriptedSolver.BLOCK])
    msat, cost = run(cls, unit_softs(5), solver, timeout=0.05)
    assert cost == 2 and lines(capsys)[-1] == "s UNKNOWN"
    assert msat.get_model() == model_of_cost(2, 5)


class ProofAfterInterrupt(ScriptedSolver):
    """A solver whose interrupted call ends with a plain 'no model' while the
    interrupt request itself is still returning."""

    def solve(self, assumptions=()):
        self.solve_calls.append(list(assumptions))
        if len(self.solve_calls) == 1:
            self._model = model_of_cost(2, 3)
            return True
        self._interrupted.wait(5)
        return False

    def interrupt(self):
        self._interrupted.set()
        time.sleep(0.3)
        self.interrupts += 1


@pytest.mark.parametrize("cls", BOTH)
def test_interrupted_search_never_claims_optimum(capsys, cls):
    msat, cost = run(cls, unit_softs(3), ProofAfterInterrupt(), timeout=0.05)
    assert lines(capsys)[-1] == "s UNKNOWN"
    assert cost == 2


@pytest.mark.parametrize("cls", BOTH)
def test_no_timer_survives_the_search(capsys, cls):
    solver = ScriptedSolver([model_of_cost(1, 3)])
    run(cls, unit_softs(3), solver, timeout=0.2, intermediate_timeout=0.2)
    capsys.readouterr()
    failing = ScriptedSolver()
    failing.solve = lambda assumptions=(): 1 / 0
    with pytest.raises(ZeroDivisionError):
        run(cls, unit_softs(3), failing, timeout=0.2)
    assert "s " not in capsys.readouterr().out
    time.sleep(0.4)
    assert solver.interrupts == 0 and failing.interrupts == 0



@pytest.mark.parametrize("cls", BOTH)
def test_finished_search_leaves_no_cycle_holding_its_solver(capsys, cls):
    import gc
    import weakref
    solver = Cadical()
    solver_ref = weakref.ref(solver)
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        run(cls, unit_softs(3), solver, timeout=5, intermediate_timeout=5)
        del solver
        assert solver_ref() is None
    finally:
        if was_enabled:
            gc.enable()

@pytest.mark.parametrize("cls", BOTH)
def test_replaced_intermediate_timer_cannot_interrupt_after_the_search(
        capsys, monkeypatch, cls):
    """The first intermediate timer fires just as it is replaced after a
    solver call: its handler is already running and cancel() cannot stop it.
    Its interrupt must count for this search and must not reach the solver
    after the search has returned."""
    timers = []

    class LateFirstTimer:
        def __init__(self, interval, function):
            self.function, self.thread = function, None
            timers.append(self)

        def start(self):
            pass

        def cancel(self):
            if self is timers[0] and self.thread is None:
                self.thread = threading.Thread(
                    target=lambda: (time.sleep(0.1), self.function()))
                self.thread.start()

        def join(self):
            if self.thread is not None:
                self.thread.join()

    monkeypatch.setattr(linear, "Timer", LateFirstTimer)
    solver = ScriptedSolver([model_of_cost(1, 3)])
    msat, cost = run(cls, unit_softs(3), solver, intermediate_timeout=5)
    assert not timers[0].thread.is_alive() and solver.interrupts == 1
    # The limit did expire, so the search cannot claim an optimum.
    assert (cost, lines(capsys)[-1]) == (1, "s UNKNOWN")


@pytest.mark.parametrize("cls", BOTH)
def test_intermediate_timer_that_cannot_start_cancels_the_overall_one(
        monkeypatch, cls):
    """The search does not begin, and no timer of it is left to interrupt
    the solver later."""
    timers = []

    class SecondCannotStart:
        def __init__(self, interval, function):
            self.cancelled = False
            timers.append(self)

        def start(self):
            if len(timers) == 2:
                raise ThreadNotStarted()

        def cancel(self):
            self.cancelled = True

    monkeypatch.setattr(linear, "Timer", SecondCannotStart)
    solver = ScriptedSolver([model_of_cost(1, 3)])
    with pytest.raises(ThreadNotStarted):
        run(cls, unit_softs(3), solver, timeout=60, intermediate_timeout=5)
    assert timers[0].cancelled and solver.interrupts == 0


def test_zero_limits_arm_no_timer(capsys, monkeypatch):
    started = []
    monkeypatch.setattr(linear, "Timer", lambda *args: started.append(args))
    for cls in BOTH:
        solver = ScriptedSolver([model_of_cost(1, 3)])
        assert run(cls, unit_softs(3), solver, timeout=0, intermediate_timeout=0)[1] == 1
    assert started == []


def test_search_after_interrupted_one_runs_normally(capsys):
    solver = ScriptedSolver([ScriptedSolver.BLOCK, model_of_cost(1, 3)])
    msat = IncrementalLinearMaxSat(unit_softs(3), solver, verbose=False)
    assert msat.solve(timeout=0.05) is None
    assert msat.solve() == 1
    assert lines(capsys) == ["s UNKNOWN", "o None", "s OPTIMUM FOUND", "o 1"]


def pigeonhole(holes):
    formula = WCNF()
    var = {(p, h): p * holes + h + 1 for p in range(holes + 1) for h in range(holes)}
    for p in range(holes + 1):
        formula.add_clause([var[p, h] for h in range(holes)])
    for h in range(holes):
        for p, q in itertools.combinations(range(holes + 1), 2):
            formula.add_clause([-var[p, h], -var[q, h]])
    formula.add_clause([1], weight=1)
    return formula


@pytest.mark.parametrize("cls", BOTH)
def test_real_solver_interrupted_on_hard_formula(capsys, cls):
    # Ends at the limit (0.2 s here); the formula alone would take the
    # solver hours, so a bound of 30 s is one against a hang only.
    msat = cls(pigeonhole(11), verbose=False)
    start = time.time()
    assert msat.solve(timeout=0.2) is None
    assert time.time() - start < 30
    assert lines(capsys) == ["s UNKNOWN", "o None"]


# --- optimality against brute force ----------------------------------------------

def random_wcnf(rng, n_vars):
    formula = WCNF()
    formula.set_minimum_vars(n_vars)
    for _ in range(rng.randint(0, 10)):
        formula.add_clause([rng.choice([-1, 1]) * v for v in rng.sample(range(1, n_vars + 1), 3)])
    for _ in range(rng.randint(1, 8)):
        size = rng.randint(1, 3)
        clause = [rng.choice([-1, 1]) * v for v in rng.sample(range(1, n_vars + 1), size)]
        formula.add_clause(clause, weight=rng.randint(1, 4))
    return formula


def brute_force(formula, n_vars, assumptions=()):
    best = None
    for signs in itertools.product([1, -1], repeat=n_vars):
        model = [s * v for s, v in zip(signs, range(1, n_vars + 1))]
        true = set(model)
        if not all(a in true for a in assumptions):
            continue
        if all(any(lit in true for lit in c) for c in formula.hard_clauses):
            cost = formula.cost(model)
            best = cost if best is None else min(best, cost)
    return best


def check_model(formula, model, cost, assumptions=()):
    true = set(model)
    assert all(any(lit in true for lit in c) for c in formula.hard_clauses)
    assert set(assumptions) <= true
    assert formula.cost(model) == cost


@pytest.mark.parametrize("seed", range(12))
def test_linear_matches_brute_force(capsys, tmp_path, seed):
    from clausio.formulas.loaders import load_wcnf
    rng = random.Random(seed)
    path = tmp_path / "random.wcnf"
    random_wcnf(rng, 8).write_dimacs_file(str(path))
    formula = load_wcnf(str(path))
    formula.set_minimum_vars(8)
    expected = brute_force(formula, 8)
    msat = LinearMaxSat(formula, seed=seed, verbose=False)
    cost = msat.solve()
    assert cost == expected
    if cost is not None:
        model = msat.get_model()
        assert len(model) == 8
        check_model(formula, model, cost)


@pytest.mark.parametrize("seed", range(12))
def test_incremental_matches_brute_force_under_assumptions(capsys, seed):
    rng = random.Random(100 + seed)
    formula = random_wcnf(rng, 8)
    msat = IncrementalLinearMaxSat(formula, solver=Cadical(), verbose=False)
    rounds = [[rng.choice([-1, 1]) * v for v in rng.sample(range(1, 9), rng.randint(0, 3))]
              for _ in range(4)]
    for assumptions in rounds + rounds[:2]:  # repeated rounds re-use cached bounds
        cost = msat.solve(assumptions=assumptions)
        assert cost == brute_force(formula, 8, assumptions)
        if cost is not None:
            check_model(formula, msat.get_model(), cost, assumptions)
