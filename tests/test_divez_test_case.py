import pytest

from arrion.sut import SystemUnderTest, ParamVal
from arrion.alg.ca.divez.test_case import TestCase as DivezTest


@pytest.fixture
def tc():
    return DivezTest(SystemUnderTest([2, 3, 4, 2, 3]))


def test_new_test_case_is_empty():
    tc = DivezTest(SystemUnderTest([2, 2, 2, 2]))
    assert tc.test_case == [None] * 4
    assert len(tc) == 0 and not tc
    assert tc.get_unfixed_params() == [0, 1, 2, 3]
    assert not tc.is_complete() and not tc.has_changed()
    assert list(tc.iterate()) == [] and list(tc.iter_tuples(2)) == []
    assert (tc.new_pvs, tc.param_indx, dict(tc.coverage_dict)) == ([], 0, {})


def test_model_without_parameters_is_complete_at_once():
    tc = DivezTest(SystemUnderTest([]))
    assert tc.is_complete() and tc.get_unfixed_params() == []


def test_fix_tuple_fixes_in_parameter_order_and_keeps_whole_step(tc):
    tupl = frozenset({ParamVal(2, 1), ParamVal(0, 3)})
    tc.fix_tuple(tupl)
    assert tc.param_fix_order == [0, 2]
    assert tc.pv_list == [(0, 3), (2, 1)]
    assert sorted(tc.new_pvs) == [(0, 3), (2, 1)]
    assert all(isinstance(pv, ParamVal) for pv in tc.pv_list + tc.new_pvs)
    tc.fix_param(1, 0)
    assert tc.new_pvs == [(1, 0)]
    assert tc.get_unfixed_params() == [3, 4]  # value 0 counts as fixed
    assert tc.to_pv_list() == tc.pv_list


def test_remove_undoes_one_parameter_and_keeps_order(tc):
    for p, v in [(3, 1), (1, 2), (4, 0)]:
        tc.fix_param(p, v)
    assert list(tc.iter_param_fix_order()) == [4, 1, 3]
    tc.remove(1)
    assert tc.param_fix_order == [3, 4]
    assert tc.pv_list == [(3, 1), (4, 0)] and tc.pv_set == {(3, 1), (4, 0)}
    assert tc.test_case == [None, None, None, 1, 0]
    assert tc.new_pvs == []


def test_remove_of_unfixed_parameter_changes_nothing(tc):
    tc.fix_param(2, 3)
    before = (list(tc.test_case), list(tc.param_fix_order), list(tc.pv_list),
              set(tc.pv_set), list(tc.new_pvs))
    assert tc.remove(0) is None
    assert before == (tc.test_case, tc.param_fix_order, tc.pv_list,
                      tc.pv_set, tc.new_pvs)
    tc.remove_tupl([(2, 99), (1, 0)])  # values are ignored
    assert tc.test_case == [None] * 5


def test_freeze_compares_counts_only(tc):
    tc.fix_param(0, 1)
    tc.freeze()
    assert tc.frozen_index == 1 and not tc.has_changed()
    tc.fix_param(1, 1)
    assert tc.has_changed()
    tc.remove(0)
    assert not tc.has_changed()


def test_iter_tuples_follows_fix_order_combinations(tc):
    a, b, c = ParamVal(3, 0), ParamVal(0, 1), ParamVal(2, 2)
    for pv in (a, b, c):
        tc.fix_param(*pv)
    assert list(tc.iter_tuples(2)) == [frozenset({a, b}), frozenset({a, c}),
                                       frozenset({b, c})]
    assert list(tc.iter_tuples(0)) == [frozenset()]
    assert list(tc.iter_tuples(4)) == []
    gen = tc.iter_tuples(-1)  # lazy: fails at its first step
    with pytest.raises(ValueError):
        next(gen)


def test_errors_of_fixing(tc):
    with pytest.raises(IndexError):
        tc.fix_param(5, 0)
    assert tc.param_fix_order == [] and tc.pv_list == []
    with pytest.raises(ValueError):
        tc.fix_tuple([(0, 1), (1, 2, 3)])


def test_coverage_dict_defaults_to_zero_and_records_reads(tc):
    assert tc.coverage_dict[ParamVal(1, 1)] == 0
    assert ParamVal(1, 1) in tc.coverage_dict
    assert tc.coverage_dict.get(ParamVal(2, 2)) is None
