"""Pseudo-Boolean at-most-k encodings: sum of w_i over true literals l_i <= k.

Both encoders build a counting tree over the literals whose root tells how
large the weighted sum is at least; a bound k then takes one or two clauses
over the root outputs.  Every clause of the tree only pushes outputs up, so
any assignment with sum <= k extends to the tree, and none above k does.

Weights are first divided by their greatest common divisor.  Cardinality
constraints, and weighted ones with small weights (each literal counted as
often as its weight), use a modulo totalizer, whose size grows as
n * sqrt(n) instead of n * n.  Large weights, and bounds small enough that
capping the sums just above the bound keeps the tree small, use a
generalized totalizer.
"""

import math
import operator

__all__ = ["Encoder", "IncrementalEncoder"]

_ENCODINGS = ("mtotalizer",)
# Largest average weight for which a weighted constraint is encoded as a
# cardinality constraint over repeated literals.
_REPEAT_LIMIT = 50


class _Numbering:
    """Hands out auxiliary variables above a given number."""

    def __init__(self, top):
        self.top = top

    def new_vars(self, count):
        first = self.top + 1
        self.top += count
        return list(range(first, self.top + 1))


def _merge_halves(nodes, merge):
    """Root of a balanced tree over ``nodes``: each half is reduced on its
    own, then the two results are joined with ``merge``."""
    if len(nodes) == 1:
        return nodes[0]
    middle = len(nodes) // 2
    return merge(_merge_halves(nodes[:middle], merge), _merge_halves(nodes[middle:], merge))


class _GeneralizedTotalizer:
    """Each node maps every reachable (capped) sum of its subtree to a
    literal that is true whenever the subtree's sum reaches at least it."""

    def __init__(self, terms, cap, numbering, clauses):
        self.cap = cap
        self.numbering = numbering
        self.clauses = clauses
        leaves = [{min(w, cap): lit} for lit, w in terms]
        self.root = _merge_halves(leaves, self._merge) if terms else {}
        sums = sorted(self.root)
        # Ordering at the root: reaching a sum implies reaching each smaller
        # one, so a single unit clause cuts every sum above k.
        for low, high in zip(sums, sums[1:]):
            clauses.append([-self.root[high], self.root[low]])

    def _merge(self, left, right):
        cap = self.cap
        sums = sorted({min(a + b, cap) for a in (0, *left) for b in (0, *right)} - {0})
        out = dict(zip(sums, self.numbering.new_vars(len(sums))))
        clauses = self.clauses
        for a, lit_a in left.items():
            clauses.append([-lit_a, out[a]])
        for b, lit_b in right.items():
            clauses.append([-lit_b, out[b]])
        for a, lit_a in left.items():
            for b, lit_b in right.items():
                clauses.append([-lit_a, -lit_b, out[min(a + b, cap)]])
        return out

    def cut_above(self, limit):
        above = [s for s in self.root if s > limit]
        return [[-self.root[min(above)]]] if above else []


class _ModuloTotalizer:
    """Counts true literals as q * p + r with p about sqrt(n).

    A node holds ``low`` (low[i - 1]: r >= i, for i < p), ``high``
    (high[j - 1]: q >= j) and, where the low digits of its children can
    overflow, a carry literal.  The node value p * q + r is at least the sum
    of its children's values.
    """

    def __init__(self, literals, numbering, clauses):
        n = len(literals)
        self.p = max(2, math.isqrt(max(n - 1, 0)) + 1)
        self.numbering = numbering
        self.clauses = clauses
        self.low, self.high = _merge_halves([([lit], [], 1) for lit in literals], self._merge)[:2]
        for digits in (self.low, self.high):
            for smaller, larger in zip(digits, digits[1:]):
                clauses.append([-larger, smaller])

    def _merge(self, left, right):
        p = self.p
        low_a, high_a, n_a = left
        low_b, high_b, n_b = right
        n = n_a + n_b
        low = self.numbering.new_vars(min(p - 1, n))
        high = self.numbering.new_vars(n // p)
        carry = self.numbering.new_vars(1)[0] if len(low_a) + len(low_b) >= p else None
        clauses = self.clauses
        for i in range(len(low_a) + 1):
            for j in range(len(low_b) + 1):
                if i == j == 0:
                    continue
                premise = _premise(low_a, i) + _premise(low_b, j)
                total = i + j
                if total < p:
                    # Without a carry the low digit is at least i + j.
                    clauses.append(premise + ([carry] if carry else []) + [low[total - 1]])
                else:
                    clauses.append(premise + [carry])
                    if total > p:
                        clauses.append(premise + [low[total - p - 1]])
        for i in range(len(high_a) + 1):
            for j in range(len(high_b) + 1):
                premise = _premise(high_a, i) + _premise(high_b, j)
                if i or j:
                    clauses.append(premise + [high[i + j - 1]])
                if carry:
                    # A combination that cannot occur with a carry is cut.
                    tail = [high[i + j]] if i + j < len(high) else []
                    clauses.append(premise + [-carry] + tail)
        return low, high, n

    def cut_above(self, limit):
        q, r = divmod(limit, self.p)
        clauses = []
        if q < len(self.high):
            clauses.append([-self.high[q]])
        if r < len(self.low) and q <= len(self.high):
            clauses.append(([-self.high[q - 1]] if q else []) + [-self.low[r]])
        return clauses


def _premise(digits, count):
    return [-digits[count - 1]] if count else []


class _Encoding:
    """The counting tree for ``literals`` and ``weights`` with sums capped
    just above ``bound``; auxiliary variables are numbered above ``max_var``."""

    def __init__(self, literals, weights, bound, max_var):
        literals, weights, bound, max_var = _check_input(literals, weights, bound, max_var)
        terms = [(lit, w) for lit, w in zip(literals, weights) if w > 0]
        divisor = 0
        for _, w in terms:
            divisor = math.gcd(divisor, w)
        self.divisor = divisor or 1
        self.bound = bound
        numbering = _Numbering(max(max_var, max((abs(l) for l in literals), default=0)))
        self.clauses = []
        self.tree = None
        if bound >= 0 and terms:
            terms = [(lit, w // self.divisor) for lit, w in terms]
            cap = bound // self.divisor + 1
            total = sum(w for _, w in terms)
            if cap * cap > total and total <= _REPEAT_LIMIT * len(terms):
                # Small weights: count each literal as often as its weight.
                repeated = [lit for lit, w in terms for _ in range(w)]
                self.tree = _ModuloTotalizer(repeated, numbering, self.clauses)
            else:
                self.tree = _GeneralizedTotalizer(terms, cap, numbering, self.clauses)
        self.top = numbering.top

    def bound_clauses(self, k):
        """Clauses that, with the tree clauses, cut every sum above ``k``."""
        k = operator.index(k)
        if k < 0:
            return [[]]  # even the empty sum exceeds k
        if self.tree is None:
            return [[]] if self.bound < 0 else []
        return self.tree.cut_above(k // self.divisor)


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
        self._encoding = _Encoding(literals, weights, bound, max_var)

    def get_init_clauses(self):
        """(highest variable, clauses) enforcing the bound given at construction."""
        enc = self._encoding
        clauses = [list(c) for c in enc.clauses]
        clauses += enc.bound_clauses(enc.bound) if enc.bound >= 0 else [[]]
        return enc.top, clauses

    def extend(self, k):
        """(highest variable, clauses) that, added to the initial ones, enforce sum <= k."""
        return self._encoding.top, self._encoding.bound_clauses(k)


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
