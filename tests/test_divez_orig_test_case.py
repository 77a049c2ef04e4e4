from arrion.alg.ca.divez_orig import TestCase as OrigTestCase
from arrion.sut import ParamVal as PV


def test_new_test_is_empty():
    tc = OrigTestCase(3)
    assert len(tc) == 0
    assert tc.get_unfixed_params() == [0, 1, 2]
    assert not tc.is_complete()
    assert not tc.has_changed()
    assert OrigTestCase(0).is_complete()


def test_fix_tuple_follows_parameter_order():
    tc = OrigTestCase(4)
    tc.fix_tuple(frozenset({PV(3, 1), PV(0, 2)}))
    assert tc.param_fix_order == [0, 3]
    assert list(tc.iter_param_fix_order()) == [3, 0]
    assert tc.test_case == [2, None, None, 1]
    assert tc.pv_list == [PV(0, 2), PV(3, 1)]
    assert tc.pv_set == {PV(0, 2), PV(3, 1)}
    assert tc.to_pv_list() == list(tc.iterate())


def test_remove_keeps_all_views_in_step_and_ignores_unfixed():
    tc = OrigTestCase(4)
    for p, v in [(2, 0), (0, 1), (3, 2)]:
        tc.fix_param(p, v)
    tc.remove(0)
    tc.remove(0)  # already unfixed
    tc.remove(1)  # never fixed
    assert tc.param_fix_order == [2, 3]
    assert tc.pv_list == [PV(2, 0), PV(3, 2)]
    assert tc.pv_set == {PV(2, 0), PV(3, 2)}
    assert tc.test_case == [None, None, 0, 2]
    assert tc.get_unfixed_params() == [0, 1]


def test_remove_tupl_skips_parameters_already_unfixed():
    tc = OrigTestCase(3)
    tc.fix_tuple({PV(0, 1), PV(1, 1)})
    tc.fix_param(2, 0)
    tc.remove(1)
    # Values in the tuple do not matter, only its parameters.
    tc.remove_tupl({PV(0, 0), PV(1, 1)})
    assert tc.test_case == [None, None, 0]
    assert tc.pv_list == [PV(2, 0)]


def test_freeze_compares_only_the_number_of_fixed_parameters():
    tc = OrigTestCase(3)
    tc.fix_param(0, 0)
    tc.freeze()
    assert not tc.has_changed()
    tc.fix_param(1, 1)
    assert tc.has_changed()
    tc.remove(0)
    assert not tc.has_changed()


def test_iter_tuples_combines_positions_of_the_fix_order():
    tc = OrigTestCase(5)
    for p, v in [(4, 1), (1, 0), (2, 2)]:
        tc.fix_param(p, v)
    assert list(tc.iter_tuples(2)) == [
        (frozenset({4, 1}), frozenset({PV(4, 1), PV(1, 0)})),
        (frozenset({4, 2}), frozenset({PV(4, 1), PV(2, 2)})),
        (frozenset({1, 2}), frozenset({PV(1, 0), PV(2, 2)})),
    ]
    assert list(tc.iter_tuples(4)) == []
