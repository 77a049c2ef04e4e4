"""Reading one parameter declaration of an ACTS model.

A declaration is `name (type) : value, value, ...`, the type one of
`enum`, `int`, `bool` and `boolean` in any case.  The line is cut at the
first such type in brackets (blanks may stand inside them) that a `:`
follows, blanks allowed between, with a name before the type and a value
after the `:`.  The name is the text before the type, the values are the
text after the `:` split at each `,`, and the blanks around each are
removed.  So names and values may hold brackets and `:`: `h(i):j`,
`Ratio (w:h)`, the value `(int):x`.

Two declarations joined on one line would read as one parameter, the
other one lost inside a name or a value, so a line is refused when
- its name holds a type in brackets: `C (int) D (enum) : 1, 2`;
- its name holds a `:` outside brackets with a `,` or two words after it:
  `A : a1 B (enum) : b1, b2`;
- one of its values holds a type in brackets that a `:` follows, blanks
  allowed between, anywhere but at the very start of the value:
  `OS (enum) : Linux, WindowsBrowser(enum): Chrome`;
- its name or one of its values holds a word in brackets (no blank,
  bracket, `:` or `,` in the word; blanks may stand around it) that a `:`
  follows, with a word and a blank before it:
  `A (enum) : x, y B (foo) : 1, 2`.

A line without such a cut is no declaration; when it has a word in
brackets that a `:` and more text follow, it is refused as naming an
unknown type.
"""
import re
from typing import List, NamedTuple, Optional

from arrion.sut.file_text import excerpt, trimmed

TYPES = ("enum", "int", "bool", "boolean")

ONE_PER_LINE = ("; expected one declaration 'name (type) : value, value, "
                "...' per line")

# Whitespace is ASCII's only (blanks and tabs once a line is read): a
# no-break space belongs to the name.
_TYPE_MARK = re.compile(r"\(\s*(?:" + "|".join(TYPES) + r")\s*\)",
                        re.IGNORECASE | re.ASCII)
_COLON = re.compile(r"\s*:", re.ASCII)
# The end of any bracketed type: a closing bracket, blanks and the colon.
_TYPE_END = re.compile(r"\)\s*:", re.ASCII)
# A known type and its colon: a second declaration, where no value starts
# with it.
_TYPED_COLON = re.compile(_TYPE_MARK.pattern + r"\s*:",
                          re.IGNORECASE | re.ASCII)
# A second declaration's start: a word, blanks, a word in brackets and
# the colon.  Each part stops at a character the next cannot take, so a
# search takes time linear in the text.
_SECOND_DECLARATION = re.compile(r"\S\s+(\(\s*[^\s(),:]+\s*\)\s*:)",
                                 re.ASCII)
_TWO_WORDS = re.compile(r"\S\s+\S", re.ASCII)


class Declaration(NamedTuple):
    name: str
    kind: str
    values: List[str]


class DeclarationLineError(Exception):
    """A declaration line that declares no parameter, or two.  `head`
    says what is wrong, `hint` what was expected; the reader puts where
    the line stands between the two."""

    def __init__(self, head, hint=""):
        super().__init__(head + hint)
        self.head = head
        self.hint = hint


def read_declaration(line) -> Optional[Declaration]:
    """The declaration on the trimmed `line`, or None where it has no
    bracketed type that a `:` and a value follow.  A line holding two
    declarations, or a type other than the known ones, raises
    `DeclarationLineError`."""
    cut = _typed_cut(line) or _untyped_cut(line)
    if cut is None:
        return None
    name, kind, values_text = cut
    name = trimmed(name)
    kind = trimmed(kind)
    values = [trimmed(value) for value in values_text.split(",")]
    quoted = ": '" + excerpt(line) + "'"
    _check_name(name, quoted)
    # Every start of a second declaration holds a ':'.
    if ":" in values_text:
        for value in values:
            second = _second_declaration_in_value(value)
            if second is not None:
                raise DeclarationLineError(
                    "Value '" + excerpt(value) + "' of parameter '"
                    + excerpt(name) + "' holds '" + excerpt(second)
                    + "'", quoted + ONE_PER_LINE)
    if kind.lower() not in TYPES:
        raise DeclarationLineError(
            "Unknown type '(" + excerpt(kind) + ")' of parameter '"
            + excerpt(name) + "'", quoted + "; expected "
            + ", ".join("(" + t + ")" for t in TYPES[:-1])
            + " or (" + TYPES[-1] + ")")
    return Declaration(name, kind, values)


def is_declaration(line):
    """Whether the trimmed `line` is cut as a declaration of a known type,
    joined to another one or not."""
    return declared_name(line) is not None


def declared_name(line):
    """The name, without the blanks around it, before the type where the
    trimmed `line` is cut as a declaration of a known type; or None."""
    cut = _typed_cut(line)
    return None if cut is None else trimmed(cut[0])


def _typed_cut(line):
    """(name, type, value text) at the first known type that a colon and
    a value follow, with a name before it; or None."""
    for mark in _TYPE_MARK.finditer(line):
        if mark.start() == 0:
            continue
        colon = _COLON.match(line, mark.end())
        if colon is not None and colon.end() < len(line):
            return (line[:mark.start()], line[mark.start() + 1:mark.end() - 1],
                    line[colon.end():])
    return None


def _untyped_cut(line):
    """(name, type, value text) at the last bracketed text that a colon
    and more text follow, so that an unknown type is named; or None."""
    close = None
    for found in _TYPE_END.finditer(line):
        if found.end() < len(line):
            close = found
    # The type holds at least one character, the name too.
    if close is None or close.start() < 3:
        return None
    opening = line.rfind("(", 1, close.start() - 1)
    if opening < 0:
        return None
    return line[:opening], line[opening + 1:close.start()], line[close.end():]


def _second_declaration_in_value(value):
    """The start of a second declaration that the trimmed `value` holds
    (its type mark and colon), or None.  A second declaration written
    against the value before it (`WindowsBrowser(enum): Chrome`) has no
    blank before its name."""
    found = []
    typed = _TYPED_COLON.search(value, 1)
    if typed is not None:
        found.append((typed.start(), typed.group()))
    second = _SECOND_DECLARATION.search(value)
    if second is not None:
        found.append((second.start(1), second.group(1)))
    # The first of them, as the line is read.
    return min(found)[1] if found else None


def _check_name(name, quoted):
    held = []
    if _TYPE_MARK.search(name):
        held.append("a type mark")
    outside = _outside_brackets(name)
    colon = outside.find(":")
    if colon >= 0:
        after = outside[colon + 1:]
        if "," in after or _TWO_WORDS.search(after):
            held.append("':'")
    if not held:
        second = _SECOND_DECLARATION.search(name)
        if second is not None:
            held.append("'" + excerpt(second.group(1)) + "'")
    if held:
        raise DeclarationLineError(
            "Parameter name '" + excerpt(name) + "' holds "
            + " and ".join(held), quoted + ONE_PER_LINE)


def _outside_brackets(text):
    """`text` without its bracketed groups, nested ones included; a
    bracket without its pair stays.  One pass, however deep they nest."""
    kept = []
    openings = []
    for char in text:
        if char == "(":
            openings.append(len(kept))
            kept.append(char)
        elif char == ")" and openings:
            del kept[openings.pop():]
        else:
            kept.append(char)
    return "".join(kept)
