"""Pool of uncovered tuples and suite of the orig DIVEZ-its generator.

The pool is held twice, grouped by parameter tuple and indexed by
(parameter, value) pair, so that tuple choice, value counting and forbidden
tuple removal reach pooled tuples directly. The suite is a list of test cases
with an index from each pair to the tests that hold it.

With a MaxSAT timeout the manager also keeps a sliding window over the most
recent tests, each with the tuples that it was the first test to cover, and
re-solves the window with MaxSAT to shorten the suite.
"""
from collections import defaultdict

from clausio.solvers.sat import Cadical

from arrion.alg.ca.divez.utils import window_key_order
from arrion.enc.ca.maxsat import encode_maxsat_limited_tupls_ccx
from arrion.enc.linear import LinearMaxSat
from arrion.sut.sut import ParamVal

from ._output import say, say_mem
from .test_case import TestCase

_NO_CONFLICTS = frozenset()


class PoolManager:

    DEFAULT_MSAT_LITS_THRESHOLD = 7500000

    def __init__(self, sut_model, strength, seed, max_pool_size=None,
                 maxsat_timeout=None, intermediate_maxsat_timeout=None,
                 maxsat_lits_threshold=None):
        self.sut_model = sut_model
        self.strength = strength
        self.seed = seed
        self.max_pool_size = max_pool_size
        self.maxsat_timeout = maxsat_timeout
        self.intermediate_maxsat_timeout = intermediate_maxsat_timeout
        self.tupls_iterator = sut_model.iter_all_val_tuples(strength)
        self.n_covered_acc = 0
        self.pool_size = 0
        self.num_forbidden = 0
        self._test_suite_data = []
        self.test_suite_pv_dict = defaultdict(set)
        self.refine_activated = maxsat_timeout is not None
        self.window_pool = []
        self.window_index = 0
        self.window_n_tupls = 0
        self.refine_n_new_tupls = 0
        self.maxsat_lits_threshold = (
            maxsat_lits_threshold if maxsat_lits_threshold is not None
            else self.DEFAULT_MSAT_LITS_THRESHOLD)
        self.param_tupls_dict = defaultdict(set)
        self.pv_tupls_dict = defaultdict(set)
        self.unseen_tuples = True
        self._new_test_tupls_removal_func = self._lazy_new_test_tupls_removal
        # The suite as the time-limit report may read it from another
        # thread: one tuple per test, appended to or swapped whole only once
        # a change of the suite is complete.
        self._published_suite = []

    # ------------------------------------------------------------------
    # Pool and suite

    def more_tuples_to_cover(self):
        return self.pool_size != 0 or self.unseen_tuples

    @property
    def test_suite(self):
        return list(self._published_suite)

    def fill_pool(self):
        if not self.unseen_tuples:
            return
        if (self.max_pool_size is not None
                and self.pool_size >= self.max_pool_size):
            return
        for param_tupl, val_tupl in self.tupls_iterator:
            covered, index = self.is_covered(val_tupl)
            if not covered:
                for pv in val_tupl:
                    self.pv_tupls_dict[pv].add(val_tupl)
                self.param_tupls_dict[param_tupl].add(val_tupl)
                self.pool_size += 1
                if (self.max_pool_size is not None
                        and self.pool_size == self.max_pool_size):
                    return
                continue
            # Already covered tuples never enter the pool; the next added
            # test reports them.
            self.n_covered_acc += 1
            if self.refine_activated and index >= self.window_index:
                self._add_tupl_to_window(
                    param_tupl, val_tupl,
                    test_index=index - self.window_index)
                self.refine_while_window_full()
        say("c [PoolManager] No more unseen tuples")
        self.unseen_tuples = False

    def add_test_case(self, test_case):
        covered = self._new_test_tupls_removal_func(test_case)
        n_covers = len(covered)
        if self.refine_activated:
            self._add_test_to_window(covered)
        test_case.freeze()
        index = len(self._test_suite_data)
        self._test_suite_data.append(test_case)
        for p, v in enumerate(test_case.test_case):
            self.test_suite_pv_dict[ParamVal(p, v)].add(index)
        self._published_suite.append(tuple(test_case.test_case))
        n_covers += self.n_covered_acc
        self.n_covered_acc = 0
        n_covers += self.refine_n_new_tupls
        self.refine_n_new_tupls = 0
        return n_covers

    def is_covered(self, tupl):
        index_sets = sorted((self.test_suite_pv_dict[pv] for pv in tupl),
                            key=len)
        test_case_indexs = index_sets[0].intersection(*index_sets[1:])
        if test_case_indexs:
            return True, min(test_case_indexs)
        return False, None

    def _remove_tuple(self, tupl):
        tupl = frozenset(tupl)
        params = set()
        try:
            for pv in tupl:
                params.add(pv[0])
                self.pv_tupls_dict[pv].remove(tupl)
            self.param_tupls_dict[frozenset(params)].remove(tupl)
        except KeyError:
            return 0
        self.pool_size -= 1
        return 1

    def _lazy_new_test_tupls_removal(self, test_case):
        """Remove and return every pooled tuple made of the test's pairs.

        A test holds at most one value tuple of each parameter tuple, so that
        one candidate is looked up instead of testing every pooled tuple.
        """
        test_pvs = [None if v is None else ParamVal(p, v)
                    for p, v in enumerate(test_case.test_case)]
        removed = []
        for param_tupl, tupls in self.param_tupls_dict.items():
            if not tupls:
                continue
            candidate = [test_pvs[p] for p in param_tupl]
            if None in candidate:
                continue
            candidate = frozenset(candidate)
            if candidate in tupls:
                if self._remove_tuple(candidate) != 1:
                    raise AssertionError()
                removed.append((param_tupl, candidate))
        return removed

    def _default_new_test_tupls_removal(self, test_case):
        removed = []
        for param_tupl, val_tupl in test_case.iter_tuples(self.strength):
            if self.is_covered(val_tupl)[0]:
                continue
            if self._remove_tuple(val_tupl) == 1:
                removed.append((param_tupl, val_tupl))
        return removed

    # ------------------------------------------------------------------
    # Pool queries

    def get_best_pv(self, partial_test, new_pvs, pv_counts,
                    not_possible_sub_tupls=_NO_CONFLICTS):
        """Pairs that would complete the most pool tuples, counted
        incrementally over the pairs fixed since the previous call."""
        unfixed_params = set(partial_test.get_unfixed_params())
        fixed_pvs = partial_test.pv_set
        if len(new_pvs) == 1:
            candidates = self.pv_tupls_dict[new_pvs[0]]
        else:
            candidates = set()
            for pv in new_pvs:
                candidates.update(self.pv_tupls_dict[pv])
        for tupl in candidates:
            missing = tupl.difference(fixed_pvs)
            if len(missing) != 1:
                continue
            (pv,) = missing
            if pv.p not in unfixed_params:
                continue
            if not_possible_sub_tupls and any(
                    conflict <= tupl for conflict in not_possible_sub_tupls):
                continue
            pv_counts[pv] = pv_counts.get(pv, 0) + 1

        best_pvs = []
        best_count = 0
        for pv, count in pv_counts.items():
            if count > best_count:
                best_pvs = [pv]
                best_count = count
            elif count == best_count:
                best_pvs.append(pv)
        if best_count > 0:
            return sorted(best_pvs), best_count, pv_counts
        return None, 0, pv_counts

    def greatest_domain_param_tupl(self, allowed_params=None):
        allowed = None if allowed_params is None else set(allowed_params)
        max_domain = 0
        best_param_tupl = None
        for param_tupl, tupls in self.param_tupls_dict.items():
            if allowed is not None and not param_tupl <= allowed:
                continue
            if len(tupls) > max_domain:
                max_domain = len(tupls)
                best_param_tupl = param_tupl
        return best_param_tupl if max_domain > 0 else None

    def first_valid_tuple(self, param_tupl,
                          not_possible_sub_tupls=_NO_CONFLICTS):
        for tupl in self.param_tupls_dict[frozenset(param_tupl)]:
            if not any(conflict <= tupl
                       for conflict in not_possible_sub_tupls):
                return tupl
        return None

    def get_superset_tuples(self, subset_tupl):
        """Pool tuples that hold every given pair; a snapshot taken at the
        first request, so the consumer may remove them while iterating.

        No pair at all is held by every tuple: the whole pool."""
        index_sets = [self.pv_tupls_dict[pv] for pv in subset_tupl]
        if index_sets:
            index_sets.sort(key=len)
            supersets = index_sets[0].intersection(*index_sets[1:])
        else:
            supersets = {tupl for tupls in self.param_tupls_dict.values()
                         for tupl in tupls}
        yield from supersets

    # ------------------------------------------------------------------
    # Forbidden tuples

    def add_forbidden_tuples(self, forbidden_tupls_iterator):
        num_discarded = 0
        for forbidden_tupl in forbidden_tupls_iterator:
            num_discarded += self._remove_tuple(forbidden_tupl)
        self.num_forbidden += num_discarded

    def add_forbidden_tuples_from_core(self, core_vals):
        self.add_forbidden_tuples(self.get_superset_tuples(core_vals))

    # ------------------------------------------------------------------
    # Sliding window

    def _add_test_to_window(self, covered_tuples):
        self.window_pool.append({})
        test_index = len(self.window_pool) - 1
        for param_tupl, tupl in covered_tuples:
            self._add_tupl_to_window(param_tupl, tupl, test_index=test_index)
        say("c [REFINE] Expanded sliding window. Size:", len(self.window_pool))

    def _add_tupl_to_window(self, param_tupl, tupl, test_index):
        self.window_pool[test_index][param_tupl] = tupl
        self.window_n_tupls += 1

    def is_window_full(self):
        return (self.strength * len(self.window_pool) * self.window_n_tupls
                >= self.maxsat_lits_threshold)

    def _window_key_order(self):
        """Parameter tuples of the newest test first, then those that only
        older tests hold, each at its first sighting."""
        return window_key_order(self.window_pool)

    def _iter_window_tupls_dict(self):
        for param_tupl in self._window_key_order():
            yield param_tupl, [window_map[param_tupl]
                               for window_map in self.window_pool
                               if param_tupl in window_map]

    def _iter_window_tupls(self):
        for param_tupl in self._window_key_order():
            for window_map in self.window_pool:
                tupl = window_map.get(param_tupl)
                if tupl is not None:
                    yield tupl

    def _shrink_window(self):
        oldest = self.window_pool.pop(0)
        self.window_index += 1
        self.window_n_tupls -= len(oldest)

    # ------------------------------------------------------------------
    # Window refinement

    def refine_while_window_full(self):
        # An empty window never changes by refining; stopping there keeps
        # the loop finite even for a threshold of zero or less.
        while self.window_pool and self.is_window_full():
            self.refine()

    def refine(self, ignore_intermediate_timeout=False):
        ub = len(self.window_pool)
        say("c [REFINE] Starting refine process with "
            + str(self.window_n_tupls) + " tuples and " + str(ub) + " tests")
        say_mem()
        if ub == 0:
            say("c [REFINE] Empty window. Skipping...")
            return
        best_tupls = []
        for _, tupls in self._iter_window_tupls_dict():
            if len(tupls) > len(best_tupls):
                best_tupls = tupls
        lower_bound = len(best_tupls)
        say("c [REFINE] LB", lower_bound)
        # A window without any entry has nothing to re-solve: its oldest test
        # is kept like one that cannot be improved.
        if 0 < lower_bound < ub:
            new_ub = self._solve_window(ub, best_tupls,
                                        ignore_intermediate_timeout)
        else:
            new_ub = None
        if new_ub is None:
            self._shrink_window()
            say("c [REFINE] Shrink sliding window. Size:",
                len(self.window_pool))
        say("c [REFINE] Refinement END")
        say_mem()

    def _solve_window(self, ub, best_tupls, ignore_intermediate_timeout):
        """Re-solve the window with one test fewer; on success put the new
        tests in place and return their number, else return None."""
        lower_bound = len(best_tupls)
        sat_solver = Cadical()
        sat_solver.set("seed", self.seed)
        formula = encode_maxsat_limited_tupls_ccx(
            self.sut_model, ub - 1, self._iter_window_tupls(),
            sym_enc_tupls=best_tupls, solver=sat_solver)
        say("c [REFINE] Finished maxsat encoding")
        say_mem()
        maxsat_solver = LinearMaxSat(formula, solver=sat_solver)
        worse_opt = ub - lower_bound
        intermediate_timeout = (None if ignore_intermediate_timeout
                                else self.intermediate_maxsat_timeout)
        opt = maxsat_solver.solve(timeout=self.maxsat_timeout,
                                  intermediate_timeout=intermediate_timeout)
        if opt is None or opt >= worse_opt:
            return None
        new_ub = lower_bound + opt
        say("c [REFINE] Improved UB (before: " + str(ub) + "; now: "
            + str(new_ub) + "; start index: " + str(self.window_index) + ")")
        new_tests = self.sut_model.sat_model_to_ca(maxsat_solver.get_model(),
                                                   num_t=new_ub)
        self.window_pool = self.replace_tests(
            new_tests, start_index=self.window_index,
            tupls_to_cover=self.window_pool)
        self.window_n_tupls = sum(len(window_map)
                                  for window_map in self.window_pool)
        say("c [REFINE] Update sliding window. Current size:", new_ub)
        return new_ub

    def replace_tests(self, tests, start_index, tupls_to_cover=None):
        test_suite_cpy = []
        for indx, test_case in enumerate(self._test_suite_data):
            if indx < start_index:
                test_suite_cpy.append(test_case)
                continue
            for pv in test_case.iterate():
                self.test_suite_pv_dict[pv].remove(indx)
        self._test_suite_data = test_suite_cpy
        new_tupls_to_cover = [{} for _ in tests]
        n_params = self.sut_model.n_params
        for i, new_test in enumerate(tests):
            test_suite_index = start_index + i
            new_test_case = TestCase(n_params)
            for p in range(n_params):
                new_test_case.fix_param(p, new_test[p])
            covered_tupls = self._new_test_tupls_removal_func(new_test_case)
            self.refine_n_new_tupls += len(covered_tupls)
            for param_tupl, tupl in covered_tupls:
                new_tupls_to_cover[i][param_tupl] = tupl
            for pv in new_test_case.iterate():
                self.test_suite_pv_dict[pv].add(test_suite_index)
            self._test_suite_data.append(new_test_case)
        # One swap, so that the time-limit report sees the old suite or the
        # new one, never a suite cut short at the window.
        self._published_suite = [tuple(test_case.test_case)
                                 for test_case in self._test_suite_data]
        say("c Updated test suite. New size:", len(self._test_suite_data),
            "Num new covered:", self.refine_n_new_tupls)
        if tupls_to_cover is not None:
            for window_map in tupls_to_cover:
                for param_tupl, val_tupl in window_map.items():
                    is_covered, test_indx = self.is_covered(val_tupl)
                    if not is_covered:
                        raise AssertionError("Tuple " + str(val_tupl)
                                             + " not covered in new tests")
                    new_tupls_to_cover[test_indx - start_index][param_tupl] = (
                        val_tupl)
        return new_tupls_to_cover
