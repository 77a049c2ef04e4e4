"""Tuple pools of DIVEZ-its: the pure-Python pool and two native-backed twins.

`PoolManager` and `FastPoolManager` offer what the DIVEZ-its driver calls,
written down as `PoolManagerProtocol`; only `PoolManager` supports start and
end tuples, warm-start tests and the sliding-window MaxSAT refinement.
`FastPoolManagerNaive` offers the pool operations of its native object
without seed tuples or fixing, for programs that drive the pool themselves.
"""
import collections
import random
from itertools import chain, compress, permutations, repeat
from typing import Protocol, runtime_checkable

from clausio.solvers.sat import Glucose41

from arrion.enc.ca.maxsat import encode_maxsat_limited_tupls_ccx
from arrion.enc.linear import LinearMaxSat
from arrion.sut.test_suite import FastTestSuite
from arrion.sut import ParamVal, SystemUnderTest
from arrion.alg.ca.divez.utils import (collector_paused, print_mem, sink,
                                       nCr, window_key_order)
from arrion.alg.ca.divez.test_case import TestCase
from arrion.alg.ca.divez import fast_pool_mngr as _native_pool
from arrion.alg.ca.divez import fast_pool_mngr_naive as _native_naive


@runtime_checkable
class PoolManagerProtocol(Protocol):
    """What the DIVEZ-its driver needs of a pool manager: a checklist for
    a new pool.

    The driver builds one pool per run with the constructor arguments of
    `PoolManager` (the model by position, the rest by keyword) and calls:
    `more_tuples_to_cover` and `fill_pool` around every test;
    `pict_heuristic` for the seed tuple, a pair whose second item is None
    once nothing is left; `iter_candidate_tests` and `fix_tupl` to place a
    tuple into an existing test; `add_forbidden_tuples_from_core` after an
    unsatisfiable check; `get_best_pv` (an attribute bound at construction)
    to choose values; `add_test_case`, whose count must be above 0; the
    progress figures `test_suite_size` and `num_forbidden`; `test_suite` as
    the result. With a MaxSAT timeout it also calls
    `refine_while_window_full` and `refine` and reads `n_covered_acc` and
    `refine_n_new_tupls`; a pool without refinement refuses the timeout in
    its constructor with NotImplementedError.
    """

    test_suite: list
    test_suite_size: int
    num_forbidden: int

    def more_tuples_to_cover(self): ...

    def fill_pool(self): ...

    def pict_heuristic(self): ...

    def iter_candidate_tests(self, tupl): ...

    def fix_tupl(self, tupl, indx): ...

    def add_forbidden_tuples_from_core(self, core_vals): ...

    def get_best_pv(self, partial_test, not_possible_vals=set()): ...

    def add_test_case(self, test_case): ...

    def refine_while_window_full(self): ...

    def refine(self, ignore_intermediate_timeout=False): ...


_START_END_MSG = "Start tupl and end tupl not implemented yet for Fast pool"
_REFINE_MSG = "Refinement not implemented yet in Fast pool"
_WARM_START_MSG = "Warm start not implemented yet for Fast pool"


def reject_unsupported(start_tupl, end_tupl, maxsat_timeout,
                       intermediate_maxsat_timeout, warm_start=False):
    """Refuse what the native-backed pools cannot do. Public: the command
    and the parallel master refuse the same before any work. The pools
    themselves take warm-start tests and drop them, so only a caller that
    was given a warm start says so (`warm_start`)."""
    if start_tupl is not None or end_tupl is not None:
        raise NotImplementedError(_START_END_MSG)
    if maxsat_timeout is not None or intermediate_maxsat_timeout is not None:
        raise NotImplementedError(_REFINE_MSG)
    if warm_start:
        raise NotImplementedError(_WARM_START_MSG)


def _native_test(values):
    return [-1 if v is None else v for v in values]


def _plain_pairs(pairs):
    """Sorted plain (p, v) int pairs, the shape the native modules read."""
    return [(int(p), int(v)) for p, v in sorted(pairs)]


def _select_scored(coverage_dict, unfixed_params, not_possible_vals):
    """Pairs of free parameters, not excluded, with the top positive score."""
    best_pvs, best_count = [], 0
    for pv, count in coverage_dict.items():
        if pv in not_possible_vals or pv[0] not in unfixed_params:
            continue
        if count > best_count:
            best_pvs, best_count = [pv], count
        elif count == best_count:
            best_pvs.append(pv)
    if best_count > 0:
        return sorted(best_pvs), best_count
    return None, 0


class PoolManager:
    # The solver needs some 200 bytes per unit of the window measure, so
    # this bounds a refinement step to about 300 MB; larger windows cost
    # gigabytes and, at t=2, mostly time out before a first solution.
    DEFAULT_MSAT_LITS_THRESHOLD = 1500000

    def __init__(self, sut_model: SystemUnderTest, strength, seed,
                 start_tupl=None, end_tupl=None, pv_heuristic='exact',
                 max_pool_size=None, ws_test_suite=[], maxsat_timeout=None,
                 intermediate_maxsat_timeout=None, maxsat_lits_threshold=None,
                 refine_min_free_tests=10, verbose=True):
        self.sut_model = sut_model
        self.strength = strength
        self.seed = seed
        self.pv_heuristic = pv_heuristic.lower()
        self.max_pool_size = max_pool_size
        self.ws_test_suite = ws_test_suite
        self.maxsat_timeout = maxsat_timeout
        self.intermediate_maxsat_timeout = intermediate_maxsat_timeout
        self.refine_min_free_tests = refine_min_free_tests
        self.verbose = verbose
        self.print = print if verbose else sink
        self.print_mem = print_mem if verbose else sink

        self.refine_activated = maxsat_timeout is not None
        self.window_pool = []
        self.window_index = 0
        self.window_n_tupls = 0
        self.refine_n_new_tupls = 0
        self.maxsat_lits_threshold = (
            maxsat_lits_threshold if maxsat_lits_threshold is not None
            else PoolManager.DEFAULT_MSAT_LITS_THRESHOLD)

        self._test_suite = FastTestSuite(
            sut_model, activate_window=self.refine_activated)
        for test in ws_test_suite:
            self._test_suite.add_test(test, warmstart=True)
        self._test_suite_start_indx = self._test_suite.size()
        self.window_index = self._test_suite_start_indx
        self._test_suite.set_window_start(self.window_index)
        # Lazy: nothing is enumerated before the first fill_pool.
        self.tupls_iterator = self._test_suite.iter_uncov_tupls(
            strength, start_tupl, end_tupl)

        self.n_covered_acc = 0
        self.pool_size = 0
        self.num_forbidden = 0
        self.param_tupls_dict = collections.defaultdict(set)
        self.pv_tupls_dict = collections.defaultdict(set)
        self.best_domain = 0
        self.unseen_tuples = True
        self.n_tupls_in_test = nCr(sut_model.n_params, strength)
        # One shared object per pair for the pool's tuples.
        self._pairs = {}
        self._new_test_tupls_removal_func = self._lazy_new_test_tupls_removal

        heuristics = {'exact': self.get_best_pv_exact,
                      'approx': self.get_best_pv_approx,
                      'ipog': self.get_best_pv_ipog}
        self.get_best_pv = heuristics[self.pv_heuristic]
        self.params = sut_model.get_sorted_params(ascending=False)
        self.rng = random.Random(seed)

    # ------------------------------------------------------------ queries
    @property
    def test_suite(self):
        return self._test_suite.test_suite(start=self._test_suite_start_indx)

    @property
    def test_suite_size(self):
        return self._test_suite.size() - self._test_suite_start_indx

    def _check_tupls_removal_func_switch(self):
        # Walk whichever is smaller: the pool's parameter tuples or the
        # test's own t-tuples.
        if self.n_tupls_in_test > len(self.param_tupls_dict):
            self.print("c Using lazy tuples removal method")
            self._new_test_tupls_removal_func = \
                self._lazy_new_test_tupls_removal
        else:
            self.print("c Using default tuples removal method")
            self._new_test_tupls_removal_func = \
                self._default_new_test_tupls_removal

    def more_tuples_to_cover(self):
        return self.pool_size != 0 or self.unseen_tuples

    # ------------------------------------------------------------ filling
    def fill_pool(self):
        if not self.unseen_tuples:
            return
        max_pool_size = self.max_pool_size
        if max_pool_size is not None and self.pool_size >= max_pool_size:
            return
        # Locals: this loop runs once per tuple of the tuple space.
        pv_tupls = self.pv_tupls_dict
        param_tupls = self.param_tupls_dict
        limit = -1 if max_pool_size is None else max_pool_size
        pool_size = self.pool_size
        share = self._with_shared_pairs
        # Each pass of the cyclic collector walks every object alive, and a
        # fill adds millions that can hold no cycle: collect after it.
        with collector_paused():
            try:
                for param_tupl, val_tupl, window_indx in self.tupls_iterator:
                    if window_indx < 0:
                        val_tupl = share(val_tupl)
                        for p_v in val_tupl:
                            pv_tupls[p_v].add(val_tupl)
                        param_tupls[param_tupl].add(val_tupl)
                        pool_size += 1
                        if pool_size == limit:
                            return
                    else:
                        # Refinement may remove pool tuples: hand the
                        # count over.
                        self.pool_size = pool_size
                        self._add_tupl_to_window(
                            param_tupl, val_tupl,
                            test_index=window_indx - self.window_index)
                        self.refine_while_window_full()
                        pool_size = self.pool_size
            finally:
                self.pool_size = pool_size
        self.print("c [PoolManager] No more unseen tuples", flush=True)
        self.unseen_tuples = False

    def _with_shared_pairs(self, val_tupl):
        """`val_tupl` made of this pool's one object per pair.

        Thousands of tuples hold each pair: one object apiece saves memory
        and keeps the pairs in cache. The copy must list its pairs in the
        same order as the original, which seeds tests and SAT checks; a
        frozenset's order depends on the order its pairs were added, so
        other orders are tried when the first one differs.
        """
        pairs = self._pairs
        order = tuple(val_tupl)
        shared = frozenset(map(pairs.setdefault, order, order))
        if tuple(shared) == order:
            return shared
        for added in permutations(order):
            shared = frozenset(map(pairs.__getitem__, added))
            if tuple(shared) == order:
                return shared
        return val_tupl

    # ------------------------------------------------------ adding tests
    def add_test_case(self, test_case):
        covered_tupls = self._new_test_tupls_removal_func(test_case)
        n_covers = len(covered_tupls)
        if self.refine_activated:
            self._add_test_to_window(covered_tupls)
        test_case.freeze()
        self._test_suite.add_test(test_case.test_case)
        n_covers += self.n_covered_acc + self._test_suite.num_covered
        self.n_covered_acc = 0
        n_covers += self.refine_n_new_tupls
        self.refine_n_new_tupls = 0
        return n_covers

    # ------------------------------------------------------------ window
    def _add_test_to_window(self, covered_tuples):
        self.window_pool.append({})
        for param_tupl, tupl in covered_tuples:
            self._add_tupl_to_window(param_tupl, tupl,
                                     test_index=len(self.window_pool) - 1)
        self.print("c [REFINE] Expanded sliding window. Size:",
                   len(self.window_pool), flush=True)

    def _add_tupl_to_window(self, param_tupl, tupl, test_index):
        self.window_pool[test_index][param_tupl] = tupl
        self.window_n_tupls += 1

    def is_window_full(self):
        return (self.strength * len(self.window_pool) * self.window_n_tupls
                >= self.maxsat_lits_threshold)

    def refine_while_window_full(self):
        # An empty window cannot be refined; stopping there keeps the loop
        # finite even for a threshold of 0 or less.
        while self.window_pool and self.is_window_full():
            self.refine()

    def refine(self, ignore_intermediate_timeout=False):
        ub = len(self.window_pool)
        self.print("c [REFINE] Starting refine process with "
                   + str(self.window_n_tupls) + " tuples and " + str(ub)
                   + " tests", flush=True)
        self.print_mem()
        if ub == 0:
            self.print("c [REFINE] Empty window. Skipping...", flush=True)
            return
        too_small = ub <= self.refine_min_free_tests
        if too_small and not ignore_intermediate_timeout:
            self._slide_window()
            return

        best_tupls = []
        for _, tupls in self._iter_window_tupls_dict():
            if len(tupls) > len(best_tupls):
                best_tupls = tupls
        lower_bound = len(best_tupls)
        if lower_bound == 0:
            # Window tests that are first to cover nothing: no bound to
            # break symmetries with, so just let the oldest one go.
            self._slide_window()
            self._end_refine()
            return
        self.print("c [REFINE] LB", lower_bound, flush=True)

        if (ub - lower_bound >= self.refine_min_free_tests
                or (lower_bound < ub and ignore_intermediate_timeout)):
            if not self._search_window(ub, best_tupls,
                                       ignore_intermediate_timeout):
                self._slide_window()
        else:
            self._slide_window()
        self._end_refine()

    def _search_window(self, ub, best_tupls, ignore_intermediate_timeout):
        """One MaxSAT search for fewer tests; True when the window shrank."""
        lower_bound = len(best_tupls)
        solver = Glucose41(seed=self.seed)
        solver.set_incremental()
        formula = encode_maxsat_limited_tupls_ccx(
            self.sut_model, ub - 1, self._iter_window_tupls(),
            sym_enc_tupls=best_tupls, solver=solver)
        self.print("c [REFINE] Finished maxsat encoding", flush=True)
        self.print_mem()
        maxsat = LinearMaxSat(formula, solver=solver)
        worse_opt = ub - lower_bound
        opt = maxsat.solve(
            timeout=self.maxsat_timeout,
            intermediate_timeout=(None if ignore_intermediate_timeout
                                  else self.intermediate_maxsat_timeout))
        if opt is None or opt >= worse_opt:
            return False
        new_ub = lower_bound + opt
        self.print("c [REFINE] Improved UB (before: " + str(ub) + "; now: "
                   + str(new_ub) + "; start index: " + str(self.window_index)
                   + ")", flush=True)
        new_tests = self.sut_model.sat_model_to_ca(maxsat.get_model(),
                                                   num_t=new_ub)
        self.window_pool = self.replace_tests(
            new_tests, start_index=self.window_index,
            tupls_to_cover=self.window_pool)
        self.print("c [REFINE] Update sliding window. Current size:",
                   len(self.window_pool), flush=True)
        self.window_n_tupls = sum(len(d) for d in self.window_pool)
        return True

    def _slide_window(self):
        self._shrink_window()
        self.print("c [REFINE] Shrink sliding window. Size:",
                   len(self.window_pool), flush=True)

    def _end_refine(self):
        self.print("c [REFINE] Refinement END", flush=True)
        self.print_mem()

    def _iter_window_tupls_dict(self):
        # Each group listed oldest test first.
        for param_tupl in window_key_order(self.window_pool):
            yield param_tupl, [d[param_tupl] for d in self.window_pool
                               if param_tupl in d]

    def _iter_window_tupls(self):
        for _, tupls in self._iter_window_tupls_dict():
            yield from tupls

    def _shrink_window(self):
        self.window_index += 1
        oldest = self.window_pool.pop(0)
        self.window_n_tupls -= len(oldest)
        self._test_suite.shrink_window()

    def replace_tests(self, tests, start_index, tupls_to_cover=None):
        self._test_suite.replace_tests([_native_test(t) for t in tests],
                                       start_index)
        new_tupls_to_cover = [{} for _ in tests]
        for i, test in enumerate(tests):
            test_case = TestCase(self.sut_model)
            for p, v in enumerate(test):
                if v is not None:
                    test_case.fix_param(p, v)
            covered_tupls = self._new_test_tupls_removal_func(test_case)
            self.refine_n_new_tupls += len(covered_tupls)
            for param_tupl, val_tupl in covered_tupls:
                new_tupls_to_cover[i][param_tupl] = val_tupl
        self.print("c Updated test suite. New size:", self._test_suite.size(),
                   "Num new covered:", self.refine_n_new_tupls, flush=True)
        if tupls_to_cover is None:
            return new_tupls_to_cover
        for tupls_dict in tupls_to_cover:
            for param_tupl, val_tupl in tupls_dict.items():
                is_covered, test_indx = self._test_suite.is_covered(val_tupl)
                if not is_covered:
                    raise AssertionError("Tuple " + str(val_tupl)
                                         + " not covered in new tests")
                if test_indx >= start_index:
                    new_tupls_to_cover[test_indx - start_index][param_tupl] = \
                        val_tupl
        return new_tupls_to_cover

    # ----------------------------------------------------------- removal
    def _default_new_test_tupls_removal(self, test_case):
        covered_tupls = []
        for tupl in test_case.iter_tuples(self.strength):
            param_tupl = frozenset(p for p, _ in tupl)
            if tupl in self.param_tupls_dict.get(param_tupl, set()):
                tupl_n_covers = self._remove_tuple(tupl)
                if tupl_n_covers != 1:
                    raise AssertionError()
                covered_tupls.append((param_tupl, tupl))
        return covered_tupls

    def _lazy_new_test_tupls_removal(self, test_case):
        # The test's value tuple of each parameter tuple is built and looked
        # up in C-level loops, each probe dropped at once (a heap of live
        # probes would wake the cyclic collector over the whole pool);
        # Python only visits the tuples the test covers. A probe takes its
        # pairs in the parameter tuple's order, as the pool's frozensets did.
        param_tupls = self.param_tupls_dict
        pairs = self._pairs
        pair_of = [pairs.get(pv, pv)
                   for pv in enumerate(test_case.test_case)].__getitem__
        keys = list(param_tupls)
        is_covered = map(set.__contains__, param_tupls.values(),
                         map(frozenset, map(map, repeat(pair_of), keys)))
        covered_tupls = []
        pv_tupls = self.pv_tupls_dict
        for param_tupl in compress(keys, list(is_covered)):
            tupl = frozenset(map(pair_of, param_tupl))
            covered_tupls.append((param_tupl, tupl))
            for p_v in tupl:
                pv_tupls[p_v].remove(tupl)
            tupls = param_tupls[param_tupl]
            tupls.remove(tupl)
            if not tupls:
                del param_tupls[param_tupl]
        self.pool_size -= len(covered_tupls)
        return covered_tupls

    # ------------------------------------------------ pool tuple queries
    def greatest_domain_param_tupl(self):
        max_domain = 0
        best_param_tupl = None
        for param_tupl, tupls in self.param_tupls_dict.items():
            param_tupl_domain = len(tupls)
            if param_tupl_domain > max_domain:
                max_domain = param_tupl_domain
                best_param_tupl = param_tupl
            if self.best_domain > 0 and max_domain >= self.best_domain:
                break
            if max_domain == self.best_domain - 1:
                break
        self.best_domain = max_domain
        return None if max_domain == 0 else best_param_tupl

    def next_param_tupl(self):
        return next(iter(self.param_tupls_dict), None)

    def first_valid_tuple(self, param_tupl):
        return next(iter(self.param_tupls_dict.get(param_tupl, ())), None)

    def pict_heuristic(self):
        for param_tupl, pool in self.param_tupls_dict.items():
            for tupl in pool:
                return param_tupl, tupl
        return None, None

    # ------------------------------------------------- forbidden tuples
    def get_superset_tuples(self, subset_tupl):
        supersets = set.intersection(
            *[self.pv_tupls_dict[pair] for pair in subset_tupl])
        yield from supersets

    def add_forbidden_tuples(self, forbidden_tupls_iterator):
        num_discarded = 0
        for tupl in forbidden_tupls_iterator:
            num_discarded += self._remove_tuple(tupl)
        self.num_forbidden += num_discarded

    def add_forbidden_tuples_from_core(self, core_vals):
        self.add_forbidden_tuples(self.get_superset_tuples(core_vals))

    # ------------------------------------- fixing into an existing test
    def iter_candidate_tests(self, tupl):
        yield from self._test_suite.iter_candidate_tests(tupl)

    def fix_tupl(self, tupl, indx):
        for p, v in tupl:
            self._test_suite.fix_param(p, v, indx)
        if self._remove_tuple(tupl) == 1:
            self.n_covered_acc += 1
        if self.refine_activated and self.window_index <= indx:
            param_tupl = frozenset(p for p, _ in tupl)
            self._add_tupl_to_window(param_tupl, tupl,
                                     indx - self.window_index)

    # ------------------------------------------------------ value choice
    def get_best_pv_exact(self, partial_test, not_possible_vals=set()):
        unfixed_params = set(partial_test.get_unfixed_params())
        new_pvs = partial_test.new_pvs
        if new_pvs:
            pv_tupls = self.pv_tupls_dict
            if len(new_pvs) == 1:
                reached = pv_tupls.get(new_pvs[0], ())
            else:
                reached = set().union(
                    *[pv_tupls.get(pv, ()) for pv in new_pvs])
            # Tuples that lack exactly one pair, found and tallied in C
            # loops whose differences are dropped at once; the test's pairs
            # as the pool's own objects, so that look-ups match by identity.
            pv_set = set(map(self._pairs.get, partial_test.pv_set,
                             partial_test.pv_set))
            n_missing = map(len, map(frozenset.difference, reached,
                                     repeat(pv_set)))
            one_missing = compress(reached, map((1).__eq__, n_missing))
            missing = collections.Counter(chain.from_iterable(
                map(frozenset.difference, one_missing, repeat(pv_set))))
            coverage_dict = partial_test.coverage_dict
            for pair, count in missing.items():
                coverage_dict[pair] += count
        return _select_scored(partial_test.coverage_dict, unfixed_params,
                              not_possible_vals)

    def get_best_pv_exact2(self, partial_test, not_possible_vals=set()):
        candidates = {ParamVal(p, v)
                      for p in partial_test.get_unfixed_params()
                      for v in self.sut_model.iter_values(p)}
        candidates = list(candidates - set(not_possible_vals))
        coverage_dict = partial_test.coverage_dict
        new_pvs = partial_test.new_pvs
        t = self.strength
        empty = frozenset()
        if len(new_pvs) == 1:
            new_pv = new_pvs[0]
            with_new = self.pv_tupls_dict.get(new_pv, empty)
            for pv in candidates:
                pool_of_pv = self.pv_tupls_dict.get(pv, empty)
                if t == 2:
                    if frozenset((new_pv, pv)) in pool_of_pv:
                        coverage_dict[pv] += 1
                elif t > 2:
                    for tupl in with_new & pool_of_pv:
                        if all(pair in partial_test.pv_set
                               for pair in tupl if pair != pv):
                            coverage_dict[pv] += 1
        elif len(new_pvs) == t:
            for subset in partial_test.iter_tuples(t - 1):
                for pv in candidates:
                    if subset | {pv} in self.pv_tupls_dict.get(pv, empty):
                        coverage_dict[pv] += 1
        best_pvs, best_count = [], 0
        for pv in candidates:
            count = coverage_dict.get(pv, 0)
            if count > best_count:
                best_pvs, best_count = [pv], count
            elif count == best_count:
                best_pvs.append(pv)
        if best_count > 0:
            return sorted(best_pvs), best_count
        return None, 0

    def get_best_pv_approx(self, partial_test, not_possible_vals=set()):
        pvs = [ParamVal(p, v) for p in partial_test.get_unfixed_params()
               for v in self.sut_model.iter_values(p)]
        # A fixed order (the candidates' own) keeps a seeded run repeatable.
        pvs = [pv for pv in pvs if pv not in not_possible_vals]
        weights = [len(self.pv_tupls_dict.get(pv, ())) for pv in pvs]
        total = sum(weights)
        if not pvs or total == 0:
            return None, 0
        threshold = self.rng.random() * total
        running = 0
        selected_pv = pvs[-1]
        for pv, weight in zip(pvs, weights):
            running += weight
            if running > threshold:
                selected_pv = pv
                break
        return [selected_pv], len(self.pv_tupls_dict.get(selected_pv, ()))

    def get_best_pv_ipog(self, partial_test, not_possible_vals=set()):
        unfixed_params = set(partial_test.get_unfixed_params())
        sub_size = self.strength - 1
        empty = frozenset()
        for pos in range(partial_test.param_indx, len(self.params)):
            p = self.params[pos]
            if p not in unfixed_params:
                continue
            best_vals, best_count = [], 0
            for v in self.sut_model.iter_values(p):
                pv = ParamVal(p, v)
                if pv in not_possible_vals:
                    continue
                pool_of_pv = self.pv_tupls_dict.get(pv, empty)
                count = sum(1 for subset in partial_test.iter_tuples(sub_size)
                            if subset | {pv} in pool_of_pv)
                if count > best_count:
                    best_vals, best_count = [v], count
                elif count == best_count:
                    best_vals.append(v)
            if best_count > 0:
                partial_test.param_indx = pos + 1
                return [ParamVal(p, v) for v in best_vals], best_count
        return None, 0

    # ------------------------------------------------- single removals
    def _remove_tuple(self, tupl):
        tupl = frozenset(tupl)
        param_tupl = set()
        try:
            for p_v in tupl:
                param_tupl.add(p_v[0])
                self.pv_tupls_dict[p_v].remove(tupl)
            param_tupl = frozenset(param_tupl)
            tupls = self.param_tupls_dict[param_tupl]
            tupls.remove(tupl)
            if not tupls:
                del self.param_tupls_dict[param_tupl]
            self.pool_size -= 1
            return 1
        except KeyError:
            return 0

    def _remove_tuple_and_check_param_tupl(self, tupl):
        ret = False
        tupl = frozenset(tupl)
        param_tupl = set()
        try:
            for p_v in tupl:
                param_tupl.add(p_v[0])
                self.pv_tupls_dict[p_v].remove(tupl)
            tupls = self.param_tupls_dict[frozenset(param_tupl)]
            tupls.remove(tupl)
            ret = not tupls
            self.pool_size -= 1
        except KeyError:
            pass
        return ret


class _NativePoolManager:
    """What the two native-backed pools share, over one native object.

    Subclasses say how to make the native object (`_new_state`), how to
    reach its operations (`_native`) and how to count the values of one
    parameter for the IPOG-style choice (`_ipog_coverage`). The value-choice
    cache (`possible_params`, `possible_vals`, `coverage`) belongs to this
    class: every choice stores its candidates and their counts there and
    `_get_best_pv` picks from it.
    """

    def __init__(self, sut_model: SystemUnderTest, strength, seed,
                 start_tupl=None, end_tupl=None, pv_heuristic='exact',
                 max_pool_size=None, ws_test_suite=[], maxsat_timeout=None,
                 intermediate_maxsat_timeout=None, maxsat_lits_threshold=None,
                 refine_min_free_tests=10, verbose=True):
        reject_unsupported(start_tupl, end_tupl, maxsat_timeout,
                           intermediate_maxsat_timeout)
        self.sut_model = sut_model
        self.params = sut_model.get_sorted_params(ascending=False)
        self._state = self._new_state(
            sut_model.params_domains, strength,
            -1 if max_pool_size is None else max_pool_size)
        # Compared as given (not lower-cased): every other name, "approx"
        # included, gets the parameter-by-parameter choice.
        if pv_heuristic == 'exact':
            self.get_best_pv = self._get_best_pv_amend
        else:
            self.get_best_pv = self._get_best_pv_ipog
        self.prev_test_case = set()
        self.coverage = [[]]
        self.possible_params = []
        self.possible_vals = []
        # Every value of each parameter, shared by the candidate lists.
        self._all_values = [list(sut_model.iter_values(p))
                            for p in range(sut_model.n_params)]

    # ------------------------------------------------ subclass hooks
    def _new_state(self, params_domains, strength, max_pool_size):
        """The native pool object; `max_pool_size` -1 means no bound."""
        raise NotImplementedError()

    def _native(self, name, *args):
        """Call the native operation `name` on this pool's object."""
        raise NotImplementedError()

    def _ipog_coverage(self, partial_test, test_case):
        """One row of counts for the values in `possible_vals[0]` of the
        one candidate parameter `possible_params[0]`."""
        raise NotImplementedError()

    # ------------------------------------------------------- queries
    @property
    def test_suite(self):
        return self._native("testSuite")

    @property
    def test_suite_size(self):
        return self._native("testSuiteSize")

    @property
    def num_forbidden(self):
        return self._native("numForbidden")

    def more_tuples_to_cover(self):
        return self._native("more_tuples_to_cover")

    def fill_pool(self):
        self._native("fill_pool")

    # ------------------------------------------- no refinement window
    def is_window_full(self):
        raise NotImplementedError()

    def refine_while_window_full(self):
        raise NotImplementedError()

    def refine(self, ignore_intermediate_timeout=False):
        raise NotImplementedError()

    def replace_tests(self, tests, start_index, tupls_to_cover=None):
        raise NotImplementedError()

    # ------------------------------------------------ value choice
    def _candidate_values(self, p, not_possible_vals):
        values = self._all_values[p]
        if not not_possible_vals:
            return values
        return [v for v in values if (p, v) not in not_possible_vals]

    def _get_best_pv_ipog(self, partial_test: TestCase,
                          not_possible_vals=set()):
        """Best values of the first free parameter, in `params` order from
        the test's `param_indx`, that completes some tuple."""
        unfixed_params = set(partial_test.get_unfixed_params())
        test_case = _native_test(partial_test.test_case)
        for pos in range(partial_test.param_indx, len(self.params)):
            p = self.params[pos]
            if p not in unfixed_params:
                continue
            candidates = self._candidate_values(p, not_possible_vals)
            if not candidates:
                continue
            self.possible_params = [p]
            self.possible_vals = [candidates]
            self.coverage = self._ipog_coverage(partial_test, test_case)
            best_pvs, best_cov = self._get_best_pv(not_possible_vals)
            if best_pvs is not None:
                partial_test.param_indx = pos + 1
                return best_pvs, best_cov
        return None, 0

    def _get_best_pv(self, not_possible_vals):
        """Every allowed pair of the cached matrix with the largest
        positive count, row by row, or (None, 0)."""
        params, rows = self.possible_params, self.coverage
        if not params:
            return None, 0
        # Only the excluded pairs' rows need a second look.
        excluded = _excluded_by_row(params, self.possible_vals,
                                    not_possible_vals)
        row_best = list(map(max, rows))
        for i, skip in excluded.items():
            row_best[i] = max((c for j, c in enumerate(rows[i])
                               if j not in skip), default=0)
        best_count = max(row_best)
        if best_count <= 0:
            return None, 0
        best_pvs = []
        is_best = best_count.__eq__
        for i in compress(range(len(row_best)), map(is_best, row_best)):
            p, vals, skip = params[i], self.possible_vals[i], excluded.get(i)
            if skip:
                best_pvs.extend((p, vals[j]) for j, count in enumerate(rows[i])
                                if count == best_count and j not in skip)
            else:
                best_pvs.extend(zip(repeat(p),
                                    compress(vals, map(is_best, rows[i]))))
        return best_pvs, best_count


def _excluded_by_row(params, vals, not_possible_vals):
    """Row index to the column indexes that `not_possible_vals` excludes."""
    if not not_possible_vals:
        return {}
    row_of = {p: i for i, p in enumerate(params)}
    excluded = {}
    for p, v in not_possible_vals:
        i = row_of.get(p)
        if i is not None and v in vals[i]:
            excluded.setdefault(i, set()).add(vals[i].index(v))
    return excluded


class FastPoolManager(_NativePoolManager):
    """The driver's pool protocol over one native `fast_pool_mngr` handle."""

    def _new_state(self, params_domains, strength, max_pool_size):
        return _native_pool.newFastPoolManager(params_domains, strength,
                                               maxPoolSize=max_pool_size)

    def _native(self, name, *args):
        return getattr(_native_pool, name)(self._state, *args)

    def add_test_case(self, test_case: TestCase):
        return _native_pool.add_test_case(self._state,
                                          _native_test(test_case.test_case))

    def greatest_domain_param_tupl(self):
        found = _native_pool.greatest_domain_param_tupl(self._state)
        return found if found else None

    def next_param_tupl(self):
        found = _native_pool.next_param_tupl(self._state)
        return found if found else None

    def pict_heuristic(self):
        # The native walk looks at one unmarked tuple per parameter tuple and
        # marks those the suite already covers, so an empty answer may only
        # mean "ask again". (None, None) comes only once no tuple is left to
        # cover, loaded or not.
        while True:
            pairs = _native_pool.pict_heuristic(self._state)
            if pairs:
                return (frozenset(p for p, _ in pairs),
                        frozenset(ParamVal(p, v) for p, v in pairs))
            if _native_pool.greatest_domain_param_tupl(self._state):
                continue
            if not _native_pool.next_param_tupl(self._state):
                return None, None
            self._release_spent_entries()

    def _release_spent_entries(self):
        """Refill a bounded pool whose loaded tuples are all marked.

        Marks from seed tuples and fixing free no room by themselves; the
        native fill drops such spent entries before it loads, so the rest of
        the tuple space still gets its turn.
        """
        _native_pool.fill_pool(self._state)

    def first_valid_tuple(self, param_tupl):
        values = _native_pool.first_valid_tuple(self._state, param_tupl)
        if not values:
            return None
        return frozenset(ParamVal(p, v) for p, v in zip(param_tupl, values))

    def iter_candidate_tests(self, tupl):
        for indx, test, covered in _native_pool.iter_candidate_tests(
                self._state, list(tupl)):
            pairs = [(p, v) for p, v in enumerate(test) if v != -1]
            yield indx, pairs, covered

    def fix_tupl(self, tupl, indx):
        _native_pool.fix_tupl(self._state, _plain_pairs(tupl), indx)

    def add_forbidden_tuples_from_core(self, core_vals):
        params, values = zip(*_plain_pairs(core_vals))
        _native_pool.add_forbidden_tuples_from_core(
            self._state, coreParams=params, coreVals=values)

    def _get_best_pv_amend(self, partial_test: TestCase,
                           not_possible_vals=set()):
        # After a rejected value the driver asks again with the same fixed
        # pairs: answer from the cached matrix then.
        if partial_test.pv_set == self.prev_test_case:
            return self._get_best_pv(not_possible_vals)
        possible_params = partial_test.get_unfixed_params()
        possible_vals = list(map(self._all_values.__getitem__,
                                 possible_params))
        if not_possible_vals:
            # Few parameters have excluded values: filter only their lists,
            # and leave out a parameter that has no value left.
            row_of = {p: i for i, p in enumerate(possible_params)}
            emptied = False
            for p in {p for p, _ in not_possible_vals if p in row_of}:
                vals = self._candidate_values(p, not_possible_vals)
                possible_vals[row_of[p]] = vals
                emptied |= not vals
            if emptied:
                kept = [i for i, vals in enumerate(possible_vals) if vals]
                possible_params = [possible_params[i] for i in kept]
                possible_vals = [possible_vals[i] for i in kept]
        self.possible_params = possible_params
        self.possible_vals = possible_vals
        self.prev_test_case = set(partial_test.pv_set)
        self.coverage = _native_pool.get_best_pv(
            self._state, _native_test(partial_test.test_case),
            possible_params, possible_vals)
        return self._get_best_pv(not_possible_vals)

    def _ipog_coverage(self, partial_test, test_case):
        return _native_pool.get_best_pv(self._state, test_case,
                                        self.possible_params,
                                        self.possible_vals)


class FastPoolManagerNaive(_NativePoolManager):
    """Pool operations over one native `fast_pool_mngr_naive` object.

    Has no seed-tuple or fixing operations, so the DIVEZ-its driver cannot
    run on it; it serves Python programs that drive the pool themselves.
    """

    def _new_state(self, params_domains, strength, max_pool_size):
        return _native_naive.newFastPoolManagerNaive(
            params_domains, strength, maxPoolSize=max_pool_size)

    def _native(self, name, *args):
        return getattr(self._state, name)(*args)

    def add_test_case(self, test_case: TestCase):
        # Passed unchanged: the native side reads ints only, so an
        # unassigned (None) value is refused with TypeError.
        return self._state.add_test_case(test_case.test_case)

    def greatest_domain_param_tupl(self, allowed_params=None):
        allowed = [] if allowed_params is None else list(allowed_params)
        found = self._state.greatest_domain_param_tupl(allowed)
        return found if found else None

    def first_valid_tuple(self, param_tupl, not_possible_vals=set()):
        excluded = [tuple(pv) for pv in not_possible_vals]
        found = self._state.first_valid_tuple(param_tupl, excluded)
        return frozenset(found) if found else None

    def add_forbidden_tuples_from_core(self, core_vals):
        params, values = zip(*sorted(core_vals))
        self._state.add_forbidden_tuples_from_core(params, values)

    def _get_best_pv_amend(self, partial_test: TestCase,
                           not_possible_vals=set()):
        unfixed_params = set(partial_test.get_unfixed_params())
        found = self._state.get_best_pv(_plain_pairs(partial_test.pv_list),
                                        _plain_pairs(partial_test.new_pvs))
        coverage_dict = partial_test.coverage_dict
        for pv, count in found:
            coverage_dict[pv] += count
        return _select_scored(coverage_dict, unfixed_params,
                              not_possible_vals)

    def _ipog_coverage(self, partial_test, test_case):
        # The naive object scores "only missing pair" tuples reached from
        # given new pairs. Offering every candidate of the one free
        # parameter p as new pairs counts, for each, the pool tuples made
        # of it and fixed pairs only: p is free, so a candidate is always
        # missing and any second missing pair disqualifies the tuple.
        p = self.possible_params[0]
        candidates = self.possible_vals[0]
        counts = dict(self._state.get_best_pv(
            _plain_pairs(partial_test.pv_list),
            [(p, v) for v in candidates]))
        return [[counts.get((p, v), 0) for v in candidates]]
