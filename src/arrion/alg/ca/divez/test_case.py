"""The partial test that DIVEZ-its builds one parameter at a time."""
import collections
import itertools

from arrion.sut import SystemUnderTest, ParamVal


def _zero():
    return 0


# The test-case classes of both DIVEZ-its generators keep the same value,
# fix-order and pair fields; these steps work on either.

def unfixed_params(case):
    return [p for p, v in enumerate(case.test_case) if v is None]


def record_fix(case, p, v):
    """Give parameter p the value v and log the step; return the pair."""
    # The index check happens here, before anything else changes.
    case.test_case[p] = v
    case.param_fix_order.append(p)
    pv = ParamVal(p, v)
    case.pv_list.append(pv)
    case.pv_set.add(pv)
    return pv


def pvs_in_fix_order(case):
    return [ParamVal(p, case.test_case[p]) for p in case.param_fix_order]


class TestCase:
    """A test under construction: values, fix order and heuristic scratch.

    `new_pvs` holds the pairs of the latest fixing step only, so value
    heuristics can update their counts incrementally; `coverage_dict` and
    `param_indx` belong to those heuristics and are never touched here.
    """

    def __init__(self, sut_model: SystemUnderTest):
        self.sut_model = sut_model
        self.n_params = sut_model.n_params
        self.test_case = [None] * self.n_params
        self.param_fix_order = []
        self.pv_list = []
        self.pv_set = set()
        self.frozen_index = 0
        self.new_pvs = []
        self.coverage_dict = collections.defaultdict(_zero)
        self.param_indx = 0

    def get_unfixed_params(self):
        return unfixed_params(self)

    def fix_param(self, p, v):
        self.new_pvs = [record_fix(self, p, v)]

    def fix_tuple(self, tupl):
        for p, v in sorted(tupl):
            self.fix_param(p, v)
        # The whole tuple is the latest step, not just its last pair.
        self.new_pvs = [ParamVal(p, v) for p, v in tupl]

    def to_pv_list(self):
        return pvs_in_fix_order(self)

    def iterate(self):
        yield from self.pv_list

    def iter_param_fix_order(self):
        return reversed(self.param_fix_order)

    def remove(self, p):
        try:
            self.param_fix_order.remove(p)
            pv = ParamVal(p, self.test_case[p])
            self.pv_list.remove(pv)
            self.pv_set.remove(pv)
            self.test_case[p] = None
            self.new_pvs = []
        except ValueError:
            pass  # p was not fixed: nothing to undo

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
        for combo in itertools.combinations(self.pv_list, strength):
            yield frozenset(combo)

    def __len__(self):
        return len(self.param_fix_order)
