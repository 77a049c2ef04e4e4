"""Helpers that let the encoders build clauses in bulk.

A test's literal is its test-0 literal with the variable moved up by the
test's block offset and the sign kept, so a tuple's literals are looked up
once and shifted for every test instead of asking the model per literal.
"""
import time

from arrion import memory_estimates, memory_fit
from arrion.enc.ca.wcnf import CustomWCNF


class EncodingTimeout(Exception):
    """The time given to build an encoding ran out before it was built."""


def check_deadline(deadline):
    """Stop an encoding whose time (a `time.time()` instant) is up."""
    if deadline is not None and time.time() > deadline:
        raise EncodingTimeout("The time ran out while encoding")


def refuse_encoding_beyond_memory(sut_model, strength, ub, lb, enc, what,
                                  with_file=False):
    """Refuse at once an encoding of `ub` tests that cannot fit, saying how
    many tests would (`enc` and `what` name the encoding; `with_file`: it
    is written to a file for an outside solver too).

    An encoding that does not fit by the count of all combinations is
    counted again over the combinations that allowed tests hold.
    """
    need = memory_estimates.suite_encoding_bytes(sut_model, strength, ub, lb,
                                                 enc, with_file=with_file)
    n_combinations = None
    if not memory_fit.fits(need) and sut_model.constraints.clauses:
        # A checker of its own: the encoder's answers stay untouched.
        # (Imported here: the model's module imports this one.)
        from arrion.sut.checkers import SatForbiddenTuplChecker
        n_combinations = memory_estimates.encoded_combinations(
            sut_model, strength, SatForbiddenTuplChecker(sut_model))
        need = memory_estimates.suite_encoding_bytes(
            sut_model, strength, ub, lb, enc, n_combinations, with_file)

    def advice(most):
        fitting_ub = memory_estimates.largest_fitting_ub(
            sut_model, strength, lb, enc, most, n_combinations, with_file)
        return ("give a smaller --ub (at most " + str(fitting_ub)
                + " tests fit)" if fitting_ub is not None
                else "use IPOG or DIVEZ-its for this model")
    memory_fit.refuse_unless_fits(need, what + " of " + str(ub) + " tests",
                                  advice)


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
