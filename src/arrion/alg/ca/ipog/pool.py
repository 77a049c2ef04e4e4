"""Pools of the t-way tuples that one IPOG extension step has to cover.

Both pools lay out one block per (t-1)-subset of the parameters already
placed; inside a block an entry is the mixed-radix number of the tuple's
values, the new parameter's value being the least significant digit. An entry
is 1 while its tuple is uncovered and 0 once covered.
"""
import collections

import numpy as np

from clausio.formulas import WCNF
from arrion.sut import SystemUnderTest, ParamVal as PV
from arrion.enc.utils import AMO_enc
from . import fast_pool


def _rank_by_coverage(pvs, coverage, rng, break_val_ties):
    """Order the candidates by decreasing coverage.

    Equal counts keep the order of `pvs` unless `break_val_ties` is set, in
    which case every group (highest count first) is shuffled with `rng`.
    Grouping is done in plain Python: the candidate lists are short and this
    runs once per visited test, where numpy's per-call cost would dominate.
    """
    groups = {}
    for pos, count in enumerate(coverage):
        group = groups.get(count)
        if group is None:
            groups[count] = [pos]
        else:
            group.append(pos)
    order = []
    for count in sorted(groups, reverse=True):
        positions = groups[count]
        if break_val_ties:
            rng.shuffle(positions)
        order.extend(positions)
    return [pvs[i] for i in order], [coverage[i] for i in order]


class TuplesPool:
    """Array-backed pool: all blocks back to back in one numpy byte array,
    in lexicographic order of the sub-tuples' positions."""

    def __init__(self, sut_model: SystemUnderTest, strength, prev_params, p,
                 tupls=None):
        # `tupls` is accepted for interface compatibility with
        # TuplesPoolFast and ignored: the pool is always built from the
        # parameters, so every operation finds the layout it reads.
        self.sut_model = sut_model
        self.strength = strength
        self.prev_params = prev_params
        self.p = p
        self.p_dom = sut_model.params_domains[p]
        self.reset()

    def reset(self):
        self.param_tupl_indxs = []
        self.param_tupls = []
        domains = self.sut_model.params_domains
        p_dom = domains[self.p]
        n_entries = 0
        for param_tupl in self._iter_param_sub_tupls():
            self.param_tupl_indxs.append(n_entries)
            self.param_tupls.append(param_tupl)
            block_size = p_dom
            for q in param_tupl:
                block_size *= domains[q]
            n_entries += block_size
        self.cov_map = np.ones(n_entries, dtype=np.byte)

    def _iter_param_sub_tupls(self):
        for param_tupl in self.sut_model.iter_param_tuples(
                self.strength - 1, params=self.prev_params,
                use_frozenset=False):
            yield tuple(param_tupl)

    def _check_p_value(self, v):
        # Out-of-domain values would silently address other blocks (or wrap
        # around from the end of the array), so they are rejected.
        if not 0 <= v < self.p_dom:
            raise ValueError("Value " + str(v) + " out of domain of parameter "
                             + str(self.p))

    def _pack(self, param_tupl, val_tupl, v):
        domains = self.sut_model.params_domains
        index = 0
        place = self.p_dom
        for i in range(len(param_tupl) - 1, -1, -1):
            val = val_tupl[i]
            if val == -1:
                return None
            dom = domains[param_tupl[i]]
            if not 0 <= val < dom:
                raise ValueError("Value " + str(val) + " out of domain of "
                                 "parameter " + str(param_tupl[i]))
            index += place * val
            place *= dom
        return index + v

    def _unpack(self, param_tupl, index):
        domains = self.sut_model.params_domains
        vals = ()
        for q in reversed(param_tupl):
            dom = domains[q]
            vals = (index % dom,) + vals
            index //= dom
        return vals

    def _iter_block_bases(self, test_vals):
        """Start in `cov_map` of each block's (value of p = 0) entry for the
        test's values; blocks with an unset parameter are left out."""
        for param_tupl, start in zip(self.param_tupls, self.param_tupl_indxs):
            base = self._pack(param_tupl, [test_vals[q] for q in param_tupl],
                              0)
            if base is not None:
                yield start + base

    def select_best_value(self, test_case, pvs, rng, break_val_ties=False):
        values = [pv[1] for pv in pvs]
        for v in values:
            self._check_p_value(v)
        coverage = [0] * len(values)
        cov_map = self.cov_map
        for base in self._iter_block_bases(test_case.test_case):
            for j, v in enumerate(values):
                coverage[j] += int(cov_map[base + v])
        return _rank_by_coverage(pvs, coverage, rng, break_val_ties)

    def num_covered(self):
        return int(self.cov_map.size - np.count_nonzero(self.cov_map))

    def num_tuples(self):
        return int(self.cov_map.size)

    def remove_tuples(self, test_case, pv):
        v = pv.v
        self._check_p_value(v)
        for base in list(self._iter_block_bases(test_case.test_case)):
            self.cov_map[base + v] = 0

    def is_empty(self, cov):
        return not self.cov_map.any()

    def iter_tuples(self):
        n_blocks = len(self.param_tupls)
        for i in range(n_blocks):
            full_tupl = self.param_tupls[i] + (self.p,)
            start = self.param_tupl_indxs[i]
            end = (self.param_tupl_indxs[i + 1] if i + 1 < n_blocks
                   else self.cov_map.size)
            for offset in np.flatnonzero(self.cov_map[start:end]):
                vals = self._unpack(full_tupl, int(offset))
                yield frozenset(map(PV, full_tupl, vals))


class TuplesPoolFast:
    """Pool of one extension step kept in a native `fast_pool` handle; every
    query or update is a single native call."""

    def __init__(self, sut_model: SystemUnderTest, strength, prev_params, p,
                 tupls=None):
        self.sut_model = sut_model
        self.strength = strength
        self.prev_params = prev_params
        self.p = p
        self.p_dom = sut_model.params_domains[p]
        self.state = fast_pool.newTuplesPool(sut_model.params_domains,
                                             strength, prev_params, p)

    def get_state_cpy(self):
        # Shares the handle: later updates stay visible through it.
        return self.state

    def set_state(self, state):
        self.state = state

    def reset(self):
        self.state = fast_pool.newTuplesPool(self.sut_model.params_domains,
                                             self.strength, self.prev_params,
                                             self.p)

    def num_tuples(self):
        return fast_pool.numTuples(self.state)

    def num_covered(self):
        return fast_pool.numCovered(self.state)

    def select_best_value(self, test_case, pvs, rng, break_val_ties=False):
        values = [v for _, v in pvs]
        coverage = fast_pool.selectBestValue(self.state, test_case.test_case,
                                             values)
        return _rank_by_coverage(pvs, coverage, rng, break_val_ties)

    def check_coverage(self, test_case_vals, pv):
        return fast_pool.checkCoverage(self.state, test_case_vals, pv.v)

    def remove_tuples(self, test_case, pv):
        test_vals = (test_case if isinstance(test_case, list)
                     else test_case.test_case)
        return fast_pool.removeTuples(self.state, test_vals, pv.v)

    def is_empty(self, cov):
        # The caller keeps the running count of covered entries, which spares
        # a pass over the coverage map.
        return fast_pool.numTuples(self.state) == cov

    def iter_tuples(self):
        for params, vals in fast_pool.iterTuples(self.state):
            yield frozenset(map(PV, params, vals))

    def extend_tests(self, tests, values, allowed_values=None, shuffle=None):
        """Horizontal extension over the value lists `tests`, in one native
        call: (number covered, value or None per visited test).

        Candidates are `values` for every test, or `allowed_values(i)` for
        test i when given; `shuffle(list)` breaks ties when given. The pool
        is marked, the tests are left unchanged.
        """
        return fast_pool.horizontalExtension(self.state, tests, values,
                                             allowed_values, shuffle)

    def grow_tests(self, tests, status, tuple_allowed, union_allowed, place):
        """Vertical growth over the value lists `tests`, in one native call:
        (n_new, n_fit, n_fit_in_new, n_forbidden).

        `status[q][v]` is 1 or 0 where the pair alone settles whether it is
        allowed in an allowed test, else -1. The callbacks take the tuple
        as (params, vals): `tuple_allowed(params, vals)`,
        `union_allowed(i, params, vals)` for test i joined with it, and
        `place(i, params, vals)`, where i == len(tests so far) is a new
        test.
        """
        return fast_pool.verticalGrowth(self.state, tests, status,
                                        tuple_allowed, union_allowed, place)

    def print_cov_map(self):
        fast_pool.printCovMap(self.state)

    def build_msat_formula(self, p, ts_and_vals, fix_param=True):
        """Weighted MaxSAT formula of one horizontal-extension choice.

        One variable per (test, candidate value), at most one value per test,
        one soft clause per tuple some choice would cover. Tests with a single
        candidate are settled directly instead of being encoded.
        Returns (formula, vals, number of settled tuples, vars_map).
        """
        formula = WCNF()
        vars_map = {}
        tupls_dict = collections.defaultdict(list)
        covered_tupls = set()
        print("c Building formula...", flush=True)
        vals = [None] * len(ts_and_vals)
        for i, (test_case, cand_vals) in enumerate(ts_and_vals):
            if len(cand_vals) == 0:
                raise ValueError("No candidate values for test case at index "
                                 + str(i))
            test_vars = []
            test_keys = []
            for v in cand_vals:
                x = formula.new_var()
                test_vars.append(x)
                vars_map[x] = (i, v)
                pv_set = frozenset((PV(p, v),))
                for sub_tupl in test_case.iter_tuples(self.strength - 1):
                    key = sub_tupl | pv_set
                    tupls_dict[key].append(x)
                    test_keys.append(key)
            if len(test_vars) > 1:
                max_var = formula.max_var()
                top, clauses = AMO_enc(test_vars, max_var=max_var)
                formula.extend_vars(top - max_var)
                formula.add_clauses(clauses)
            else:
                covered_tupls.update(test_keys)
                v = vars_map[test_vars[0]][1]
                vals[i] = v
                self.remove_tuples(test_case, PV(p, v))
                if fix_param:
                    test_case.fix_param(p, v)
        for key, key_vars in tupls_dict.items():
            if key not in covered_tupls:
                formula.add_clause(list(key_vars), weight=1)
        print("c Num encoded tupls:", len(formula.soft_clauses), flush=True)
        print("c Num skipped tupls:", len(covered_tupls), flush=True)
        return formula, vals, len(covered_tupls), vars_map
