"""Lines of an ACTS model that no section may pass over in silence.

The lines of `[System]` and `[Relation]` are read and ignored, so a
declaration or a constraint written there, or a tag that does not stand
alone on its line, would drop a parameter, a constraint or a whole section
without a word.  So
- a line that starts with a section tag and goes on (`[Constraint] # x`,
  or the tag followed by a no-break space) is refused in every section,
  unless it reads as a declaration or a constraint there;
- a line of `[System]` or `[Relation]` that reads as a declaration
  (`C (enum) : c1, c2`) is refused as a parameter declared outside
  `[Parameter]`, unless it is a relation of `[Relation]` whose own
  bracket opens the type: `R1 : (enum):x, B, 2)` lists a parameter named
  `enum):x`.  No other relation reads as a declaration, since no name
  holds a type mark;
- any other line of them that holds `==` or `!=` is refused as a
  constraint outside `[Constraint]`, unless it is a relation of
  `[Relation]` (`R1 : (A, B, C, 2)`), whose names may hold them.
"""
import re

from arrion.sut.constraint_line import OPERATORS
from arrion.sut.declaration_line import declared_name
from arrion.sut.file_text import excerpt

SECTION_NAMES = ("System", "Parameter", "Relation", "Constraint")

# Sections whose lines are read and ignored.
IGNORED_SECTIONS = ("System", "Relation")

# A tag in any case: `[constraint] # x` is as plainly a tag as the line
# `[constraint]`, which is refused as an unknown one.
_LEADING_TAG = re.compile(r"\[(?:" + "|".join(SECTION_NAMES) + r")\](?=.)",
                          re.IGNORECASE | re.DOTALL)

# `label : (name, name, ..., strength)`; no constraint ends so, since no
# value holds a comma.
_RELATION = re.compile(r"(?:[^:]*:)?\s*\(.*,\s*[0-9]+\s*\)", re.DOTALL)

# A relation's label, up to its first colon: the name that a relation
# declares when it reads as a declaration at its own bracket.
_RELATION_LABEL = re.compile(r"[^:]*:")


def leading_tag(line):
    """The section tag that the trimmed `line` starts with and that more
    text follows, as written; or None."""
    found = _LEADING_TAG.match(line)
    return None if found is None else found.group()


def tag_with_text_fault(line, tag, where):
    """The refusal of `line`, which starts with `tag` and goes on; `where`
    names the file and the line."""
    return ("Section tag '" + tag + "' followed by text " + where + ": '"
            + excerpt(visible(line)) + "'; a section tag stands alone on "
            "its line")


def ignored_line_fault(section, line, where):
    """The refusal of `line` of the ignored `section` when it declares a
    parameter or holds a constraint; None when it does neither.  `where`
    names the file and the line."""
    relation = section == "Relation" and _RELATION.fullmatch(line)
    name = declared_name(line)
    if name is not None and not (relation
                                 and _RELATION_LABEL.fullmatch(name)):
        return _outside_fault(
            "Parameter declared outside the [Parameter] section", section,
            line, where, "a parameter is declared after the tag [Parameter]")
    if relation or not any(op in line for op in OPERATORS):
        return None
    return _outside_fault(
        "Constraint outside the [Constraint] section", section, line, where,
        "a constraint goes after the tag [Constraint]")


def _outside_fault(head, section, line, where, advice):
    return (head + " " + where + ": '" + excerpt(visible(line))
            + "'; the lines of [" + section + "] are read and ignored, so "
            + advice)


def visible(text):
    """`text` with the characters that do not show (a no-break or a
    zero-width space, a tab) written as escapes."""
    if text.isprintable():
        return text
    return "".join(char if char.isprintable()
                   else char.encode("unicode_escape").decode("ascii")
                   for char in text)
