"""Allowed-tuple checking against the constraints of a system under test."""
from clausio.solvers.sat import Glucose41

from arrion.sut.sut import SystemUnderTest


class SatForbiddenTuplChecker:
    """Tells whether a partial test extends to an allowed test.

    The constraints of test 0 are loaded into one incremental solver once;
    every question is then a single solve under assumptions, so asking costs
    no re-encoding and answers do not depend on each other.
    """

    def __init__(self, sut_model: SystemUnderTest, solver=None):
        self.sut_model = sut_model
        self.solver = solver
        if self.solver is None:
            # Seeded so that completed tests are the same from run to run.
            self.solver = Glucose41(seed=1)
            self.solver.set_incremental()
        self.solver.add_clauses(sut_model.constr2cnf().clauses)
        # Test 0's literal of every value, looked up instead of computed on
        # each question: validation and IPOG ask millions of them.
        self._lits = [[sut_model.x(0, p, v) for v in range(domain)]
                      for p, domain in enumerate(sut_model.params_domains)]

    def is_allowed(self, val_tupl):
        """Return the solver's answer for the assigned pairs of ``val_tupl``.

        Pairs whose value is ``None`` stand for open parameters and are
        left out of the assumptions.
        """
        lits = self._lits
        return self.solver.solve(
            [lits[p][v] for p, v in val_tupl if v is not None])

    def complete_test(self, test_case, params=None):
        """Extend a partial test of (parameter, value) pairs to a full one.

        With ``params``, only the parameters it contains keep their value;
        the others are ``None`` in the result.
        """
        if not self.is_allowed(test_case):
            raise AssertionError("Test case is not extensible")
        # The model read here belongs to the solve call just made.
        test = self.sut_model.sat_model_to_ca(self.solver.model(), num_t=1)[0]
        if params is None:
            return test
        return [value if p in params else None for p, value in enumerate(test)]

    def propagate_test(self, test_case):
        raise NotImplementedError("TODO: Need adaptation")
