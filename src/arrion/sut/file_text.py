"""Text helpers shared by the readers and writers of model and suite files."""
import codecs
import io
import locale
import re

# Quoted input is cut here, so one huge line cannot make a huge message.
EXCERPT_LENGTH = 200

BYTE_ORDER_MARK = "\ufeff"

# Characters no model line may hold: the C0 controls, DEL and the C1
# controls, but not the tab, nor the line breaks that end a line.  A flipped
# byte that turns a line break into one of them would silently join two
# lines; a C1 control (byte 0x85 read as ISO-8859-1, for one) is no text a
# user writes in any encoding.
_CONTROL_CHARACTER = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]")

# What ends a line of a model file as its readers read it (`text_lines`).
LINE_BREAKS = "\r\n"

# The whitespace a reader removes around names and values: blanks and
# tabs (and the line breaks that end a line).  Other characters that count
# as spaces (a no-break space, say) belong to the name.
BLANKS = " \t\r\n"

UTF8_BOM_BYTES = codecs.BOM_UTF8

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
    pattern = _CONTROL_CHARACTER
    found = pattern.search(line)
    if found is None:
        return None
    shown = pattern.sub(
        lambda match: "\\x%02x" % ord(match.group()), line.rstrip("\r\n"))
    return ("Control character U+%04X " % ord(found.group()) + where
            + ": '" + excerpt(shown) + "'")


def trimmed(text):
    """`text` without the blanks and tabs around it."""
    return text.strip(BLANKS)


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
    encoding, as a plain open() would read it.  A file that starts with a
    UTF-8 byte-order mark says it is UTF-8: it is read as UTF-8 only.
    Lines break as with open() and `newline`.  A file that does not read
    raises UnicodeDecodeError for UTF-8, its reason naming the file and
    the line of the first byte that cannot be read.
    """
    data = _file_bytes(fname)
    encodings = ["utf-8"] if data.startswith(UTF8_BOM_BYTES) \
        else file_encodings()
    first_error = None
    for encoding in encodings:
        try:
            text = data.decode(encoding)
        except UnicodeDecodeError as err:
            first_error = first_error or err
            continue
        return io.StringIO(text, newline=newline), encoding
    raise _located(first_error, fname)


def text_lines(text):
    """A text stream over `text` that breaks its lines where a model file's
    are broken when read: at a line feed, a carriage return, or both."""
    return io.StringIO(text, newline=None)


def file_in_encoding(fname, encoding, newline=None):
    """A text stream over the file `fname` read in `encoding` (UTF-8 for a
    file that starts with a UTF-8 byte-order mark); a byte that does not
    decode raises UnicodeDecodeError, its reason naming the file and the
    line."""
    data = _file_bytes(fname)
    if data.startswith(UTF8_BOM_BYTES):
        encoding = "utf-8"
    try:
        text = data.decode(encoding)
    except UnicodeDecodeError as err:
        raise _located(err, fname) from None
    return io.StringIO(text, newline=newline)


def decode_error_line(err):
    """The line (counted from 1) of the first byte that `err` could not
    decode, counted as the readers count lines."""
    before = err.object[:err.start].decode(err.encoding, errors="replace")
    return io.StringIO(before, newline=None).read().count("\n") + 1


def _file_bytes(fname):
    with open(fname, "rb") as fh:
        return fh.read()


def _located(err, fname):
    return UnicodeDecodeError(
        err.encoding, err.object, err.start, err.end,
        err.reason + " (in " + str(fname) + ", line "
        + str(decode_error_line(err)) + ")")


def write_in_encoding(stream, text, encoding):
    """Write `text` to the text stream `stream` in `encoding`, after what
    the stream holds: through its byte buffer when the stream writes
    another encoding.  A stream that notes its failures (standard output
    of the command) notes this one's too."""
    if (encoding is None or same_encoding(getattr(stream, "encoding", None),
                                          encoding)
            or getattr(stream, "buffer", None) is None):
        stream.write(text)
        stream.flush()
        return
    data = text.encode(encoding, getattr(stream, "errors", None) or "strict")
    try:
        stream.flush()
        stream.buffer.write(data)
        stream.buffer.flush()
    except OSError as err:
        noted = getattr(stream, "failed", None)
        if noted is None:
            raise
        noted(err)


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
