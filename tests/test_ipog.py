import itertools
import random
import types

import pytest

from arrion.sut import SystemUnderTest, ParamVal as PV
from arrion.val import validate_test_suite
from arrion.alg.ca.ipog.ipog import IPOG
from arrion.alg.ca.ipog.pool import TuplesPoolFast
from arrion.alg.ca.ipog.test_case import TestCase as IpogTestCase
from support import acts_model, with_values


def quiet_ipog(model, strength, **kwargs):
    kwargs.setdefault("verbose", False)
    return IPOG(model, strength, **kwargs)


def suite_of(model, rows):
    return [with_values(IpogTestCase(model), row, unset=-1) for row in rows]


def untied(model, strength=2):
    return quiet_ipog(model, strength, break_param_ties=False,
                      break_val_ties=False)


# --- parameter order

@pytest.mark.parametrize("domains, expected", [
    ([2, 3, 2, 3], [1, 3, 0, 2]),
    ([3, 3, 3, 3], [0, 1, 2, 3]),
    ([2, 5, 3, 5, 2], [1, 3, 2, 0, 4]),
])
def test_parameter_order_without_tie_breaks(domains, expected):
    assert untied(SystemUnderTest(domains)).params == expected


def test_tie_breaks_shuffle_only_within_equal_domains():
    model = SystemUnderTest([2, 4, 2, 4, 2, 4, 3])
    params = quiet_ipog(model, 2, seed=5).params
    assert sorted(params[:3]) == [1, 3, 5]
    assert params[3] == 6
    assert sorted(params[4:]) == [0, 2, 4]


# --- progress lines and driver

def test_run_prints_progress_lines(capsys):
    model = SystemUnderTest([2, 3, 2, 3])
    IPOG(model, 2, break_param_ties=False, break_val_ties=False).run()
    lines = capsys.readouterr().out.splitlines()
    assert lines[:4] == [
        "c Params domains: [2, 3, 2, 3]",
        "c Fixing first parameters: [1, 3]",
        "c Num tests: 9",
        "c ***** Extending parameter '0' (3 of 4 params; domain: 2) *****",
    ]
    assert lines[4] == "c Num tuples: 12"
    assert lines[5].startswith("c Horizontal extension. Num covered: ")
    assert "c ***** Extending parameter '2' (4 of 4 params; domain: 2) *****" \
        in lines


def test_quiet_run_prints_nothing(capsys):
    model = acts_model([3, 3, 2, 2], ["P0 != 0 || P2 != 1"])
    suite = quiet_ipog(model, 2).run()
    assert suite and capsys.readouterr().out == ""


def test_first_tests_are_the_product_of_the_first_parameters():
    model = SystemUnderTest([2, 3, 2, 3])
    suite = untied(model).run(fill_tests=False)
    assert [(t[1], t[3]) for t in suite[:9]] == list(
        itertools.product(range(3), range(3)))


def test_strength_covering_all_parameters_lists_allowed_combinations(capsys):
    model = acts_model([2, 3], ["P0 != 1 || P1 != 0"])
    suite = IPOG(model, 3, break_param_ties=False).run()
    # Order is the product over params = [1, 0], parameter 1 slowest.
    assert suite == [(0, 0), (0, 1), (1, 1), (0, 2), (1, 2)]
    assert "Extending" not in capsys.readouterr().out


def test_unsatisfiable_model_gives_empty_suite(capsys):
    model = acts_model([2, 2, 3], ["P0 == 0", "P0 == 1"])
    assert IPOG(model, 2).run() == []
    out = capsys.readouterr().out
    assert "c Num tests: 0" in out
    assert "c Vertical growth. Num fit: 0; New tests: 0; Num fit in new: 0;" \
        " Num forbidden: 10" in out


def test_fill_tests_false_keeps_unset_values():
    model = SystemUnderTest([3, 3, 2])
    suite = untied(model).run(fill_tests=False)
    assert suite[-1] == (2, 2, -1)
    assert all(-1 not in t for t in untied(model).run())


def test_same_seed_same_suite():
    model = acts_model([3, 2, 4, 2, 3, 2, 3],
                       ["P0 != 0 || P2 != 1", "P1 != 1 || P3 != 1"])
    runs = [quiet_ipog(model, 2, seed=7).run() for _ in range(2)]
    assert runs[0] == runs[1]
    again = quiet_ipog(model, 2, seed=7)
    assert again.params == quiet_ipog(model, 2, seed=7).params


def test_strength_below_one_is_rejected():
    with pytest.raises(ValueError):
        IPOG(SystemUnderTest([2, 2]), 0)


# --- extension steps on the worked examples

def test_horizontal_extension_covers_whole_pool_and_stops_early(capsys):
    model = SystemUnderTest([3, 3, 2])
    gen = untied(model)
    suite = suite_of(model, [(a, b, -1) for a in range(3) for b in range(3)])
    pool = TuplesPoolFast(model, 2, [0, 1], 2)
    assert gen._horizontal_extension(2, pool, suite) == (
        12, [0, 1, 0, 1, 0, 1, 0, 1])
    assert [t.test_case[2] for t in suite] == [0, 1, 0, 1, 0, 1, 0, 1, -1]
    # Through run: no vertical growth and the ninth test stays open.
    capsys.readouterr()
    suite = IPOG(model, 2, break_param_ties=False,
                 break_val_ties=False).run(fill_tests=False)
    assert suite[8] == (2, 2, -1) and len(suite) == 9
    assert "Vertical growth" not in capsys.readouterr().out


def test_extension_with_vertical_growth():
    model = SystemUnderTest([2, 2, 3])
    gen = untied(model)
    suite = suite_of(model, [(0, 0, -1), (0, 1, -1), (1, 0, -1),
                             (1, 1, -1)])
    pool = TuplesPoolFast(model, 2, [0, 1], 2)
    assert gen._horizontal_extension(2, pool, suite) == (8, [0, 1, 1, 0])
    assert gen._vertical_growth(pool, suite) == (2, 0, 2, 0)
    new_tests = [t.test_case for t in suite[4:]]
    assert all(t[2] == 2 and -1 not in t for t in new_tests)
    assert {(t[0], t[1]) for t in new_tests} in ({(0, 0), (1, 1)},
                                                 {(0, 1), (1, 0)})


def test_untied_run_takes_lowest_of_equally_good_values():
    # 3^4 at strength 2, both tie flags off (as the command runs it). For
    # parameter 2 the test (1, 1) gets value 0, the lowest of the values
    # covering two pairs, so {P0=1, P2=2} and {P1=1, P2=2} stay open and
    # share one new test; parameter 3 then fits all ten tests.
    suite = untied(SystemUnderTest([3] * 4)).run(fill_tests=False)
    assert suite == [(0, 0, 0, 0), (0, 1, 1, 1), (0, 2, 2, 2), (1, 0, 1, 2),
                     (1, 1, 0, 0), (1, 2, 0, 1), (2, 0, 2, 1), (2, 1, 0, 2),
                     (2, 2, 1, 0), (1, 1, 2, 0)]
    assert len(untied(SystemUnderTest([3] * 13)).run()) == 21


def test_horizontal_extension_without_fixing_marks_the_same_tuples():
    model = SystemUnderTest([2, 2, 3])
    rows = [(0, 0, -1), (0, 1, -1), (1, 0, -1), (1, 1, -1)]
    pools, results = [], []
    for fix in (True, False):
        suite = suite_of(model, rows)
        pool = TuplesPoolFast(model, 2, [0, 1], 2)
        results.append(untied(model)._horizontal_extension(
            2, pool, suite, fix_param=fix))
        pools.append(set(pool.iter_tuples()))
    assert results[0] == results[1] and pools[0] == pools[1]
    assert all(t.test_case[2] == -1 for t in suite)


def test_all_forbidden_pool_changes_nothing():
    model = acts_model([2, 2, 3], ["P2 == 0", "P2 == 1", "P2 == 2"])
    gen = untied(model)
    suite = suite_of(model, [(0, 0, -1), (1, 1, -1)])
    pool = TuplesPoolFast(model, 2, [0, 1], 2)
    assert gen._horizontal_extension(2, pool, suite) == (0, [None, None])
    assert gen._vertical_growth(pool, suite) == (0, 0, 0, 12)
    assert [t.test_case for t in suite] == [[0, 0, -1], [1, 1, -1]]


def test_vertical_growth_on_empty_suite_fits_into_new_tests():
    model = SystemUnderTest([2, 2, 2])
    gen = untied(model)
    suite = []
    pool = TuplesPoolFast(model, 2, [0, 1], 2)
    assert gen._horizontal_extension(2, pool, suite) == (0, [])
    n_new, n_fit, n_fit_in_new, n_forbidden = gen._vertical_growth(pool,
                                                                   suite)
    assert n_fit == 0 and n_forbidden == 0
    assert n_new + n_fit_in_new == 8 and n_new == len(suite)


def test_vertical_growth_skips_tests_where_tuple_is_not_allowed():
    # P0=0 forbids P2=1, so the tuple {P1=0, P2=1} cannot join test (0, 0).
    model = acts_model([2, 2, 2], ["P0 != 0 || P2 != 1"])
    gen = untied(model)
    suite = suite_of(model, [(0, 0, -1), (1, 0, -1)])
    pool = TuplesPoolFast(model, 2, [1], 2)
    pool.remove_tuples([-1, 0, -1], PV(2, 0))
    pool.remove_tuples([-1, 1, -1], PV(2, 0))
    pool.remove_tuples([-1, 1, -1], PV(2, 1))
    assert gen._vertical_growth(pool, suite) == (0, 1, 0, 0)
    assert suite[1].test_case == [1, 0, 1] and suite[0].test_case[2] == -1


def test_cover_p_copy_leaves_the_callers_suite_alone(capsys):
    model = SystemUnderTest([2, 2, 3])
    gen = IPOG(model, 2, break_param_ties=False, break_val_ties=False)
    suite = suite_of(model, [(0, 0, -1), (0, 1, -1), (1, 0, -1),
                             (1, 1, -1)])
    copied = gen._cover_p(2, [0, 1], suite, copy=True, verbose=False)
    assert copied is not suite and len(copied) == 6
    assert [t.test_case for t in suite] == [[0, 0, -1], [0, 1, -1],
                                            [1, 0, -1], [1, 1, -1]]
    assert copied[0].sut_model is model
    assert capsys.readouterr().out == \
        "c Horizontal extension. Num covered: 8\n"
    assert gen._cover_p(2, [0, 1], suite, copy=False) is suite
    assert len(suite) == 6


# --- every suite is a covering array

MODELS = {
    "mixed": ([3, 2, 4, 2, 3, 2], []),
    "constrained": ([3, 3, 2, 4, 2, 3, 2], [
        "P0 != 0 || P1 != 1",
        "P2 != 1 || P3 != 3 || P4 != 0",
        "P5 == 0 || P6 == 1",
        "P3 != 0 || P0 == 2",
    ]),
    "single values": ([1, 3, 1, 2, 2], ["P1 != 2 || P3 != 1"]),
}


@pytest.mark.parametrize("strength", [1, 2, 3, 4])
@pytest.mark.parametrize("name", sorted(MODELS))
@pytest.mark.parametrize("ties", [False, True])
def test_suites_are_valid_covering_arrays(name, strength, ties):
    domains, constraints = MODELS[name]
    model = acts_model(domains, constraints)
    gen = quiet_ipog(model, strength, break_param_ties=ties,
                     break_val_ties=ties)
    suite = gen.run()
    assert all(len(t) == len(domains) and -1 not in t for t in suite)
    validate_test_suite(model, [list(t) for t in suite], strength)


def test_suite_sizes_match_a_greedy_baseline():
    assert len(quiet_ipog(SystemUnderTest([3] * 4), 2).run()) == 9
    assert len(quiet_ipog(SystemUnderTest([3] * 13), 2).run()) <= 20


# --- the native steps make the choices of one solver call per question

class OneCallPerQuestion(IPOG):
    """IPOG with both steps written out in Python, asking the solver every
    question: the suites before completion must not change."""

    def _horizontal_extension_heur(self, p, pool, suite, fix_param=True):
        cov, vals = 0, []
        for test_case in suite:
            valid = [PV(p, v) for v in self.sut_model.iter_values(p)
                     if self.checker.is_allowed(test_case.pv_list
                                                + [PV(p, v)])]
            ranked, coverage = pool.select_best_value(
                test_case, valid, self.rng, self.break_val_ties)
            if not coverage or coverage[0] == 0:
                vals.append(None)
                continue
            cov += coverage[0]
            vals.append(ranked[0].v)
            pool.remove_tuples(test_case, ranked[0])
            if fix_param:
                test_case.fix_param(*ranked[0])
            if pool.is_empty(cov):
                break
        return cov, vals

    def _vertical_growth(self, pool, suite):
        counts = [0, 0, 0, 0]
        size = len(suite)
        for tupl in pool.iter_tuples():
            if not self.checker.is_allowed(tupl):
                counts[3] += 1
                continue
            for i, test_case in enumerate(suite):
                if all(test_case.test_case[q] in (v, -1) for q, v in tupl) \
                        and self.checker.is_allowed(test_case.pv_set | tupl):
                    test_case.fix_tuple(tupl - test_case.pv_set)
                    counts[2 if i >= size else 1] += 1
                    break
            else:
                test_case = IpogTestCase(self.sut_model)
                test_case.fix_tuple(tupl)
                suite.append(test_case)
                counts[0] += 1
        return tuple(counts)


def random_constraints(domains, n_forbidden, seed):
    rng = random.Random(seed)
    lines = []
    for _ in range(n_forbidden):
        params = rng.sample(range(len(domains)), rng.choice([1, 2, 2, 3]))
        lines.append(" || ".join("P%d != %d" % (p, rng.randrange(domains[p]))
                                 for p in params))
    return lines


@pytest.mark.parametrize("strength", [2, 3])
@pytest.mark.parametrize("seed", range(6))
def test_suites_match_one_solver_call_per_question(seed, strength):
    rng = random.Random(seed)
    domains = [rng.randint(2, 4) for _ in range(9)]
    model = acts_model(domains, random_constraints(domains, 6, seed))
    for ties in (False, True):
        runs = [cls(model, strength, seed=seed, break_param_ties=ties,
                    break_val_ties=ties, verbose=False).run(fill_tests=False)
                for cls in (IPOG, OneCallPerQuestion)]
        assert runs[0] == runs[1]


def test_independent_parameters_cost_no_solver_call():
    # Only P4 and P5 share a constraint.
    model = acts_model([3, 3, 3, 3, 2, 2, 2], ["P4 != 1 || P5 != 1"])
    gen = untied(model)
    questions = []
    real_solve = gen.checker.solver.solve
    # Copies: the checker reuses one assumption list for a test's values.
    gen.checker.solver = types.SimpleNamespace(
        solve=lambda lits: questions.append(list(lits)) or real_solve(lits))
    gen.run(fill_tests=False)
    tied = {abs(model.x(0, p, v)) for p in (4, 5) for v in range(2)}
    first_tests = 9
    assert len(questions) > first_tests
    assert all(tied & {abs(lit) for lit in lits}
               for lits in questions[first_tests:])
