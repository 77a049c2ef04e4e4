"""VAZOV: incremental SAT descent from `ub` tests towards the lower bound."""
import threading

import pytest

from clausio.solvers.sat import Glucose41
from arrion.val import validate_test_suite
from arrion.alg.ca import run_vazov
from support import acts_model


def setup_lines(lb, ub, budget):
    return ["c Encoding SAT...", "c LB %d" % lb, "c UB %d" % ub,
            "c Elapsed time: 1s",
            "c Executing VAZOV with %ss out of %ss" % (budget, budget)]


def descent(*sizes):
    lines = []
    for size in sizes:
        lines += ["c SATISFIABLE", "o %d" % size]
    return lines


# 3^4 has a symmetry-breaking lower bound of 9, which is also its optimum;
# 3^5 needs 11 tests, so 10 is refuted.
@pytest.mark.parametrize("domains, ub, tail, size", [
    ([3] * 4, 11, descent(11, 10, 9) + ["c LB REACHED"], 9),
    ([3] * 4, 9, descent(9) + ["c LB REACHED"], 9),
    ([3] * 4, 5, ["c LB REACHED"], 0),            # below the bound: no solve
    ([3] * 5, 10, ["c UNSATISFIABLE"], 0),        # first size already too few
    ([3] * 5, 12, descent(12, 11) + ["c UNSATISFIABLE"], 11),
])
def test_descent_lines_and_result(capsys, domains, ub, tail, size):
    model = acts_model(domains)
    suite = run_vazov(model, 2, ub, 100, Glucose41, seed=3)
    lines = capsys.readouterr().out.splitlines()
    assert lines == setup_lines(9, ub, 97) + tail
    assert len(suite) == size
    if size:
        assert all(len(test) == len(domains) for test in suite)
        validate_test_suite(model, suite, 2)


def test_suite_respects_constraints_at_strength_3(capsys):
    model = acts_model([2, 2, 3, 2, 2],
                       ["P2 != 2 || P0 == 0", "P1 != 0 || P3 == 1"])
    suite = run_vazov(model, 3, 20, 100, Glucose41)
    out = capsys.readouterr().out.splitlines()
    assert out[-1] in ("c LB REACHED", "c UNSATISFIABLE")
    last_size = [line for line in out if line.startswith("o ")][-1]
    assert last_size == "o %d" % len(suite)
    validate_test_suite(model, suite, 3)


class ScriptedSolver(Glucose41):
    """A real solver that answers None from its `fail_at`-th solve on and
    refuses incremental mode."""

    made = []

    def __init__(self, seed, fail_at=3):
        super().__init__(seed=seed)
        self.seed_given = seed
        self.fail_at = fail_at
        self.calls = 0
        ScriptedSolver.made.append(self)

    def set_incremental(self):
        raise NotImplementedError

    def solve(self, *args):
        self.calls += 1
        if self.calls >= self.fail_at:
            return None
        return super().solve(*args)


def test_interrupted_step_returns_previous_suite(capsys):
    ScriptedSolver.made.clear()
    model = acts_model([3] * 4)
    suite = run_vazov(model, 2, 12, 100, ScriptedSolver, seed=7)
    lines = capsys.readouterr().out.splitlines()
    # Sizes 12 and 11 found, the third solve (10 tests) gives no answer.
    assert lines[5:] == descent(12, 11) + ["c UNKNOWN"]
    assert len(suite) == 11
    validate_test_suite(model, suite, 2)
    (solver,) = ScriptedSolver.made
    assert (solver.seed_given, solver.calls) == (7, 3)


class WaitsForInterrupt(Glucose41):
    """Solves only by being interrupted: shows that the timer fires."""

    def __init__(self, seed):
        super().__init__(seed=seed)
        self.interrupted = threading.Event()

    def interrupt(self):
        self.interrupted.set()

    def solve(self, *args):
        return None if self.interrupted.wait(30) else True


def _live_timers():
    timers = [t for t in threading.enumerate()
              if isinstance(t, threading.Timer)]
    for timer in timers:
        timer.join(2)
    return [t for t in timers if t.is_alive()]


def test_exhausted_budget_interrupts_the_first_solve(capsys):
    model = acts_model([3] * 4)
    # 3 s minus at least 1 s of encoding and the 2 s margin: nothing left.
    suite = run_vazov(model, 2, 10, 3, WaitsForInterrupt)
    lines = capsys.readouterr().out.splitlines()
    assert lines == setup_lines(9, 10, 0) + ["c UNKNOWN"]
    assert suite == []
    assert _live_timers() == []


class Failing(Glucose41):
    def __init__(self, seed):
        super().__init__(seed=seed)

    def solve(self, *args):
        raise RuntimeError("solver broke")


def test_solver_error_propagates_and_cancels_timer(capsys):
    with pytest.raises(RuntimeError, match="solver broke"):
        run_vazov(acts_model([2, 2, 2]), 2, 6, 1000, Failing)
    assert _live_timers() == []
