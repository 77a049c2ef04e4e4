"""ACTS text and .arrion model readers."""
from support import CASA_MODELS, child_env
import gc
import io
import re
import pathlib
import subprocess
import sys
import time
import warnings

import pytest

from arrion.sut import ActsParseError, ActsParser, ArrionParser
from clausio.formulas.loaders import load_cnf

FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "sut"
REPO = pathlib.Path(__file__).resolve().parents[1]

THREE_PARAMS = ("[Parameter]\n"
                "P1 (enum): 0,1\n"
                "P2 (enum): 0,1,2,3\n"
                "P3 (enum): 0,1,2\n")


class TrackedStream(io.StringIO):
    closed_by_parser = False

    def close(self):
        self.closed_by_parser = True
        super().close()


def parse_acts(text):
    return ActsParser().parse_file(io.StringIO(text))


def clauses(model):
    return [list(c) for c in model.constraints.clauses]


# ---------------------------------------------------------------------------
# ACTS text

def test_parameters_without_constraints():
    model = parse_acts("[Parameter]\nmyParam1 (int): 1,2\n"
                       "myPar2 (enum) : a, v, c , d\nmyPar3 (int): 0,2,3\n")
    assert model.params_domains == [2, 4, 3]
    assert model.params_names == ["myParam1", "myPar2", "myPar3"]
    assert model.params_values == {"myParam1": ["1", "2"],
                                   "myPar2": ["a", "v", "c", "d"],
                                   "myPar3": ["0", "2", "3"]}
    assert clauses(model) == []


def test_constraint_file_gives_triples_and_clauses():
    parser = ActsParser()
    model = parser.parse_file(str(FIXTURES / "three_params.acts"))
    assert parser.constraints == [[(0, 0, False), (1, 2, True)],
                                  [(1, 1, True), (2, 1, True), (0, 0, False)]]
    assert clauses(model) == [[-1, 4], [3, 7, -1]]
    assert model.params_names is parser.params_names
    assert model.params_values is parser.params_values


@pytest.mark.parametrize("constraint_lines", [
    'C1: P1 != 0 || P2 == 2\nC2: P2 == "1" || P3 == "1" || P1 != "0"\n',
    "P1 != 0 || P2 == 2\nC2: (P2 == 1 || P3 == 1) || (P1 != 0)\n",
    "C1: (P1!=0 || P2 == 2)\nC2: P2 == 1 || P3 == 1 || P1 != 0\n",
])
def test_constraint_spellings_give_same_clauses(constraint_lines):
    model = parse_acts(THREE_PARAMS + "[Constraint]\n" + constraint_lines)
    assert clauses(model) == [[-1, 4], [3, 7, -1]]


def test_two_valued_literals_share_one_variable():
    model = parse_acts(THREE_PARAMS + "[Constraint]\nC1: P1 != 1\n"
                       "C2: P1 == 0\nC3: P1 == 1\n")
    assert clauses(model) == [[1], [1], [-1]]


@pytest.mark.parametrize("body, message", [
    ("", "No parameters found in "),
    ("[System]\nName: x\n[Relation]\nR1 : (a, b, 2)\n",
     "No parameters found in "),
    (THREE_PARAMS.replace("P3 (enum): 0,1,2\n", "")
     + "[Constraint]\nC1: P1 != 0 || P3 == 2\n",
     "Parameter 'P3' not declared: 'P1 != 0 || P3 == 2'"),
    (THREE_PARAMS + "[Constraint]\nC1: P1 != 2 || P2 == 2\n",
     "Value '2' of parameter 'P1' not declared: 'P1 != 2 || P2 == 2'"),
    (THREE_PARAMS + "[Constraint]\nC1: P1 != 2 && P2 == 2\n",
     "'&&' or '=>' found. Only '||' is supported: 'C1: P1 != 2 && P2 == 2'"),
    (THREE_PARAMS + "[Constraint]\nC1: P1 == 0 => P2 == 2\n",
     "'&&' or '=>' found. Only '||' is supported: 'C1: P1 == 0 => P2 == 2'"),
    (THREE_PARAMS + "[Constraint]\nC1: P1 !! 2 || P2 == 2\n",
     "Wrong literal 'P1 !! 2' in constraint 'P1 !! 2 || P2 == 2'"),
    (THREE_PARAMS + "[Constraint]\nC1: P1 = 0\n",
     "Wrong literal 'P1 = 0' in constraint 'P1 = 0'"),
    (THREE_PARAMS + "[Constraint]\nC1: P1 ==\n",
     "Wrong literal 'P1 ==' in constraint 'P1 =='"),
    (THREE_PARAMS + "[Constraint]\nC1: P1 == 0 ||\n",
     "Wrong literal '' in constraint 'P1 == 0 ||'"),
    ("[Constraint]\nC1: P1 == 0\n[Parameter]\nP1 (enum): 0,1\n",
     "Parameter 'P1' not declared: 'P1 == 0'"),
    ("[Parameter]\np (enum) :\n", "Wrong parameter format: p (enum) :"),
    ("[Parameter]\np () : 1\n", "Wrong parameter format: p () : 1"),
    ("[Parameter]\n): p (,\n", "Wrong parameter format: ): p (,"),
])
def test_acts_errors(body, message):
    with pytest.raises(ActsParseError) as err:
        parse_acts(body)
    assert str(err.value).startswith(message)
    if message.startswith(("Parameter '", "Value '", "Wrong literal")):
        # A constraint line's fault names where it stands.
        assert re.fullmatch(re.escape(message) + r" in <.*>, line \d+",
                            str(err.value))
    elif not message.startswith("No parameters"):
        assert str(err.value) == message


@pytest.mark.parametrize("tag", ["Foo", "parameter"])
def test_unknown_tag_is_key_error(tag):
    with pytest.raises(KeyError) as err:
        parse_acts("[Parameter]\nP1 (enum): 0,1\n[" + tag + "]\n")
    assert err.value.args == (tag,)
    assert str(err.value).startswith("Unknown section tag '[" + tag + "]' in ")
    assert str(err.value).endswith(", line 3")


@pytest.mark.parametrize("name, data, line", [
    ("latin.acts", b"[Parameter]\nP1 (enum): 0,1\nP2 (enum): caf\xe9,b\n", 3),
    # Lines counted as the reader counts them, a lone CR included.
    ("breaks.acts", b"[Parameter]\r\nP1 (enum): 0,1\rP2 (enum): \xff,b\n", 3),
    ("m.arrion", b"c A: 1,-1\nc \x80A: 2,-2\np cnf 2 0\n", 2),
    ("names.arrion", b"c \x80A: 1,-1\nc \xffA: 2,-2\np cnf 2 0\n", 1),
    ("clause.arrion", b"c A: 1,-1\np cnf 1 1\n1 0 c \xe9\n", 3),
    ("late.arrion", b"c A: 1,-1\np cnf 1 1\n" + b"c comment\n" * 5000
     + b"1 0 \xc3\n", 5003),
])
def test_file_that_is_not_utf8_names_file_and_line(tmp_path, monkeypatch,
                                                   name, data, line):
    # Under a UTF-8 locale, where an .acts file has no other encoding to
    # fall back to; an .arrion file is UTF-8 under any locale.
    monkeypatch.setattr("locale.getpreferredencoding",
                        lambda do_setlocale=True: "UTF-8")
    path = tmp_path / name
    path.write_bytes(data)
    parser = ActsParser() if name.endswith(".acts") else ArrionParser()
    with pytest.raises(UnicodeDecodeError) as err:
        parser.parse_file(str(path))
    assert err.value.encoding == "utf-8"
    assert str(err.value).endswith("(in " + str(path) + ", line "
                                   + str(line) + ")")


def test_acts_errors_in_a_file_note_the_line(tmp_path):
    path = tmp_path / "bad.acts"
    path.write_text("[Parameter]\nP1 (enum): 0,1\n[Constraint]\nP1 == 2\n")
    with pytest.raises(ActsParseError) as err:
        ActsParser().parse_file(str(path))
    assert str(err.value) == "Value '2' of parameter 'P1' not declared: " \
                             "'P1 == 2' in " + str(path) + ", line 4"
    assert not hasattr(err.value, "__notes__")


@pytest.mark.parametrize("body, where", [
    ("P1 (enum): 0,1\n[Parameter]\n", "line 1"),
    ("[Parameter]\nP1 (enum): 0,1\n\nP1 (enum): 0,1,2\n", "line 4"),
    ("[Parameter]\nP1 (enum): a,b,a\n", "line 2"),
])
def test_errors_left_open_name_file_and_line(tmp_path, body, where):
    path = tmp_path / "bad.acts"
    path.write_text(body)
    with pytest.raises(ActsParseError) as err:
        ActsParser().parse_file(str(path))
    assert str(path) in str(err.value) and where in str(err.value)


def test_parameter_declaration_details():
    model = parse_acts("\n   \n[Parameter]\np (enum): a,b\n"
                       "q (enum) : a:b, c\nr (x) (int) : 1\n"
                       "s (enum): EN; DE, x\ty\nt ( Boolean ) : true, false\n"
                       "u (bool): 1 (on), 0 (off)\n")
    assert model.params_values == {"p": ["a", "b"], "q": ["a:b", "c"],
                                   "r (x)": ["1"], "s": ["EN; DE", "x\ty"],
                                   "t": ["true", "false"],
                                   "u": ["1 (on)", "0 (off)"]}


# Constraint lines: the label is the text before the first ':' unless an
# operator comes first; the rest reads as one constraint, or the line is
# refused.  Nothing of a line is left unread.
WEBSHOP_LIKE = ("[Parameter]\nBrowser (enum) : Safari, Edge, Chrome\n"
                "OS (enum) : Windows, macOS, Linux\n"
                "Account (enum) : Guest, Reg:istered, a: b\n[Constraint]\n")
ONE_PER_LINE = "; expected one constraint 'label: literal || literal ...' " \
    "per line"


@pytest.mark.parametrize("line, triples", [
    ("C1: Browser != Safari || OS == macOS", [(0, 0, False), (1, 1, True)]),
    ("Browser != Safari || OS == macOS", [(0, 0, False), (1, 1, True)]),
    # A value holding ':' can be named, with a label or without one.
    ("Account == Reg:istered", [(2, 1, True)]),
    ("C3: Account != Reg:istered || OS == Linux",
     [(2, 1, False), (1, 2, True)]),
    ('Account == "a: b" || Browser == Edge', [(2, 2, True), (0, 1, True)]),
    ("No guests on Linux: (Account != Guest) || (OS != Linux)",
     [(2, 0, False), (1, 2, False)]),
])
def test_constraint_labels_and_values_with_colons(line, triples):
    parser = ActsParser()
    model = parser.parse_file(io.StringIO(WEBSHOP_LIKE + line + "\n"))
    assert parser.constraints == [triples]
    # The line as written names the constraint.
    assert model.constraint_texts == [line]


@pytest.mark.parametrize("line, message", [
    # Two constraints joined: the first was dropped, unread.
    ("C1: Browser != Safari || OS == macOS C2: Browser != Edge || OS == "
     "Windows",
     "Value 'macOS C2: Browser != Edge' of parameter 'OS' not declared: "
     "'Browser != Safari || OS == macOS C2: Browser != Edge || OS == "
     "Windows' in {}, line 6" + ONE_PER_LINE),
    ("Browser != Safari || OS == macOS Browser != Edge",
     "Value 'macOS Browser != Edge' of parameter 'OS' not declared: "
     "'Browser != Safari || OS == macOS Browser != Edge' in {}, line 6"
     + ONE_PER_LINE),
    ("C3: Account == Reg",
     "Value 'Reg' of parameter 'Account' not declared: 'Account == Reg' "
     "in {}, line 6"),
    # Text before the literal is part of the name, which may hold blanks.
    ("C1: x Browser == Edge",
     "Parameter 'x Browser' not declared: 'x Browser == Edge' "
     "in {}, line 6"),
    ("C1: Browser == Edge OS",
     "Value 'Edge OS' of parameter 'Browser' not declared: 'Browser == "
     "Edge OS' in {}, line 6"),
    ("C1: Brows == Edge", "Parameter 'Brows' not declared: 'Brows == Edge' "
     "in {}, line 6"),
])
def test_constraint_line_that_is_not_one_constraint_is_refused(
        tmp_path, line, message):
    assert_model_refused(tmp_path, "m.acts", WEBSHOP_LIKE + line + "\n",
                         message)


# A literal names what the declarations hold with exactly its text, once
# the blanks, the grouping brackets around it and one pair of quotes around
# the whole value are set aside; a line that could name two declared things
# is refused naming both.
TWINS = ("Size(cm) (enum) : small, large\nSizecm (enum) : small, large\n"
         "Mode (enum) : x, y\n")
OS = "OS (enum) : Linux (64-bit), Windows\nMode (enum) : x, y\n"
PRINTER = "Paper (enum) : Plain, Envelope\nSides (enum) : Single, Double\n"
COLONS = "Size:cm (enum) : a, b\ncm (enum) : a, b\n"
ENVELOPE_OR_SINGLE = [(0, 1, False), (1, 0, True)]


@pytest.mark.parametrize("declarations, line, expected", [
    # Names and values that differ only by brackets or quotes.
    (TWINS, "C1: Size(cm) != large || Mode == x",
     [(0, 1, False), (2, 0, True)]),
    (TWINS, "Sizecm != large", [(1, 1, False)]),
    ("Y (enum) : f(x), fx, g\n", "Y != f(x)", [(0, 0, False)]),
    ("Y (enum) : f(x), fx, g\n", "(Y != fx)", [(0, 1, False)]),
    ('Q (enum) : x"y", xy, z\n', 'Q != x"y"', [(0, 0, False)]),
    ('Q (enum) : x"y", xy, z\n', 'Q != "xy"', [(0, 1, False)]),
    # Brackets inside a value, with and without grouping around it.
    (OS, "C1: OS != Linux (64-bit) || Mode == x",
     [(0, 0, False), (1, 0, True)]),
    (OS, "C1: (OS != Linux (64-bit)) || (Mode == x)",
     [(0, 0, False), (1, 0, True)]),
    (OS, 'C1: (OS != "Linux (64-bit)" || Mode == "x")',
     [(0, 0, False), (1, 0, True)]),
    # Names with blanks; names and values with '=', '!', '||' and ':'.
    ("Operating System (enum) : Linux, Windows\nFont size (enum) : 10, 12\n",
     "Operating System != Linux || Font size == 12",
     [(0, 0, False), (1, 1, True)]),
    ("a=b (enum) : x!, y!=z\n", "a=b != x! || a=b == y!=z",
     [(0, 0, False), (0, 1, True)]),
    ("A (enum) : a||b, c\nB (enum) : x, y\n", "A == a||b || B == x",
     [(0, 0, True), (1, 0, True)]),
    (COLONS, "C1: Size:cm == a", [(0, 0, True)]),
    (COLONS, "cm != b", [(1, 1, False)]),
    # A bracket that pairs with a grouping one groups; one that pairs with
    # none belongs to the value.
    ("P (enum) : a), a\n", "C1: (P == a)", [(0, 1, True)]),
    ("P (enum) : a), a\n", "C1: P == a)", [(0, 0, True)]),
    # The forms of the model files read as always.
    (PRINTER, "C1: (Paper != Envelope) || (Sides == Single)",
     ENVELOPE_OR_SINGLE),
    (PRINTER, "C1: (Paper != Envelope || Sides == Single)",
     ENVELOPE_OR_SINGLE),
    (PRINTER, 'Paper != "Envelope" || Sides == "Single"', ENVELOPE_OR_SINGLE),
    (PRINTER, "((Paper != Envelope)) || ( Sides == Single )",
     ENVELOPE_OR_SINGLE),
    # Refused, quoting the literal as written.
    (OS, "C1: OS != Linux (32-bit)",
     "Value 'Linux (32-bit)' of parameter 'OS' not declared: "
     "'OS != Linux (32-bit)'"),
    (OS, "C1: (OS != Linux (32-bit))",
     "Value 'Linux (32-bit)' of parameter 'OS' not declared: "
     "'(OS != Linux (32-bit))'"),
    ("Y (enum) : fx, g\n", "Y != f(x)",
     "Value 'f(x)' of parameter 'Y' not declared: 'Y != f(x)'"),
    (PRINTER, "Paper != (Envelope)",
     "Value '(Envelope)' of parameter 'Paper' not declared: "
     "'Paper != (Envelope)'"),
    (PRINTER, "C1: (Paper Size != Envelope)",
     "Parameter 'Paper Size' not declared: '(Paper Size != Envelope)'"),
    (PRINTER, "C1: (Paper = Envelope)",
     "Wrong literal 'Paper = Envelope' in constraint '(Paper = Envelope)'"),
    # Two declared things that one text can name.
    ('Q (enum) : a, "a"\n', 'Q == "a"',
     "Constraint 'Q == \"a\"' names two things: 'Q == \"a\"' reads as "
     "parameter 'Q' == value '\"a\"', 'Q == \"a\"' as parameter 'Q' == "
     "value 'a'"),
    (COLONS, "Size:cm == a",
     "Constraint 'Size:cm == a' names two things: 'cm == a' reads as "
     "parameter 'cm' == value 'a', 'Size:cm == a' as parameter 'Size:cm' "
     "== value 'a'"),
])
def test_literals_name_exactly_what_is_declared(tmp_path, declarations, line,
                                                expected):
    text = "[Parameter]\n" + declarations + "[Constraint]\n" + line + "\n"
    if isinstance(expected, list):
        parser = ActsParser()
        parser.parse_file(io.StringIO(text))
        assert parser.constraints == [expected]
        return
    path = tmp_path / "m.acts"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ActsParseError) as err:
        ActsParser().parse_file(str(path))
    where = " in " + str(path) + ", line " + str(text.count("\n"))
    message = str(err.value)
    assert message.startswith(expected + where)
    assert message in (expected + where, expected + where
                       + "; write it so that it names one of them only")


# A run of blanks costs time in proportion to its length: 256k blanks (four
# times the 64k that took seconds) read in milliseconds, so the bound below
# only fails when reading is quadratic again.
BLANKS = " " * 2 ** 18


@pytest.mark.parametrize("name, text", [
    ("declaration.acts", "[Parameter]\nA (enum)" + BLANKS + ": 0, 1\n"),
    ("after_colon.acts", "[Parameter]\nA (enum) :" + BLANKS + "0, 1\n"),
    ("between.acts", "[Parameter]\nA (enum) : 0," + BLANKS + "1\n"),
    ("in_type.acts", "[Parameter]\nA (" + BLANKS + "enum" + BLANKS
     + ") : 0, 1\n"),
    ("constraint.acts", "[Parameter]\nA (enum) : 0, 1\n[Constraint]\nC1:"
     + BLANKS + "A" + BLANKS + "!=" + BLANKS + "0" + BLANKS + "||" + BLANKS
     + "A == 1\n"),
    ("no_colon.acts", "[Parameter]\nA (enum)" + BLANKS + "0, 1\n"),
    ("no_type.acts", "[Parameter]\nA (" + BLANKS + ": 0, 1\n"),
    ("second.acts", "[Parameter]\nA (enum) : x" + BLANKS + "y" + BLANKS
     + "(" + BLANKS + "z" + BLANKS + ")" + BLANKS + "w\n"),
    ("declaration.arrion", "c A:" + BLANKS + "1," + BLANKS + "-1\n"
     "p cnf 1 1\n1" + BLANKS + "0\n"),
])
def test_runs_of_blanks_read_in_linear_time(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    parser = ActsParser() if name.endswith(".acts") else ArrionParser()
    start = time.perf_counter()
    try:
        model = parser.parse_file(str(path))
    except ActsParseError as err:
        assert str(err).startswith("Wrong parameter format: ")
    else:
        assert model.params_names == ["A"]
    assert time.perf_counter() - start < 5


JOINED = "C (enum) : c1, c2*D (enum) : d1, d2, d3"
DECLARATION = "expected one declaration 'name (type) : value, value, ...' " \
    "per line"


# Declaration lines, each followed by 'Z (enum) : z1, z2', as (line, the
# values read or the refusal).
@pytest.mark.parametrize("line, expected", [
    ("A (enwm) : a1, a2", "Unknown type '(enwm)' of parameter 'A' in {}, "
     "line 2: 'A (enwm) : a1, a2'; expected (enum), (int), (bool) or "
     "(boolean)"),
    ("r (x) (y) : 1", "Unknown type '(y)' of parameter 'r (x)' in {}, "
     "line 2: 'r (x) (y) : 1'; expected (enum), (int), (bool) or "
     "(boolean)"),
    # Two declarations joined on one line, whatever the second one's type.
    (JOINED, "Value 'c2*D (enum) : d1' of parameter 'C' holds '(enum) :' "
     "in {}, line 2: '" + JOINED + "'; " + DECLARATION),
    ("A (enum) : x, y B (integer) : 1, 2", "Value 'y B (integer) : 1' of "
     "parameter 'A' holds '(integer) :' in {}, line 2: 'A (enum) : x, y B "
     "(integer) : 1, 2'; " + DECLARATION),
    ("A (enum) : x, y B (foo) : 1, 2", "Value 'y B (foo) : 1' of parameter "
     "'A' holds '(foo) :' in {}, line 2: 'A (enum) : x, y B (foo) : 1, 2'; "
     + DECLARATION),
    ("A (enum) : a1, a2 B (enum) :", "Value 'a2 B (enum) :' of parameter "
     "'A' holds '(enum) :' in {}, line 2: 'A (enum) : a1, a2 B (enum) :'; "
     + DECLARATION),
    # ... and with the second one's name written against the value before.
    *[(line, "Value '" + value + "' of parameter '" + name + "' holds '"
       + mark + "' in {}, line 2: '" + line + "'; " + DECLARATION)
      for line, name, value, mark in [
          ("OS(enum): Linux, WindowsBrowser(enum): Chrome, Firefox", "OS",
           "WindowsBrowser(enum): Chrome", "(enum):"),
          ("Port(int):80,443Timeout(int):5,10", "Port", "443Timeout(int):5",
           "(int):"),
          ("A (enum) : a1 B(int) : 1", "A", "a1 B(int) : 1", "(int) :"),
          ("A (enum) : a1, a2 B(Boolean):true, false", "A",
           "a2 B(Boolean):true", "(Boolean):"),
      ]],
    ("A : a1 B (enum) : b1, b2", "Parameter name 'A : a1 B' holds ':' in "
     "{}, line 2: 'A : a1 B (enum) : b1, b2'; " + DECLARATION),
    ("A (foo) : a1 B (enum) : b1, b2", "Parameter name 'A (foo) : a1 B' "
     "holds ':' in {}, line 2: 'A (foo) : a1 B (enum) : b1, b2'; "
     + DECLARATION),
    ("A (foo) :B (enum) : b1, b2", "Parameter name 'A (foo) :B' holds "
     "'(foo) :' in {}, line 2: 'A (foo) :B (enum) : b1, b2'; "
     + DECLARATION),
    ("C (int) D (enum) : 1, 2", "Parameter name 'C (int) D' holds a type "
     "mark in {}, line 2: 'C (int) D (enum) : 1, 2'; " + DECLARATION),
    # The first of the two with a mistyped type.
    ("C (enm) : 1, 2 D (enum) : 3", "Parameter name 'C (enm) : 1, 2 D' "
     "holds ':' in {}, line 2: 'C (enm) : 1, 2 D (enum) : 3'; "
     + DECLARATION),
    # Brackets and ':' that start no declaration.
    ("P (enum) : (int):x, y", {"P": ["(int):x", "y"]}),
    ("P (enum) : x, (bool):y", {"P": ["x", "(bool):y"]}),
    ("V (enum) : (e):f, d", {"V": ["(e):f", "d"]}),
    ("h(i):j (enum) : x, y", {"h(i):j": ["x", "y"]}),
    ("Ratio (w:h) (enum) : 16:9, 4:3", {"Ratio (w:h)": ["16:9", "4:3"]}),
    ("Time: start (enum) : a, b", {"Time: start": ["a", "b"]}),
    ("p(enum):a,b", {"p": ["a", "b"]}),
    ("Size (int) : 1 (x), 2", {"Size": ["1 (x)", "2"]}),
])
def test_declaration_lines_read_or_refused(tmp_path, line, expected):
    text = "[Parameter]\n" + line + "\nZ (enum) : z1, z2\n"
    if isinstance(expected, str):
        assert_model_refused(tmp_path, "m.acts", text, expected)
        return
    model = parse_acts(text)
    assert model.params_values == dict(expected, Z=["z1", "z2"])


# Models whose names and values hold ':', brackets or runs of '|', as
# (model lines, (values, constraints) read or the refusal); the writer
# tests read their text back too.
RATIO = ("Ratio (w:h) (enum) : 16:9, 16:10, 3:2\n"
         "Screen size (enum) : 13 in, 15 in\n")
SEPARATORS = "Separator (enum) : |, ||, |||\nMode (enum) : a, b\n"


def tagged(system="[System]\n", parameter="[Parameter]\n",
           relation="[Relation]\n", constraint="[Constraint]\n"):
    """A model of two parameters and one constraint, with its tag lines
    as given."""
    return (system + "Name: s\n" + parameter + "A (enum) : a1, a2\n"
            "B (enum) : b1, b2\n" + relation + "R1 : (A, B, 2)\n"
            + constraint + "C1: A != a1 || B == b1\n")


TAGGED_READING = ({"A": ["a1", "a2"], "B": ["b1", "b2"]},
                  [[(0, 0, False), (1, 0, True)]])
UNUSUAL_MODELS = [
    # Tags with blanks around them, as editors leave them.
    (tagged(constraint="[Constraint] \n"), TAGGED_READING),
    (tagged(constraint="[Constraint]\t\n"), TAGGED_READING),
    (tagged(constraint=" [Constraint]\n"), TAGGED_READING),
    (tagged(constraint="[Constraint] \r\n"), TAGGED_READING),
    (tagged(parameter="[Parameter] \n"), TAGGED_READING),
    (tagged(system="[System] \n"), TAGGED_READING),
    (tagged(relation="", constraint="[Constraint]\t\n").replace(
        "R1 : (A, B, 2)\n", ""), TAGGED_READING),
    (tagged(relation="\t[Relation]  \n"), TAGGED_READING),
    # Lines that would drop a constraint or a section without a word: a
    # tag with text after it, and a constraint where lines are ignored.
    *[(text, "Section tag '" + tag + "' followed by text in {}, line "
       + str(line) + ": '" + shown + "'; a section tag stands alone on its "
       "line")
      for text, tag, line, shown in [
          (tagged(constraint="[Constraint] # rules\n"), "[Constraint]", 8,
           "[Constraint] # rules"),
          (tagged(constraint="[Constraint]x\n"), "[Constraint]", 8,
           "[Constraint]x"),
          (tagged(constraint="[Constraint]\u00a0\n"), "[Constraint]", 8,
           "[Constraint]\\xa0"),
          (tagged(constraint="[Constraint]\u200b\n"), "[Constraint]", 8,
           "[Constraint]\\u200b"),
          (tagged(constraint="[constraint] # rules\n"), "[constraint]", 8,
           "[constraint] # rules"),
          (tagged(parameter="[Parameter] # the parameters\n"), "[Parameter]",
           3, "[Parameter] # the parameters"),
          # In [Parameter], where it is no declaration.
          (tagged(relation="[Relation] R1 : (A, B, 2)\n"), "[Relation]", 6,
           "[Relation] R1 : (A, B, 2)"),
      ]],
    *[(text, "Constraint outside the [Constraint] section in {}, line "
       + str(line) + ": '" + shown + "'; the lines of [" + section
       + "] are read and ignored, so a constraint goes after the tag "
       "[Constraint]")
      for text, section, line, shown in [
          (tagged(constraint=""), "Relation", 8, "C1: A != a1 || B == b1"),
          ("[System]\nName: s\nC1: A != a1 || B == b1\n[Parameter]\n"
           "A (enum) : a1, a2\n", "System", 3, "C1: A != a1 || B == b1"),
          # A relation is one of [Relation] only.
          (tagged(system="[System]\nR1 : (A==B, C, 2)\n"), "System", 2,
           "R1 : (A==B, C, 2)"),
      ]],
    # A declaration where lines are ignored, in the forms the declaration
    # rule reads, after a tag that is none, and though it holds '==' or
    # has a relation's shape.
    *[(put(lines), "Parameter declared outside the [Parameter] section in "
       "{}, line " + str(line + below) + ": '" + lines.split("\n")[below]
       + "'; the lines of [" + section + "] are read and ignored, so a "
       "parameter is declared after the tag [Parameter]")
      for section, put, line in [
          ("System", lambda lines: tagged(system="[System]\n" + lines), 2),
          ("Relation", lambda lines: tagged(
              constraint=lines + "[Constraint]\n"), 8),
      ]
      for lines, below in [
          ("C (enum) : c1, c2\n", 0),
          ("C(enum):c1,c2\n", 0),
          ("C ( ENUM ) : c1, c2\n", 0),
          ("C (boolean) : true, false\n", 0),
          ("\u00a0[Parameter]\nC (enum) : c1, c2\n", 1),
          ("\ufeff[Parameter]\nC (enum) : c1, c2\n", 1),
          ("C (enum) : c==1, c2\n", 0),
          ("C (enum) : (c1, 2)\n", 0),
      ]],
    # The relation of a parameter named 'enum):x' reads as one under
    # [Relation] only.
    (tagged(system="[System]\nR2 : (enum):x, B, 2)\n"),
     "Parameter declared outside the [Parameter] section in {}, line 2: "
     "'R2 : (enum):x, B, 2)'; the lines of [System] are read and ignored, "
     "so a parameter is declared after the tag [Parameter]"),
    # What those sections hold, and lines that start with a tag but
    # declare or constrain, read as before.
    (tagged().replace("Name: s", "Name: my shop: v2").replace(
        "R1 : (A, B, 2)", "R1 : (A, B, 2)\nR2 : (A, B, C, 2)\n"),
     TAGGED_READING),
    (tagged().replace("Name: s", "Name: shop (v2): beta, final"),
     TAGGED_READING),
    (tagged().replace("R1 : (A, B, 2)\n", ""), TAGGED_READING),
    ("[Parameter]\nenum):x (enum) : a, b\nB (enum) : b1, b2\n[Relation]\n"
     "R1 : (enum):x, B, 2)\nR2 : (int ) : y==z, 3)\n",
     ({"enum):x": ["a", "b"], "B": ["b1", "b2"]}, [])),
    ("[Parameter]\na==b (enum) : x, y\n[Relation]\nR1 : (a==b, 2)\n"
     "[Constraint]\nC1: a==b == x\n", ({"a==b": ["x", "y"]}, [[(0, 0, True)]])),
    ("[Parameter]\n[Relation]x (enum) : a, b\n[Constraint]\n"
     "[Relation]x == a\n", ({"[Relation]x": ["a", "b"]}, [[(0, 0, True)]])),
    # Two declarations on one line, the first without its type.
    ("[Parameter]\nBrowser : Chrome, Firefox OS (enum) : Windows, Linux\n"
     "Mode (enum) : a, b\n",
     "Parameter name 'Browser : Chrome, Firefox OS' holds ':' in {}, line 2: "
     "'Browser : Chrome, Firefox OS (enum) : Windows, Linux'; "
     + DECLARATION),
    # ':' after a bracket, in a name and in a value.
    ("[Parameter]\nV (enum) : (e):f, d\nh(i):j (enum) : x, y\n"
     "[Constraint]\nC1: V != (e):f || h(i):j == y\n",
     ({"V": ["(e):f", "d"], "h(i):j": ["x", "y"]},
      [[(0, 0, False), (1, 1, True)]])),
    ("[Parameter]\n" + RATIO
     + "[Constraint]\nC2: Ratio (w:h) != 3:2 || Screen size == 13 in\n",
     ({"Ratio (w:h)": ["16:9", "16:10", "3:2"],
       "Screen size": ["13 in", "15 in"]}, [[(0, 2, False), (1, 0, True)]])),
    # Lines that start with '[' and end with ']' but declare or constrain.
    ("[Parameter]\n[b] (enum) : b1, [b2]\nQ (enum) : q\n"
     "[Constraint]\n[b] == [b2] || Q == q\n",
     ({"[b]": ["b1", "[b2]"], "Q": ["q"]}, [[(0, 1, True), (1, 0, True)]])),
    ("[Parameter]\n[b] (enum) : b1, [b2]\n[Constraint]\n[b] = [b2]\n",
     "Unknown section tag '[b] = [b2]' in {}, line 4"),
    # Values holding runs of '|' next to the marks between literals.
    ("[Parameter]\n" + SEPARATORS
     + '[Constraint]\nSeparator != "|||" || Mode == a\n'
     "(Separator != |||) || (Mode == b)\nSeparator != ||| || Mode == b\n",
     ({"Separator": ["|", "||", "|||"], "Mode": ["a", "b"]},
      [[(0, 2, False), (1, 0, True)], [(0, 2, False), (1, 1, True)],
       [(0, 2, False), (1, 1, True)]])),
    ("[Parameter]\nP (enum) : v ||, w\nQ (enum) : q1, q2\n"
     "[Constraint]\nP == v ||||Q == q1\n",
     ({"P": ["v ||", "w"], "Q": ["q1", "q2"]},
      [[(0, 0, True), (1, 0, True)]])),
    ("[Parameter]\nP (enum) : a|, a|||Q == b, c\nQ (enum) : b, d\n"
     "[Constraint]\nP == a|||Q == b\n",
     "Constraint 'P == a|||Q == b' names two things: 'P == a|||Q == b' "
     "reads as parameter 'P' == value 'a|||Q == b', 'P == a|' as parameter "
     "'P' == value 'a|' in {}, line 5; write it so that it names one of "
     "them only"),
]


@pytest.mark.parametrize("text, expected", UNUSUAL_MODELS)
def test_names_and_values_the_rule_allows_read_as_written(tmp_path, text,
                                                          expected):
    path = tmp_path / "m.acts"
    path.write_text(text, encoding="utf-8")
    parser = ActsParser()
    if isinstance(expected, str):
        with pytest.raises((ActsParseError, KeyError)) as err:
            parser.parse_file(str(path))
        assert str(err.value) == expected.format(path)
        return
    model = parser.parse_file(str(path))
    assert (model.params_values, parser.constraints) == expected


def test_stream_closed_on_success_only():
    good = TrackedStream(THREE_PARAMS)
    ActsParser().parse_file(good)
    assert good.closed_by_parser

    bad = TrackedStream("[Parameter]\nbroken\n")
    with pytest.raises(ActsParseError):
        ActsParser().parse_file(bad)
    assert not bad.closed_by_parser


def test_path_forms_and_failed_parse_leave_no_open_file(tmp_path):
    path = tmp_path / "m.acts"
    path.write_text(THREE_PARAMS)
    assert ActsParser().parse_file(path).params_domains == [2, 4, 3]
    path.write_text("[Parameter]\nbroken\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        with pytest.raises(ActsParseError):
            ActsParser().parse_file(str(path))
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]


def test_benchmark_models_load(capsys):
    paths = sorted(CASA_MODELS.glob("*.acts"))
    assert len(paths) == 35
    for path in paths:
        model = ActsParser().parse_file(str(path))
        assert model.n_params > 0
        assert model.constr2cnf().max_var() >= model.n_xvars()


# ---------------------------------------------------------------------------
# .arrion files

def write_model(tmp_path, text, name="m.arrion"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return path


def test_arrion_model(tmp_path):
    path = write_model(tmp_path, "c P1: 1,-1\nc P2: 2, -2\nc P3:  3,-3\n"
                                 "p cnf 3 2\n1 2 3 0\n-1 -3 0\n")
    model = ArrionParser().parse_file(str(path))
    assert model.params_domains == [2, 2, 2]
    assert model.params_names == ["P1", "P2", "P3"]
    assert model.xvars == [[1, -1], [2, -2], [3, -3]]
    assert clauses(model) == [[1, 2, 3], [-1, -3]]


def test_arrion_model_with_auxiliary_variable(capsys):
    model = ArrionParser().parse_file(FIXTURES / "aux_var.arrion")
    assert model.params_names == ["P1", "P2", "P4"]
    assert model.xvars == [[1, -1], [2, -2], [4, -4]]
    assert clauses(model) == [[1, 2, 3], [-1, -3], [-4, 3, 2]]
    assert model.n_xvars() == 4 and model.x(1, 2, 1) == -8
    assert capsys.readouterr().out == ""


def test_arrion_declaration_forms(tmp_path):
    path = write_model(tmp_path, "c q: 5,6,7\nc  one value : -9\n\n"
                                 " c skipped too\np cnf 9 1\nc after it\n"
                                 "5 0\n")
    model = ArrionParser().parse_file(str(path))
    assert model.params_names == ["q", "one value"]
    assert model.params_values == {"q": [5, 6, 7], "one value": [-9]}
    assert model.params_domains == [3, 1]


@pytest.mark.parametrize("text, message, line", [
    ("p cnf 2 1\n1 2 0\n", "No parameter declared in", None),
    ("c A: 1,-1\np cnf 2 1\n1 10000000 0\n",
     "Literal 10000000 is above the 2 variables of the problem line", 3),
    ("c A: 1,-7\np cnf 2 1\n1 2 0\n",
     "Variable 7 of parameter 'A' is above the 2 variables", 1),
    ("c A: 1,-1\np cnf 2 2\n1 2 0\n-1\n-2\n",
     "Clause without its closing 0", 4),
    ("c A: 1,-1\np cnf 2 1\nc B: 2,-2\n1 2 0\n",
     "Parameter declaration after the problem line", 3),
    ("c A: 1,-1\np cnf 2 1\n1 x 0\n", "Expected integers", 3),
    ("c A: 1,-1\np cnf two 1\n1 2 0\n", "Bad problem line", 2),
    ("c A: 1,-1\np cnf 2 1\np cnf 2 1\n", "Second problem line", 3),
    ("c A: 1,-1\n1 2 0\n", "Clause before the problem line", 2),
    ("c A: 1,-1\n", "No problem line", 1),
])
def test_arrion_file_faults_name_file_and_line(tmp_path, text, message, line):
    path = write_model(tmp_path, text)
    with pytest.raises(ValueError) as err:
        ArrionParser().parse_file(str(path))
    assert str(err.value).startswith(message)
    assert str(path) in str(err.value)
    if line is not None:
        assert str(err.value).endswith(", line " + str(line))


def test_arrion_block_holds_used_variables_only(tmp_path):
    path = write_model(tmp_path, "c A: 1,-1\np cnf 99999999 1\n1 2 0\n")
    assert ArrionParser().parse_file(str(path)).n_xvars() == 2


@pytest.mark.parametrize("declarations, error, message", [
    ("c generated file\n", ValueError, "Too few pieces"),
    ("c P1: 1: 2\n", ValueError, "Too many pieces"),
    ("c P1: 1,x\n", ValueError, "invalid literal for int()"),
    ("c P1: 1,1\n", AssertionError, "Repeated values in P1: 1,1"),
    ("c P1: 1,-1\nc P1: 2,-2\n", AssertionError, "Parameter P1 is repeated"),
    ("c P1: 1,1\nc P1: 2,-2\n", AssertionError, "Repeated values in P1: 1,1"),
    ("c P1: 0,1\n", ValueError, "Literal 0"),
])
def test_arrion_errors(tmp_path, declarations, error, message):
    path = write_model(tmp_path, declarations + "p cnf 2 1\n1 2 0\n")
    with pytest.raises(error) as err:
        ArrionParser().parse_file(str(path))
    assert str(err.value).startswith(message)
    if error is AssertionError:
        assert str(err.value) == message
    # Fixed texts get the place as a note.
    where = " ".join([str(err.value)] + getattr(err.value, "__notes__", []))
    assert str(path) in where and "line " in where


@pytest.mark.parametrize("text, message, line", [
    ("c A: 1,-1\nc B: 1,-1\np cnf 1 0\n",
     "Variable 1 of parameter 'B' is already used by parameter 'A'", 2),
    ("c A: 1,2\nc P1: 1,-1\nc P2: 2,-2\np cnf 2 0\n",
     "Variable 1 of parameter 'P1' is already used by parameter 'A'", 2),
    ("c Q: -1\nc P1: 1,-1\nc P2: 2,-2\nc P3: 3,-3\np cnf 3 0\n",
     "Variable 1 of parameter 'P1' is already used by parameter 'Q'", 2),
    ("c P1: 1,-1\nc P2: 2,-2\nc P3: 3,-2\np cnf 3 0\n",
     "Variable 2 of parameter 'P3' is already used by parameter 'P2'", 3),
    ("c A: 1,-1,2\np cnf 2 0\n", "Variable 1 is used twice by parameter 'A'",
     1),
])
def test_arrion_refuses_shared_variables(tmp_path, text, message, line):
    path = write_model(tmp_path, text)
    with pytest.raises(ValueError) as err:
        ArrionParser().parse_file(str(path))
    assert str(err.value) == (message + " in " + str(path) + ", line "
                              + str(line))


def test_arrion_keeps_one_variable_per_value_forms(tmp_path):
    path = write_model(tmp_path, "c A: 1,2\nc B: -3,3\nc C: 4\n"
                                 "p cnf 4 0\n")
    assert ArrionParser().parse_file(str(path)).xvars == [[1, 2], [-3, 3],
                                                          [4]]


def test_arrion_checks_survive_optimised_mode(tmp_path):
    path = write_model(tmp_path, "c P1: 1,1\np cnf 1 0\n")
    code = ("from arrion.sut import ArrionParser\n"
            "try:\n"
            "    ArrionParser().parse_file(" + repr(str(path)) + ")\n"
            "except AssertionError as e:\n"
            "    print(e)\n")
    result = subprocess.run([sys.executable, "-O", "-c", code],
                            capture_output=True, text=True,
                            env=child_env(), cwd=str(REPO))
    assert result.stdout == "Repeated values in P1: 1,1\n", result.stderr


def test_arrion_rejects_non_dimacs(tmp_path):
    path = write_model(tmp_path, "c P1: 1,-1\n1 2 0\n")
    with pytest.raises(ValueError):
        ArrionParser().parse_file(str(path))




# ---------------------------------------------------------------------------
# Typing slips, byte-order marks and long lines, in both readers

def assert_model_refused(tmp_path, name, text, message):
    """The model file `name` holding `text` is refused with `message`,
    in which {} stands for the file's path.  The file is UTF-8."""
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    parser = ActsParser() if name.endswith(".acts") else ArrionParser()
    with pytest.raises((ActsParseError, ValueError)) as err:
        parser.parse_file(str(path))
    assert str(err.value) == message.format(path)


@pytest.mark.parametrize("name, text, message", [
    ("trailing.acts", "[Parameter]\nA (enum): x\nLanguage (enum) : EN, DE,\n",
     "Empty value name of parameter 'Language' in {}, line 3: "
     "'Language (enum) : EN, DE,'"),
    ("doubled.acts", "[Parameter]\nL (enum): EN,,DE\n",
     "Empty value name of parameter 'L' in {}, line 2: 'L (enum): EN,,DE'"),
    ("blank.acts", "[Parameter]\nL (enum): EN, ,DE\n",
     "Empty value name of parameter 'L' in {}, line 2: 'L (enum): EN, ,DE'"),
    ("trailing.arrion", "c A: 1,-1,\np cnf 1 0\n",
     "Empty value of parameter 'A' in {}, line 1: 'A: 1,-1,'"),
    ("doubled.arrion", "c A: 1,-1\nc B: 2,,-2\np cnf 2 0\n",
     "Empty value of parameter 'B' in {}, line 2: 'B: 2,,-2'"),
])
def test_empty_value_names_are_refused(tmp_path, name, text, message):
    assert_model_refused(tmp_path, name, text, message)


@pytest.mark.parametrize("name, text", [
    ("m.acts", THREE_PARAMS + "[Constraint]\nC1: P1 != 0 || P2 == 2\n"),
    ("m.arrion", "c P1: 1,-1\nc P2: 2,-2\np cnf 2 1\n1 -2 0\n"),
    ("formula.cnf", "p cnf 2 1\n1 -2 0\n"),
])
def test_byte_order_mark_is_skipped(tmp_path, name, text):
    plain, marked = tmp_path / ("plain-" + name), tmp_path / name
    plain.write_text(text)
    marked.write_bytes(b"\xef\xbb\xbf" + text.encode())
    if name.endswith(".cnf"):
        assert load_cnf(marked).clauses == load_cnf(plain).clauses
        return
    parser = ActsParser if name.endswith(".acts") else ArrionParser
    expected, model = parser().parse_file(plain), parser().parse_file(marked)
    assert model.params_names == expected.params_names
    assert model.params_values == expected.params_values
    assert clauses(model) == clauses(expected)


LONG = "v" * 5000


@pytest.mark.parametrize("name, text", [
    ("values.acts", "[Parameter]\nP (enum): " + ",".join(["x"] * 5000) + "\n"),
    ("format.acts", "[Parameter]\n" + LONG + "\n"),
    ("before.acts", LONG + "\n"),
    ("literal.acts", THREE_PARAMS + "[Constraint]\nP1 == " + LONG + "\n"),
    ("pieces.arrion", "c P: " + ":".join(["1"] * 5000) + "\np cnf 1 0\n"),
    ("repeated.arrion", "c P: " + ",".join(["1"] * 5000) + "\np cnf 1 0\n"),
    ("clause.arrion", "c P: 1\np cnf 1 1\n" + " x" * 5000 + " 0\n"),
    ("clause.cnf", "p cnf 1 1\n" + " x" * 5000 + " 0\n"),
])
def test_messages_quote_at_most_a_readable_part_of_a_line(tmp_path, name,
                                                          text):
    path = tmp_path / name
    path.write_text(text)
    if name.endswith(".cnf"):
        read = load_cnf
    else:
        read = (ActsParser if name.endswith(".acts") else ArrionParser)() \
            .parse_file
    with pytest.raises((ActsParseError, ValueError, AssertionError)) as err:
        read(str(path))
    assert "…" in str(err.value) and len(str(err.value)) < 600


@pytest.mark.parametrize("name, text, message", [
    # A flipped byte that turned a line break into a backspace.
    ("joined.acts", "[Parameter]\nP9 (enum) : 0, 1\n"
                    "P10 (enum) : 0, 1\bP11 (enum) : 0, 1\n",
     "Control character U+0008 in {}, line 3: "
     "'P10 (enum) : 0, 1\\x08P11 (enum) : 0, 1'"),
    ("tag.acts", "[Para\x00meter]\nP (enum): 0,1\n",
     "Control character U+0000 in {}, line 1: '[Para\\x00meter]'"),
    ("constraint.acts", THREE_PARAMS + "[Constraint]\nP1 != 0 \x7f\n",
     "Control character U+007F in {}, line 6: 'P1 != 0 \\x7f'"),
    ("declaration.arrion", "c A: 1,-1\x0cc B: 2,-2\np cnf 2 0\n",
     "Control character U+000C in {}, line 1: 'c A: 1,-1\\x0cc B: 2,-2'"),
    ("clause.arrion", "c A: 1,-1\np cnf 1 1\n1\x1b 0\n",
     "Control character U+001B in {}, line 3: '1\\x1b 0'"),
])
def test_control_characters_are_refused(tmp_path, name, text, message):
    assert_model_refused(tmp_path, name, text, message)


@pytest.mark.parametrize("name, text", [
    ("m.acts", "[Parameter]\r\nP1 (enum):\t0,1\r\nP2 (enum): 0,\t1\r\n"),
    ("m.arrion", "c P1:\t1,-1\r\nc P2: 2,-2\r\np cnf 2 1\r\n1\t-2 0\r\n"),
])
def test_tabs_and_line_breaks_are_no_control_characters(tmp_path, name,
                                                        text):
    path = tmp_path / name
    path.write_bytes(text.encode())
    parser = ActsParser() if name.endswith(".acts") else ArrionParser()
    assert parser.parse_file(str(path)).params_names == ["P1", "P2"]


# ---------------------------------------------------------------------------
# Encodings: a UTF-8 model reads the same under any locale

CZECH = ("[Parameter]\n"
         "Barva (enum) : červená, zelená, modrá\n"
         "Živočich (enum) : pes, kočka\n"
         "[Constraint]\n"
         "Barva != \"modrá\" || Živočich != \"pes\"\n")


def under_locale_encoding(monkeypatch, encoding):
    """Files read as if the locale's encoding were `encoding`."""
    monkeypatch.setattr("locale.getpreferredencoding",
                        lambda do_setlocale=True: encoding)


@pytest.mark.parametrize("encoding", ["UTF-8", "ISO-8859-1", "cp1252"])
def test_utf8_model_reads_the_same_under_any_locale(tmp_path, monkeypatch,
                                                    encoding):
    # "č" is C4 8D in UTF-8: read as ISO-8859-1, its second byte would be
    # the C1 control U+008D.
    path = tmp_path / "cz.acts"
    path.write_bytes(CZECH.encode("utf-8"))
    under_locale_encoding(monkeypatch, encoding)
    model = ActsParser().parse_file(str(path))
    assert model.params_names == ["Barva", "Živočich"]
    assert model.params_values["Barva"] == ["červená", "zelená", "modrá"]
    assert clauses(model) == [[-3, -4]]
    assert model.text_encoding == "utf-8"


def test_file_that_is_not_utf8_is_read_with_the_locale_encoding(
        tmp_path, monkeypatch):
    # In cp1252 bytes 0x80-0x9f are characters (0x80 the euro sign); in
    # ISO-8859-1 they are the C1 controls, refused as in any encoding.
    path = tmp_path / "latin.acts"
    path.write_bytes(b"[Parameter]\nP (enum): caf\xe9, \x80, a\x96b\n")
    under_locale_encoding(monkeypatch, "cp1252")
    model = ActsParser().parse_file(str(path))
    assert model.params_values["P"] == ["café", "€", "a–b"]
    assert model.text_encoding == "cp1252"
    under_locale_encoding(monkeypatch, "ISO-8859-1")
    with pytest.raises(ActsParseError) as err:
        ActsParser().parse_file(str(path))
    assert str(err.value) == ("Control character U+0080 in " + str(path)
                              + ", line 2: 'P (enum): café, \\x80, a\\x96b'")


@pytest.mark.parametrize("locale_encoding", ["UTF-8", "ISO-8859-1"])
@pytest.mark.parametrize("data", [
    # U+0085 (NEL) as UTF-8 is C2 85.  Some readers take it for a line
    # break; trimmed, "Safari\x85" would read as "Safari".
    "[Parameter]\nP (enum): a\u0085b, c\n".encode(),
    "[Parameter]\nP (enum): Safari\u0085, c\n".encode(),
    "[Parameter]\nP (enum): c\n\u0085Q (enum): d\n".encode(),
])
def test_c1_control_is_refused_in_every_encoding(tmp_path, monkeypatch,
                                                 locale_encoding, data):
    under_locale_encoding(monkeypatch, locale_encoding)
    for name, content in (("utf8.acts", data),
                          ("latin.acts", data.decode().encode("latin-1")
                           + b"\xe9")):
        if name == "latin.acts" and locale_encoding == "UTF-8":
            continue  # no UTF-8 and no locale's: undecodable
        path = tmp_path / name
        path.write_bytes(content)
        with pytest.raises(ActsParseError,
                           match="^Control character U\\+0085 in "
                           + re.escape(str(path)) + ", line [23]: "):
            ActsParser().parse_file(str(path))


def test_only_blanks_and_tabs_are_trimmed():
    # A no-break space or an ideographic space is part of the name.
    model = parse_acts("[Parameter]\n \tP\u00a0(enum) :\u00a0a,\tb\u3000 \n"
                       "Q (enum): x, y\n[Constraint]\n"
                       "P\u00a0 == \"b\u3000\" || Q != x\n")
    assert model.params_names == ["P\u00a0", "Q"]
    assert model.params_values["P\u00a0"] == ["\u00a0a", "b\u3000"]
    assert clauses(model) == [[-1, -2]]


@pytest.mark.parametrize("locale_encoding", ["UTF-8", "ISO-8859-1"])
def test_a_byte_order_mark_says_utf8(tmp_path, monkeypatch, locale_encoding):
    # A stray Latin-1 byte after the mark is refused at its line, not read
    # as ISO-8859-1 ("\xef\xbb\xbf[System]" before the first tag).
    under_locale_encoding(monkeypatch, locale_encoding)
    path = tmp_path / "bom.acts"
    path.write_bytes(b"\xef\xbb\xbf[System]\n[Parameter]\n"
                     b"P (enum): caf\xe9, b\n")
    with pytest.raises(UnicodeDecodeError) as err:
        ActsParser().parse_file(str(path))
    assert str(err.value).endswith("(in " + str(path) + ", line 3)")
    path.write_bytes(b"\xef\xbb\xbf[Parameter]\nP (enum): caf\xc3\xa9, b\n")
    model = ActsParser().parse_file(str(path))
    assert model.params_values["P"] == ["café", "b"]
    assert model.text_encoding == "utf-8"


def test_streams_are_read_as_they_decode():
    # Text handed over as text: a C1 control is a character of its own.
    with pytest.raises(ActsParseError, match="Control character U"):
        parse_acts("[Parameter]\nP (enum): a\u0085b, c\n")
    # A stream that decodes a single-byte encoding keeps its encoding.
    raw = io.BytesIO(b"[Parameter]\nP (enum): a\xe9b, c\n")
    model = ActsParser().parse_file(io.TextIOWrapper(raw, "latin-1"))
    assert model.params_values["P"] == ["a\xe9b", "c"]
    assert model.text_encoding == "latin-1"
    assert parse_acts(THREE_PARAMS).text_encoding is None


def test_arrion_model_is_utf8_under_any_locale(tmp_path, monkeypatch):
    path = write_model(tmp_path, "c Živočich: 1,-1\nc č: 2,-2\np cnf 2 0\n")
    under_locale_encoding(monkeypatch, "ISO-8859-1")
    model = ArrionParser().parse_file(str(path))
    assert model.params_names == ["Živočich", "č"]
    assert model.text_encoding == "utf-8"
