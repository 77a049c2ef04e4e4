"""DIVEZ-its: build a covering array one test at a time from a tuple pool.

Every question whether some values fit together in an allowed test goes to
one incremental SAT solver that holds the constraints of a single test;
unsatisfiable cores come back as forbidden tuples that leave the pool.
"""
import random

from clausio.solvers.sat import Glucose41
from arrion.sut import ParamVal, SystemUnderTest
from arrion.alg.ca.divez.pool_manager import (FastPoolManager, PoolManager,
                                              PoolManagerProtocol)
from arrion.alg.ca.divez.test_case import TestCase
from arrion.alg.ca.divez.consistency import (
    literal_pairs, load_test_constraints, solve_test, unfix_latest,
    value_literals)
from arrion.alg.ca.divez.time_limit import GuardedOutput, time_limit_context
from arrion.alg.ca.divez.utils import CollectorFreeze


class RAZOVude:
    """The DIVEZ-its generator.

    The time-limit timer prints the suite from its own thread. The driver's
    thread holds `_suite_lock` around every step that can change the suite
    and around each line it prints, so the timer prints a suite between two
    such steps, as one block.
    """

    def __init__(self, sut_model: SystemUnderTest, strength, pool_impl="py",
                 start_tupl=None, end_tupl=None, pv_heuristic="exact",
                 ws_test_suite=[], seed=1):
        self.sut_model = sut_model
        self.strength = strength
        self.pool_impl = pool_impl.lower()
        if self.pool_impl not in ("py", "fast"):
            raise ValueError("Unknown pool implementation type: " + pool_impl
                             + ". Valid values are 'py' or 'fast'")
        self.seed = seed
        self.start_tupl = start_tupl
        self.end_tupl = end_tupl
        self.pv_heuristic = pv_heuristic.lower()
        self.ws_test_suite = ws_test_suite
        if self.pv_heuristic not in ("exact", "approx", "ipog"):
            raise ValueError("Unknown pv_heuristic '" + self.pv_heuristic
                             + "'. Valid heuristics are 'exact', 'approx' "
                               "and 'ipog'")
        self.rng = random.Random(seed)

        self.solver = Glucose41(seed=seed)
        self.solver.set_incremental()
        load_test_constraints(self.solver, sut_model)
        self._x2pv = literal_pairs(sut_model)
        # Looked up, not recomputed, for every pair of every check.
        self._pv2x = value_literals(sut_model).__getitem__

        self.PoolClss = PoolManager if self.pool_impl == "py" \
            else FastPoolManager
        self.pool_mngr: PoolManagerProtocol | None = None
        self._output = GuardedOutput()
        # Also held around every step that changes the suite.
        self._suite_lock = self._output.lock
        self._collector = CollectorFreeze()

    # ------------------------------------------------------------ output
    def _say_progress(self, n_covered_tupls, n_covered):
        self._output.say("o T:" + str(self.pool_mngr.test_suite_size)
                         + ";TCov:" + str(n_covered_tupls)
                         + ";AccCov:" + str(n_covered))

    def _say_forbidden(self):
        self._output.say("c Num forbidden:", self.pool_mngr.num_forbidden)

    def _fill_pool(self):
        # Filling may slide or refine the window, which rewrites tests.
        with self._suite_lock, self._collector.filling():
            self.pool_mngr.fill_pool()

    # ------------------------------------------------------------ checks
    def core2pvs(self, core):
        x2pv = self._x2pv
        return [x2pv[lit] for lit in core if lit in x2pv]

    def consistent(self, partial_test, use_maybe=False):
        assumps = list(map(self._pv2x, partial_test))
        return self.consistent_with_assumps(assumps, use_maybe)

    def consistent_with_assumps(self, assumptions, use_maybe=False):
        is_sat = solve_test(self.solver, assumptions, limited=use_maybe)
        if is_sat is False:
            core_vals = frozenset(self.core2pvs(self.solver.core()))
            if not core_vals:
                # Every core literal comes from the assumptions, which are
                # all value literals: an empty core means the constraints
                # alone are unsatisfiable.
                raise ValueError("The constraints of the SUT admit no test")
            self.pool_mngr.add_forbidden_tuples_from_core(core_vals)
            self._fill_pool()
            return False, core_vals
        if is_sat is None or use_maybe:
            return is_sat, []
        model_to_test = self.sut_model.sat_model_to_ca(self.solver.model(),
                                                       1)[0]
        return is_sat, [ParamVal(p, v) for p, v in enumerate(model_to_test)]

    def amend_test_case(self, test_case, use_maybe=False, complete_test=True):
        """Unfix conflicting parameters, most recently fixed first.

        Returns the removed pairs in removal order.
        """
        conflicting_vals = []
        while True:
            is_consistent, result = self.consistent(test_case.iterate(),
                                                    use_maybe)
            if is_consistent is not False:
                break
            removed = unfix_latest(test_case, {p for p, _ in result})
            if removed is None:
                raise RuntimeError(
                    "Something's wrong... no parameter found in core")
            conflicting_vals.append(removed)

        if is_consistent and not use_maybe and complete_test:
            for p in test_case.get_unfixed_params():
                test_case.fix_param(p, result[p].v)
        return conflicting_vals

    # ------------------------------------------------------ one test
    def bot_algorithm(self):
        is_consistent = False
        current_test = TestCase(self.sut_model)
        while not is_consistent:
            pict_tupl = self._next_seed()
            if pict_tupl is None:
                return current_test
            is_consistent, _ = self.consistent(pict_tupl)
            if is_consistent is False:
                self._fill_pool()
                is_consistent = False
                continue
            if self.can_cover(pict_tupl):
                self._fill_pool()
                is_consistent = False
                continue
            current_test = TestCase(self.sut_model)
            current_test.fix_tuple(pict_tupl)

        not_possible_vals = set()
        n_params = self.sut_model.n_params
        while len(current_test) < n_params:
            best_pvs, max_covers = self.pool_mngr.get_best_pv(
                current_test, not_possible_vals)
            if max_covers <= 0:
                break
            best_pv = self.rng.choice(best_pvs)
            current_test.fix_param(best_pv[0], best_pv[1])
            conflicts = self.amend_test_case(current_test, use_maybe=True)
            if conflicts:
                not_possible_vals.add(best_pv)

        self.amend_test_case(current_test, use_maybe=False,
                             complete_test=False)
        return current_test

    def _next_seed(self):
        """The pool's next seed tuple, or None when nothing is left.

        A pool that ran dry because its tuples were found covered meanwhile
        may take fresh tuples now, so it is refilled once before giving up.
        An empty seed counts as none: it covers nothing, and would be
        "placed" into the first test over and over.
        """
        _, pict_tupl = self.pool_mngr.pict_heuristic()
        if not pict_tupl:
            self._fill_pool()
            _, pict_tupl = self.pool_mngr.pict_heuristic()
        return pict_tupl if pict_tupl else None

    def can_cover(self, tupl):
        """Place tupl into an existing test if one can take it."""
        pv2x = self._pv2x
        tupl_xvars = list(map(pv2x, tupl))
        # Warm-start tests belong to suites already written: a value set
        # in them here would cover tuples in no written test.
        n_warm_start = getattr(self.pool_mngr, "_test_suite_start_indx", 0)
        for indx, test_pvs, is_covered in \
                self.pool_mngr.iter_candidate_tests(tupl):
            if indx < n_warm_start:
                continue
            if not is_covered:
                assumps = tupl_xvars + list(map(pv2x, test_pvs))
                is_covered, _ = self.consistent_with_assumps(assumps)
            if is_covered:
                with self._suite_lock:
                    self.pool_mngr.fix_tupl(tupl, indx)
                return True
        return False

    # ------------------------------------------------------------ run
    def run(self, max_pool_size=None, maxsat_timeout=None,
            intermediate_maxsat_timeout=None, maxsat_lits_threshold=None,
            refine_min_free_tests=10, verbose=True, time_limit=None,
            complete_tests=True):
        self.pool_mngr = self.PoolClss(
            self.sut_model,
            strength=self.strength,
            seed=self.seed,
            start_tupl=self.start_tupl,
            end_tupl=self.end_tupl,
            pv_heuristic=self.pv_heuristic,
            max_pool_size=max_pool_size,
            ws_test_suite=self.ws_test_suite,
            maxsat_timeout=maxsat_timeout,
            intermediate_maxsat_timeout=intermediate_maxsat_timeout,
            maxsat_lits_threshold=maxsat_lits_threshold,
            refine_min_free_tests=refine_min_free_tests,
            verbose=verbose)
        if verbose:
            self._output.say("c Finish TuplsMngr initialization")
            self._output.say_mem()

        # Disarmed also on an exception, so a failed run does not keep the
        # process alive until the limit; a print already under way is
        # finished before the run goes on.
        with time_limit_context(time_limit, self.print_test_suite_and_exit,
                                daemon=False), self._collector:
            self._build_suite(maxsat_timeout, verbose)

        if not complete_tests:
            return self.pool_mngr.test_suite
        return self._complete_tests(self.pool_mngr.test_suite)

    def _build_suite(self, maxsat_timeout, verbose):
        pool_mngr = self.pool_mngr
        n_covered = 0
        while pool_mngr.more_tuples_to_cover():
            self._fill_pool()
            if verbose:
                self._output.say_mem()
            current_test = self.bot_algorithm()
            if len(current_test) == 0:
                break
            with self._suite_lock, self._collector.paused():
                n_covered_tupls = pool_mngr.add_test_case(current_test)
            n_covered += n_covered_tupls
            if verbose:
                self._say_progress(n_covered_tupls, n_covered)
                self._say_forbidden()
            if not n_covered_tupls > 0:
                raise AssertionError()
            if maxsat_timeout is not None:
                with self._suite_lock:
                    pool_mngr.refine_while_window_full()

        if maxsat_timeout is not None:
            with self._suite_lock:
                pool_mngr.refine(ignore_intermediate_timeout=True)
            n_covered_tupls = (pool_mngr.n_covered_acc
                               + pool_mngr.refine_n_new_tupls)
            n_covered += n_covered_tupls
            if verbose:
                self._say_progress(n_covered_tupls, n_covered)
                self._output.say_mem()
                self._say_forbidden()

    def _complete_tests(self, test_suite):
        """Fill unset values (-1) from a model that extends the test."""
        x = self.sut_model.x
        completed = []
        for test in test_suite:
            if -1 not in test and None not in test:
                completed.append(test)
                continue
            new_test = [-1] * len(test)
            assumps = [x(0, p, v) for p, v in enumerate(test)
                       if v is not None and v != -1]
            is_sat = self.solver.solve(assumps)
            if is_sat is not True:
                raise AssertionError()
            for p, v in self.core2pvs(self.solver.model()):
                new_test[p] = v
            completed.append(tuple(new_test))
        return completed

    def print_test_suite_and_exit(self):
        """Time-limit action: print the tests built so far, once.

        Despite its name it ends neither the run nor the process: the run
        goes on to its normal end, by design.
        """
        self._output.print_suite_report(self.sut_model, self.pool_mngr)
