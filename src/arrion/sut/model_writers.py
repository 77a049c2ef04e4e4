"""The text of a model in the ACTS and PICT model formats.

Each writer either gives text that its reader takes as the very model
written, or refuses the model, naming the parameter or value that its
format cannot say.  Nothing is written before the whole text is known.
"""
import re

from arrion.sut.constraint_line import ConstraintLineError, read_constraint
from arrion.sut.file_text import LINE_BREAKS, excerpt

# How the text read back is named in the reader's messages, which the
# writer's refusals quote without it.
_WRITTEN = "<written text>"


class ModelNotWritable(ValueError):
    """A model that a model format cannot say as it is."""


# ----------------------------------------------------------------------
# ACTS model text


def acts_lines(names, values, triples, reader):
    """The lines of the ACTS text of a model: parameter `names`, their
    `values` and constraints as lists of (p, v, takes) triples.

    `reader` is a fresh ACTS reader: each line is read back with it as it
    is written, so that the text holds nothing it would read otherwise.
    """
    for name, its_values in zip(names, values):
        _check_one_line(name, its_values)
    lines = ["[System]", "Name: DefaultName", "[Parameter]"]
    for name, its_values in zip(names, values):
        lines.append(_declaration(name, its_values, reader))
    lines += ["[Relation]", "R1 : (" + ", ".join(names) + ", 2)",
              "[Constraint]"]
    for num, constraint in enumerate(triples, start=1):
        lines.append(_constraint("C" + str(num), constraint, names, values,
                                 reader))
    return lines


def _check_one_line(name, its_values):
    """Refuse a name or value that a line break would cut in two lines."""
    what = None
    if any(brk in name for brk in LINE_BREAKS):
        what = "its name"
    else:
        broken = [value for value in its_values
                  if any(brk in value for brk in LINE_BREAKS)]
        if broken:
            what = "its value '" + _shown(broken[0]) + "'"
    if what is not None:
        raise ModelNotWritable(
            "Parameter '" + _shown(name) + "' cannot be written as ACTS "
            "text: " + what + " holds a line break")


def _shown(text):
    """`text` for a message, its line breaks written as escapes."""
    return excerpt(text.replace("\r", "\\r").replace("\n", "\\n"))


def _declaration(name, its_values, reader):
    line = name + " (enum) : " + ",".join(its_values)
    declared_before = len(reader.params_names)
    refusal = reader.refusal_of("[Parameter]\n" + line + "\n", _WRITTEN)
    if refusal is None and len(reader.params_names) != declared_before + 1:
        refusal = "it declares " + str(len(reader.params_names)
                                       - declared_before) + " parameters"
    if refusal is not None:
        raise ModelNotWritable(
            "Parameter '" + excerpt(name) + "' cannot be written as ACTS "
            "text: its declaration '" + excerpt(line) + "' reads as no "
            "declaration (" + _without_source(refusal) + ")")
    read_name = reader.params_names[-1]
    read_values = reader.params_values[read_name]
    if (read_name, read_values) != (name, list(its_values)):
        raise ModelNotWritable(
            "Parameter '" + excerpt(name) + "' cannot be written as ACTS "
            "text: its declaration '" + excerpt(line) + "' reads as "
            "parameter '" + excerpt(read_name) + "' with the values "
            + ", ".join("'" + excerpt(value) + "'" for value in read_values))
    return line


def _without_source(refusal):
    return re.sub(" in " + re.escape(_WRITTEN) + r", line [0-9]+", "",
                  refusal)


def _literal(names, values, triple, quoted):
    p, v, takes = triple
    value = values[p][v]
    return (names[p] + (" == " if takes else " != ")
            + ('"' + value + '"' if quoted else value))


def _constraint(label, constraint, names, values, reader):
    """The constraint line: each value in quotes, as the writer always
    wrote it, unless the line then reads as another constraint; then each
    literal in brackets, with its value bare where quotes would make it
    name another value too."""
    plain = (label + ": ("
             + " || ".join(_literal(names, values, triple, True)
                           for triple in constraint) + ")")
    if _misreading(plain, constraint, reader) is None:
        return plain
    literals = []
    for triple in constraint:
        problems = []
        for quoted in (True, False):
            literal = "(" + _literal(names, values, triple, quoted) + ")"
            problems.append(_misreading(label + ": " + literal, [triple],
                                        reader))
            if problems[-1] is None:
                break
        else:
            p, v, _ = triple
            raise ModelNotWritable(
                "Value '" + excerpt(values[p][v]) + "' of parameter '"
                + excerpt(names[p]) + "' cannot be written in a constraint "
                "of ACTS text, with quotes or without: " + problems[0])
        literals.append(literal)
    grouped = label + ": " + " || ".join(literals)
    problem = _misreading(grouped, constraint, reader)
    if problem is None:
        return grouped
    raise ModelNotWritable(
        "Constraint " + label + " cannot be written as ACTS text: '"
        + excerpt(grouped) + "' reads as another constraint (" + problem
        + ")")


def _misreading(line, constraint, reader):
    """Why the constraint `line` does not read back as `constraint`, or
    None when it does."""
    if "&&" in line or "=>" in line:
        return "it holds '&&' or '=>'"
    try:
        literals = read_constraint(line, reader.declared)
    except ConstraintLineError as err:
        return err.head
    return None if literals == list(constraint) else "it names other values"


# ----------------------------------------------------------------------
# PICT model text
#
# What follows reads each line as PICT's model reader does (its trimming,
# weights, references, comments, sub-model and constraint lines, number
# parsing and case-blind comparisons), so that the text holds nothing PICT
# reads as another model.

# The characters PICT trims around names and values (iswspace in C.UTF-8).
_PICT_BLANKS = ("\t\n\v\f\r \u1680\u2000\u2001\u2002\u2003\u2004\u2005"
                "\u2006\u2008\u2009\u200a\u2028\u2029\u205f\u3000")

# What C's strtod reads as a whole number text.
_PICT_NUMBER_RE = re.compile(
    r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
    r"|0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)"
    r"(?:[pP][+-]?[0-9]+)?"
    r"|[iI][nN][fF](?:[iI][nN][iI][tT][yY])?"
    r"|[nN][aA][nN](?:\([0-9A-Za-z_]*\))?)")

_SMALLEST_NORMAL = 2.2250738585072014e-308

# Lines PICT takes for constraints, as it matches them in upper case.
_PICT_CONSTRAINT_RES = [re.compile(pattern, re.DOTALL) for pattern in (
    r"IF", r"IF.*\[.*\].*", r"\[.*\].*", r"\(.*\[.*\].*",
    r"IF.*ISNEGATIVE", r"IF.*ISNEGATIVE.*\(.*",
    r"IF.*ISPOSITIVE", r"IF.*ISPOSITIVE.*\(.*")]

# A weight of 1, PICT's default, written after a value that PICT would
# otherwise read with a weight or as a reference: PICT takes off the last
# bracketed number only.
_PICT_WEIGHT_ONE = " (1)"

# What no name or value may hold in PICT text, and why.
_PICT_BREAKS = (("\n", "a line break, which ends a line of PICT text"),
                ("\0", "a NUL, which ends a line of PICT text"),
                ("\t", "a tab, at which PICT's output parts cells"))


def pict_lines(names, values, triples):
    """The lines of the PICT text of a model, or `ModelNotWritable`."""
    read_names = [_check_pict_name(name) for name in names]
    # Each name as PICT compares names, with its parameter's index.
    name_index = _check_pict_names_differ(names, read_names)
    read_values = []
    lines = []
    for num, (name, its_values) in enumerate(zip(names, values)):
        written = [_pict_value(name, value, name_index, num)
                   for value in its_values]
        read_values.append([_pict_trim(value) for value in its_values])
        _check_pict_values_differ(name, its_values, read_values[-1])
        line = name + ": " + ",".join(written)
        _check_pict_declaration(name, line)
        lines.append(line)
    numbers = [_pict_numbers(its_values) for its_values in read_values]
    for constraint in triples:
        literals = []
        for p, v, takes in constraint:
            _check_pict_named_value(names[p], values[p], numbers[p],
                                    read_values[p], v)
            if numbers[p] is None:
                value = '"' + _pict_escaped(read_values[p][v]) + '"'
            else:
                value = read_values[p][v]
            literals.append("[" + _pict_escaped(read_names[p]) + "] "
                            + ("=" if takes else "<>") + " " + value)
        lines.append(" or ".join(literals) + ";")
    return lines


def _pict_trim(text):
    return text.strip(_PICT_BLANKS)


def _pict_upper(text):
    # PICT upper-cases one character at a time.
    if text.isascii():
        return text.upper()
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in text)


def _pict_number(text):
    """The number PICT reads `text` as, or None for a string.  A number
    too large for a double is a string to it (strtod's ERANGE), as is a
    tiny one that is not exact, which `_pict_tiny` tells."""
    if not _PICT_NUMBER_RE.fullmatch(text):
        return None
    if text.lstrip("+-")[:2] in ("0x", "0X"):
        try:
            number = float.fromhex(text)
        except OverflowError:
            return None
    else:
        number = float(text)
    if number in (float("inf"), float("-inf")) and "n" not in text.lower():
        return None
    return number


def _pict_tiny(text, number):
    """Whether `number`, read from `text`, is below the normal doubles,
    where PICT may read the text as a string or as a number."""
    if number != 0:
        return number == number and abs(number) < _SMALLEST_NORMAL
    mantissa = re.split("[pP]" if "x" in text.lower() else "[eE]", text)[0]
    return any(c not in "0.+-xX" for c in mantissa)


def _pict_escaped(text):
    # In a constraint's quoted value and bracketed name, '\' escapes '\',
    # '"' and ']'.
    return re.sub(r'([\\"\]])', r"\\\1", text)


def _check_pict_name(name):
    """The name PICT reads from the declaration of `name`."""
    for mark, what in ((":", "':'"),) + _PICT_BREAKS:
        if mark in name:
            raise _pict_refusal("parameter name '" + excerpt(name)
                                + "' holds " + what)
    read = _pict_trim(name)
    parts = read.split("@")
    if len(parts) == 2 and _pict_number(
            parts[1].lstrip(_PICT_BLANKS)) is not None:
        raise _pict_refusal(
            "parameter name '" + excerpt(name) + "' reads as parameter '"
            + excerpt(_pict_trim(parts[0])) + "' with its own order '"
            + excerpt(parts[1]) + "' in PICT text")
    if read.startswith("$"):
        raise _pict_refusal(
            "parameter name '" + excerpt(name) + "' starts with '$', which "
            "makes it a result parameter PICT does not combine")
    return read


def _check_pict_names_differ(names, read_names):
    """The index of each parameter by its name as PICT compares names."""
    index = {}
    for num, (name, read) in enumerate(zip(names, read_names)):
        twin = index.setdefault(_pict_upper(read), num)
        if twin != num:
            raise _pict_refusal(
                "parameter names '" + excerpt(names[twin]) + "' and '"
                + excerpt(name) + "' are one name to PICT, which compares "
                "names without case and blanks around them")
    return index


def _pict_value(name, value, name_index, num):
    """The text of `value` in the declaration of parameter `num`."""
    for mark in (",", "|"):
        if mark in value:
            raise _pict_refusal(
                "value '" + excerpt(value) + "' of parameter '"
                + excerpt(name) + "' holds '" + mark + "'")
    for mark, what in _PICT_BREAKS:
        if mark in value:
            raise _pict_refusal(
                "value '" + excerpt(value) + "' of parameter '"
                + excerpt(name) + "' holds " + what)
    read = _pict_trim(value)
    if read.startswith("~"):
        raise _pict_refusal(
            "value '" + excerpt(value) + "' of parameter '" + excerpt(name)
            + "' starts with '~', the mark of a negative value")
    if _pict_reads_weight(read) or _pict_reads_reference(read, name_index,
                                                         num):
        return value + _PICT_WEIGHT_ONE
    return value


def _pict_reads_weight(read):
    begin = read.rfind("(")
    if begin < 0 or not read.endswith(")"):
        return False
    weight = _pict_number(_pict_trim(read[begin + 1:-1]))
    # PICT takes a weight where the number cast to an unsigned integer is
    # not 0; the cast of a number out of that range differs by platform.
    return weight is not None and weight == weight and not -1 < weight < 1


def _pict_reads_reference(read, name_index, num):
    """Whether PICT reads `read`, a value of parameter `num`, as `<name>`
    of a parameter declared before it."""
    if not (read.startswith("<") and read.endswith(">") and len(read) > 1):
        return False
    return name_index.get(_pict_upper(read[1:-1]), num) < num


def _check_pict_values_differ(name, its_values, read_values):
    seen = {}
    for value, read in zip(its_values, read_values):
        twin = seen.setdefault(read, value)
        if twin != value:
            raise _pict_refusal(
                "values '" + excerpt(twin) + "' and '" + excerpt(value)
                + "' of parameter '" + excerpt(name) + "' are one value to "
                "PICT, which drops blanks around a value")


def _check_pict_declaration(name, line):
    upper = _pict_trim(_pict_upper(line))
    read = _pict_trim(line)
    if read.startswith("#"):
        what = "a comment"
    elif read.startswith("{") and "}" in read:
        what = "a sub-model"
    elif any(pattern.fullmatch(upper) for pattern in _PICT_CONSTRAINT_RES):
        what = "a constraint"
    else:
        return
    raise _pict_refusal("the declaration of parameter '" + excerpt(name)
                        + "' ('" + excerpt(line) + "') reads as " + what
                        + " to PICT")


def _pict_numbers(read_values):
    """The numbers PICT reads the values of a parameter as, or None where
    it reads them as strings."""
    numbers = [_pict_number(read) for read in read_values]
    return None if None in numbers else numbers


def _check_pict_named_value(name, its_values, numbers, read_values, v):
    """Refuse a value that a constraint names where PICT's comparison
    would match no value or others too."""
    value = its_values[v]
    if numbers is None:
        key = _pict_upper(read_values[v])
        twins = [w for w, read in enumerate(read_values)
                 if _pict_upper(read) == key]
        why = "PICT compares values without case"
    else:
        number = numbers[v]
        if number != number or number in (float("inf"), float("-inf")):
            raise _pict_refusal(
                "value '" + excerpt(value) + "' of parameter '"
                + excerpt(name) + "' is a number PICT finds equal to no "
                "value in a constraint")
        for other, read, its_number in zip(its_values, read_values,
                                           numbers):
            if _pict_tiny(read, its_number):
                raise _pict_refusal(
                    "value '" + excerpt(other) + "' of parameter '"
                    + excerpt(name) + "' is a number so small that PICT "
                    "may read it as a string in a constraint")
        twins = [w for w, other in enumerate(numbers) if other == number]
        why = "they are the same number"
    twins = [w for w in twins if w != v]
    if twins:
        raise _pict_refusal(
            "values '" + excerpt(value) + "' and '"
            + excerpt(its_values[twins[0]]) + "' of parameter '"
            + excerpt(name) + "' are one value to a PICT constraint: "
            + why)


def _pict_refusal(what):
    return ModelNotWritable("Cannot write the model as PICT text: " + what)
