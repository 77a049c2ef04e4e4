"""Test suites with coverage bookkeeping, in Python and native-backed."""
import math
from collections import defaultdict

import numpy as np

from arrion.sut import fast_ts
from arrion.sut.sut import SystemUnderTest


class TestSuite:
    """A growing test suite with an index from each (parameter, value) pair
    to the tests that hold it.

    The index limits a coverage check to the tests of the tuple's rarest
    pair instead of a pass over the whole suite.
    """

    def __init__(self, sut_model: SystemUnderTest, activate_window=False):
        # ``activate_window`` is accepted for the native twin's sake: this
        # suite has no window.
        self.sut_model = sut_model
        self._test_suite = []
        self._test_suite_set = []
        self._test_suite_indxs = defaultdict(set)
        self._num_covered = 0

    def add_test(self, test):
        indx = len(self._test_suite)
        self._test_suite.append(test)
        pairs = set()
        for p, value in enumerate(test):
            pairs.add((p, value))
            self._test_suite_indxs[(p, value)].add(indx)
        self._test_suite_set.append(pairs)

    def _get_best_indxs(self, tupl):
        """Index set of the tuple's rarest pair that some test holds."""
        best_cost = math.inf
        best_indxs = None
        for pair in tupl:
            # ``get`` so that asking about a pair never adds it to the index.
            indxs = self._test_suite_indxs.get(pair)
            n = len(indxs) if indxs else 0
            if 0 < n < best_cost:
                best_cost = n
                best_indxs = indxs
        return [] if best_indxs is None else best_indxs

    def is_covered(self, tupl):
        # Every covering test holds the rarest pair, so its tests suffice.
        test_sets = self._test_suite_set
        for indx in self._get_best_indxs(tupl):
            if test_sets[indx].issuperset(tupl):
                return True
        return False

    def iter_uncov_tupls(self, strength, start_tupl=None, end_tupl=None):
        """Yield (parameter tuple, value tuple) for each uncovered tuple.

        Covered tuples are counted in ``num_covered`` as they are passed.
        The suite is read as it stands at each step, so tests added while
        iterating count for the tuples not yet examined.
        """
        if start_tupl is None and end_tupl is None:
            tuples = self.sut_model.iter_all_val_tuples(strength, argsort=True)
        else:
            tuples = self.sut_model.iter_all_val_tuples_lazy(
                strength, argsort=True, start_tupl=start_tupl,
                end_tupl=end_tupl)
        for param_tupl, val_tupl in tuples:
            if self.is_covered(val_tupl):
                self._num_covered += 1
            else:
                yield param_tupl, val_tupl

    @property
    def num_covered(self):
        """Covered tuples passed by all enumerations of this suite so far."""
        return self._num_covered

    def size(self):
        return len(self._test_suite)

    def __len__(self):
        return self.size()

    def __iter__(self):
        return iter(self._test_suite)

    def test_suite(self, start=0):
        return [tuple(test) for test in self._test_suite[start:]]

    def n_covered_param_tupl(self, param_tupl):
        """Number of distinct value combinations shown on ``param_tupl``."""
        params = list(param_tupl)
        return len({tuple(test[p] for p in params)
                    for test in self._test_suite})


def _split_bound(bound):
    """Turn a value tuple into the native (parameters, values) range bound."""
    if bound is None:
        return [-1], [-1]
    params, values = zip(*bound)
    return list(params), list(values)


class FastTestSuite(TestSuite):
    """Test suite kept in a native ``fast_ts`` object.

    Differs from ``TestSuite`` where callers rely on it: ``is_covered``
    returns (covered, index of a covering test); the uncovered-tuple
    iterator yields (parameter tuple, value tuple, index) and also tuples
    covered only inside the active window; ``num_covered`` is reset by
    each read; iteration gives tuples of ints with -1 for open values.
    """

    def __init__(self, sut_model: SystemUnderTest, activate_window=False):
        # The base storage is deliberately not created: everything lives in
        # the native object.
        self.sut_model = sut_model
        self._fast_ts = fast_ts.newTestSuite(sut_model.params_domains,
                                             activate_window)

    def add_test(self, test, warmstart=False):
        fast_ts.addTestCase(self._fast_ts,
                            [-1 if value is None else value for value in test])
        if warmstart:
            self.shrink_window()

    def replace_tests(self, tests, start_index):
        fast_ts.replaceTests(self._fast_ts, tests, start_index)

    def fix_param(self, p, v, indx):
        fast_ts.fixParam(self._fast_ts, p, v, indx)

    def is_covered(self, tupl):
        return fast_ts.isCovered(self._fast_ts, list(tupl))

    def iter_uncov_tupls(self, strength, start_tupl=None, end_tupl=None):
        if start_tupl is None and end_tupl is None:
            # Largest domains first: the reverse of numpy's ascending argsort.
            params = np.argsort(self.sut_model.params_domains)[::-1].tolist()
            yield from fast_ts.iterUncovTuples(self._fast_ts, params, strength)
        else:
            start = _split_bound(start_tupl)
            end = _split_bound(end_tupl)
            yield from fast_ts.iterUncovTuplesLazy(self._fast_ts, strength,
                                                   True, start, end)

    def iter_candidate_tests(self, tupl):
        """Yield (test index, assigned pairs, test already covers tupl)."""
        for indx, raw_test, is_covered in fast_ts.iterCandidateTests(
                self._fast_ts, list(tupl)):
            pairs = [(p, value) for p, value in enumerate(raw_test)
                     if value != -1]
            yield indx, pairs, is_covered

    @property
    def num_covered(self):
        """Covered tuples counted since the previous read, which resets."""
        return fast_ts.getNumCovered(self._fast_ts)

    def size(self):
        return fast_ts.testSuiteSize(self._fast_ts)

    def __len__(self):
        return self.size()

    def __iter__(self):
        for test in fast_ts.getTestSuite(self._fast_ts, start=0):
            yield tuple(test)

    def test_suite(self, start=0):
        return [tuple(test)
                for test in fast_ts.getTestSuite(self._fast_ts, start=start)]

    def shrink_window(self):
        fast_ts.shrinkWindow(self._fast_ts)

    def set_window_start(self, window_start):
        fast_ts.setWindowStart(self._fast_ts, window_start)

    def deactivate_window(self):
        fast_ts.deactivateWindow(self._fast_ts)
