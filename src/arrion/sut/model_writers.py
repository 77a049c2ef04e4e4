"""The text of a model in the ACTS and PICT model formats.

Each writer either gives text that its reader takes as the very model
written, or refuses the model, naming the parameter or value that its
format cannot say.  Nothing is written before the whole text is known.
"""
import re

from arrion.sut import pict_reading as pict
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
# Each line is checked against the way PICT reads it (`pict_reading`), so
# that the text holds nothing PICT reads as another model.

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
        read_values.append([pict.trim(value) for value in its_values])
        _check_pict_values_differ(name, its_values, read_values[-1])
        line = name + ": " + ",".join(written)
        _check_pict_declaration(name, line)
        lines.append(line)
    numbers = [pict.numbers(its_values) for its_values in read_values]
    # Built once for each parameter a constraint names: a literal's check
    # then costs the same whatever the number of values.
    comparisons = {}
    for constraint in triples:
        literals = []
        for p, v, takes in constraint:
            comparison = comparisons.get(p)
            if comparison is None:
                comparison = comparisons[p] = _PictComparison(
                    read_values[p], numbers[p])
            _check_pict_named_value(names[p], values[p], comparison, v)
            if numbers[p] is None:
                value = '"' + pict.escaped(read_values[p][v]) + '"'
            else:
                value = read_values[p][v]
            literals.append("[" + pict.escaped(read_names[p]) + "] "
                            + ("=" if takes else "<>") + " " + value)
        lines.append(" or ".join(literals) + ";")
    return lines


def _check_pict_name(name):
    """The name PICT reads from the declaration of `name`."""
    for mark, what in ((":", "':'"),) + _PICT_BREAKS:
        if mark in name:
            raise _pict_refusal("parameter name '" + excerpt(name)
                                + "' holds " + what)
    read = pict.trim(name)
    ordered = pict.own_order(read)
    if ordered is not None:
        raise _pict_refusal(
            "parameter name '" + excerpt(name) + "' reads as parameter '"
            + excerpt(ordered[0]) + "' with its own order '"
            + excerpt(ordered[1]) + "' in PICT text")
    if read.startswith("$"):
        raise _pict_refusal(
            "parameter name '" + excerpt(name) + "' starts with '$', which "
            "makes it a result parameter PICT does not combine")
    return read


def _check_pict_names_differ(names, read_names):
    """The index of each parameter by its name as PICT compares names."""
    index = {}
    for num, (name, read) in enumerate(zip(names, read_names)):
        twin = index.setdefault(pict.upper(read), num)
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
    read = pict.trim(value)
    if read.startswith("~"):
        raise _pict_refusal(
            "value '" + excerpt(value) + "' of parameter '" + excerpt(name)
            + "' starts with '~', the mark of a negative value")
    if pict.reads_weight(read) or pict.reads_reference(read, name_index,
                                                       num):
        return value + _PICT_WEIGHT_ONE
    return value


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
    what = pict.line_kind(line)
    if what is not None:
        raise _pict_refusal("the declaration of parameter '"
                            + excerpt(name) + "' ('" + excerpt(line)
                            + "') reads as " + what + " to PICT")


class _PictComparison:
    """How a PICT constraint compares the values of one parameter: by
    their text without case, or by their numbers where all are numbers.
    Holds each value's key, the values that share each key, and the first
    value too small a number for a constraint to compare."""

    def __init__(self, read_values, numbers):
        self.of_numbers = numbers is not None
        if numbers is None:
            self.keys = [pict.upper(read) for read in read_values]
            self.first_tiny = None
        else:
            self.keys = numbers
            self.first_tiny = next(
                (w for w, (read, number) in enumerate(zip(read_values,
                                                          numbers))
                 if pict.is_tiny(read, number)), None)
        self.sharing = {}
        for w, key in enumerate(self.keys):
            self.sharing.setdefault(key, []).append(w)

    def twin(self, v):
        """The first value other than `v` that compares equal to it, or
        None."""
        return next((w for w in self.sharing[self.keys[v]] if w != v), None)


def _check_pict_named_value(name, its_values, comparison, v):
    """Refuse a value that a constraint names where PICT's comparison
    would match no value or others too."""
    value = its_values[v]
    if comparison.of_numbers:
        number = comparison.keys[v]
        if number != number or number in (float("inf"), float("-inf")):
            raise _pict_refusal(
                "value '" + excerpt(value) + "' of parameter '"
                + excerpt(name) + "' is a number PICT finds equal to no "
                "value in a constraint")
        if comparison.first_tiny is not None:
            raise _pict_refusal(
                "value '" + excerpt(its_values[comparison.first_tiny])
                + "' of parameter '" + excerpt(name) + "' is a number so "
                "small that PICT may read it as a string in a constraint")
        why = "they are the same number"
    else:
        why = "PICT compares values without case"
    twin = comparison.twin(v)
    if twin is not None:
        raise _pict_refusal(
            "values '" + excerpt(value) + "' and '"
            + excerpt(its_values[twin]) + "' of parameter '"
            + excerpt(name) + "' are one value to a PICT constraint: "
            + why)


def _pict_refusal(what):
    return ModelNotWritable("Cannot write the model as PICT text: " + what)
