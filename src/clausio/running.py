"""Rules for reading the answer of an outside solver program from its output."""

import re

__all__ = ["AnswerReader", "LiteralModelLine", "ModelLineTooLong",
           "ParsingInfo", "UnreadableOutput"]

_OUTPUT_FORMATS = ("maxsat",)
_MODEL_FORMATS = ("binary",)
# A quoted output line is cut here: a model line may be megabytes long.
_QUOTE_CHARS = 60
# Characters of a model line beyond two for each variable (a value and a
# blank): its "v", blanks and a carriage return.
_MODEL_LINE_MARGIN = 4096
# One value of a model line in the literal form: a signed variable number.
_LITERAL = re.compile(rb"-?[0-9]+")


class UnreadableOutput(ValueError):
    """A solver's output line that does not follow the format."""

    def __init__(self, lineno, line, what):
        self.lineno = lineno
        self.line = line
        self.quoted = _quote(line)
        super().__init__("line %d: %s: %s" % (lineno, what, _quote(line)))


class ModelLineTooLong(UnreadableOutput):
    """A model line longer than any model of the formula: it was not read
    to its end. ``line`` holds its start."""

    def __init__(self, lineno, start, limit, variables):
        self.limit = limit
        self.variables = variables
        super().__init__(lineno, start,
                         "model line longer than %d characters, more than "
                         "the formula's %d variables take"
                         % (limit, variables))


class LiteralModelLine(UnreadableOutput):
    """The model given in the literal form ("v -1 2 -3 ..."), which older
    MaxSAT Evaluations used, where the bit-string form is read."""

    def __init__(self, lineno, line):
        super().__init__(lineno, line, "model line in the literal form")


def _quote(line):
    line = line.strip()
    if len(line) > _QUOTE_CHARS:
        line = line[:_QUOTE_CHARS] + "..."
    return repr(line)


class ParsingInfo:
    """How to read a solver's standard output.

    The "maxsat" format is that of the MaxSAT Evaluations: "o <cost>" lines
    for each improving solution, an "s <status>" line and a "v" line with
    the model of the last solution; with the "binary" model format the "v"
    line holds one character 0 or 1 per variable, variable 1 first.

    ``variables``, the number of variables of the formula, bounds the
    model line that is read: a longer one is refused
    (``ModelLineTooLong``) as it arrives, so that the memory taken stays
    in proportion to the formula, not to what the program prints.
    """

    def __init__(self, output_format, model_format, variables=None):
        if output_format not in _OUTPUT_FORMATS:
            raise ValueError("unknown output format '" + str(output_format) + "'")
        if model_format not in _MODEL_FORMATS:
            raise ValueError("unknown model format '" + str(model_format) + "'")
        self.output_format = output_format
        self.model_format = model_format
        self.variables = variables

    @classmethod
    def from_template(cls, output_format="maxsat", model_format="binary",
                      variables=None):
        return cls(output_format, model_format, variables)

    def parse(self, text):
        """Return (cost, model, status) read from ``text``."""
        reader = self.reader()
        reader.feed(text.encode("utf-8"))
        return reader.result()

    def reader(self):
        """An ``AnswerReader`` for output that arrives piece by piece."""
        return AnswerReader(self.variables)


class AnswerReader:
    """Reads a MaxSAT solver's output as it arrives, keeping only what
    makes its answer: the last "v" line, the cost of the "o" line written
    before it and the last "s" status. Comment lines, however long, are
    not kept.

    The answer is the last model line with the last cost line before it:
    a program stopped between a cost line and its model line has not
    given that cost's model, so a trailing "o" line is ignored. A model
    line without any cost line before it gives the cost None (the caller
    computes it from the model).

    Only complete lines count: the last line, without its newline, is
    read only when the caller says that the output ended there by the
    program's own choice (``result(final_line=True)``); otherwise it was
    cut off when the program was stopped, and is dropped. A model line
    longer than ``variables`` need is not kept: it is the answer all the
    same, and refused as such.
    """

    # A line longer than this that cannot be part of the answer is dropped
    # as it arrives.
    _SKIP_AFTER = 4096

    def __init__(self, variables=None):
        self._variables = variables
        self._model_limit = (None if variables is None
                             else 2 * variables + _MODEL_LINE_MARGIN)
        self._pending = bytearray()
        self._skipping = None      # the start of a line being skipped
        self._lineno = 0
        self._cost = None          # of the last "o" line so far
        self._answer = None        # (cost, lineno, model line or None)
        self._too_long = None      # the start of an over-long answer
        self._status = None
        self._error = None         # the first malformed line
        self._literal = None       # (lineno, start) of a literal model line

    def feed(self, data):
        start = 0
        while True:
            end = data.find(b"\n", start)
            if end < 0:
                break
            if self._skipping is None:
                self._pending += data[start:end]
                # However the line arrived, in one piece or many, the
                # same length rule holds for it.
                self._skip_if_too_long()
            if self._skipping is None:
                self._line(bytes(self._pending))
            else:
                self._skipped_line()
            self._pending.clear()
            self._skipping = None
            start = end + 1
        if self._skipping is None:
            self._pending += data[start:]
            self._skip_if_too_long()

    def _skip_if_too_long(self):
        """Drop the line being read, keeping its start, once it is longer
        than a line of its kind may be."""
        tag = self._tag(self._pending)
        limit = self._model_limit if tag == b"v" else self._SKIP_AFTER
        if limit is not None and len(self._pending) > limit:
            self._skipping = bytes(self._pending[:2 * _QUOTE_CHARS])
            self._pending.clear()

    def result(self, final_line=True):
        """(cost, model, status); cost and model are None when no model
        line was read. ``final_line``: whether the last line, if it has no
        newline, is read (the program ended there by itself) or dropped
        (it was cut off). A malformed "o" line or a malformed answer's
        "v" line raises ``UnreadableOutput``; an answer's model line
        longer than any model of the formula, ``ModelLineTooLong``."""
        if final_line:
            if self._skipping is not None:
                self._skipped_line()
            elif self._pending:
                self._line(bytes(self._pending))
        self._pending.clear()
        self._skipping = None
        if self._error is not None:
            raise self._error
        if self._answer is None:
            return None, None, self._status
        cost, lineno, line = self._answer
        try:
            if line is None:
                raise ModelLineTooLong(lineno, self._too_long,
                                       self._model_limit, self._variables)
            model = _binary_model(lineno, line)
        except UnreadableOutput:
            self._raise_if_literal()
            raise
        if self._variables is not None and len(model) < self._variables:
            # Several literal lines end with one that reads as bits.
            self._raise_if_literal()
        return cost, model, self._status

    def _raise_if_literal(self):
        """A model that does not read in the bit-string form is one in the
        literal form when a model line of the output had that form."""
        if self._literal is not None:
            raise LiteralModelLine(*self._literal)

    @staticmethod
    def _tag(line):
        """The first word of a line (b"v" for a model line), from its
        start; any blank or tab ends it."""
        words = bytes(line[:_QUOTE_CHARS]).split(None, 1)
        return words[0] if words else b""

    def _skipped_line(self):
        """A line too long to keep has ended: a model line is the answer
        (and a refused one); a cost line is malformed; anything else is
        no part of the answer."""
        self._lineno += 1
        tag = self._tag(self._skipping)
        if tag == b"v":
            self._answer = (self._cost, self._lineno, None)
            self._too_long = self._skipping.decode("utf-8", "replace")
            # Its last value may be cut.
            self._note_literal(self._skipping.split()[1:-1], self._too_long)
        elif tag == b"o" and self._error is None:
            self._error = UnreadableOutput(
                self._lineno, self._skipping.decode("utf-8", "replace"),
                "bad cost line")

    def _line(self, raw):
        self._lineno += 1
        if raw.lstrip()[:1] not in (b"o", b"s", b"v"):
            return  # a comment, or anything else that is no part of it
        line = raw.decode("utf-8", errors="replace")
        tag, rest = (line.split(None, 1) + [""])[:2]
        if tag == "o":
            try:
                self._cost = int(rest.strip())
            except ValueError:
                if self._error is None:
                    self._error = UnreadableOutput(self._lineno, line,
                                                   "bad cost line")
        elif tag == "s":
            self._status = rest.strip()
        elif tag == "v":
            self._answer = (self._cost, self._lineno, line)
            self._note_literal(raw.split()[1:], line)

    def _note_literal(self, values, line):
        """Remember the last model line in the literal form: signed
        variable numbers, not only 0 and 1."""
        if values and all(_LITERAL.fullmatch(value) for value in values) \
                and any(value.strip(b"01") for value in values):
            self._literal = (self._lineno, line)


def _binary_model(lineno, line):
    bits = "".join(line.strip()[1:].split())
    if bits.strip("01"):
        raise UnreadableOutput(lineno, line, "model line is not a string of 0 and 1")
    return [v if bit == "1" else -v for v, bit in enumerate(bits, 1)]
