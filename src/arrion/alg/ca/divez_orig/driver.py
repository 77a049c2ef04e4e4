"""Driver of the orig DIVEZ-its generator: one test at a time from the pool.

Each test starts from a whole uncovered tuple, grows by the pair that
completes the most pool tuples, takes further whole tuples when no pair
completes any, and is finished from a model of the constraints. Every partial
test is checked by one incremental SAT solver; unsatisfiable cores name the
pairs to undo and the forbidden tuples to drop from the pool.
"""
import os
import random

from clausio.solvers.sat import Glucose41

from arrion.sut.sut import ParamVal

from arrion.alg.ca.divez.consistency import (
    literal_pairs, load_test_constraints, solve_test, unfix_latest)
from arrion.alg.ca.divez.time_limit import time_limit_context

from ._output import OUTPUT, say, say_mem
from .pool_manager import PoolManager
from .test_case import TestCase

_NO_CONFLICTS = frozenset()

# Limited checks in a row that may end undecided before a check of the same
# test is made without a conflict budget; the solver keeps what it learned,
# so this only bounds a search that would otherwise make no headway.
MAX_UNDECIDED_CHECKS = 1000


class RAZOVudeOrig:

    def __init__(self, sut_model, strength, seed=1, *args, **kwargs):
        self.sut_model = sut_model
        self.strength = strength
        self.seed = seed
        self.rng = random.Random(seed)

        self.solver = Glucose41()
        self.solver.set_incremental()
        self.solver.set("seed", seed)
        load_test_constraints(self.solver, sut_model)

        self._x2pv = literal_pairs(sut_model)
        self._pv2x = {}
        for p in sut_model.iter_params():
            lits = [None] * sut_model.params_domains[p]
            for v in sut_model.iter_values(p):
                lits[v] = sut_model.x(0, p, v)
            self._pv2x[p] = lits

        self.pool_mngr = None

    def x2pv(self, xvar):
        return self._x2pv[xvar]

    def pv2x(self, pv):
        return self._pv2x[pv.p][pv.v]

    # ------------------------------------------------------------------
    # Run loop

    def run(self, max_pool_size=None, maxsat_timeout=None,
            intermediate_maxsat_timeout=None, maxsat_lits_threshold=None,
            verbose=True, time_limit=None, *args, **kwargs):
        self.pool_mngr = PoolManager(
            self.sut_model, strength=self.strength, seed=self.seed,
            max_pool_size=max_pool_size, maxsat_timeout=maxsat_timeout,
            intermediate_maxsat_timeout=intermediate_maxsat_timeout,
            maxsat_lits_threshold=maxsat_lits_threshold)
        if verbose:
            say("c Finish TuplsMngr initialization")
            say_mem()
        # Disarmed also on failure: an armed timer must not report the
        # failing run as a finished one. A daemon, so that it never keeps a
        # failing process alive.
        with time_limit_context(time_limit, self._print_test_suite_and_exit,
                                daemon=True):
            self._build_suite(maxsat_timeout, verbose)
        return self.pool_mngr.test_suite

    def _build_suite(self, maxsat_timeout, verbose):
        pool_mngr = self.pool_mngr
        n_covered = 0
        while pool_mngr.more_tuples_to_cover():
            pool_mngr.fill_pool()
            current_test = self.bot_algorithm()
            if len(current_test) == 0:
                break
            n_covered_tupls = pool_mngr.add_test_case(current_test)
            n_covered += n_covered_tupls
            if verbose:
                self._report_progress(n_covered_tupls, n_covered)
            if not n_covered_tupls > 0:
                raise AssertionError()
            if maxsat_timeout is not None:
                pool_mngr.refine_while_window_full()
        if maxsat_timeout is not None:
            pool_mngr.refine(ignore_intermediate_timeout=True)
            n_covered_tupls = (pool_mngr.n_covered_acc
                               + pool_mngr.refine_n_new_tupls)
            n_covered += n_covered_tupls
            if verbose:
                self._report_progress(n_covered_tupls, n_covered)

    def _report_progress(self, n_covered_tupls, n_covered):
        say("o T:" + str(len(self.pool_mngr.test_suite))
            + ";TCov:" + str(n_covered_tupls) + ";AccCov:" + str(n_covered))
        say_mem()
        say("c Num forbidden:", self.pool_mngr.num_forbidden)

    def _print_test_suite_and_exit(self):
        """Time-limit report: the suite as it stood after the driver's last
        complete change, then the end of the process with status 0."""
        # Kept until the process ends: the driver prints nothing more.
        OUTPUT.lock.acquire()
        status = 0
        try:
            OUTPUT.print_suite_report(self.sut_model, self.pool_mngr)
        except BaseException:
            status = 1
        os._exit(status)

    # ------------------------------------------------------------------
    # Building one test

    def bot_algorithm(self):
        pool_mngr = self.pool_mngr
        n_params = self.sut_model.n_params

        is_consistent = False
        while not is_consistent:
            pict_tupl = self.pict_heuristic()[1]
            current_test = TestCase(n_params)
            if pict_tupl is None:
                return current_test
            current_test.fix_tuple(pict_tupl)
            is_consistent = self.consistent(current_test.iterate())[0]

        not_possible_vals = set()
        new_pvs = list(current_test.iterate())
        pv_counts = {}
        while True:
            # Growth: one pair at a time, the one completing most tuples.
            while True:
                best_pvs, max_covers, pv_counts = pool_mngr.get_best_pv(
                    current_test, new_pvs, pv_counts, not_possible_vals)
                if max_covers <= 0:
                    break
                best_pv = self.rng.choice(best_pvs)
                current_test.fix_param(best_pv.p, best_pv.v)
                conflict_vals = self.amend_test_case(current_test,
                                                     use_maybe=True)
                if conflict_vals:
                    not_possible_vals.add(frozenset(conflict_vals))
                    pv_counts = {}
                    new_pvs = list(current_test.iterate())
                else:
                    for v in self.sut_model.iter_values(best_pv.p):
                        pv_counts.pop((best_pv.p, v), None)
                    new_pvs = [best_pv]

            # Completion: whole tuples over the parameters still unfixed.
            if current_test.is_complete():
                break
            unfixed_params = set(current_test.get_unfixed_params())
            tupl = self._next_completion_tuple(current_test, unfixed_params,
                                               not_possible_vals)
            if tupl is None:
                break
            for pv in tupl:
                for v in self.sut_model.iter_values(pv.p):
                    pv_counts.pop((pv.p, v), None)
            new_pvs = list(tupl)

        self.amend_test_case(current_test)
        return current_test

    def _next_completion_tuple(self, current_test, unfixed_params,
                               not_possible_vals):
        """Fix the first admissible pool tuple over `unfixed_params` that the
        constraints accept and return it; None when there is none."""
        while True:
            tupl = self.pict_heuristic(
                allowed_params=unfixed_params,
                not_possible_sub_tupls=not_possible_vals)[1]
            if tupl is None:
                return None
            current_test.fix_tuple(tupl)
            before_amend_test_len = len(current_test)
            conflict_vals = self.amend_test_case(current_test, use_maybe=True)
            if len(current_test) == before_amend_test_len:
                return tupl
            current_test.remove_tupl(tupl)
            not_possible_vals.add(frozenset(conflict_vals))

    def pict_heuristic(self, allowed_params=None,
                       not_possible_sub_tupls=_NO_CONFLICTS):
        param_tupl = self.pool_mngr.greatest_domain_param_tupl(
            allowed_params=allowed_params)
        if param_tupl is None:
            return None, None
        return param_tupl, self.pool_mngr.first_valid_tuple(
            param_tupl, not_possible_sub_tupls)

    # ------------------------------------------------------------------
    # Consistency checks

    def consistent(self, partial_test, use_maybe=False):
        assumptions = [self.pv2x(pv) for pv in partial_test]
        answer = solve_test(self.solver, assumptions, limited=use_maybe)
        if answer is None and not use_maybe:
            # Nothing interrupts this solver and no budget was set.
            raise RuntimeError("Unbudgeted consistency check ended "
                               "undecided")
        if answer is False:
            core_vals = frozenset(self.x2pv(lit) for lit in self.solver.core())
            self.pool_mngr.add_forbidden_tuples_from_core(core_vals)
            self.pool_mngr.fill_pool()
            return False, core_vals
        if answer is None:
            return None, []
        test = self.sut_model.sat_model_to_ca(self.solver.model(), num_t=1)[0]
        return True, [ParamVal(p, test[p])
                      for p in range(self.sut_model.n_params)]

    def amend_test_case(self, test_case, use_maybe=False, complete_test=True):
        conflicting_vals = []
        undecided_in_row = 0
        while True:
            limited = use_maybe and undecided_in_row < MAX_UNDECIDED_CHECKS
            answer, evidence = self.consistent(test_case.iterate(),
                                               use_maybe=limited)
            if answer is None:
                undecided_in_row += 1
                continue
            undecided_in_row = 0
            if answer:
                if not use_maybe and complete_test:
                    for p in test_case.get_unfixed_params():
                        test_case.fix_param(p, evidence[p].v)
                return conflicting_vals
            core_params = {p for p, _ in evidence}
            if not core_params:
                raise ValueError("The constraints admit no test")
            removed = unfix_latest(test_case, core_params)
            if removed is None:
                raise RuntimeError("Unsatisfiable core names no fixed "
                                   "parameter of the test")
            conflicting_vals.append(removed)
