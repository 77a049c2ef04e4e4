"""Reading one constraint line of an ACTS model against its declarations.

A constraint is a disjunction of literals `name == value` or
`name != value` joined by `||`, after an optional label ending at a `:`.
Declared names may hold blanks, and names and values may hold brackets,
quotes, `:`, `=`, `!` and even `||`, so the line is not cut up by its
punctuation: a literal names the parameter and value that the declarations
hold with exactly its text, once the blanks around it, the grouping
brackets (opening before it, closing after it) and one pair of double
quotes enclosing the whole value are set aside.  Inner brackets and quotes
are always part of the text.

Every way of reading the line is tried: where the label ends, where the
literals end and how many brackets group them.  Readings whose grouping
brackets pair up are preferred.  Where the readings left still name
different things, the line is refused naming both: a literal is never bound
to a parameter or value other than the one it spells.
"""
import bisect
import re

from arrion.sut.file_text import BLANKS, excerpt, trimmed

OPERATORS = ("==", "!=")
DISJUNCTION = "||"

# Where an operator may start; the look-ahead finds overlapping ones too.
_OPERATOR_AT = re.compile(r"(?=[!=]=)")
_NON_BLANK = re.compile(r"[^" + re.escape(BLANKS) + r"]")

# Distinct readings kept per reading state: two tell an ambiguity, one
# more keeps it when two of them end up alike.
_KEPT_READINGS = 3

ONE_PER_LINE = ("; expected one constraint 'label: literal || literal ...' "
                "per line")


class ConstraintLineError(Exception):
    """A constraint line that reads as no constraint, or as two.  `head`
    says what is wrong, `hint` (possibly empty) how it was probably meant;
    the reader puts where the line stands between the two."""

    def __init__(self, head, hint=""):
        super().__init__(head + hint)
        self.head = head
        self.hint = hint


class DeclaredNames:
    """The declared parameters and values, looked up by their exact text."""

    def __init__(self):
        self.names = []
        self.values = []
        self._param_of = {}
        self._value_of = []
        # How far a literal's text can reach, so that readings that cannot
        # name anything are not tried: the longest name, the most
        # disjunction marks in a name plus in a value (counted as the line
        # is searched, overlapping ones included: '|||' holds two), the
        # most opening brackets a name starts with and, per parameter, the
        # most closing brackets one of its values ends with.
        self.longest_name = 0
        self._most_marks_in_name = 0
        self._most_marks_in_value = 0
        self._value_ends_in_bar = False
        self.leading_brackets = 0
        self.trailing_brackets = []

    def add(self, name, values):
        self._param_of[name] = len(self.names)
        self.names.append(name)
        self.values.append(values)
        self._value_of.append({value: v for v, value in enumerate(values)})
        self.longest_name = max(self.longest_name, len(name))
        self._most_marks_in_name = max(self._most_marks_in_name,
                                       len(_positions(name, DISJUNCTION)))
        self._most_marks_in_value = max(
            [self._most_marks_in_value]
            + [len(_positions(value, DISJUNCTION)) for value in values])
        self._value_ends_in_bar = self._value_ends_in_bar or any(
            value.endswith("|") for value in values)
        self.leading_brackets = max(self.leading_brackets,
                                    len(_opening_cuts(name)) - 1)
        self.trailing_brackets.append(
            max(len(_closing_cuts(value)) - 1 for value in values))

    @property
    def marks_in_literal(self):
        """How many marks of the line a literal may reach past: those in
        its name and value, and one that a value ending in '|' makes with
        the '|' of the mark after it."""
        return (self._most_marks_in_name + self._most_marks_in_value
                + self._value_ends_in_bar)

    def param(self, name):
        return self._param_of.get(name)

    def value(self, p, value):
        return self._value_of[p].get(value)


def read_constraint(line, declared):
    """The literal triples (p, v, takes) of constraint `line` (trimmed).

    Raises `ConstraintLineError` when no reading names declared parameters
    and values throughout, or when readings name different ones.
    """
    paired, unpaired = [], []
    for text in _label_choices(line):
        for reading, is_paired in _readings(text, declared):
            kept = paired if is_paired else unpaired
            if not any(_triples(reading) == _triples(other)
                       for other in kept):
                kept.append(reading)
    readings = paired or unpaired
    if not readings:
        raise _no_reading(_natural_text(line), declared)
    if len(readings) > 1:
        raise _two_readings(line, declared, readings[0], readings[1])
    return [triple for triple, _ in readings[0]]


def _first_operator(line):
    found = _OPERATOR_AT.search(line)
    return found.start() if found else len(line)


def _natural_text(line):
    """The constraint text by the plain rule: the label ends at the first
    ':' unless an operator comes first."""
    colon = line.find(":")
    if 0 <= colon < _first_operator(line):
        return trimmed(line[colon + 1:])
    return line


def _label_choices(line):
    """The texts the line may hold after its label: after the first ':'
    when no operator comes before it, and, since names may hold ':', the
    whole line."""
    natural = _natural_text(line)
    return [natural] if natural == line else [natural, line]


def _positions(text, mark):
    """Every index where `mark` starts, overlapping ones included."""
    found = []
    at = text.find(mark)
    while at >= 0:
        found.append(at)
        at = text.find(mark, at + 1)
    return found


def _triples(reading):
    return [triple for triple, _ in reading]


class _Step:
    """One literal read, linked to the literals read before it."""
    __slots__ = ("triple", "text", "before", "length")

    def __init__(self, triple, text, before):
        self.triple = triple
        self.text = text
        self.before = before
        self.length = 1 if before is None else before.length + 1

    def reading(self):
        steps = []
        step = self
        while step is not None:
            steps.append((step.triple, step.text))
            step = step.before
        steps.reverse()
        return steps


def _readings(text, declared):
    """The distinct readings of a constraint text, each a list of
    (triple, literal text), with whether its grouping brackets pair up.

    A state is where the next literal starts, the grouping brackets open
    there, and whether some closed more than were open; each keeps a few
    distinct readings of what came before.
    """
    marks = _positions(text, DISJUNCTION)
    reach = declared.marks_in_literal
    end = len(text)
    literal_cache = {}
    states = {0: {(0, False): [None]}}
    finished = {True: [], False: []}
    # Literals start at the front or right after a mark, in text order.
    for start in sorted({0} | {mark + 2 for mark in marks}):
        first = bisect.bisect_left(marks, start)
        stops = marks[first:first + reach + 1]
        if len(marks) - first <= reach:
            stops.append(end)
        for (depth, went_below), steps in states.pop(start, {}).items():
            for stop in stops:
                span = (start, stop)
                if span not in literal_cache:
                    literal_cache[span] = _literal_readings(
                        text[start:stop], declared)
                for triple, literal, opens, closes in literal_cache[span]:
                    depth_after = depth + opens - closes
                    below = went_below or depth + opens < closes
                    if stop == end:
                        kept = finished[depth_after == 0 and not below]
                    else:
                        kept = states.setdefault(stop + 2, {}).setdefault(
                            (depth_after, below), [])
                    for step in steps:
                        _keep(kept, _Step(triple, literal, step))
    return [(step.reading(), is_paired)
            for is_paired, steps in finished.items() for step in steps]


def _keep(kept, step):
    """Add `step` unless an alike reading is kept, or enough are."""
    if len(kept) < _KEPT_READINGS and not any(
            other.length == step.length
            and _triples(other.reading()) == _triples(step.reading())
            for other in kept):
        kept.append(step)


def _opening_cuts(text):
    """Where `text` starts with 0, 1, 2, ... opening brackets (and the
    blanks around them) set aside, as long as there are any."""
    cuts = [0]
    at = _skip_blanks(text, 0)
    while at < len(text) and text[at] == "(":
        at = _skip_blanks(text, at + 1)
        cuts.append(at)
    return cuts


def _closing_cuts(text):
    """Where `text` ends with 0, 1, 2, ... closing brackets (and the blanks
    around them) set aside, as long as there are any."""
    cuts = [len(text)]
    at = _skip_blanks_back(text, len(text))
    while at > 0 and text[at - 1] == ")":
        at = _skip_blanks_back(text, at - 1)
        cuts.append(at)
    return cuts


def _skip_blanks(text, at):
    while at < len(text) and text[at] in BLANKS:
        at += 1
    return at


def _skip_blanks_back(text, at):
    while at > 0 and text[at - 1] in BLANKS:
        at -= 1
    return at


def _unquoted(value):
    """`value` without one pair of double quotes enclosing all of it."""
    if len(value) >= 2 and value[0] == value[-1] == '"':
        return value[1:-1]
    return None


def _literal_readings(segment, declared):
    """Every (triple, literal text, opening brackets, closing brackets)
    that `segment` can be read as."""
    literal = trimmed(segment)
    cuts = _opening_cuts(literal)
    most = len(cuts) - 1
    found = []
    # Only as many brackets may stay as a declared name starts with.
    for opens in range(most, max(-1, most - 1 - declared.leading_brackets),
                       -1):
        found.extend((triple, literal, opens, closes) for triple, closes
                     in _name_readings(literal[cuts[opens]:], declared))
    return found


def _name_readings(rest, declared):
    """(triple, closing brackets) for every operator in `rest` that has a
    declared name before it and a value of that name after it."""
    longest = declared.longest_name
    # A name ends within the first `longest` characters: an operator
    # with more non-blank text before it cannot follow one.
    too_far = _NON_BLANK.search(rest, longest)
    for operator in _OPERATOR_AT.finditer(rest):
        at = operator.start()
        if too_far is not None and too_far.start() < at:
            break
        p = declared.param(trimmed(rest[:min(at, longest)]))
        if p is None:
            continue
        takes = rest[at] == "="
        tail = trimmed(rest[at + 2:])
        cuts = _closing_cuts(tail)
        most = len(cuts) - 1
        for closes in range(most, max(-1, most - 1
                                      - declared.trailing_brackets[p]), -1):
            value = tail[:cuts[closes]]
            for name in (value, _unquoted(value)):
                v = None if name is None else declared.value(p, name)
                if v is not None:
                    yield (p, v, takes), closes


# ----------------------------------------------------------------------
# Refusals


def _no_reading(text, declared):
    """Why `text` reads as no constraint: its first literal, cut at the
    plain marks, that names nothing declared."""
    for piece in text.split(DISJUNCTION):
        if not _literal_readings(piece, declared):
            return _literal_fault(trimmed(piece), text, declared)
    return ConstraintLineError("Wrong literal in constraint '"
                               + excerpt(text) + "'")


def _without_unmatched(text):
    """`text` without the closing brackets at its end that close nothing
    inside it: they group the literal, and are not part of it."""
    cuts = _closing_cuts(text)
    unmatched = text.count(")") - text.count("(")
    return text[:cuts[max(0, min(unmatched, len(cuts) - 1))]]


def _literal_fault(piece, text, declared):
    """The refusal of a literal that names nothing declared, quoting it
    as written without the grouping brackets around it."""
    first = None
    cuts = _opening_cuts(piece)
    for cut in reversed(cuts[-1 - declared.leading_brackets:]):
        rest = piece[cut:]
        for at in _OPERATOR_AT.finditer(rest):
            name = trimmed(rest[:at.start()])
            if first is not None and len(name) > declared.longest_name:
                break
            value = _without_unmatched(trimmed(rest[at.start() + 2:]))
            if not (name and value):
                continue
            first = first or (name, value)
            if declared.param(name) is not None:
                return _value_fault(name, value, text)
    if first is None:
        return ConstraintLineError(
            "Wrong literal '" + excerpt(_without_unmatched(piece[cuts[-1]:]))
            + "' in constraint '" + excerpt(text) + "'")
    return ConstraintLineError("Parameter '" + excerpt(first[0])
                               + "' not declared: '" + excerpt(text) + "'")


def _value_fault(name, value, text):
    value = _unquoted(value) or value
    # A second constraint joined to the line reads as the value of the
    # literal before it.
    hint = ONE_PER_LINE if any(op in value for op in OPERATORS) else ""
    return ConstraintLineError(
        "Value '" + excerpt(value) + "' of parameter '" + excerpt(name)
        + "' not declared: '" + excerpt(text) + "'", hint)


def _two_readings(line, declared, one, other):
    """The refusal of a line that names different things read two ways:
    the first literal where the readings part, as each reads it."""
    advice = "; write it so that it names one of them only"
    for (triple, literal), (other_triple, other_literal) in zip(one, other):
        if triple != other_triple:
            break
    else:
        shorter, longer = sorted((one, other), key=len)
        return ConstraintLineError(
            "Constraint '" + excerpt(line) + "' reads with and without the "
            "literal '" + excerpt(longer[len(shorter)][1]) + "'", advice)
    return ConstraintLineError(
        "Constraint '" + excerpt(line) + "' names two things: '"
        + excerpt(literal) + "' reads as " + _named(triple, declared)
        + ", '" + excerpt(other_literal) + "' as "
        + _named(other_triple, declared), advice)


def _named(triple, declared):
    p, v, takes = triple
    return ("parameter '" + excerpt(declared.names[p]) + "' "
            + ("==" if takes else "!=") + " value '"
            + excerpt(declared.values[p][v]) + "'")
