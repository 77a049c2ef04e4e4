"""Text helpers shared by the readers and writers of model and suite files."""
import re

# Quoted input is cut here, so one huge line cannot make a huge message.
EXCERPT_LENGTH = 200

BYTE_ORDER_MARK = "\ufeff"

# Characters no model line may hold: the C0 and C1 controls and DEL, but
# not the tab, nor the line breaks that end a line.  A flipped byte that
# turns a line break into one of them would silently join two lines.
_CONTROL_CHARACTER = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]")

# What makes a field ambiguous to a standard CSV reader.  An empty field is
# quoted too: a line of one empty field would read as a blank line.
_NEEDS_QUOTES = re.compile(r'[",\r\n]|^$')


def excerpt(text, limit=EXCERPT_LENGTH):
    """`text`, cut to `limit` characters and marked as cut."""
    text = str(text)
    if len(text) <= limit:
        return text
    return text[:limit] + "…"


def control_character_fault(line, where):
    """The message refusing `line` when it holds a control character, or
    None.  `where` names the file and the line; the line is quoted with
    its control characters written as escapes."""
    found = _CONTROL_CHARACTER.search(line)
    if found is None:
        return None
    shown = _CONTROL_CHARACTER.sub(
        lambda match: "\\x%02x" % ord(match.group()), line.rstrip("\r\n"))
    return ("Control character U+%04X " % ord(found.group()) + where
            + ": '" + excerpt(shown) + "'")


def without_bom(lines):
    """The lines of a text, without a byte-order mark before the first.

    Editors on some systems put one at the start of UTF-8 files; it is no
    part of the content.
    """
    first = True
    for line in lines:
        if first:
            first = False
            if line.startswith(BYTE_ORDER_MARK):
                line = line[len(BYTE_ORDER_MARK):]
        yield line


def csv_field(text):
    """One field of a CSV line, quoted only where a reader needs it."""
    if _NEEDS_QUOTES.search(text) is None:
        return text
    return '"' + text.replace('"', '""') + '"'


def csv_joiner(names):
    """A function that joins the text forms of cells into one CSV line.

    `names` are all the texts the cells can hold; when none needs quoting
    the cells are joined as they are, which is also the fastest way.
    """
    if any(_NEEDS_QUOTES.search(str(name)) for name in names):
        return lambda cells: ",".join(csv_field(str(cell)) for cell in cells)
    return lambda cells: ",".join(str(cell) for cell in cells)
