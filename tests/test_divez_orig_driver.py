import pytest

import arrion.alg.ca.divez_orig.driver as driver_module
from arrion.alg.ca.divez_orig import PoolManager, RAZOVudeOrig
from arrion.alg.ca.divez_orig import TestCase as OrigTestCase
from arrion.sut import ActsParser, ParamVal as PV, SystemUnderTest
from support import with_pairs

MODEL = """[System]
Name: amend

[Parameter]
A (enum) : a0, a1, a2
B (enum) : b0, b1
C (enum) : c0, c1
D (enum) : d0, d1, d2

[Constraint]
C1: A != a2 || B == b0
C2: A != a2 || C == c0
"""


def acts_model(tmp_path, text, name="model.acts"):
    path = tmp_path / name
    path.write_text(text)
    return ActsParser().parse_file(str(path))


@pytest.fixture
def constrained(tmp_path):
    """A = a2 needs B = b0 and C = c0."""
    sut = acts_model(tmp_path, MODEL)
    driver = RAZOVudeOrig(sut, strength=2, seed=1)
    driver.pool_mngr = PoolManager(sut, strength=2, seed=1)
    driver.pool_mngr.fill_pool()
    return driver


def fixed(n_params, pairs):
    return with_pairs(OrigTestCase(n_params), pairs)


def pooled(mngr):
    return {t for tupls in mngr.param_tupls_dict.values() for t in tupls}


def allowed(test):
    return not (test[0] == 2 and (test[1] != 0 or test[2] != 0))


# ----------------------------------------------------------------------
# Construction


def test_literal_maps_are_inverse_and_read_both_signs():
    sut = SystemUnderTest([4, 2])
    driver = RAZOVudeOrig(sut, 2, pool_impl="native", start_tupl=None,
                          end_tupl=None, pv_heuristic="x", ws_test_suite=[])
    assert driver._pv2x == {0: [1, 2, 3, 4], 1: [5, -5]}
    assert driver.x2pv(-5) == (1, 1)
    for p, v in sut.iter_pvs():
        assert driver.x2pv(driver.pv2x(PV(p, v))) == (p, v)
    assert driver.pool_mngr is None


def test_solver_knows_the_auxiliary_variables_of_the_constraints():
    sut = SystemUnderTest([3, 3])
    driver = RAZOVudeOrig(sut, strength=2)
    top = sut.constr2cnf().max_var()
    assert top > sut.n_xvars()
    assert driver.solver.max_var() == top


# ----------------------------------------------------------------------
# Consistency checks and amendment


def test_empty_partial_test_gets_a_whole_model_test(constrained):
    answer, test = constrained.consistent(iter([]))
    assert answer is True
    assert [pv.p for pv in test] == [0, 1, 2, 3]
    assert allowed([pv.v for pv in test])


@pytest.mark.parametrize("order, removed", [
    ([(0, 2), (1, 1)], [PV(1, 1)]),   # the pair fixed last goes
    ([(1, 1), (0, 2)], [PV(0, 2)]),
])
def test_amend_removes_the_latest_core_pair(constrained, order, removed):
    tc = fixed(4, order)
    assert constrained.amend_test_case(tc, complete_test=False) == removed
    assert tc.pv_list == [PV(*pv) for pv in order if PV(*pv) not in removed]


def test_amend_refutations_in_a_row_then_completion(constrained):
    tc = fixed(4, [(0, 2), (1, 1), (2, 1)])
    removed = constrained.amend_test_case(tc)
    assert sorted(removed) == [PV(1, 1), PV(2, 1)]
    assert tc.param_fix_order[0] == 0
    assert tc.is_complete() and allowed(tc.test_case)
    assert tc.test_case[:3] == [2, 0, 0]


def test_amend_of_a_valid_test(constrained):
    tc = fixed(4, [(3, 1), (0, 0)])
    assert constrained.amend_test_case(tc, complete_test=False) == []
    assert tc.param_fix_order == [3, 0]
    assert constrained.amend_test_case(tc, use_maybe=True) == []
    assert len(tc) == 2
    assert constrained.amend_test_case(tc) == []
    assert tc.param_fix_order == [3, 0, 1, 2]
    assert tc.test_case[0] == 0 and tc.test_case[3] == 1


def test_limited_refutation_drops_forbidden_tuples(constrained):
    mngr = constrained.pool_mngr
    forbidden = frozenset({PV(0, 2), PV(1, 1)})
    assert forbidden in pooled(mngr)
    tc = fixed(4, [(0, 2), (1, 1)])
    assert constrained.amend_test_case(tc, use_maybe=True) == [PV(1, 1)]
    assert forbidden not in pooled(mngr)
    assert mngr.num_forbidden == 1
    assert len(tc) == 1


class Undecided:
    """The driver's solver, answering 'undecided' to limited checks until
    `n_undecided` of them have been made."""

    def __init__(self, solver, n_undecided):
        self.solver = solver
        self.n_undecided = n_undecided
        self.limited = 0
        self.full = 0

    def set_conf_budget(self, budget):
        self.solver.set_conf_budget(budget)

    def solve_hard_limited(self, assumptions):
        self.limited += 1
        if self.limited <= self.n_undecided:
            return None
        return self.solver.solve_hard_limited(assumptions)

    def solve(self, assumptions):
        self.full += 1
        return self.solver.solve(assumptions)

    def __getattr__(self, name):
        return getattr(self.solver, name)


def test_undecided_limited_check_is_repeated(constrained):
    constrained.solver = Undecided(constrained.solver, 3)
    tc = fixed(4, [(0, 2), (1, 1)])
    assert constrained.amend_test_case(tc, use_maybe=True) == [PV(1, 1)]
    assert constrained.solver.full == 0
    assert constrained.solver.limited >= 5


def test_endless_undecided_checks_fall_back_to_a_full_check(
        constrained, monkeypatch):
    monkeypatch.setattr(driver_module, "MAX_UNDECIDED_CHECKS", 4)
    constrained.solver = Undecided(constrained.solver, 10 ** 6)
    tc = fixed(4, [(0, 1)])
    assert constrained.amend_test_case(tc, use_maybe=True) == []
    assert (constrained.solver.limited, constrained.solver.full) == (4, 1)
    assert len(tc) == 1


# ----------------------------------------------------------------------
# Building one test


def driver_with_pool(sut, strength, **pool_args):
    driver = RAZOVudeOrig(sut, strength=strength, seed=1)
    driver.pool_mngr = PoolManager(sut, strength=strength, seed=1,
                                   **pool_args)
    driver.pool_mngr.fill_pool()
    return driver


def test_empty_pool_gives_an_empty_test_without_checks(monkeypatch):
    driver = driver_with_pool(SystemUnderTest([2, 2]), 2, max_pool_size=0)

    def no_check(*args, **kwargs):
        raise AssertionError("no consistency check expected")

    monkeypatch.setattr(driver, "consistent", no_check)
    assert len(driver.bot_algorithm()) == 0


FORBID_A0_B0 = """[System]
Name: seed

[Parameter]
A (enum) : a0, a1, a2
B (enum) : b0, b1, b2
C (enum) : c0, c1

[Constraint]
C1: A != a0 || B != b0
"""


def test_forbidden_seed_is_dropped_and_the_next_one_taken(tmp_path):
    sut = acts_model(tmp_path, FORBID_A0_B0)
    # The pool holds one tuple at a time, the forbidden (a0, b0) first.
    driver = driver_with_pool(sut, 2, max_pool_size=1)
    test = driver.bot_algorithm()
    assert driver.pool_mngr.num_forbidden == 1
    assert test.is_complete()
    assert test.test_case[:2] == [0, 1]
    # The seed stays pooled until the test is added.
    assert pooled(driver.pool_mngr) == {frozenset({PV(0, 0), PV(1, 1)})}


def test_only_forbidden_seeds_left_gives_an_empty_test(tmp_path):
    sut = acts_model(tmp_path, FORBID_A0_B0.replace(
        "a0, a1, a2", "a0, a1").replace("b0, b1, b2", "b0, b1"))
    driver = driver_with_pool(sut, 2)
    for t in list(pooled(driver.pool_mngr)):
        if t != frozenset({PV(0, 0), PV(1, 0)}):
            driver.pool_mngr._remove_tuple(t)
    assert len(driver.bot_algorithm()) == 0
    assert driver.pool_mngr.num_forbidden == 1
    assert not driver.pool_mngr.more_tuples_to_cover()


def test_strength_equal_to_parameters_returns_the_seed():
    driver = driver_with_pool(SystemUnderTest([2, 3]), 2)
    seed_tuple = driver.pict_heuristic()[1]
    test = driver.bot_algorithm()
    assert test.pv_set == set(seed_tuple)
    assert test.param_fix_order == [0, 1]


def test_strength_one_completes_by_domain_size():
    driver = driver_with_pool(SystemUnderTest([2, 4, 3]), 1)
    test = driver.bot_algorithm()
    assert test.param_fix_order == [1, 2, 0]


def test_pict_heuristic_without_conflicts_excludes_nothing(constrained):
    first = constrained.pict_heuristic()
    constrained.bot_algorithm()
    assert constrained.pict_heuristic() == first
    assert first[0] == frozenset({0, 3})  # 9 tuples, the most
