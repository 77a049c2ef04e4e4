"""Partial test of the IPOG generator: values per parameter, -1 while unset."""
import itertools

from arrion.sut import SystemUnderTest, ParamVal as PV


class TestCase:
    """A test that IPOG grows parameter by parameter.

    Besides the value list it keeps the fixed parameters and their pairs both
    in fixing order and as sets, so that callers can read whichever form is
    cheapest for them without converting.
    """

    def __init__(self, sut_model: SystemUnderTest):
        self.sut_model = sut_model
        self.n_params = sut_model.n_params
        self.test_case = [-1] * self.n_params
        self.param_fix_order = []
        self.fixed_params = set()
        self.pv_list = []
        self.pv_set = set()
        self.params_domains = list(sut_model.params_domains)
        self.neg_prop_pvs = set()

    def fix_param(self, p, v):
        self.test_case[p] = v
        self.param_fix_order.append(p)
        self.fixed_params.add(p)
        pv = PV(p, v)
        self.pv_list.append(pv)
        self.pv_set.add(pv)
        self.params_domains[p] = 0

    def fix_tuple(self, tupl):
        for p, v in tupl:
            self.fix_param(p, v)

    def remove_param(self, p):
        v = self.test_case[p]
        self.test_case[p] = -1
        self.param_fix_order.remove(p)
        self.fixed_params.remove(p)
        pv = PV(p, v)
        self.pv_list.remove(pv)
        self.pv_set.remove(pv)
        self.params_domains[p] = self.sut_model.params_domains[p]

    def replace_value(self, p, v):
        self.remove_param(p)
        self.fix_param(p, v)

    def update_domains(self, forbidden_pvs):
        """Record pairs forbidden for this test; each new pair of an open
        parameter lowers that parameter's count of open values once."""
        new_pvs = set(forbidden_pvs) - self.neg_prop_pvs
        for p, _ in new_pvs:
            if p not in self.fixed_params:
                self.params_domains[p] -= 1
        self.neg_prop_pvs.update(forbidden_pvs)

    def to_pv_list(self):
        return list(self.pv_list)

    def is_complete(self):
        return len(self.param_fix_order) == self.n_params

    def iter_tuples(self, strength):
        """Lazily yield every `strength`-subset of the fixed pairs, as
        frozensets, in lexicographic order of their fixing positions."""
        def gen():
            snapshot = list(self.pv_list)
            for combo in itertools.combinations(snapshot, strength):
                yield frozenset(combo)
        return gen()

    def get_unfixed_params(self):
        # Yields the parameters that hold a value; kept lazy so that the
        # value list is read only once iteration starts.
        def gen():
            for p, v in enumerate(self.test_case):
                if v != -1:
                    yield p
        return gen()

    def __len__(self):
        return len(self.param_fix_order)

    def __repr__(self) -> str:
        return str(self.test_case)
