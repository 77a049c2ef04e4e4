"""Incremental SAT solvers.

``Glucose41``, ``Cadical`` and ``Cadical152`` are the same CaDiCaL-based
solver under the names that callers choose between.  Their methods are the
native ones (no Python layer per call), which keeps assumption solves cheap.

``solve`` returns True, False, or None when interrupted or out of budget.
``propagate`` and ``get_trail`` need a solver made with
``propagation=True``: only such a solver keeps its own copy of the clauses.

A call may name a variable at most 2**24 (16,777,216) above the highest
one the solver had seen when the call began (used in a clause or an
assumption, made by ``new_var`` or reserved), and none above 2**28: beyond
that a literal, variable or reservation raises ValueError (``new_var``
OverflowError) before the engine sees it, since the engine reserves memory
for every variable up to the highest one named (about 225 bytes each). A
call whose variables would need more memory than the process can still get
(its address-space limit, the machine's available memory) raises
MemoryError up front and changes nothing. A ``solve`` that raises leaves no
model or core behind.

When the engine itself fails inside a call (it ran out of memory in its
search, a reservation, a clause or a propagation), that call raises
MemoryError and the solver is unusable from then on: every later call
raises RuntimeError ("solver unusable: ..."), except ``interrupt`` and
``clear_interrupt``. Such a solver can still be dropped; the memory its
engine holds is then not given back.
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
