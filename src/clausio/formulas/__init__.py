"""CNF and weighted CNF formulas with DIMACS writing."""

import math
import operator
import sys

from ._vars import VarManager, check_clause, check_clauses

__all__ = ["CNF", "WCNF", "VarManager"]


class _Formula:
    """Variable counter and comment lines common to both formula kinds."""

    def __init__(self):
        self.var_manager = VarManager()
        self.comments = []

    # Variable management is delegated so that ``formula.var_manager`` and
    # the formula itself always agree on the highest variable.
    def new_var(self):
        return self.var_manager.new_var()

    def max_var(self):
        return self.var_manager.max_var()

    def set_minimum_vars(self, n):
        self.var_manager.set_minimum_vars(n)

    def extend_vars(self, n):
        self.var_manager.extend_vars(n)

    @property
    def num_vars(self):
        return self.var_manager.max_var()

    @property
    def nv(self):
        return self.var_manager.max_var()

    def add_comment(self, text):
        """Add a comment; it is written as "c <text>" before the problem line."""
        text = str(text)
        if "\n" in text or "\r" in text:
            raise ValueError("a comment must be a single line: " + repr(text))
        self.comments.append(text)

    def _store(self, clause):
        lits, top = check_clause(clause)
        self.var_manager.set_minimum_vars(top)
        return lits

    def write_dimacs_file(self, path):
        with open(path, "w", encoding="utf-8") as stream:
            self.write_dimacs(stream=stream)

    def to_file(self, path):
        self.write_dimacs_file(path)

    def _write_comments(self, stream):
        for text in self.comments:
            stream.write("c " + text + "\n")


def _clause_text(lits):
    return " ".join(map(str, lits)) + " 0\n" if lits else "0\n"


class CNF(_Formula):
    """A list of clauses, each a list of non-zero signed ints (DIMACS signs)."""

    def __init__(self):
        super().__init__()
        self.clauses = []

    def add_clause(self, clause):
        self.clauses.append(self._store(clause))

    def add_clauses(self, clauses):
        # Every clause is checked first, so a bad clause leaves the formula unchanged.
        new, top = check_clauses(clauses)
        self.var_manager.set_minimum_vars(top)
        self.clauses.extend(new)

    def append(self, clause):
        self.add_clause(clause)

    def extend(self, clauses):
        self.add_clauses(clauses)

    def write_dimacs(self, stream=None):
        """Write comments, "p cnf <vars> <clauses>" and the clauses."""
        stream = sys.stdout if stream is None else stream
        self._write_comments(stream)
        stream.write("p cnf %d %d\n" % (self.max_var(), len(self.clauses)))
        stream.writelines(map(_clause_text, self.clauses))


class WCNF(_Formula):
    """Hard clauses and weighted soft clauses.

    ``soft_clauses`` holds (weight, clause) pairs in the order of addition.
    """

    INF_WEIGHT = math.inf

    def __init__(self):
        super().__init__()
        self.hard_clauses = []
        self.soft_clauses = []

    def add_clause(self, literals, weight=INF_WEIGHT):
        if weight == WCNF.INF_WEIGHT:
            self.hard_clauses.append(self._store(literals))
            return
        weight = _check_weight(weight)
        self.soft_clauses.append((weight, self._store(literals)))

    def add_clauses(self, clauses):
        # Stored directly as hard clauses, not through add_clause: subclasses
        # that reroute add_clause rely on the bulk path staying in the formula.
        new, top = check_clauses(clauses)
        self.var_manager.set_minimum_vars(top)
        self.hard_clauses.extend(new)

    def append(self, clause, weight=INF_WEIGHT):
        self.add_clause(clause, weight)

    def extend(self, clauses, weights=None):
        if weights is None:
            self.add_clauses(clauses)
            return
        clauses = list(clauses)
        weights = list(weights)
        if len(clauses) != len(weights):
            raise ValueError("got %d clauses but %d weights" % (len(clauses), len(weights)))
        for clause, weight in zip(clauses, weights):
            self.add_clause(clause, weight)

    def top_weight(self):
        """One more than the largest possible cost: the sum of all soft weights plus 1."""
        return sum(w for w, _ in self.soft_clauses) + 1

    def cost(self, model):
        """Total weight of the soft clauses that the model falsifies.

        ``model`` is a list of signed literals; a variable it does not mention
        satisfies none of its literals.
        """
        true_lits = set(model)
        total = 0
        for weight, lits in self.soft_clauses:
            for lit in lits:
                if lit in true_lits:
                    break
            else:
                total += weight
        return total

    def write_dimacs(self, stream=None):
        """Write WCNF text: comments, then "h <clause> 0" and "<weight> <clause> 0" lines."""
        stream = sys.stdout if stream is None else stream
        self._write_comments(stream)
        stream.writelines("h " + _clause_text(lits) for lits in self.hard_clauses)
        stream.writelines(str(w) + " " + _clause_text(lits) for w, lits in self.soft_clauses)


def _check_weight(weight):
    if isinstance(weight, bool):
        raise TypeError("soft clause weight must be a positive integer, not bool")
    if isinstance(weight, float) and weight.is_integer():
        weight = int(weight)
    try:
        weight = operator.index(weight)
    except TypeError:
        raise TypeError("soft clause weight must be a positive integer: " + repr(weight)) from None
    if weight <= 0:
        raise ValueError("soft clause weight must be a positive integer: " + repr(weight))
    return weight
