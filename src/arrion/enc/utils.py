"""Clause generators shared by the encodings.

Each generator takes a list of literals and the largest variable number the
caller already uses, numbers its auxiliary variables directly above it, and
returns ``(new largest variable, clauses)``.  Adding the clauses to a formula
and raising the formula's variable count is left to the caller.
"""


def _check_enough_lits(lits):
    if len(lits) <= 1:
        raise ValueError("Number of literals must be >= 2: '" + str(lits)
                         + "'")


def regular_enc(lits, max_var):
    """Exactly one of ``lits`` is true (ladder encoding).

    Auxiliary a_j (``max_var`` + j) is true exactly when none of the first j
    literals is true; the chain a_(j+1) -> a_j ties them together.
    """
    _check_enough_lits(lits)
    clauses = []
    n = len(lits)
    if n == 2:
        l0, l1 = lits[0], lits[1]
        clauses.append([l0, l1])
        clauses.append([-l0, -l1])
        return max_var, clauses

    last = n - 1
    for i in range(n):
        li = lits[i]
        if i == 0:
            a_next = max_var + 1
            clauses.append([-li, -a_next])
            clauses.append([li, a_next])
        elif i < last:
            a_i = max_var + i
            a_next = a_i + 1
            clauses.append([-li, a_i])
            clauses.append([-li, -a_next])
            clauses.append([li, -a_i, a_next])
            clauses.append([-a_next, a_i])
        else:
            a_i = max_var + i
            clauses.append([-li, a_i])
            clauses.append([li, -a_i])
    return max_var + n - 1, clauses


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


def _find_sym_breaking_tupls(sut_model, forbidden_tupls_checker, strength):
    """Return the allowed value tuples of a parameter tuple with many of them.

    Those tuples need pairwise distinct tests, so their number is a lower
    bound on any covering array, and the k-th of them can be fixed into
    test k. Parameter tuples come largest domain product first; the walk
    stops at the first product that cannot beat the best count so far, so
    the rest of the tuple space costs no SAT call.
    """
    domains = sut_model.params_domains
    best_tupls = []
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
        allowed = [val_tupl
                   for val_tupl in sut_model.iter_val_tuples(param_tupl)
                   if forbidden_tupls_checker.is_allowed(val_tupl)]
        if len(allowed) > best_count:
            best_tupls = allowed
            best_count = len(allowed)
    return best_tupls
