"""Sub-problem search, simplification and `.arrion` model generation from
CNF formulas."""
import threading
from pathlib import Path

import pytest

from arrion.alg.ca.ipog import IPOG
from arrion.sut.sut import ArrionParser
from arrion.sut.gen import gen_sat
from arrion.sut.gen.gen_sat import (VarMngr, find_satisfiable_subproblem,
                                    gen_sut, simplify)
from arrion.val import validate_test_suite
from clausio.formulas import CNF
from clausio.solvers.sat import Glucose41

FIXTURES = Path(__file__).parent / "fixtures" / "gen"
PLANTED = FIXTURES / "planted_3sat_60.cnf"
UNSAT = FIXTURES / "unsat_php_3_2.cnf"
FEW_VARS = FIXTURES / "few_vars.cnf"


def cnf_of(clauses):
    formula = CNF()
    formula.add_clauses(clauses)
    return formula


def search(instance, n_params=5, min_confl=0, max_confl=10 ** 9,
           max_tries=10, inc_assumps=10, dec_assumps=5, seeds=(1, 2, 3),
           timeout=30):
    return find_satisfiable_subproblem(instance, n_params, min_confl,
                                       max_confl, max_tries, inc_assumps,
                                       dec_assumps, list(seeds), timeout)


# --- simplification ----------------------------------------------------------

@pytest.mark.parametrize("clauses, assumps, expected", [
    ([[4, -9, 2], [-4, 7]], {-2}, [[1, -2], [-1, 3]]),
    # 5 and 8 are numbered before 3 reveals the clause as satisfied.
    ([[5, 8, 3], [8, -6]], {3}, [[2, -3]]),
    # A satisfied first literal drops the clause before numbering anything.
    ([[3, 5, 8], [8, -6]], {3}, [[1, -2]]),
    ([[2, 3], [-3, 2]], set(), [[1, 2], [-2, 1]]),
    # Duplicates and complementary pairs are kept as they are.
    ([[6, 6, -7], [7, -7]], {1}, [[1, 1, -2], [2, -2]]),
    ([], {1, -2}, []),
])
def test_simplify_drops_satisfied_clauses_false_literals_and_renumbers(
        clauses, assumps, expected):
    formula = cnf_of(clauses)
    result = simplify(formula, assumps)
    assert result.clauses == expected
    assert formula.clauses == clauses  # input left unchanged


@pytest.mark.parametrize("clauses, assumps", [
    ([[1, 2], [3]], set()),     # a unit clause survives
    ([[1, 2], [-3, -4]], {3, 4}),   # every literal false
    ([[1, 2, 3]], {-1, -2}),    # one literal left
])
def test_simplify_rejects_a_clause_left_with_fewer_than_two_literals(
        clauses, assumps):
    with pytest.raises(AssertionError) as info:
        simplify(cnf_of(clauses), assumps)
    kept, given = info.value.args[0]
    assert len(kept) < 2 and given == assumps


def test_var_mngr_keeps_a_variable_number_whatever_the_sign():
    mngr = VarMngr()
    translated = [mngr.translate_lit(lit) for lit in (-7, 7, 3, -7)]
    assert translated == [-1, 1, 2, -1]
    assert mngr.counter == 3


# --- the search on real formulas ---------------------------------------------

@pytest.mark.parametrize("instance, kwargs, message", [
    (UNSAT, {}, "Formula is UNSAT"),
    (FEW_VARS, {"n_params": 30}, "Formula not suitable for creating a SUT"),
    (PLANTED, {"min_confl": 10 ** 9},
     "Formula not suitable for creating a SUT"),
    # The try that fills the budget is never judged: one try is not enough.
    (PLANTED, {"max_tries": 1},
     "Could not find a suitable subproblem within 'max_tries'"),
])
def test_search_failures(instance, kwargs, message):
    with pytest.raises(ValueError) as info:
        search(instance, **kwargs)
    assert str(info.value) == message


def test_search_in_range_first_try_returns_the_level0_literals(
        monkeypatch, tmp_path):
    tries = []
    real_try = gen_sat.solve_subproblem
    monkeypatch.setattr(gen_sat, "solve_subproblem",
                        lambda *a: tries.append(a) or real_try(*a))
    instance = tmp_path / "units.cnf"
    instance.write_text("p cnf 5 3\n1 0\n-1 2 0\n3 4 5 0\n")
    fixed, formula = search(instance, n_params=3)
    assert len(tries) == 1
    assert fixed == {1, 2}
    assert formula.clauses == [[1], [-1, 2], [3, 4, 5]]


def test_search_too_hard_adds_model_literals_and_keeps_the_formula_sat():
    # max_confl -1 calls every try too hard, so literals keep being added
    # until too few variables stay unfixed; the budget then runs out.
    with pytest.raises(ValueError, match="within 'max_tries'"):
        search(PLANTED, max_confl=-1, n_params=20, max_tries=6)
    # Accepting once conflicts are low: whatever was assumed must leave the
    # formula satisfiable and its simplification well formed.
    fixed, formula = search(PLANTED, max_confl=0, n_params=20, max_tries=50,
                            inc_assumps=5)
    solver = Glucose41()
    solver.add_clauses(formula.clauses)
    assert solver.solve(sorted(fixed)) is True
    simplified = simplify(formula, fixed)
    assert simplified.max_var() <= 60 - len(fixed)


# --- the search loop, with scripted tries ------------------------------------

@pytest.fixture
def positive_cnf(tmp_path):
    """60 variables in all-positive clauses: assuming positive literals
    fixes exactly those literals, so the unfixed count is 60 - |assumps|."""
    path = tmp_path / "positive.cnf"
    lines = ["p cnf 60 20"] + ["%d %d %d 0" % (v, v + 1, v + 2)
                               for v in range(1, 60, 3)]
    path.write_text("\n".join(lines) + "\n")
    return path


def scripted_tries(monkeypatch, averages):
    """Replace the tries by the given averages, each with the all-true
    model; returns the assumption sets that the tries were run with."""
    seen = []
    averages = iter(averages)

    def fake_try(sat, assumps, seeds, timeout):
        seen.append(set(assumps))
        return list(range(1, 61)), next(averages)
    monkeypatch.setattr(gen_sat, "solve_subproblem", fake_try)
    return seen


LOOP = dict(n_params=52, min_confl=10, max_confl=60, inc_assumps=10,
            dec_assumps=5)


@pytest.mark.parametrize("averages, kwargs, sizes, outcome", [
    # too hard, too few unfixed (no try), too easy: -5, then in range
    ([100, 50], {}, [0, 5], 5),
    # both ends of the range are accepted
    ([100, 10], {}, [0, 5], 5),
    ([60], {}, [0], 0),
    # too hard, then too easy empties the set, then too easy on empty
    ([100, 0, 0], {"dec_assumps": 10, "n_params": 45}, [0, 10, 0],
     "Could not simplify the subproblem further"),
    # the try that brings the count to max_tries is not judged
    ([100, 50], {"max_tries": 2}, [0, 5],
     "Could not find a suitable subproblem within 'max_tries'"),
    # nothing removed and no try possible: stop instead of looping for ever
    ([100], {"dec_assumps": 0}, [0],
     "Could not simplify the subproblem further"),
])
def test_search_loop(monkeypatch, positive_cnf, averages, kwargs, sizes,
                     outcome):
    seen = scripted_tries(monkeypatch, averages)
    options = dict(LOOP, **kwargs)
    if isinstance(outcome, str):
        with pytest.raises(ValueError) as info:
            search(positive_cnf, **options)
        assert str(info.value) == outcome
    else:
        fixed, _ = search(positive_cnf, **options)
        assert len(fixed) == outcome
        assert fixed == seen[-1] and all(lit > 0 for lit in fixed)
    assert [len(s) for s in seen] == sizes
    # removals only ever take from the assumptions already made
    for before, after in zip(seen, seen[1:]):
        assert before <= after or after <= before


def test_search_rejects_an_empty_seed_list():
    with pytest.raises(ValueError, match="seed"):
        search(PLANTED, seeds=[])


class HangingSolver:
    """Stand-in solver whose solve runs until it is interrupted."""

    def __init__(self):
        self.stop = threading.Event()

    def num_conflicts(self):
        return 0

    def set(self, name, value):
        pass

    def clear_interrupt(self):
        self.stop.clear()

    def interrupt(self):
        self.stop.set()

    def solve(self, assumps):
        return None if self.stop.wait(60) else True


def test_a_solve_over_the_time_limit_is_interrupted_and_reported():
    with pytest.raises(ValueError) as info:
        gen_sat._num_conflicts_and_model(HangingSolver(), set(), 1, 0.05)
    assert str(info.value) == "Formula could not be solved within 0.05s"


def test_a_pending_interrupt_does_not_cut_the_next_solve_short():
    solver = Glucose41()
    solver.load_cnf(str(PLANTED))
    solver.interrupt()  # as if an earlier timer fired after its solve
    n_confl, model = gen_sat._num_conflicts_and_model(solver, set(), 1, 30)
    assert len(model) == 60 and n_confl >= 0


# --- model generation --------------------------------------------------------

def model_lines(path):
    lines = Path(path).read_text().splitlines()
    problem = next(i for i, line in enumerate(lines) if line.startswith("p"))
    return lines[:problem], lines[problem], lines[problem + 1:]


def test_generated_model_loads_and_ipog_covers_it(tmp_path):
    out = tmp_path / "m.arrion"
    gen_sut(str(PLANTED), 30, 8, str(out), min_confl=0, n_seeds=3)
    decls, problem, clauses = model_lines(out)
    variables = [int(d.split(":")[0][len("c p"):]) for d in decls]
    assert decls == ["c p%d: %d,%d" % (v, v, -v) for v in variables]
    assert len(variables) == 8 and variables == sorted(set(variables))

    sut = ArrionParser().parse_file(str(out))
    assert sut.params_domains == [2] * 8
    assert sut.params_names == ["p%d" % v for v in variables]
    suite = IPOG(sut, strength=2, seed=1).run()
    validate_test_suite(sut, suite, 2)
    assert len(clauses) == int(problem.split()[3])


def test_generation_is_repeatable_and_replaces_an_existing_file(tmp_path):
    first, second = tmp_path / "a.arrion", tmp_path / "b.arrion"
    second.write_text("old contents\n")
    for out in (first, second):
        gen_sut(PLANTED, 30, 5, out, min_confl=0, seed=7)
    assert first.read_text() == second.read_text()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.arrion",
                                                          "b.arrion"]


def test_every_variable_a_parameter(tmp_path):
    out = tmp_path / "all.arrion"
    # No assumption is accepted on the first try, so all 60 stay.
    gen_sut(PLANTED, 30, 60, out, min_confl=0)
    decls, problem, _ = model_lines(out)
    assert decls == ["c p%d: %d,%d" % (v, v, -v) for v in range(1, 61)]
    assert problem.split()[2] == "60"



@pytest.mark.parametrize("instance, n_params, kwargs, message", [
    (UNSAT, 2, {}, "Formula is UNSAT"),
    (FEW_VARS, 30, {}, "Formula not suitable for creating a SUT"),
    (PLANTED, 5, {"max_tries": 1}, "within 'max_tries'"),
    (PLANTED, 5, {"n_seeds": -1}, "[Ss]ample"),
    (PLANTED, 0, {}, "Number of parameters must be at least 1: 0"),
])
def test_failed_generation_writes_nothing(tmp_path, instance, n_params,
                                          kwargs, message):
    with pytest.raises(ValueError, match=message):
        gen_sut(instance, 30, n_params, tmp_path / "m.arrion",
                min_confl=0, **kwargs)
    assert list(tmp_path.iterdir()) == []


def test_more_parameters_than_variables_left_fails_and_writes_nothing(
        tmp_path, monkeypatch):
    # Let the search accept a formula with fewer variables than asked for.
    monkeypatch.setattr(gen_sat, "find_satisfiable_subproblem",
                        lambda *a: (set(), cnf_of([[1, 2], [-1, 3]])))
    with pytest.raises(ValueError, match="[Ss]ample"):
        gen_sut(PLANTED, 30, 4, tmp_path / "m.arrion")
    assert list(tmp_path.iterdir()) == []
