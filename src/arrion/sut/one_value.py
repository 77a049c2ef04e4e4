"""The clauses that give a parameter exactly one value: the model builds
them, and the encoders and the memory estimates use them too."""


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
