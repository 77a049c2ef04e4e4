"""Pseudo-Boolean at-most-k encodings: sum of w_i over true literals l_i <= k.

Both encoders build a generalized totalizer: a balanced tree whose nodes
count, for every weight sum their subtree can reach, whether that sum is
reached.  Sums above the initial bound are merged into one "too much"
value, so a node never has more than bound + 1 outputs.  Weights are
divided by their greatest common divisor first.
"""

import math
import operator

__all__ = ["Encoder", "IncrementalEncoder"]

_ENCODINGS = ("mtotalizer",)


class _Totalizer:
    """The counting tree over ``literals`` for sums up to ``bound``.

    ``root`` maps each reachable (clipped) sum at the root to the literal
    that is true whenever the weighted sum reaches at least that value.
    """

    def __init__(self, literals, weights, bound, max_var):
        literals, weights, bound, max_var = _check_input(literals, weights, bound, max_var)
        self.top = max(max_var, max((abs(l) for l in literals), default=0))
        terms = [(l, w) for l, w in zip(literals, weights) if w > 0]
        divisor = 0
        for _, w in terms:
            divisor = math.gcd(divisor, w)
        self.divisor = divisor or 1
        self.bound = bound
        self.clauses = []
        self.root = {}
        if bound < 0:
            return
        self.cap = bound // self.divisor + 1  # the clipped "too much" sum
        leaves = [{min(w // self.divisor, self.cap): l} for l, w in terms]
        if leaves:
            self.root = self._build(leaves)
            sums = sorted(self.root)
            # Ordering at the root: reaching a sum implies reaching each
            # smaller one, so a single unit clause cuts every sum above k.
            for low, high in zip(sums, sums[1:]):
                self.clauses.append([-self.root[high], self.root[low]])

    def _build(self, nodes):
        if len(nodes) == 1:
            return nodes[0]
        middle = len(nodes) // 2
        left = self._build(nodes[:middle])
        right = self._build(nodes[middle:])
        return self._merge(left, right)

    def _merge(self, left, right):
        cap = self.cap
        sums = {min(a + b, cap) for a in (0, *left) for b in (0, *right)}
        sums.discard(0)
        out = {}
        for s in sorted(sums):
            self.top += 1
            out[s] = self.top
        clauses = self.clauses
        for a, lit_a in left.items():
            clauses.append([-lit_a, out[a]])
        for b, lit_b in right.items():
            clauses.append([-lit_b, out[b]])
        for a, lit_a in left.items():
            for b, lit_b in right.items():
                clauses.append([-lit_a, -lit_b, out[min(a + b, cap)]])
        return out

    def bound_clauses(self, k):
        """Clauses that, with the tree clauses, cut every sum above ``k``."""
        k = operator.index(k)
        if k < 0:
            return [[]]  # even the empty sum exceeds k
        if self.bound < 0:
            return []  # the tree already forbids everything
        limit = k // self.divisor
        above = [s for s in self.root if s > limit]
        if not above:
            return []
        return [[-self.root[min(above)]]]


def _check_input(literals, weights, bound, max_var):
    literals = [operator.index(l) for l in literals]
    if 0 in literals:
        raise ValueError("a literal must not be 0")
    if weights is None:
        weights = [1] * len(literals)
    else:
        weights = [operator.index(w) for w in weights]
        if len(weights) != len(literals):
            raise ValueError("got %d literals but %d weights" % (len(literals), len(weights)))
        if any(w < 0 for w in weights):
            raise ValueError("weights must not be negative")
    bound = operator.index(bound)
    max_var = operator.index(max_var) if max_var is not None else 0
    return literals, weights, bound, max_var


class IncrementalEncoder:
    """At-most-k constraint whose bound can be lowered later.

    Every auxiliary variable is numbered when the object is built; ``extend``
    only ever returns clauses over those variables, for any bound, in any
    order and as often as asked.
    """

    def __init__(self, literals, bound=1, weights=None, max_var=0, encoding="mtotalizer"):
        _check_encoding(encoding)
        self._tree = _Totalizer(literals, weights, bound, max_var)

    def get_init_clauses(self):
        """(highest variable, clauses) enforcing the bound given at construction."""
        tree = self._tree
        clauses = [list(c) for c in tree.clauses]
        clauses += tree.bound_clauses(tree.bound)
        return tree.top, clauses

    def extend(self, k):
        """(highest variable, clauses) that, added to the initial ones, enforce sum <= k."""
        return self._tree.top, self._tree.bound_clauses(k)


class Encoder:
    """One-shot at-most-k encodings."""

    @staticmethod
    def at_most_k(literals, bound, weights=None, max_var=0, encoding="mtotalizer"):
        """(highest variable, clauses) enforcing sum of weights of true literals <= bound.

        Auxiliary variables are numbered above ``max_var``.
        """
        return IncrementalEncoder(literals, bound=bound, weights=weights,
                                  max_var=max_var, encoding=encoding).get_init_clauses()


def _check_encoding(encoding):
    if encoding not in _ENCODINGS:
        raise ValueError("unknown encoding '" + str(encoding) + "'")
