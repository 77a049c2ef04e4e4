"""Clause generators shared by the encodings.

Each generator takes a list of literals and the largest variable number the
caller already uses, numbers its auxiliary variables directly above it, and
returns ``(new largest variable, clauses)``.  Adding the clauses to a formula
and raising the formula's variable count is left to the caller.
"""
from arrion.enc.deadline import check_deadline
from arrion.sut.one_value import _check_enough_lits, regular_enc  # noqa: F401


def AMO_enc(lits, max_var):
    """At most one of ``lits`` is true.

    The clauses of :func:`regular_enc` without those that hold an input
    literal un-negated, so the all-false assignment also satisfies them.
    """
    _check_enough_lits(lits)
    clauses = []
    n = len(lits)
    if n == 2:
        clauses.append([-lits[0], -lits[1]])
        return max_var, clauses

    last = n - 1
    for i in range(n):
        li = lits[i]
        if i == 0:
            clauses.append([-li, -(max_var + 1)])
        elif i < last:
            a_i = max_var + i
            a_next = a_i + 1
            clauses.append([-li, a_i])
            clauses.append([-li, -a_next])
            clauses.append([-a_next, a_i])
        else:
            clauses.append([-li, max_var + i])
    return max_var + n - 1, clauses


def _find_sym_breaking_tupls(sut_model, forbidden_tupls_checker, strength,
                             deadline=None, ub=None):
    """Return the allowed value tuples of a parameter tuple with many of them.

    Those tuples need pairwise distinct tests, so their number is a lower
    bound on any covering array, and the k-th of them can be fixed into
    test k. Parameter tuples come largest domain product first; the walk
    stops at the first product that cannot beat the best count so far, so
    the rest of the tuple space costs no SAT call.

    A parameter that shares no constraint with another one is settled by
    its own allowed values, so only the values of the other members of a
    parameter tuple go to the solver: a parameter of many values costs
    nothing more. Past `deadline` (a `time.time()` instant) it stops with
    `EncodingTimeout`. When `ub` is given and the best count is above it,
    no suite of `ub` tests exists and the tuples are not listed:
    `UpperBoundBelowLowerBound` tells the count as its `lower_bound`. A
    strength below 1 raises ValueError; one above the number of parameters
    has no tuple, and the result is empty.
    """
    domains = sut_model.params_domains
    own_values = _independent_values(forbidden_tupls_checker, len(domains))
    best_param_tupl = None
    best_allowed_tied = None
    best_count = -1
    param_tupls = sut_model.iter_param_tuples(strength, argsort=True,
                                              ascending=False)
    for param_tupl in param_tupls:
        if not param_tupl:
            raise ValueError("Strength must be at least 1: '"
                             + str(strength) + "'")
        n_val_tupls = 1
        for p in param_tupl:
            n_val_tupls *= domains[p]
        if n_val_tupls <= best_count:
            break
        check_deadline(deadline)
        count, allowed_tied = _count_allowed(
            sut_model, forbidden_tupls_checker, own_values, param_tupl,
            deadline)
        if count > best_count:
            best_param_tupl = param_tupl
            best_allowed_tied = allowed_tied
            best_count = count
    if best_param_tupl is None:
        return []
    if ub is not None and best_count > ub:
        raise UpperBoundBelowLowerBound(best_count, ub)
    return _allowed_val_tupls(sut_model, own_values, best_param_tupl,
                              best_allowed_tied)


class UpperBoundBelowLowerBound(AssertionError):
    """`ub` is below the tests that the symmetry-breaking tuples need."""

    def __init__(self, lower_bound, ub):
        super().__init__("Lower bound '" + str(lower_bound)
                         + "' must be lower or equal than ub '" + str(ub)
                         + "'")
        self.lower_bound = lower_bound


def _independent_values(checker, n_params):
    """Per parameter, its allowed-value flags when no constraint ties it to
    another parameter, else None; all None for a checker that cannot say."""
    independent_values = getattr(checker, "independent_values", None)
    if independent_values is None:
        return [None] * n_params
    return independent_values()


def _split(param_tupl, own_values):
    """(Members tied to others by constraints, members settled alone)."""
    tied = [p for p in param_tupl if own_values[p] is None]
    alone = [p for p in param_tupl if own_values[p] is not None]
    return tied, alone


def _count_allowed(sut_model, checker, own_values, param_tupl, deadline):
    """(Number of allowed value tuples of `param_tupl`, the allowed value
    tuples of its tied members)."""
    tied, alone = _split(param_tupl, own_values)
    count = 1
    for p in alone:
        count *= sum(own_values[p])
    if count == 0:
        return 0, set()
    allowed_tied = _allowed_tied(sut_model, checker, tied, deadline)
    return count * len(allowed_tied), allowed_tied


def _allowed_tied(sut_model, checker, tied, deadline):
    """The allowed value tuples of the tied members, as frozensets."""
    if not tied:
        return {frozenset()}
    allowed = set()
    for i, val_tupl in enumerate(sut_model.iter_val_tuples(tied)):
        if i % 1024 == 0:
            check_deadline(deadline)
        if checker.is_allowed(val_tupl):
            allowed.add(val_tupl)
    return allowed


def _allowed_val_tupls(sut_model, own_values, param_tupl, allowed_tied):
    """The allowed value tuples of `param_tupl`, in enumeration order."""
    tied, _ = _split(param_tupl, own_values)
    tied = set(tied)
    return [val_tupl for val_tupl in sut_model.iter_val_tuples(param_tupl)
            if all(own_values[p][v] for p, v in val_tupl if p not in tied)
            and frozenset(pv for pv in val_tupl if pv.p in tied)
            in allowed_tied]
