"""Helpers that let the encoders build clauses in bulk.

A test's literal is its test-0 literal with the variable moved up by the
test's block offset and the sign kept, so a tuple's literals are looked up
once and shifted for every test instead of asking the model per literal.
"""
from arrion.enc.ca.wcnf import CustomWCNF
from arrion.enc.deadline import EncodingTimeout, check_deadline  # noqa: F401


def tuple_literals(sut_model, val_tupl):
    """Test-0 literals of the members of `val_tupl`, in its iteration order."""
    x = sut_model.x
    return [x(0, p, v) for p, v in val_tupl]


def shift(literals, offset):
    """The same literals moved up by `offset` variables, signs kept."""
    return [lit + offset if lit > 0 else lit - offset for lit in literals]


def fresh_vars(formula, count):
    """Take `count` consecutive fresh variables of `formula`; return the first.

    Same numbering as `count` calls of `new_var`, in one call.
    """
    first = formula.max_var() + 1
    formula.set_minimum_vars(first + count - 1)
    return first


class HardClauses:
    """Buffer of hard clauses, handed to their destination in large batches.

    A formula that routes its hard clauses into a solver gets them sent to that
    solver directly, so they are never stored in the formula either way.
    """

    BATCH = 1 << 14

    def __init__(self, formula):
        if isinstance(formula, CustomWCNF) and formula.solver is not None:
            solver = formula.solver
            self._send = getattr(solver, "add_clauses", None) or (
                lambda clauses: [solver.add_clause(c) for c in clauses])
        else:
            self._send = formula.add_clauses
        self._buf = []

    def add(self, clause):
        self._buf.append(clause)
        if len(self._buf) >= self.BATCH:
            self.flush()

    def extend(self, clauses):
        self._buf.extend(clauses)
        if len(self._buf) >= self.BATCH:
            self.flush()

    def flush(self):
        if self._buf:
            self._send(self._buf)
            self._buf = []
