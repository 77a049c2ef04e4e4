"""Text helpers shared by the readers and writers of model and suite files."""
import codecs
import io
import locale
import re

# Quoted input is cut here, so one huge line cannot make a huge message.
EXCERPT_LENGTH = 200

BYTE_ORDER_MARK = "\ufeff"

# Characters no model line may hold: the C0 controls and DEL, but not the
# tab, nor the line breaks that end a line.  A flipped byte that turns a
# line break into one of them would silently join two lines.
_CONTROL_CHARACTER = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")
# The same and the C1 controls, for text decoded as UTF-8 (or handed over
# as text): there a C1 control is a character of its own.  A single-byte
# encoding (ISO-8859-1 and the like) gives one for any byte 0x80-0x9f, a
# byte that belongs to the file's own text.
_CONTROL_CHARACTER_WITH_C1 = re.compile(
    r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]")

# What makes a field ambiguous to a standard CSV reader.  An empty field is
# quoted too: a line of one empty field would read as a blank line.
_NEEDS_QUOTES = re.compile(r'[",\r\n]|^$')


def excerpt(text, limit=EXCERPT_LENGTH):
    """`text`, cut to `limit` characters and marked as cut."""
    text = str(text)
    if len(text) <= limit:
        return text
    return text[:limit] + "…"


def control_character_fault(line, where, c1=True):
    """The message refusing `line` when it holds a control character, or
    None.  `where` names the file and the line; the line is quoted with
    its control characters written as escapes.  With `c1` false (text
    decoded with a single-byte encoding) the C1 controls are no fault."""
    pattern = _CONTROL_CHARACTER_WITH_C1 if c1 else _CONTROL_CHARACTER
    found = pattern.search(line)
    if found is None:
        return None
    shown = pattern.sub(
        lambda match: "\\x%02x" % ord(match.group()), line.rstrip("\r\n"))
    return ("Control character U+%04X " % ord(found.group()) + where
            + ": '" + excerpt(shown) + "'")


def is_utf8(encoding):
    """Whether `encoding` (a codec name, or None for text handed over as
    text) decodes as UTF-8; None counts as UTF-8, since such text holds
    characters, not bytes read with a single-byte encoding."""
    if encoding is None:
        return True
    try:
        return codecs.lookup(encoding).name in ("utf-8", "utf-8-sig")
    except LookupError:
        return False


def same_encoding(first, second):
    """Whether the two codec names name one encoding."""
    try:
        return codecs.lookup(first).name == codecs.lookup(second).name
    except (LookupError, TypeError):
        return False


def file_encodings():
    """The encodings a model or suite file is read with, in this order:
    UTF-8, then the locale's encoding when that is another one."""
    local = locale.getpreferredencoding(False)
    return ["utf-8"] if is_utf8(local) else ["utf-8", local]


def decoded_file(fname, newline=None):
    """(A text stream over the file `fname`, the encoding that read it.)

    The file is read as UTF-8 first, so that a UTF-8 file reads the same
    under any locale; a file that is not UTF-8 is read with the locale's
    encoding, as a plain open() would read it.  Lines break as with open()
    and `newline`.  A file neither reads raises UnicodeDecodeError for
    UTF-8, its reason naming the file and the line of the first byte that
    cannot be read.
    """
    with open(fname, "rb") as fh:
        data = fh.read()
    first_error = None
    for encoding in file_encodings():
        try:
            text = data.decode(encoding)
        except UnicodeDecodeError as err:
            first_error = first_error or err
            continue
        return io.StringIO(text, newline=newline), encoding
    err = first_error
    # The lines before the byte, counted as the reader counts them.
    before = data[:err.start].decode(err.encoding, errors="replace")
    line_no = io.StringIO(before, newline=None).read().count("\n") + 1
    raise UnicodeDecodeError(
        err.encoding, err.object, err.start, err.end,
        err.reason + " (in " + str(fname) + ", line " + str(line_no) + ")")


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
