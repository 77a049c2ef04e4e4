"""The declaration reader against a plain reading of its rule.

The rule, as the README states it: a declaration is
`name (type) : value, value, ...`, cut at the first known type in
brackets that a `:` follows (blanks between), with a name before it and a
value after the `:`.  A line is refused as two declarations joined when
its name holds a known type in brackets; when its name holds a `:` outside
brackets with a `,` or two words after it; when a value holds a known
type in brackets followed by a `:` anywhere but at its very start; or
when its name or a value holds a word in brackets followed by a `:`, with
a word and a blank before it.  A line without the cut is no declaration.

The plain reading below tries every piece of the line, with no search
pattern, so a pattern of the reader's that stops early or reaches too far
shows up as a disagreement.
"""
import random

import pytest

from arrion.sut.declaration_line import (DeclarationLineError,
                                         read_declaration)

BLANKS = " \t"
TYPES = ("enum", "int", "bool", "boolean")


def _trim(text):
    return text.strip(BLANKS)


def _inside(text):
    """What the brackets around `text` hold, or None."""
    if len(text) >= 2 and text[0] == "(" and text[-1] == ")":
        return _trim(text[1:-1])
    return None


def _is_type(text):
    inside = _inside(text)
    return inside is not None and inside.lower() in TYPES


def _is_word_in_brackets(text):
    inside = _inside(text)
    return bool(inside) and not any(c in inside for c in BLANKS + "(),:")


def _colon_follows(text):
    return text.lstrip(BLANKS).startswith(":")


def _pieces(text):
    """Every (before, piece, after) of `text`."""
    for start in range(len(text)):
        for end in range(start + 1, len(text) + 1):
            yield text[:start], text[start:end], text[end:]


def _starts_a_declaration(text):
    return any(_is_word_in_brackets(piece) and _colon_follows(after)
               and before[-1:] in tuple(BLANKS) and _trim(before)
               for before, piece, after in _pieces(text))


def _without_brackets(text):
    while True:
        for before, piece, after in _pieces(text):
            if (piece[:1] == "(" and piece[-1:] == ")"
                    and "(" not in piece[1:-1] and ")" not in piece[1:-1]):
                text = before + after
                break
        else:
            return text


def _words(text):
    words = []
    for blank in BLANKS:
        text = text.replace(blank, " ")
    for word in text.split(" "):
        if word:
            words.append(word)
    return words


def _joined(name, values):
    if any(_is_type(piece) for _, piece, _ in _pieces(name)):
        return True
    outside = _without_brackets(name)
    if ":" in outside:
        after = outside[outside.index(":") + 1:]
        if "," in after or len(_words(after)) >= 2:
            return True
    if any(before and _is_type(piece) and _colon_follows(after)
           for value in values for before, piece, after in _pieces(value)):
        return True
    return any(_starts_a_declaration(text) for text in [name] + values)


def plain_reading(line):
    """(name, values) of the trimmed `line`, or None where it declares no
    parameter or two."""
    for before, piece, after in _pieces(line):
        if not (_is_type(piece) and _trim(before)
                and _colon_follows(after)):
            continue
        value_text = after.lstrip(BLANKS)[1:]
        if not _trim(value_text):
            continue
        name = _trim(before)
        values = [_trim(value) for value in value_text.split(",")]
        return None if _joined(name, values) else (name, values)
    return None


def reader_reading(line):
    try:
        declaration = read_declaration(line)
    except DeclarationLineError:
        return None
    return None if declaration is None else (declaration.name,
                                             declaration.values)


TOKENS = ["A", "b c", "x", "h", "Ab", "1", " ", "  ", "\t", ":", ",", "(",
          ")", "(enum)", "( int )", "(BOOL)", "(boolean)", "(foo)", "(w:h)",
          "(e)", "(x y)", "( )", "()",
          # Starts of a second declaration, or what looks like one.
          "y B (foo) :", "z (w:h) :", "c (x y) :", "(e):f", "B ( int ):",
          # ... and the same written against the text before it.
          "yB(enum):", "5(Int) :", "x( bool ):"]


def random_line(rng):
    if rng.random() < 0.5:
        text = "".join(rng.choice(TOKENS) for _ in range(rng.randint(1, 9)))
    else:
        # A declaration with pieces of another put in.
        text = (rng.choice(TOKENS[:5]) + rng.choice(["", " ", "\t "])
                + rng.choice(TOKENS[13:17]) + rng.choice(["", " "]) + ":"
                + rng.choice(["", " "])
                + ", ".join(rng.choice(TOKENS[:6])
                            for _ in range(rng.randint(1, 3))))
        for _ in range(rng.randint(0, 3)):
            at = rng.randint(0, len(text))
            text = text[:at] + rng.choice(TOKENS) + text[at:]
    return _trim(text)


@pytest.mark.parametrize("seed", range(4))
def test_reader_agrees_with_the_plain_reading_of_its_rule(seed):
    rng = random.Random(seed)
    disagreements = []
    read = 0
    for _ in range(3000):
        line = random_line(rng)
        if not line:
            continue
        expected = plain_reading(line)
        read += expected is not None
        found = reader_reading(line)
        if found != expected:
            disagreements.append((line, expected, found))
    assert disagreements[:3] == []
    # Both outcomes are tried often.
    assert 300 < read < 2700
