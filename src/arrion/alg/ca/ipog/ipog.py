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
        # Per pair: 1 or 0 when the pair alone settles whether an allowed
        # partial test may take it (its parameter shares no constraint
        # with another one), else -1: ask the solver.
        self._pair_status = [
            [-1] * dom if flags is None else [int(flag) for flag in flags]
            for dom, flags in zip(sut_model.params_domains,
                                  self.checker.independent_values())]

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

        The tests must be allowed partial tests (as every test IPOG builds
        is): for a parameter that no constraint ties to another one, the
        values allowed are then the same for every test and the solver is
        not asked.

        Returns (number of tuples covered, chosen value per visited test or
        None where no allowed value covers anything).
        """
        status = self._pair_status[p]
        if -1 in status:
            values = list(range(len(status)))
            allowed_values = self._allowed_values_asker(p, test_suite)
        else:
            values = [v for v, allowed in enumerate(status) if allowed]
            allowed_values = None
        shuffle = self.rng.shuffle if self.break_val_ties else None
        cov, vals = tupls_pool.extend_tests(
            [test_case.test_case for test_case in test_suite], values,
            allowed_values, shuffle)
        if fix_param:
            for test_case, v in zip(test_suite, vals):
                if v is not None:
                    test_case.fix_param(p, v)
        return cov, vals

    def _allowed_values_asker(self, p, test_suite):
        # One solver call per candidate, under the test's pairs in fixing
        # order followed by the candidate's.
        allowed_values = self.checker.allowed_values

        def ask(i):
            return allowed_values(test_suite[i].pv_list, p)
        return ask

    def _vertical_growth(self, tupls_pool, test_suite):
        """Place every uncovered, allowed tuple into the first test that can
        take it, or else into a new test.

        The solver is asked only what the pairs of independent parameters
        leave open, and not again about a test and an open pair already
        found forbidden together.

        Returns (n_new, n_fit, n_fit_in_new, n_forbidden).
        """
        # Questions that are asked keep their set form, and so the order of
        # the solver's assumptions: the completion of the final suite reads
        # solver models, which depend on the calls made before.
        is_allowed = self.checker.is_allowed

        def tuple_of(params, vals):
            return frozenset(map(PV, params, vals))

        def tuple_allowed(params, vals):
            return is_allowed(tuple_of(params, vals))

        def union_allowed(i, params, vals):
            return is_allowed(test_suite[i].pv_set | tuple_of(params, vals))

        def place(i, params, vals):
            tupl = tuple_of(params, vals)
            if i == len(test_suite):
                test_case = TestCase(self.sut_model)
                test_case.fix_tuple(tupl)
                test_suite.append(test_case)
            else:
                test_case = test_suite[i]
                test_case.fix_tuple(tupl - test_case.pv_set)

        return tupls_pool.grow_tests(
            [test_case.test_case for test_case in test_suite],
            self._pair_status, tuple_allowed, union_allowed, place)
