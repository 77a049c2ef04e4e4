"""Search for the symmetry-breaking tuples that give the lower bound."""
import pytest

from arrion.enc.utils import _find_sym_breaking_tupls
from arrion.sut import ActsParser
from arrion.sut.checkers import SatForbiddenTuplChecker
from arrion.sut.sut import SystemUnderTest


class PredicateChecker:
    """Allowed-tuple checker answering from a predicate; records what it saw."""

    def __init__(self, allowed=lambda pairs: True):
        self.allowed = allowed
        self.param_tupls = []

    def is_allowed(self, val_tupl):
        params = frozenset(p for p, _ in val_tupl)
        if not self.param_tupls or self.param_tupls[-1] != params:
            self.param_tupls.append(params)
        return self.allowed(dict(val_tupl))


def val_tupls(model, params):
    return list(model.iter_val_tuples(frozenset(params)))


def test_unconstrained_takes_largest_product_and_stops():
    model = SystemUnderTest([2, 3, 2, 4])
    checker = PredicateChecker()
    result = _find_sym_breaking_tupls(model, checker, 2)
    assert result == val_tupls(model, {1, 3})
    assert all(isinstance(t, frozenset) for t in result)
    # {2, 3} has product 8 <= 12: the walk never asks about it.
    assert checker.param_tupls == [frozenset({1, 3})]


def test_forbidden_tuple_is_left_out_in_order():
    model = SystemUnderTest([2, 3, 2, 4])
    checker = PredicateChecker(lambda pairs: not (pairs.get(1) == 0 and pairs.get(3) == 0))
    result = _find_sym_breaking_tupls(model, checker, 2)
    expected = [t for t in val_tupls(model, {1, 3}) if t != frozenset({(1, 0), (3, 0)})]
    assert result == expected and len(result) == 11


def test_tie_keeps_earlier_parameter_tuple():
    model = SystemUnderTest([2, 3, 2, 4])
    # {1, 3}: 5 allowed, {2, 3} and {0, 3}: 6 allowed each.
    forbidden_13 = set(val_tupls(model, {1, 3})[5:])
    forbidden_23 = set(val_tupls(model, {2, 3})[6:])
    forbidden_03 = set(val_tupls(model, {0, 3})[6:])
    forbidden = forbidden_13 | forbidden_23 | forbidden_03
    checker = PredicateChecker(lambda pairs: frozenset(pairs.items()) not in forbidden)
    result = _find_sym_breaking_tupls(model, checker, 2)
    assert result == val_tupls(model, {2, 3})[:6]
    assert checker.param_tupls == [frozenset({1, 3}), frozenset({2, 3}), frozenset({0, 3})]


def test_walk_stops_rather_than_skips():
    model = SystemUnderTest([5, 4, 4, 3])
    forbidden = {val_tupls(model, {0, 2})[-1], *val_tupls(model, {0, 1})[-5:]}
    checker = PredicateChecker(lambda pairs: frozenset(pairs.items()) not in forbidden)
    result = _find_sym_breaking_tupls(model, checker, 2)
    # {0, 3} (product 15) stops the walk: {1, 2} with 16 allowed is never seen.
    assert result == val_tupls(model, {0, 2})[:-1]
    assert checker.param_tupls == [frozenset({0, 2}), frozenset({0, 1})]


def test_nothing_allowed_examines_every_parameter_tuple():
    model = SystemUnderTest([2, 3, 2])
    checker = PredicateChecker(lambda pairs: False)
    assert _find_sym_breaking_tupls(model, checker, 2) == []
    assert len(checker.param_tupls) == 3


def test_strength_above_parameter_count_gives_nothing():
    assert _find_sym_breaking_tupls(SystemUnderTest([2, 3]), PredicateChecker(), 3) == []


def test_strength_zero_is_refused():
    with pytest.raises(ValueError):
        _find_sym_breaking_tupls(SystemUnderTest([2, 3]), PredicateChecker(), 0)


class TupleByTuple:
    """The real checker, seen without its knowledge of free parameters."""

    def __init__(self, checker):
        self.is_allowed = checker.is_allowed


@pytest.mark.parametrize("strength", [1, 2, 3])
def test_parameters_free_of_constraints_give_the_same_tuples(tmp_path,
                                                            strength):
    # Free has the largest domain and no constraint; Single has one value.
    path = tmp_path / "model.acts"
    path.write_text(
        "[Parameter]\nA (enum) : a0, a1, a2\nB (enum) : b0, b1, b2\n"
        "Free (enum) : " + ", ".join("f%d" % i for i in range(30)) + "\n"
        "Single (enum) : s\n"
        "[Constraint]\nC1: A != a0 || B != b0\nC2: A != a1 || B == b2\n")
    model = ActsParser().parse_file(path)
    checker = SatForbiddenTuplChecker(model)
    expected = _find_sym_breaking_tupls(model, TupleByTuple(checker),
                                        strength)
    assert _find_sym_breaking_tupls(model, checker, strength) == expected
    assert len(expected) == {1: 30, 2: 90, 3: 180}[strength]
