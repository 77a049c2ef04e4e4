"""Variable numbering and clause checking shared by the formula classes."""

import itertools
import operator


class VarManager:
    """Hands out variable numbers: 1 .. ``max_var()`` count as in use."""

    __slots__ = ("_top",)

    def __init__(self):
        self._top = 0

    def new_var(self):
        self._top += 1
        return self._top

    def max_var(self):
        return self._top

    def set_minimum_vars(self, n):
        n = operator.index(n)
        if n > self._top:
            self._top = n

    def extend_vars(self, n):
        n = operator.index(n)
        if n < 0:
            raise ValueError("cannot reserve a negative number of variables: " + str(n))
        self._top += n


_INT_ONLY = {int}


def check_clause(clause):
    """Return ``(literals, highest variable)`` for a clause of non-zero ints.

    Literals are turned into plain ints (numpy integers are accepted); a 0,
    a bool or a non-integer raises before anything is stored.
    """
    lits = list(clause)
    if not lits:
        return lits, 0
    for lit in lits:
        if type(lit) is not int:
            lits = [_as_literal(lit) for lit in lits]
            break
    if 0 in lits:
        raise ValueError("clause holds the literal 0: " + repr(lits))
    top = max(lits)
    low = min(lits)
    return lits, (-low if -low > top else top)


def check_clauses(clauses):
    """Check many clauses at once: (list of literal lists, highest variable).

    The common case, lists of plain non-zero ints, is checked in bulk.
    """
    new = list(map(list, clauses))
    flat = list(itertools.chain.from_iterable(new))
    if not flat:
        return new, 0
    if set(map(type, flat)) != _INT_ONLY:
        new = [check_clause(c)[0] for c in new]
        flat = list(itertools.chain.from_iterable(new))
    if 0 in flat:
        bad = next(c for c in new if 0 in c)
        raise ValueError("clause holds the literal 0: " + repr(bad))
    top = max(flat)
    low = min(flat)
    return new, (-low if -low > top else top)


def _as_literal(lit):
    if isinstance(lit, bool):
        raise TypeError("clause literal must be an integer, not bool")
    try:
        return operator.index(lit)
    except TypeError:
        raise TypeError("clause literal must be an integer: " + repr(lit)) from None
