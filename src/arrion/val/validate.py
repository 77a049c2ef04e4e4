"""Validation of a finished test suite as a covering array."""
from typing import Any, List, Union

from arrion.sut import ParamVal, SystemUnderTest
from arrion.sut.checkers import SatForbiddenTuplChecker
from arrion.sut.test_suite import FastTestSuite, TestSuite


class TestSuiteValidationError(Exception):
    """Common base of the validation faults; callers catch this one."""


class TupleNotFoundError(TestSuiteValidationError):
    """An allowed value tuple is covered by no test."""


class ForbiddenTupleFoundError(TestSuiteValidationError):
    """The assigned values of a test violate the constraints."""


def validate_test_suite(sut_model: SystemUnderTest,
                        test_suite: Union[TestSuite, List[Any]],
                        strength, start_tupl=None, end_tupl=None,
                        fail_first=True):
    """Check that ``test_suite`` holds no forbidden test and covers every
    allowed tuple of ``strength`` (within the range, if one is given).

    ``test_suite`` is a list of tests (``None`` or -1 for an open value) or
    a ``FastTestSuite``, whose window is switched off by the call.
    Returns (number of covered tuples, number of forbidden tuples) or raises
    the first fault as a ``TestSuiteValidationError``.
    """
    if isinstance(test_suite, list):
        # Tests enter the native suite only through its range-checked
        # insertion, so a malformed test raises instead of reaching the
        # unchecked coverage walk.
        suite = FastTestSuite(sut_model)
        for test in test_suite:
            suite.add_test(test)
        test_suite = suite
    elif not isinstance(test_suite, FastTestSuite):
        raise TypeError("test_suite must be a list of tests or a "
                        "FastTestSuite, not " + type(test_suite).__name__)

    n_uncovered = 0
    n_forbidden = 0
    checker = SatForbiddenTuplChecker(sut_model)

    for i, test in enumerate(test_suite.test_suite()):
        assigned = [ParamVal(p, v) for p, v in enumerate(test)
                    if v != -1 and v is not None]
        if not checker.is_allowed(assigned):
            raise ForbiddenTupleFoundError(
                "Forbidden tuple found in test case '" + str(test)
                + "' (index=" + str(i) + ") for 'strength=" + str(strength)
                + "'")

    test_suite.deactivate_window()
    # Drop whatever the suite counted before this call, so the covered
    # count returned below is that of this scan alone.
    test_suite.num_covered

    for _, val_tupl, _ in test_suite.iter_uncov_tupls(
            strength, start_tupl=start_tupl, end_tupl=end_tupl):
        if checker.is_allowed(val_tupl):
            n_uncovered += 1
            if fail_first:
                raise TupleNotFoundError(
                    "Tuple '" + str(val_tupl)
                    + "' not found within test suite for 'strength="
                    + str(strength) + "'")
        else:
            n_forbidden += 1

    if n_uncovered > 0:
        raise TupleNotFoundError(
            "Not found " + str(n_uncovered) + " tuples for 'strength="
            + str(strength) + "'")
    return test_suite.num_covered, n_forbidden
