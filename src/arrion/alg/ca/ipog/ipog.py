"""IPOG: covering arrays by in-parameter-order growth."""
import copy
import random

import numpy as np

from arrion.sut import SystemUnderTest, ParamVal as PV
from arrion.sut.checkers import SatForbiddenTuplChecker
from arrion.alg.ca.ipog.test_case import TestCase
from arrion.alg.ca.ipog.pool import TuplesPoolFast


def sink(*args, **kwargs):
    """Printing function that discards everything (quiet mode)."""


class IPOG:
    """Greedy covering-array generator.

    Parameters are placed largest domain first. The first `strength` of them
    get one test per allowed value combination; every further parameter is
    added by a horizontal extension of the existing tests followed by a
    vertical growth that places the tuples still uncovered. Every partial
    test stays extensible to an allowed complete test.
    """

    def __init__(self, sut_model: SystemUnderTest, strength: int,
                 seed: int = 1, break_param_ties=True, break_val_ties=True,
                 verbose=True, *args, **kwargs):
        if strength < 1:
            raise ValueError("Strength must be >= 1: '" + str(strength) + "'")
        self.sut_model = sut_model
        self.strength = strength
        self.seed = seed
        self.break_param_ties = break_param_ties
        self.break_val_ties = break_val_ties
        self.verbose = verbose
        self.print = print if verbose else sink
        self.rng = random.Random(seed)

        sizes, size_idx = np.unique(sut_model.params_domains,
                                    return_inverse=True)
        self.params = []
        for idx in range(len(sizes) - 1, -1, -1):
            group = [int(p) for p in np.where(size_idx == idx)[0]]
            if break_param_ties:
                self.rng.shuffle(group)
            self.params.extend(group)

        self.checker = SatForbiddenTuplChecker(sut_model)

    def run(self, fill_tests=True):
        test_suite = []
        self.print("c Params domains:", self.sut_model.params_domains,
                   flush=True)
        first_params = self.params[:self.strength]
        self.print("c Fixing first parameters:", first_params, flush=True)
        for tupl in self.sut_model.iter_val_tuples(first_params):
            if self.checker.is_allowed(tupl):
                test_case = TestCase(self.sut_model)
                test_case.fix_tuple(tupl)
                test_suite.append(test_case)
        self.print("c Num tests:", len(test_suite), flush=True)

        fixed_params = list(first_params)
        for p in self._iter_params():
            test_suite = self._cover_p(p, fixed_params, test_suite,
                                       copy=False)
            fixed_params.append(p)

        if fill_tests:
            complete_test = self.checker.complete_test
            return [tuple(complete_test(test_case.to_pv_list()))
                    for test_case in test_suite]
        return [tuple(test_case.test_case) for test_case in test_suite]

    def _iter_params(self):
        for p in self.params[self.strength:]:
            yield p

    def _cover_p(self, p, fixed_params, test_suite, copy=True, verbose=True):
        if copy:
            test_suite = self._copy_suite(test_suite)
        pool = TuplesPoolFast(self.sut_model, self.strength,
                              prev_params=fixed_params, p=p)
        num_tuples = pool.num_tuples()
        if verbose:
            self.print("c ***** Extending parameter '" + str(p) + "' ("
                       + str(len(fixed_params) + 1) + " of "
                       + str(self.sut_model.n_params) + " params; domain: "
                       + str(self.sut_model.params_domains[p]) + ") *****",
                       flush=True)
            self.print("c Num tuples: " + str(num_tuples), flush=True)

        cov, _ = self._horizontal_extension(p, pool, test_suite)
        self.print("c Horizontal extension. Num covered: " + str(cov),
                   flush=True)
        if pool.is_empty(cov):
            return test_suite

        n_new, n_fit, n_fit_in_new, n_forbidden = self._vertical_growth(
            pool, test_suite)
        if verbose:
            self.print("c Vertical growth. Num fit: " + str(n_fit)
                       + "; New tests: " + str(n_new)
                       + "; Num fit in new: " + str(n_fit_in_new)
                       + "; Num forbidden: " + str(n_forbidden), flush=True)
        return test_suite

    def _copy_suite(self, test_suite):
        # Every test case is copied, but the model they refer to is shared.
        return copy.deepcopy(test_suite, {id(self.sut_model): self.sut_model})

    def _horizontal_extension(self, p, tupls_pool, test_suite, fix_param=True):
        return self._horizontal_extension_heur(p, tupls_pool, test_suite,
                                               fix_param=fix_param)

    def _horizontal_extension_heur(self, p, tupls_pool, test_suite,
                                   fix_param=True):
        """Give each test, in suite order, the allowed value of `p` that
        covers the most uncovered tuples; stop once the pool is covered.

        Returns (number of tuples covered, chosen value per visited test or
        None where no allowed value covers anything).
        """
        cov = 0
        vals = []
        # Each candidate check is the checker's solver call under the
        # assumptions of the test's pairs followed by the candidate pair.
        # Literals are made once per test and once per candidate rather
        # than once per check: the test does not change while its
        # candidates are checked.
        x = self.sut_model.x
        solve = self.checker.solver.solve
        candidates = [(PV(p, v), x(0, p, v))
                      for v in self.sut_model.iter_values(p)]
        select_best_value = tupls_pool.select_best_value
        for test_case in test_suite:
            assumptions = [x(0, q, v) for q, v in test_case.pv_list]
            valid_pvs = []
            for pv, lit in candidates:
                assumptions.append(lit)
                if solve(assumptions):
                    valid_pvs.append(pv)
                assumptions.pop()
            sorted_vals, coverage = select_best_value(
                test_case, valid_pvs, self.rng, self.break_val_ties)
            # A test that admits no value of p (only possible for a suite
            # whose fixed pairs are not allowed) is treated like one where
            # no value covers anything.
            if not coverage or coverage[0] == 0:
                vals.append(None)
                continue
            pv = sorted_vals[0]
            cov += coverage[0]
            vals.append(pv.v)
            tupls_pool.remove_tuples(test_case, pv)
            if fix_param:
                test_case.fix_param(*pv)
            if tupls_pool.is_empty(cov):
                break
        return cov, vals

    def _vertical_growth(self, tupls_pool, test_suite):
        """Place every uncovered, allowed tuple into the first test that can
        take it, or else into a new test.

        Returns (n_new, n_fit, n_fit_in_new, n_forbidden).
        """
        test_suite_size = len(test_suite)
        n_forbidden = n_fit = n_new = n_fit_in_new = 0
        is_allowed = self.checker.is_allowed
        for tupl in tupls_pool.iter_tuples():
            if not is_allowed(tupl):
                n_forbidden += 1
                continue
            pairs = tuple(tupl)
            tupl_covered = False
            for i, test_case in enumerate(test_suite):
                values = test_case.test_case
                compatible = True
                for q, v in pairs:
                    held = values[q]
                    if held != v and held != -1:
                        compatible = False
                        break
                if not compatible:
                    continue
                pv_set = test_case.pv_set
                if not is_allowed(pv_set | tupl):
                    continue
                test_case.fix_tuple(tupl - pv_set)
                tupl_covered = True
                if i >= test_suite_size:
                    n_fit_in_new += 1
                else:
                    n_fit += 1
                break
            if not tupl_covered:
                test_case = TestCase(self.sut_model)
                test_case.fix_tuple(tupl)
                test_suite.append(test_case)
                n_new += 1
        return n_new, n_fit, n_fit_in_new, n_forbidden
