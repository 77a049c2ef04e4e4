"""Incremental SAT solvers.

``Glucose41``, ``Cadical`` and ``Cadical152`` are the same CaDiCaL-based
solver under the names that callers choose between.  Their methods are the
native ones (no Python layer per call), which keeps assumption solves cheap.

``solve`` returns True, False, or None when interrupted or out of budget.
``propagate`` and ``get_trail`` need a solver made with
``propagation=True``: only such a solver keeps its own copy of the clauses.

A call may name a variable at most 2**23 (8,388,608) above the highest
one the solver has seen (used in a clause or an assumption, made by
``new_var`` or reserved), and none above 2**28: beyond that a literal,
variable or reservation raises ValueError (``new_var`` OverflowError)
before the engine sees it, since the engine reserves memory for every
variable up to the highest one named (about 110 bytes each). A ``solve``
that raises leaves no model or core behind.
"""

from ..formulas.loaders import load_cnf as _load_cnf
from ._cadical import Solver as _NativeSolver

__all__ = ["Glucose41", "Cadical", "Cadical152"]


class _Solver(_NativeSolver):
    """The native solver plus the few operations written in Python."""

    def load_cnf(self, path, return_complete=False):
        """Add the clauses of a DIMACS CNF file.

        Returns the loaded ``CNF`` when ``return_complete`` is true, else None.
        """
        formula = _load_cnf(path)
        self.add_clauses(formula.clauses)
        self._reserve_vars(formula.max_var())
        return formula if return_complete else None


class Glucose41(_Solver):
    """Incremental SAT solver (CaDiCaL engine)."""


class Cadical(_Solver):
    """Incremental SAT solver (CaDiCaL engine)."""


class Cadical152(_Solver):
    """Incremental SAT solver (CaDiCaL engine)."""
