"""A test under construction, or stored, by the orig DIVEZ-its generator."""
import itertools

from arrion.sut.sut import ParamVal
from arrion.alg.ca.divez.test_case import (pvs_in_fix_order, record_fix,
                                           unfixed_params)


class TestCase:
    """One value slot per parameter (None while unfixed).

    Besides the slots it remembers the order in which parameters were fixed,
    so that a refuted check can undo the most recent choices first, and keeps
    the fixed pairs both as a list (fix order) and as a set (membership).
    """

    def __init__(self, n_params):
        self.n_params = n_params
        self.test_case = [None] * n_params
        self.param_fix_order = []
        self.pv_list = []
        self.pv_set = set()
        self.frozen_index = 0

    def __len__(self):
        return len(self.param_fix_order)

    def get_unfixed_params(self):
        return unfixed_params(self)

    def fix_param(self, p, v):
        # Callers only fix unfixed parameters; not checked here.
        record_fix(self, p, v)

    def fix_tuple(self, tupl):
        for p, v in sorted(tupl):
            self.fix_param(p, v)

    def to_pv_list(self):
        return pvs_in_fix_order(self)

    def iterate(self):
        # Read from the live list, as the callers consume it at once.
        for pv in self.pv_list:
            yield pv

    def iter_param_fix_order(self):
        for i in range(len(self.param_fix_order) - 1, -1, -1):
            yield self.param_fix_order[i]

    def remove(self, p):
        """Unfix p; a parameter that is not fixed is left alone."""
        try:
            self.param_fix_order.remove(p)
        except ValueError:
            return
        pv = ParamVal(p, self.test_case[p])
        self.pv_list.remove(pv)
        self.pv_set.discard(pv)
        self.test_case[p] = None

    def remove_tupl(self, tupl):
        for p, _ in tupl:
            self.remove(p)

    def is_complete(self):
        return len(self.param_fix_order) == self.n_params

    def freeze(self):
        self.frozen_index = len(self.param_fix_order)

    def has_changed(self):
        return len(self.param_fix_order) != self.frozen_index

    def iter_tuples(self, strength):
        """(parameter set, value tuple) of every `strength` fixed parameters,
        combined by their positions in the fix order."""
        for params in itertools.combinations(self.param_fix_order, strength):
            yield (frozenset(params),
                   frozenset(ParamVal(p, self.test_case[p]) for p in params))
