"""Whether a test read from a file keeps the constraints of its model, and
which constraint it breaks.

A suite file may come from a run over other constraints: a test that
breaks the model's would be taken as covering tuples that no valid suite
may hold.
"""
from clausio.solvers.sat import Glucose41


class ConstraintCheck:
    """Asks, for tests of one model, whether their values extend to a test
    that the constraints allow: one incremental solver, made at the first
    question, each question one solve under the test's values."""

    def __init__(self, model):
        self.model = model
        self._solver = None
        self._answers = {}
        # A model without constraint clauses allows every test of values
        # from its domains.
        self._trivial = not model.constraints.clauses

    def broken(self, row):
        """None when the values of `row` (one value index per parameter,
        None for an open one) keep the constraints; else how the test
        breaks them: the constraint it breaks, or the values that no
        allowed test holds together."""
        if self._trivial:
            return None
        key = tuple(row)
        if key not in self._answers:
            self._answers[key] = self._judge(row)
        return self._answers[key]

    def _judge(self, row):
        x = self.model.x
        assumptions = [x(0, p, v) for p, v in enumerate(row) if v is not None]
        if self._solver is None:
            self._solver = Glucose41(seed=1)
            self._solver.set_incremental()
            self._solver.add_clauses(self.model.constr2cnf().clauses)
        if self._solver.solve(assumptions):
            return None
        index = self._broken_clause(row)
        if index is not None:
            return "breaks the constraint " + self.model.constraint_name(index)
        # Through auxiliary variables or open values: no one clause is
        # false, the values together are.
        core = set(self._solver.core() or assumptions)
        together = [p for p, v in enumerate(row)
                    if v is not None and x(0, p, v) in core]
        return ("breaks the constraints: no allowed test holds "
                + ", ".join(self._cell(p, row[p]) for p in together))

    def _broken_clause(self, row):
        """The index of the first constraint clause whose literals the
        values of `row` all make false, or None."""
        model = self.model
        true = set()
        for p, v in enumerate(row):
            if v is None:
                continue
            for other in range(model.params_domains[p]):
                lit = model.x(0, p, other)
                true.add(lit if other == v else -lit)
        for index, clause in enumerate(model.constraints.clauses):
            if all(-lit in true for lit in clause):
                return index
        return None

    def _cell(self, p, v):
        name = self.model.params_names[p]
        return str(name) + "=" + str(self.model.params_values[name][v])

    def cells(self, row):
        """The values of `row` as "name=value" texts ("*" for open)."""
        return ", ".join(
            self._cell(p, v) if v is not None
            else str(self.model.params_names[p]) + "=*"
            for p, v in enumerate(row))
