"""Weighted formula that can send its hard clauses straight into a solver."""
from clausio.formulas import WCNF


class CustomWCNF(WCNF):
    """A `WCNF` whose hard clauses, added one at a time, go to `solver`.

    Routed clauses are not stored in the formula, so a formula built for a
    solver never holds its hard clauses twice. Every variable that a routed
    clause uses must be reserved through the formula (`set_minimum_vars` or
    `new_var`), since the formula does not see those clauses.
    """

    def __init__(self, solver=None):
        self.solver = solver
        super().__init__()

    def add_clause(self, literals, weight=WCNF.INF_WEIGHT):
        # The weight decides first; the solver matters only for hard clauses.
        if weight == WCNF.INF_WEIGHT and self.solver is not None:
            self.solver.add_clause(literals)
            return None
        super().add_clause(literals, weight)
        return None
