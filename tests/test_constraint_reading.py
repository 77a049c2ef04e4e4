"""The constraint reader against a reading of its rule by brute force.

The rule: after an optional label (the text before the first ':' when no
'==' or '!=' comes before it; since names may hold ':', the whole line is
read too), a constraint is literals joined by '||' marks.  A literal is
'name == value' or 'name != value' with the blanks around it, grouping
brackets (opening before it, closing after it) and one pair of double
quotes around the whole value set aside; name and value are exactly the
declared text.  Readings whose grouping brackets pair up win over those
whose do not; where the winners name different things, the line is
refused.

The brute force tries every choice of marks, operators and brackets with
no bound on how far a literal reaches, so a bound of the reader's that cuts
off a reading shows up as a disagreement.
"""
import functools
import random

import pytest

from arrion.sut.constraint_line import (ConstraintLineError, DeclaredNames,
                                        read_constraint)

BLANKS = " \t"
OPERATORS = ("==", "!=")


def _trim(text):
    return text.strip(BLANKS)


def _label_texts(line):
    ops = [line.find(op) for op in OPERATORS if op in line]
    colon = line.find(":")
    texts = [line]
    if colon >= 0 and (not ops or colon < min(ops)):
        texts.insert(0, _trim(line[colon + 1:]))
    return texts


def _bracket_cuts(text, bracket, from_end):
    """Every (count, rest) with `count` grouping brackets and the blanks
    around them set aside at one end of trimmed `text`."""
    cuts = [(0, text)]
    rest = text
    while True:
        edge = rest[-1:] if from_end else rest[:1]
        if edge != bracket:
            return cuts
        rest = _trim(rest[:-1] if from_end else rest[1:])
        cuts.append((len(cuts), rest))


def _literal_readings(segment, values_of):
    found = set()
    for opens, rest in _bracket_cuts(_trim(segment), "(", False):
        for at in range(len(rest) - 1):
            if rest[at:at + 2] not in OPERATORS:
                continue
            name = _trim(rest[:at])
            if name not in values_of:
                continue
            for closes, value in _bracket_cuts(_trim(rest[at + 2:]), ")",
                                               True):
                forms = {value}
                if len(value) >= 2 and value[0] == value[-1] == '"':
                    forms.add(value[1:-1])
                for form in forms & set(values_of[name]):
                    found.add(((name, form, rest[at] == "="), opens,
                               closes))
    return found


def brute_force_reading(line, values_of):
    """The literals (name, value, takes) the line names, or None when the
    rule refuses it."""
    readings = {True: set(), False: set()}
    for text in _label_texts(line):
        marks = [at for at in range(len(text) - 1) if text[at:at + 2] == "||"]

        @functools.lru_cache(maxsize=None)
        def rest_from(start, depth, below):
            """Every (literals, paired) reading of text[start:]."""
            ends = [m for m in marks if m >= start] + [len(text)]
            found = set()
            for stop in ends:
                for triple, opens, closes in _literal_readings(
                        text[start:stop], values_of):
                    after = depth + opens - closes
                    now_below = below or depth + opens < closes
                    if stop == len(text):
                        found.add(((triple,), after == 0 and not now_below))
                        continue
                    for tail, paired in rest_from(stop + 2, after,
                                                  now_below):
                        found.add(((triple,) + tail, paired))
            return frozenset(found)

        for literals, paired in rest_from(0, 0, False):
            readings[paired].add(literals)
    winners = readings[True] or readings[False]
    return next(iter(winners)) if len(winners) == 1 else None


def reader_reading(line, values_of):
    declared = DeclaredNames()
    for name, values in values_of.items():
        declared.add(name, values)
    try:
        triples = read_constraint(line, declared)
    except ConstraintLineError:
        return None
    return tuple((declared.names[p], declared.values[p][v], takes)
                 for p, v, takes in triples)


# Text that names and values are made of: the characters the reader gives
# a meaning to, and a few letters.
PIECES = ["a", "b", "c", " ", "(", ")", '"', ":", "=", "!", "|", "||", "==",
          "!="]


def _random_text(rng, length):
    text = _trim("".join(rng.choice(PIECES) for _ in range(length)))
    return text or rng.choice("abc")


def _twin(rng, text):
    """A text that one spelling of `text` in a line may also name."""
    return rng.choice([
        '"' + text + '"', text + "|", "|" + text, text + ")", "(" + text,
        text + " ||", text + "||" + rng.choice("abc"), text + ":",
        rng.choice("abc") + ":" + text, text.strip('"()|') or "a"])


def random_model(rng):
    values_of = {}
    for _ in range(rng.randint(1, 3)):
        name = _random_text(rng, rng.randint(1, 4))
        if rng.random() < 0.4 and values_of:
            name = _trim(_twin(rng, rng.choice(list(values_of))))
        values = []
        for _ in range(rng.randint(1, 4)):
            value = _random_text(rng, rng.randint(1, 4))
            if rng.random() < 0.5 and values:
                value = _trim(_twin(rng, rng.choice(values)))
            if value and value not in values:
                values.append(value)
        if name and name not in values_of and values:
            values_of[name] = values
    return values_of


def _blanks(rng):
    return rng.choice(["", "", " ", "  ", "\t"])


def random_line(rng, values_of):
    literals = []
    for _ in range(rng.randint(1, 3)):
        name = rng.choice(list(values_of))
        value = rng.choice(values_of[name])
        if rng.random() < 0.3:
            value = '"' + value + '"'
        literal = (name + _blanks(rng) + rng.choice(OPERATORS) + _blanks(rng)
                   + value)
        if rng.random() < 0.3:
            literal = "(" + _blanks(rng) + literal + _blanks(rng) + ")"
        literals.append(literal)
    line = (_blanks(rng) + "||" + _blanks(rng)).join(literals)
    if rng.random() < 0.3:
        line = "(" + line + ")"
    if rng.random() < 0.5:
        line = "C" + str(rng.randint(1, 9)) + ":" + _blanks(rng) + line
    for _ in range(rng.choice([0, 0, 1, 2])):
        at = rng.randint(0, len(line))
        line = line[:at] + rng.choice(PIECES) + line[at:]
    return _trim(line)


@pytest.mark.parametrize("seed", range(4))
def test_reader_agrees_with_the_rule_read_by_brute_force(seed):
    rng = random.Random(seed)
    disagreements = []
    for _ in range(3000):
        values_of = random_model(rng)
        line = random_line(rng, values_of)
        if not line:
            continue
        expected = brute_force_reading(line, values_of)
        found = reader_reading(line, values_of)
        if found != expected:
            disagreements.append((values_of, line, expected, found))
    assert disagreements[:3] == []


@pytest.mark.parametrize("values_of, line, expected", [
    # Values ending in '|' or holding '|||' next to a mark.
    ({"Separator": ["|", "||", "|||"], "Mode": ["a"]},
     'Separator != "|||" || Mode == a',
     (("Separator", "|||", False), ("Mode", "a", True))),
    ({"Separator": ["|", "||", "|||"], "Mode": ["a"]},
     "(Separator != |||) || (Mode == a)",
     (("Separator", "|||", False), ("Mode", "a", True))),
    ({"P": ["v ||", "w"], "Q": ["q1"]}, "P == v ||||Q == q1",
     (("P", "v ||", True), ("Q", "q1", True))),
    # Two readings: the value whole, or a value ending in '|' and a
    # second literal.
    ({"P": ["a|", "a|||Q == b", "c"], "Q": ["b"]}, "P == a|||Q == b", None),
])
def test_marks_next_to_bars(values_of, line, expected):
    assert brute_force_reading(line, values_of) == expected
    assert reader_reading(line, values_of) == expected
