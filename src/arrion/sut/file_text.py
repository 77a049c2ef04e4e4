"""Text helpers shared by the readers and writers of model and suite files."""
import re

# Quoted input is cut here, so one huge line cannot make a huge message.
EXCERPT_LENGTH = 200

BYTE_ORDER_MARK = "\ufeff"

# What makes a field ambiguous to a standard CSV reader.  An empty field is
# quoted too: a line of one empty field would read as a blank line.
_NEEDS_QUOTES = re.compile(r'[",\r\n]|^$')


def excerpt(text, limit=EXCERPT_LENGTH):
    """`text`, cut to `limit` characters and marked as cut."""
    text = str(text)
    if len(text) <= limit:
        return text
    return text[:limit] + "…"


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
