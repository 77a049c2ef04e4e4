import pytest

import arrion.val as val
from arrion.sut import fast_ts
from arrion.sut import test_suite as ts
from support import make_model

DOMAINS = [2, 3, 2, 4]


def pairwise_suite():
    """12 tests covering all 44 value pairs of DOMAINS."""
    return [[(a + b) % 2, b, (a // 2 + b) % 2, a]
            for a in range(4) for b in range(3)]


def constrained_suite():
    """12 tests covering every value pair of DOMAINS but {(0, 0), (1, 0)}."""
    return [[1 if b == 0 else (a + b) % 2, b, (a // 2 + b) % 2, a]
            for a in range(4) for b in range(3)]


@pytest.fixture
def free_model():
    return make_model(DOMAINS)


@pytest.fixture
def constrained_model():
    return make_model(DOMAINS, forbidden=[[(0, 0), (1, 0)]])


def test_valid_suites(free_model, constrained_model):
    assert val.validate_test_suite(free_model, pairwise_suite(), 2) == (44, 0)
    assert val.validate_test_suite(
        constrained_model, constrained_suite(), 2) == (43, 1)

    # Strength 3 over [2, 3, 2, 2]: 44 triples, covered by the 12 tests of
    # even parity; the 8 odd-parity tests added on top change nothing.
    model = make_model([2, 3, 2, 2])
    tests = [[a, b, c, d] for a in range(2) for b in range(3)
             for c in range(2) for d in range(2)]
    even = [t for t in tests if sum(t) % 2 == 0]
    odd = [t for t in tests if sum(t) % 2 == 1][:8]
    assert val.validate_test_suite(model, even + odd, 3) == (44, 0)


def test_unassigned_test_passes_and_covers_nothing(free_model):
    tests = pairwise_suite() + [[None, None, -1, None]]
    assert val.validate_test_suite(free_model, tests, 2) == (44, 0)


@pytest.mark.parametrize("fail_first", [True, False])
def test_forbidden_test_is_reported_before_coverage(constrained_model,
                                                    fail_first):
    tests = constrained_suite()
    # Holds the forbidden pair and leaves other pairs uncovered.
    tests[3] = [0, 0, None, 2]
    with pytest.raises(val.ForbiddenTupleFoundError) as error:
        val.validate_test_suite(constrained_model, tests, 2,
                                fail_first=fail_first)
    assert str(error.value) == ("Forbidden tuple found in test case "
                                "'(0, 0, -1, 2)' (index=3) for 'strength=2'")


def test_uncovered_tuple_messages(free_model):
    tests = pairwise_suite()
    # The only test holding p1=0 together with p3=0 loses it.
    tests[0] = [0, 0, 0, 1]
    with pytest.raises(val.TupleNotFoundError) as error:
        val.validate_test_suite(free_model, tests, 2)
    assert str(error.value) == (
        "Tuple '" + str(frozenset({(3, 0), (1, 0)}))
        + "' not found within test suite for 'strength=2'")

    with pytest.raises(val.TupleNotFoundError) as error:
        val.validate_test_suite(free_model, tests, 2, fail_first=False)
    assert str(error.value) == "Not found 1 tuples for 'strength=2'"


def test_empty_suite(constrained_model):
    with pytest.raises(val.TupleNotFoundError, match="^Tuple '"):
        val.validate_test_suite(constrained_model, [], 2)
    with pytest.raises(val.TupleNotFoundError,
                       match="^Not found 43 tuples for 'strength=2'$"):
        val.validate_test_suite(constrained_model, [], 2, fail_first=False)

    nothing_allowed = make_model(DOMAINS, clauses=[[(3, 1, True)],
                                                   [(3, 1, False)]])
    assert val.validate_test_suite(nothing_allowed, [], 2) == (0, 44)


def test_kept_suite_is_validated_over_all_tests_and_counted_afresh(free_model):
    suite = ts.FastTestSuite(free_model, activate_window=True)
    for test in pairwise_suite():
        suite.add_test(test)
    suite.set_window_start(6)
    # A count left over from an earlier walk must not inflate the result.
    list(suite.iter_uncov_tupls(2))
    assert val.validate_test_suite(free_model, suite, 2) == (44, 0)
    # The window is off for good: no covered tuple comes out any more.
    assert list(suite.iter_uncov_tupls(2)) == []
    assert suite.num_covered == 44


def test_range_limits_the_scan_but_not_the_forbidden_check(constrained_model):
    bound = frozenset({(3, 2), (1, 1)})
    first = val.validate_test_suite(constrained_model, constrained_suite(), 2,
                                    end_tupl=bound)
    second = val.validate_test_suite(constrained_model, constrained_suite(), 2,
                                     start_tupl=bound)
    assert first[0] > 0 and second[0] > 0
    assert (first[0] + second[0], first[1] + second[1]) == (43, 1)

    tests = constrained_suite()
    tests[5] = [0, 0, 0, 0]
    with pytest.raises(val.ForbiddenTupleFoundError, match=r"\(index=5\)"):
        val.validate_test_suite(constrained_model, tests, 2,
                                start_tupl=bound, end_tupl=None)


@pytest.mark.parametrize("bad_test", [
    [0, 3, 0, 0],       # value beyond its domain
    [0, 0, 0, -2],      # negative value other than the open marker
    [0, 0, 0],          # too short
    [0, 0, 0, 0, 0],    # too long
])
def test_malformed_test_raises_instead_of_crashing(free_model, bad_test):
    tests = pairwise_suite() + [bad_test]
    with pytest.raises(fast_ts.NativeError):
        val.validate_test_suite(free_model, tests, 2)


def test_other_suite_objects_are_rejected(free_model):
    suite = ts.TestSuite(free_model)
    for test in pairwise_suite():
        suite.add_test(test)
    with pytest.raises(TypeError):
        val.validate_test_suite(free_model, suite, 2)


def test_package_exports():
    assert [name for name in vars(val) if not name.startswith("_")
            and name != "validate"] == [
        "validate_test_suite", "TestSuiteValidationError",
        "TupleNotFoundError", "ForbiddenTupleFoundError"]
    assert issubclass(val.TupleNotFoundError, val.TestSuiteValidationError)
    assert issubclass(val.ForbiddenTupleFoundError,
                      val.TestSuiteValidationError)


def test_only_tests_and_uncovered_tuples_reach_the_checker(constrained_model,
                                                           monkeypatch):
    asked = []
    real_is_allowed = val.validate.SatForbiddenTuplChecker.is_allowed

    def spy(checker, val_tupl):
        asked.append(val_tupl)
        return real_is_allowed(checker, val_tupl)

    monkeypatch.setattr(val.validate.SatForbiddenTuplChecker, "is_allowed",
                        spy)
    assert val.validate_test_suite(
        constrained_model, constrained_suite(), 2) == (43, 1)
    # One question per test, then only the forbidden pair.
    assert len(asked) == 13
    assert asked[-1] == frozenset({(0, 0), (1, 0)})


def test_open_one_valued_parameter_cannot_hide_a_forbidden_test():
    # Parameter 0 has one value, and with it parameter 1 must take value 0.
    model = make_model([1, 2, 2], forbidden=[[(0, 0), (1, 1)]])
    with pytest.raises(val.ForbiddenTupleFoundError):
        val.validate_test_suite(model, [[None, 1, 0], [None, 1, 1]], 2)
    with pytest.raises(val.TupleNotFoundError):
        val.validate_test_suite(model, [[None, 0, 0], [None, 0, 1]], 2)
    assert val.validate_test_suite(model, [[0, 0, 0], [0, 0, 1]], 2) == (5, 3)
