"""Variable numbering and clause checking shared by the formula classes."""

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


def check_clause(clause):
    """Return ``(literals, highest variable)`` for a clause of non-zero ints.

    Literals are turned into plain ints (numpy integers are accepted); a 0,
    a bool or a non-integer raises before anything is stored.
    """
    lits = []
    for lit in clause:
        if type(lit) is not int:
            if isinstance(lit, bool):
                raise TypeError("clause literal must be an integer, not bool: " + repr(clause))
            try:
                lit = operator.index(lit)
            except TypeError:
                raise TypeError("clause literal must be an integer: " + repr(lit)) from None
        lits.append(lit)
    if not lits:
        return lits, 0
    top = max(lits)
    low = min(lits)
    if low < 0 and -low > top:
        top = -low
    if 0 in lits:
        raise ValueError("clause holds the literal 0: " + repr(lits))
    return lits, top
