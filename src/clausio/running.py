"""Rules for reading the answer of an outside solver program from its output."""

__all__ = ["ParsingInfo", "UnreadableOutput"]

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
        """Return (cost, model, status) read from ``text``.

        ``cost`` is that of the last solution reported and ``model`` its
        model as signed literals; both are None unless the output holds a
        model line, since a cost without its model is of no use to a
        caller. A malformed "o" or "v" line raises ``UnreadableOutput``.
        """
        cost = None
        model_line = None
        status = None
        for lineno, line in enumerate(text.splitlines(), 1):
            tag, _, rest = line.strip().partition(" ")
            if tag == "o":
                try:
                    cost = int(rest.strip())
                except ValueError:
                    raise UnreadableOutput(lineno, line, "bad cost line") from None
            elif tag == "s":
                status = rest.strip()
            elif tag == "v":
                model_line = (lineno, line)
        if model_line is None or cost is None:
            return None, None, status
        return cost, _binary_model(*model_line), status


def _binary_model(lineno, line):
    bits = "".join(line.strip()[1:].split())
    if bits.strip("01"):
        raise UnreadableOutput(lineno, line, "model line is not a string of 0 and 1")
    return [v if bit == "1" else -v for v, bit in enumerate(bits, 1)]
