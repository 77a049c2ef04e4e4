import pytest

from arrion.sut import SystemUnderTest, ParamVal as PV
from arrion.alg.ca.ipog.test_case import TestCase as IpogTestCase


@pytest.fixture
def model():
    return SystemUnderTest([2, 3, 2])


def test_new_test_case_is_empty(model):
    tc = IpogTestCase(model)
    assert tc.test_case == [-1, -1, -1]
    assert len(tc) == 0 and not tc.is_complete()
    assert tc.to_pv_list() == []
    assert tc.params_domains == [2, 3, 2]
    assert repr(tc) == "[-1, -1, -1]"
    assert list(tc.iter_tuples(0)) == [frozenset()]
    assert list(tc.iter_tuples(1)) == []
    assert list(tc.get_unfixed_params()) == []
    # The domain copy is the test case's own.
    tc.params_domains[0] = 99
    assert model.params_domains == [2, 3, 2]


def test_fix_replace_remove_keep_all_views_in_step(model):
    tc = IpogTestCase(model)
    tc.fix_param(2, 1)
    tc.fix_param(0, 1)
    assert tc.test_case == [1, -1, 1]
    assert tc.param_fix_order == [2, 0]
    assert tc.to_pv_list() == [PV(2, 1), PV(0, 1)]
    assert tc.params_domains == [0, 3, 0]
    assert len(tc) == 2
    # Yields the parameters that hold a value.
    assert list(tc.get_unfixed_params()) == [0, 2]

    tc.replace_value(2, 0)
    assert tc.param_fix_order == [0, 2]
    assert tc.pv_list == [PV(0, 1), PV(2, 0)]
    assert PV(2, 1) not in tc.pv_set and PV(2, 0) in tc.pv_set
    assert tc.params_domains[2] == 0

    tc.remove_param(0)
    assert tc.test_case == [-1, -1, 0]
    assert tc.params_domains[0] == 2
    assert tc.fixed_params == {2} and tc.pv_set == {PV(2, 0)}
    assert repr(tc) == "[-1, -1, 0]"


def test_failed_operations_leave_test_case_unchanged(model):
    tc = IpogTestCase(model)
    tc.fix_param(0, 1)
    before = (list(tc.test_case), list(tc.param_fix_order), set(tc.pv_set),
              list(tc.pv_list), list(tc.params_domains))
    with pytest.raises(ValueError):
        tc.remove_param(1)
    with pytest.raises(IndexError):
        tc.fix_param(3, 0)
    after = (tc.test_case, tc.param_fix_order, tc.pv_set, tc.pv_list,
             tc.params_domains)
    assert after == before


def test_fix_tuple_rejects_malformed_pair_after_fixing_earlier_ones(model):
    tc = IpogTestCase(model)
    with pytest.raises(ValueError, match="too many values to unpack"):
        tc.fix_tuple([(0, 1), (1, 2, 3)])
    assert tc.test_case == [1, -1, -1]


def test_update_domains_lowers_each_new_pair_once(model):
    tc = IpogTestCase(model)
    tc.fix_param(0, 0)
    tc.update_domains([PV(1, 0), PV(1, 2)])
    assert tc.params_domains[1] == 1
    tc.update_domains([PV(1, 0), PV(1, 2)])
    assert tc.params_domains[1] == 1
    # A pair of a parameter with a value is recorded without a decrement.
    tc.update_domains([PV(0, 1)])
    assert tc.params_domains[0] == 0
    assert tc.neg_prop_pvs == {PV(1, 0), PV(1, 2), PV(0, 1)}
    # After removal the full domain is back and old pairs are not re-counted.
    tc.remove_param(0)
    tc.update_domains([PV(0, 1)])
    assert tc.params_domains[0] == 2


def test_iter_tuples_is_lazy_ordered_and_snapshotted(model):
    tc = IpogTestCase(model)
    a, b, c = PV(1, 2), PV(0, 0), PV(2, 1)
    tc.fix_param(*a)
    it = tc.iter_tuples(2)
    tc.fix_param(*b)  # before the first request: seen
    first = next(it)
    tc.fix_param(*c)  # after the first request: not seen
    assert [first] + list(it) == [frozenset({a, b})]
    assert list(tc.iter_tuples(2)) == [frozenset({a, b}), frozenset({a, c}),
                                       frozenset({b, c})]
    with pytest.raises(ValueError):
        next(tc.iter_tuples(-1))


def test_to_pv_list_returns_a_copy(model):
    tc = IpogTestCase(model)
    tc.fix_param(1, 1)
    tc.to_pv_list().append(PV(0, 0))
    assert tc.pv_list == [PV(1, 1)]


def test_model_without_parameters_is_complete():
    tc = IpogTestCase(SystemUnderTest([]))
    assert tc.is_complete() and len(tc) == 0
