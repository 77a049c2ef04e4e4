"""Rules for reading the answer of an outside solver program from its output."""

__all__ = ["AnswerReader", "ParsingInfo", "UnreadableOutput"]

_OUTPUT_FORMATS = ("maxsat",)
_MODEL_FORMATS = ("binary",)
# A quoted output line is cut here: a model line may be megabytes long.
_QUOTE_CHARS = 60


class UnreadableOutput(ValueError):
    """A solver's output line that does not follow the format."""

    def __init__(self, lineno, line, what):
        self.lineno = lineno
        self.line = line
        super().__init__("line %d: %s: %s" % (lineno, what, _quote(line)))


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
    """

    def __init__(self, output_format, model_format):
        if output_format not in _OUTPUT_FORMATS:
            raise ValueError("unknown output format '" + str(output_format) + "'")
        if model_format not in _MODEL_FORMATS:
            raise ValueError("unknown model format '" + str(model_format) + "'")
        self.output_format = output_format
        self.model_format = model_format

    @classmethod
    def from_template(cls, output_format="maxsat", model_format="binary"):
        return cls(output_format, model_format)

    def parse(self, text):
        """Return (cost, model, status) read from ``text``."""
        reader = self.reader()
        reader.feed(text.encode("utf-8"))
        return reader.result()

    def reader(self):
        """An ``AnswerReader`` for output that arrives piece by piece."""
        return AnswerReader()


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
    """

    # A line longer than this that cannot be part of the answer is dropped
    # as it arrives.
    _SKIP_AFTER = 4096

    def __init__(self):
        self._pending = bytearray()
        self._skipping = False
        self._lineno = 0
        self._cost = None          # of the last "o" line so far
        self._answer = None        # (cost, lineno, model line)
        self._status = None
        self._error = None         # the first malformed line

    def feed(self, data):
        start = 0
        while True:
            end = data.find(b"\n", start)
            if end < 0:
                break
            if not self._skipping:
                self._pending += data[start:end]
                self._line(bytes(self._pending))
            else:
                self._lineno += 1
            self._pending.clear()
            self._skipping = False
            start = end + 1
        if not self._skipping:
            self._pending += data[start:]
            if (len(self._pending) > self._SKIP_AFTER
                    and not self._pending.lstrip().startswith(b"v")):
                self._pending.clear()
                self._skipping = True

    def result(self):
        """(cost, model, status); cost and model are None when no model
        line was read. A malformed "o" line or a malformed answer's "v"
        line raises ``UnreadableOutput``."""
        if self._pending and not self._skipping:
            self._line(bytes(self._pending))
            self._pending.clear()
        if self._error is not None:
            raise self._error
        if self._answer is None:
            return None, None, self._status
        cost, lineno, line = self._answer
        return cost, _binary_model(lineno, line), self._status

    def _line(self, raw):
        self._lineno += 1
        if raw.lstrip()[:1] not in (b"o", b"s", b"v"):
            return  # a comment, or anything else that is no part of it
        line = raw.decode("utf-8", errors="replace")
        tag, _, rest = line.strip().partition(" ")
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


def _binary_model(lineno, line):
    bits = "".join(line.strip()[1:].split())
    if bits.strip("01"):
        raise UnreadableOutput(lineno, line, "model line is not a string of 0 and 1")
    return [v if bit == "1" else -v for v, bit in enumerate(bits, 1)]
