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
        self._clauses = sut_model.constr2cnf().clauses
        self.solver.add_clauses(self._clauses)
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

    def allowed_values(self, val_tupl, param):
        """The values of ``param`` that keep ``val_tupl`` allowed.

        Each value is one solve under the pairs' assumptions followed by
        the value's; the pairs are turned into literals once.
        """
        lits = self._lits
        assumptions = [lits[p][v] for p, v in val_tupl if v is not None]
        allowed = []
        for v, lit in enumerate(lits[param]):
            assumptions.append(lit)
            if self.solver.solve(assumptions):
                allowed.append(v)
            assumptions.pop()
        return allowed

    def independent_values(self):
        """Per parameter, None if clauses tie it to another parameter, else
        one flag per value: whether an allowed test can take it.

        A parameter is independent when no clause links its variables,
        directly or through auxiliary variables, to those of another
        parameter: then a value of it never turns an allowed partial test
        into a forbidden one, and the flags answer every such question.
        They come from solvers of their own, so the checker's solver is
        left as it was.
        """
        param_vars = [{abs(lit) for lit in lits} for lits in self._lits]
        roots = _VarComponents(self._clauses, param_vars)
        own_roots = [{roots.find(var) for var in variables}
                     for variables in param_vars]
        owners = {}
        for p, root_set in enumerate(own_roots):
            for root in root_set:
                owners[root] = p if owners.get(root, p) == p else None
        independent = [all(owners[root] == p for root in own_roots[p])
                       for p in range(len(param_vars))]
        free_roots = {root for p, root_set in enumerate(own_roots)
                      if independent[p] for root in root_set}
        clauses_of = {}
        rest = []
        for clause in self._clauses:
            root = roots.find(abs(clause[0])) if clause else None
            if root in free_roots:
                clauses_of.setdefault(root, []).append(clause)
            else:
                rest.append(clause)
        # The components share no variable: the constraints hold when each
        # of them does, and a value is allowed when its own component holds
        # with it.
        satisfiable = not rest or bool(_solver_of(rest).solve())
        # Roots that a constraint reaches; a parameter out of their reach
        # holds only the choice of one of its values, which any value makes.
        n_constraint_clauses = len(self.sut_model.constraints.clauses)
        constrained_roots = {roots.find(abs(lit))
                             for clause in self._clauses[:n_constraint_clauses]
                             for lit in clause}
        flags = {}
        for p, lits in enumerate(self._lits):
            if independent[p] and _plain_choice(lits) and not (
                    own_roots[p] & constrained_roots):
                flags[p] = [True] * len(lits)
            elif independent[p]:
                clauses = [clause for root in own_roots[p]
                           for clause in clauses_of.get(root, ())]
                own_satisfiable, flags[p] = _allowed_alone(clauses, lits)
                satisfiable = satisfiable and own_satisfiable
        return [None if p not in flags
                else flags[p] if satisfiable else [False] * len(flags[p])
                for p in range(len(self._lits))]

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


def _plain_choice(lits):
    """Whether the values' literals are distinct variables, or one variable
    read both ways: then the choice of one value admits each of them."""
    variables = {abs(lit) for lit in lits}
    return (len(variables) == len(lits)
            or (len(lits) == 2 and lits[0] == -lits[1]))


def _solver_of(clauses):
    solver = Glucose41(seed=1)
    solver.add_clauses(clauses)
    return solver


def _allowed_alone(clauses, lits):
    """(Whether ``clauses`` are satisfiable, whether each literal of
    ``lits`` satisfies them). The variables are renumbered from 1 so that
    the solver knows only these."""
    if not clauses:
        return True, [True] * len(lits)
    numbers = {}

    def renumbered(lit):
        var = numbers.setdefault(abs(lit), len(numbers) + 1)
        return var if lit > 0 else -var

    solver = _solver_of([[renumbered(lit) for lit in clause]
                         for clause in clauses])
    return (bool(solver.solve()),
            [bool(solver.solve([renumbered(lit)])) for lit in lits])


class _VarComponents:
    """Variables joined when a clause holds both (union-find)."""

    def __init__(self, clauses, param_vars):
        top = max((abs(lit) for clause in clauses for lit in clause),
                  default=0)
        top = max([top] + [max(variables, default=0)
                           for variables in param_vars])
        self._parent = list(range(top + 1))
        for clause in clauses:
            if not clause:
                continue
            first = self.find(abs(clause[0]))
            for lit in clause[1:]:
                other = self.find(abs(lit))
                if other != first:
                    self._parent[other] = first

    def find(self, var):
        parent = self._parent
        while parent[var] != var:
            parent[var] = parent[parent[var]]
            var = parent[var]
        return var
