"""PICT's reading of its model text, rule by rule: blanks, case, numbers,
weights, references, escapes and the kinds of line."""
import math

import pytest

from arrion.sut import pict_reading as pict


def test_blanks_and_case():
    assert pict.trim("\u3000\v a b\u2028\t") == "a b"
    # A no-break space and U+2007 are no blanks to PICT.
    assert pict.trim("\u00a0a\u2007") == "\u00a0a\u2007"
    # One letter at a time: a letter whose capital is two letters stays.
    assert pict.upper("straße ǅ ı ﬁ") == "STRAßE Ǆ I ﬁ"


@pytest.mark.parametrize("text, number, tiny", [
    ("12", 12.0, False), ("+2", 2.0, False), ("-0", 0.0, False),
    ("3.", 3.0, False), (".5", 0.5, False), ("1E3", 1000.0, False),
    ("0x1f", 31.0, False), ("-0X.8p1", -1.0, False), ("0x0p3", 0.0, False),
    ("inf", math.inf, False), ("-Infinity", -math.inf, False),
    ("nan", math.nan, False), ("-NaN(1)", math.nan, False),
    ("nan()", math.nan, False), ("nan(x_1)", math.nan, False),
    ("nan(-1)", None, None),
    # Out of a double's range: strtod's ERANGE makes it a string.
    ("1e999", None, None), ("0x1p99999", None, None),
    # Below the normal doubles, or rounded to 0: PICT may read either.
    ("1e-310", 1e-310, True), ("1e-400", 0.0, True), ("0e-400", 0.0, False),
    # Not the whole text.
    (" 1", None, None), ("1 ", None, None), ("1x", None, None),
    ("0x", None, None), ("1e", None, None), ("", None, None),
    ("infinit", None, None),
])
def test_numbers(text, number, tiny):
    read = pict.number(text)
    if number is None:
        assert read is None
        return
    assert read == number or (math.isnan(number) and math.isnan(read))
    assert pict.is_tiny(text, read) == tiny


def test_a_parameter_is_numeric_when_all_its_values_are_numbers():
    assert pict.numbers(["1", "0x2", "3.5"]) == [1.0, 2.0, 3.5]
    assert pict.numbers(["1", "x", "2"]) is None


@pytest.mark.parametrize("read, weight", [
    ("x (2)", True), ("x ( 3 )", True), ("(1)", True), ("x (1) (2)", True),
    ("x (-1)", True), ("Edge (new)", False), ("x (0)", False),
    ("x (0.5)", False), ("x (nan)", False), ("x (1e999)", False),
    ("x (2) y", False), ("x 2)", False),
])
def test_weights(read, weight):
    assert pict.reads_weight(read) == weight


@pytest.mark.parametrize("read, reference", [
    ("<B>", True), ("<b>", True), ("< B >", False), ("<C>", False),
    ("<A>", False), ("<>", False), ("<", False), ("B", False),
])
def test_references_name_a_parameter_declared_before(read, reference):
    # Parameters B, A, C in that order; the value belongs to A.
    name_index = {"B": 0, "A": 1, "C": 2}
    assert pict.reads_reference(read, name_index, 1) == reference


@pytest.mark.parametrize("read_name, order", [
    ("A@2", ("A", "2")), ("A @ 2", ("A", " 2")), ("@1", ("", "1")),
    ("A@x", None), ("A@2@3", None), ("A", None), ("A@", None),
])
def test_a_name_with_its_own_order(read_name, order):
    assert pict.own_order(read_name) == order


def test_escapes_of_bracketed_names_and_quoted_values():
    assert pict.escaped('a\\b "c" [d]') == 'a\\\\b \\"c\\" [d\\]'


@pytest.mark.parametrize("line, kind", [
    ("A: a,b", None),
    ("  # A: a", "a comment"),
    ("{A}: a", "a sub-model"), ("{A: a", None),
    ("[A]: x", "a constraint"), ("If: [x],y", "a constraint"),
    ("(A: [x]", "a constraint"), ("if: x", None),
    ("If: x IsNegative", "a constraint"), ("If: IsPositive(x", "a constraint"),
    ("\u3000if\u3000", "a constraint"),
])
def test_line_kinds(line, kind):
    assert pict.line_kind(line) == kind
