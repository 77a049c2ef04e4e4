"""Readers of DIMACS CNF and WCNF files, plain or compressed (.xz, .lzma, .gz, .bz2).

Malformed input raises ``ValueError`` naming the file and the line.
"""

from . import CNF, WCNF
from ._textfile import open_text


# Input quoted in a message is cut here: a line may be megabytes long.
_QUOTE_LIMIT = 200


def _quoted(tokens):
    text = " ".join(tokens)
    if len(text) > _QUOTE_LIMIT:
        text = text[:_QUOTE_LIMIT] + "…"
    return repr(text)


def _fail(path, lineno, message):
    raise ValueError("%s:%d: %s" % (path, lineno, message))


def _ints(path, lineno, tokens):
    try:
        return [int(tok) for tok in tokens]
    except ValueError:
        _fail(path, lineno, "expected integers, got " + _quoted(tokens))


def _header(path, lineno, tokens, kind):
    # "p cnf <vars> <clauses>" or "p wcnf <vars> <clauses> [<top>]"
    sizes = len(tokens) - 2
    if len(tokens) < 2 or tokens[1] != kind or not (sizes == 2 or (kind == "wcnf" and sizes == 3)):
        _fail(path, lineno, "bad problem line, expected 'p %s': %s" % (kind, _quoted(tokens)))
    values = _ints(path, lineno, tokens[2:])
    if min(values) < 0:
        _fail(path, lineno, "negative number in problem line")
    return values


def load_cnf(path):
    """Read a DIMACS CNF file into a ``CNF``; clauses keep file order and literal order.

    The variable count is the larger of the problem line's count and the
    highest variable that a clause uses.
    """
    path = str(path)
    with open_text(path) as stream:
        text = stream.read()
    formula = _load_cnf_fast(text)
    return formula if formula is not None else _load_cnf_lines(path, text)


def _load_cnf_fast(text):
    """Read the common layout (comments, problem line, then only clauses) in bulk.

    Returns None for anything else, which the line-by-line reader then
    handles or reports with its line number.
    """
    pos = 0
    while True:
        end = text.find("\n", pos)
        line = text[pos:] if end < 0 else text[pos:end]
        tokens = line.split()
        if tokens and tokens[0][0] != "c":
            break
        if end < 0:
            return None
        pos = end + 1
    if end < 0 or len(tokens) != 4 or tokens[:2] != ["p", "cnf"]:
        return None
    body = text[end + 1:]
    if "c" in body or "p" in body or "%" in body:
        return None
    try:
        declared, _ = int(tokens[2]), int(tokens[3])
        nums = list(map(int, body.split()))
    except ValueError:
        return None
    if declared < 0:
        return None
    formula = CNF()
    clauses = formula.clauses
    index = nums.index
    start = 0
    try:
        while True:
            stop = index(0, start)
            clauses.append(nums[start:stop])
            start = stop + 1
    except ValueError:
        pass
    if start < len(nums):
        clauses.append(nums[start:])  # last clause without its closing 0
    top = max(max(nums, default=0), -min(nums, default=0))
    formula.set_minimum_vars(max(declared, top))
    return formula


def _load_cnf_lines(path, text):
    formula = CNF()
    clauses = formula.clauses
    declared = 0
    top = 0
    seen_header = False
    pending = []
    lineno = 0
    for lineno, line in enumerate(text.splitlines(), 1):
        tokens = line.split()
        if not tokens or tokens[0][0] == "c":
            continue
        head = tokens[0]
        if head == "p":
            if seen_header:
                _fail(path, lineno, "second problem line")
            declared = _header(path, lineno, tokens, "cnf")[0]
            seen_header = True
            continue
        if head[0] == "%":
            break  # end marker of some benchmark archives
        if not seen_header:
            _fail(path, lineno, "clause before the problem line")
        lits = _ints(path, lineno, tokens)
        top = max(top, max(lits), -min(lits))
        # A clause ends at 0 and may span several lines.
        start = 0
        for i, lit in enumerate(lits):
            if lit == 0:
                pending.extend(lits[start:i])
                clauses.append(pending)
                pending = []
                start = i + 1
        pending.extend(lits[start:])
    if pending:
        clauses.append(pending)  # last clause without its closing 0
    if not seen_header:
        _fail(path, max(lineno, 1), "no problem line 'p cnf'")
    formula.set_minimum_vars(max(declared, top))
    return formula


def load_wcnf(path):
    """Read a WCNF file, in either the classic or the newer syntax, into a ``WCNF``.

    Classic: "p wcnf <vars> <clauses> [<top>]" then "<weight> <lits> 0" lines,
    where a weight of at least top marks a hard clause. Newer: no problem
    line, hard clauses start with "h", soft ones with their weight.
    """
    path = str(path)
    formula = WCNF()
    hard = formula.hard_clauses
    soft = formula.soft_clauses
    declared = 0
    top_given = None
    classic = False
    seen_clause = False
    top = 0
    lineno = 0
    with open_text(path) as stream:
        for lineno, line in enumerate(stream, 1):
            tokens = line.split()
            if not tokens or tokens[0][0] == "c":
                continue
            head = tokens[0]
            if head == "p":
                if classic or seen_clause:
                    _fail(path, lineno, "problem line after clauses or a second problem line")
                values = _header(path, lineno, tokens, "wcnf")
                declared = values[0]
                if len(values) == 3:
                    top_given = values[2]
                classic = True
                continue
            if tokens[-1] != "0":
                _fail(path, lineno, "clause does not end with 0")
            seen_clause = True
            if head == "h" and not classic:
                lits = _ints(path, lineno, tokens[1:-1])
                weight = None
            else:
                values = _ints(path, lineno, tokens[:-1])
                weight, lits = values[0], values[1:]
                if weight <= 0:
                    _fail(path, lineno, "weight must be positive: " + str(weight))
                if top_given is not None and weight >= top_given:
                    weight = None
            if 0 in lits:
                _fail(path, lineno, "literal 0 inside a clause")
            if lits:
                top = max(top, max(lits), -min(lits))
            if weight is None:
                hard.append(lits)
            else:
                soft.append((weight, lits))
    formula.set_minimum_vars(max(declared, top))
    return formula
