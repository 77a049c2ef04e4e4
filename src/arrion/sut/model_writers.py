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

# A number as PICT models compare them: an integer or a decimal fraction,
# possibly signed and with an exponent.
_NUMBER_RE = re.compile(
    r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")

# What PICT model text gives a meaning to and has no escape for: a ':' ends
# a parameter's name and brackets enclose it in a constraint; ',' parts the
# values, '|' a value's aliases, and a leading '~' marks a negative value.
_PICT_NAME_MARKS = (":", "[", "]")
_PICT_VALUE_MARKS = (",", "|")


def pict_lines(names, values, triples):
    """The lines of the PICT text of a model, or `ModelNotWritable`."""
    numeric = [all(_NUMBER_RE.fullmatch(value) for value in its_values)
               for its_values in values]
    for name, its_values, is_numeric in zip(names, values, numeric):
        _check_pict_parameter(name, its_values, is_numeric)
    lines = [name + ": " + ",".join(its_values)
             for name, its_values in zip(names, values)]
    # A value of a parameter whose values are not all numbers is a string,
    # compared in quotes, which nothing in a string can escape.
    for constraint in triples:
        literals = []
        for p, v, takes in constraint:
            value = values[p][v]
            if not numeric[p]:
                if '"' in value:
                    raise _pict_refusal(
                        "value '" + excerpt(value) + "' of parameter '"
                        + excerpt(names[p]) + "' holds '\"', which a "
                        "constraint cannot quote")
                value = '"' + value + '"'
            literals.append("[" + names[p] + "] " + ("=" if takes else "<>")
                            + " " + value)
        lines.append(" or ".join(literals) + ";")
    return lines


def _check_pict_parameter(name, its_values, is_numeric):
    held = [mark for mark in _PICT_NAME_MARKS if mark in name]
    if held:
        raise _pict_refusal("parameter name '" + excerpt(name) + "' holds "
                            + " and ".join("'" + m + "'" for m in held))
    for value in its_values:
        held = [mark for mark in _PICT_VALUE_MARKS if mark in value]
        if held:
            raise _pict_refusal(
                "value '" + excerpt(value) + "' of parameter '"
                + excerpt(name) + "' holds "
                + " and ".join("'" + m + "'" for m in held))
        if value.startswith("~"):
            raise _pict_refusal(
                "value '" + excerpt(value) + "' of parameter '"
                + excerpt(name) + "' starts with '~', the mark of a "
                "negative value")
    # Numbers are compared as numbers there: '1' and '01' are one value.
    if is_numeric:
        seen = {}
        for value in its_values:
            twin = seen.setdefault(float(value), value)
            if twin != value:
                raise _pict_refusal(
                    "values '" + excerpt(twin) + "' and '" + excerpt(value)
                    + "' of parameter '" + excerpt(name) + "' are the "
                    "same number")


def _pict_refusal(what):
    return ModelNotWritable("Cannot write the model as PICT text: " + what)
