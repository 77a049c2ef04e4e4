"""How PICT reads a line of its model text: the blanks it trims, its case
folding, the numbers, weights and references it finds in names and values,
the escapes of a constraint's bracketed names and quoted values, and the
kind of line it takes a line for.  The PICT writer checks its text
against these rules, so that the text holds nothing PICT reads as another
model.
"""
import re

# The characters PICT trims around names and values (iswspace in C.UTF-8).
BLANKS = ("\t\n\v\f\r \u1680\u2000\u2001\u2002\u2003\u2004\u2005"
          "\u2006\u2008\u2009\u200a\u2028\u2029\u205f\u3000")

# What C's strtod reads as a whole number text.
_NUMBER_RE = re.compile(
    r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
    r"|0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)"
    r"(?:[pP][+-]?[0-9]+)?"
    r"|[iI][nN][fF](?:[iI][nN][iI][tT][yY])?"
    r"|[nN][aA][nN](?:\([0-9A-Za-z_]*\))?)")

_SMALLEST_NORMAL = 2.2250738585072014e-308

# Lines PICT takes for constraints, as it matches them in upper case.
_CONSTRAINT_RES = [re.compile(pattern, re.DOTALL) for pattern in (
    r"IF", r"IF.*\[.*\].*", r"\[.*\].*", r"\(.*\[.*\].*",
    r"IF.*ISNEGATIVE", r"IF.*ISNEGATIVE.*\(.*",
    r"IF.*ISPOSITIVE", r"IF.*ISPOSITIVE.*\(.*")]


def trim(text):
    return text.strip(BLANKS)


def upper(text):
    """`text` as PICT compares it without case."""
    # PICT upper-cases one character at a time.
    if text.isascii():
        return text.upper()
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in text)


def number(text):
    """The number PICT reads `text` as, or None for a string.  A number
    too large for a double is a string to it (strtod's ERANGE), as is a
    tiny one that is not exact, which `is_tiny` tells."""
    if not _NUMBER_RE.fullmatch(text):
        return None
    unsigned = text.lstrip("+-")
    if unsigned[:3].lower() == "nan":
        # strtod reads `nan(chars)` as NaN; Python's float() does not.
        return float("nan")
    if unsigned[:2] in ("0x", "0X"):
        try:
            read = float.fromhex(text)
        except OverflowError:
            return None
    else:
        read = float(text)
    if read in (float("inf"), float("-inf")) and "n" not in text.lower():
        return None
    return read


def is_tiny(text, read):
    """Whether `read`, the number read from `text`, is below the normal
    doubles, where PICT may read the text as a string or as a number."""
    if read != 0:
        return read == read and abs(read) < _SMALLEST_NORMAL
    mantissa = re.split("[pP]" if "x" in text.lower() else "[eE]", text)[0]
    return any(c not in "0.+-xX" for c in mantissa)


def numbers(read_values):
    """The numbers PICT reads the values of a parameter as, or None where
    it reads them as strings."""
    read = [number(value) for value in read_values]
    return None if None in read else read


def escaped(text):
    """`text` written so that PICT reads it back in a constraint's quoted
    value or bracketed name, where '\\' escapes '\\', '"' and ']'."""
    return re.sub(r'([\\"\]])', r"\\\1", text)


def own_order(read_name):
    """(name, order) where PICT reads the trimmed parameter name
    `read_name` as a name followed by '@' and its own order, else None."""
    parts = read_name.split("@")
    if len(parts) == 2 and number(parts[1].lstrip(BLANKS)) is not None:
        return trim(parts[0]), parts[1]
    return None


def reads_weight(read):
    """Whether PICT reads the trimmed value `read` as a value followed by
    its weight in brackets."""
    begin = read.rfind("(")
    if begin < 0 or not read.endswith(")"):
        return False
    weight = number(trim(read[begin + 1:-1]))
    # PICT takes a weight where the number cast to an unsigned integer is
    # not 0; the cast of a number out of that range differs by platform.
    return weight is not None and weight == weight and not -1 < weight < 1


def reads_reference(read, name_index, num):
    """Whether PICT reads `read`, a trimmed value of parameter `num`, as
    `<name>` of a parameter declared before it; `name_index` holds each
    parameter's index by its name as PICT compares names."""
    if not (read.startswith("<") and read.endswith(">") and len(read) > 1):
        return False
    return name_index.get(upper(read[1:-1]), num) < num


def line_kind(line):
    """What PICT takes `line` for where it expects a parameter: "a
    comment", "a sub-model" or "a constraint"; None for a parameter."""
    upper_line = trim(upper(line))
    read = trim(line)
    if read.startswith("#"):
        return "a comment"
    if read.startswith("{") and "}" in read:
        return "a sub-model"
    if any(pattern.fullmatch(upper_line) for pattern in _CONSTRAINT_RES):
        return "a constraint"
    return None
