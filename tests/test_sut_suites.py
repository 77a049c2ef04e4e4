"""SAT-model conversions, suite printers and the CSV suite loader."""
from support import child_env
import csv
import io
import pathlib
import subprocess
import sys

import pytest

from arrion.sut import ActsParser, ArrionParser, SystemUnderTest
from arrion.sut.sut import SuiteTestForbidden
from clausio.formulas import CNF

REPO = pathlib.Path(__file__).resolve().parents[1]
FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "sut"

NAMES = ["A", "B", "C", "D"]
VALUES = {"A": ["a0", "a1"], "B": ["b0", "b1"], "C": ["c0", "c1", "c2"],
          "D": ["d0", "d1", "d2", "d3"]}
SUITE = [(0, 1, 2, 3), (1, None, -1, 0)]


@pytest.fixture
def abcd():
    return SystemUnderTest([2, 2, 3, 4], list(NAMES), dict(VALUES))


def sat_model(true_vars, n_vars):
    return [v if v in true_vars else -v for v in range(1, n_vars + 1)]


# ---------------------------------------------------------------------------
# SAT models and test cases

def test_sat_model_to_ca(abcd):
    # Test 0: A=var 1, B=var 2, C=3..5, D=6..9; test 1 shifted by 9.
    model = sat_model({2, 4, 5, 9, 10, 12, 13, 14}, 18)
    assert abcd.sat_model_to_ca(model, 2) == [[1, 0, 1, 3], [0, 1, 0, None]]
    assert abcd.sat_model_to_ca(model, 0) == []
    suite = abcd.sat_model_to_ca(model, 2)
    assert suite[0] is not suite[1]


def test_sat_model_one_valued_and_given_layout():
    one = SystemUnderTest([1, 3])
    assert one.sat_model_to_ca(sat_model({3}, 4), 1) == [[None, 1]]
    given = SystemUnderTest([2, 2], xvars=[[-2, 2], [1, 3]])
    assert given.sat_model_to_ca(sat_model({3}, 3), 1) == [[0, 1]]
    assert given.sat_model_to_ca(sat_model({2, 1}, 3), 1) == [[1, 0]]


def test_convert_test_case(abcd):
    assert abcd.convert_test_case((0, None, -1, 2)) == ("a0", "*", "*", "d2")
    assert abcd.convert_test_case((0, None, -1, 2), translate=False) == \
        (0, "*", "*", 2)
    assert abcd.test_case_to_indxs(["a1", "*", None, "d3"]) == \
        (1, None, None, 3)
    with pytest.raises(ValueError):
        abcd.test_case_to_indxs(["a2", "b0", "c0", "d0"])
    for test in [(1, 0, 2, 3), (0, 1, 0, -1)]:
        back = abcd.test_case_to_indxs(abcd.convert_test_case(test))
        assert back == tuple(None if v == -1 else v for v in test)


def test_integer_value_names():
    model = SystemUnderTest([2], ["q"], {"q": [5, -5]}, xvars=[[5, -5]])
    assert model.convert_test_case([1]) == (-5,)
    assert model.test_case_to_indxs([-5]) == (1,)
    with pytest.raises(ValueError):
        model.test_case_to_indxs(["-5"])


# ---------------------------------------------------------------------------
# Printers

def test_csv_printer(abcd):
    out = io.StringIO()
    abcd.print_test_suite(SUITE, "", out)
    assert out.getvalue() == "A,B,C,D\na0,b1,c2,d3\na1,*,*,d0\n"
    out = io.StringIO()
    abcd.print_test_suite(iter(SUITE), fh=out)
    assert out.getvalue() == ("c T: A,B,C,D\nc T: a0,b1,c2,d3\n"
                              "c T: a1,*,*,d0\n")
    out = io.StringIO()
    abcd.print_test_suite([], ">>", out)
    assert out.getvalue() == ">>A,B,C,D\n"


def test_csv_printer_default_stream_bound_at_import():
    code = ("import io, sys\n"
            "from arrion.sut import SystemUnderTest\n"
            "m = SystemUnderTest([2])\n"
            "sys.stdout = io.StringIO()\n"
            "m.print_test_suite([[1], [None]])\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True,
                            text=True, cwd=str(REPO),
                            env=child_env())
    assert result.stdout == "c T: p0\nc T: 1\nc T: *\n", result.stderr


def test_acts_listing(abcd):
    block = "\n-------------------------------------\n\n"
    out = io.StringIO()
    abcd.print_test_suite_acts(SUITE, out)
    assert out.getvalue() == (
        "------------Test Cases--------------\n\n"
        "Configuration #1:\n\n1 = A=a0\n2 = B=b1\n3 = C=c2\n4 = D=d3\n"
        + block +
        "Configuration #2:\n\n1 = A=a1\n2 = B=*\n3 = C=*\n4 = D=d0\n"
        + block)
    out = io.StringIO()
    abcd.print_test_suite_acts(SUITE[:1], out, translate=False)
    assert "1 = A=0\n2 = B=1\n3 = C=2\n4 = D=3\n" in out.getvalue()
    out = io.StringIO()
    abcd.print_test_suite_acts([], out)
    assert out.getvalue() == "------------Test Cases--------------\n\n"


def test_acts_listing_skips_none_value_names():
    model = SystemUnderTest([2, 2], ["A", "B"], {"A": ["x", None],
                                                 "B": ["y", "z"]})
    out = io.StringIO()
    model.print_test_suite_acts([(1, 1)], out)
    assert "Configuration #1:\n\n1 = B=z\n" in out.getvalue()


# ---------------------------------------------------------------------------
# CSV loader

def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_load_text_cells(tmp_path):
    model = ActsParser().parse_file(io.StringIO(
        "[Parameter]\nn (int): 0,1,2\nb (boolean): true,false\n"
        "z (enum): 07,7,NA\n"))
    path = write(tmp_path, "s.csv", "n,b,z\n0,true,07\n2,false,7\n1,true,NA\n"
                                    "*,false,*\n")
    assert model.load_test_suites([path]) == [
        [0, 0, 0], [2, 1, 1], [1, 0, 2], [None, 1, None]]


def test_load_stacks_files_and_skips_header_only(tmp_path, abcd):
    paths = []
    for name, suite in [("1.csv", SUITE), ("2.csv", []),
                        ("3.csv", [(1, 1, 1, 1)])]:
        with open(tmp_path / name, "w") as fh:
            abcd.print_test_suite(suite, "", fh)
        paths.append(tmp_path / name)
    assert abcd.load_test_suites(str(p) for p in paths) == [
        [0, 1, 2, 3], [1, None, None, 0], [1, 1, 1, 1]]
    assert abcd.load_test_suites(paths[1:2]) == []


def test_load_arrion_literal_cells(tmp_path):
    model = SystemUnderTest([2], ["q"], {"q": [5, -5]}, xvars=[[5, -5]])
    path = write(tmp_path, "s.csv", "q\n5\n-5\n")
    assert model.load_test_suites([path]) == [[0], [1]]


@pytest.mark.parametrize("files, error", [
    ([], ValueError),
    (["c T: A,B,C,D\nc T: a0,b0,c0,d0\n"], KeyError),
    (["A,B,C,D\na0,b0,c9,d0\n"], KeyError),
    (["A,B,C,D\na0,b0\n"], KeyError),
    (["A,B,C,D\na0,b0,c0,d0\n", "A,B,C\na0,b0,c0\n"], KeyError),
])
def test_load_errors(tmp_path, abcd, files, error):
    paths = [write(tmp_path, str(i) + ".csv", text)
             for i, text in enumerate(files)]
    with pytest.raises(error):
        abcd.load_test_suites(paths)


@pytest.mark.parametrize("text", [
    # A too long first line would become a row label, and its cells would
    # shift one column left: here into values that exist, so silently.
    "p0,p1\n0,1,1\n",
    "p0,p1\n0,1\n\n1,0,0\n",
])
def test_load_rejects_lines_longer_than_the_header(tmp_path, text):
    model = SystemUnderTest([2, 2], ["p0", "p1"],
                            {"p0": ["0", "1"], "p1": ["0", "1"]})
    path = write(tmp_path, "long.csv", text)
    with pytest.raises(ValueError, match="long.csv', line [24] has more "
                                         "cells than its header"):
        model.load_test_suites([path])


def test_load_needs_names(tmp_path):
    path = write(tmp_path, "s.csv", "p0\n0\n")
    with pytest.raises(KeyError):
        SystemUnderTest([2]).load_test_suites([path])


@pytest.mark.parametrize("source", ["acts", "arrion"])
def test_csv_round_trip(tmp_path, source, capsys):
    if source == "acts":
        model = ActsParser().parse_file(str(FIXTURES / "three_params.acts"))
        suite = [(1, 3, 2), (1, 0, 0), (1, 2, -1)]
    else:
        model = ArrionParser().parse_file(FIXTURES / "aux_var.arrion")
        suite = [(0, 1, 1), (1, 0, None)]
    path = tmp_path / "suite.csv"
    with open(path, "w") as fh:
        model.print_test_suite(suite, prefix="", fh=fh)
    expected = [[None if v == -1 else v for v in test] for test in suite]
    assert model.load_test_suites([path]) == expected


def test_load_rejects_columns_in_another_order(tmp_path):
    # Both columns share their value names, so a positional read would load
    # the swapped file as wrong tests without any lookup failing.
    model = SystemUnderTest([2, 2], ["p0", "p1"],
                            {"p0": ["0", "1"], "p1": ["0", "1"]})
    path = write(tmp_path, "swapped.csv", "p1,p0\n0,1\n")
    with pytest.raises(ValueError, match="swapped.csv', line 1 lists the "
                                         "parameters in another order"):
        model.load_test_suites([path])


@pytest.mark.parametrize("text, error, message", [
    ("A,B,C,D\na0,b0,c9,d0\n", KeyError,
     "Value 'c9' is no value of parameter 'C', in test suite file '{}', "
     "line 2"),
    ("A,B,C,D,E\na0,b0,c0,d0,e0\n", KeyError,
     "Column 'E' is no parameter of the model, in test suite file '{}', "
     "line 1"),
    ("A,B,D\na0,b0,d0\n", KeyError,
     "Parameter 'C' has no column in test suite file '{}', line 1"),
    ("A,B,C,D\na0,b0,c0,d0\n\na0,b0\n", KeyError,
     "Test suite file '{}', line 4 has 2 cells, its header 4"),
    ("A,B,C,D\na0,,c0,d0\n", KeyError,
     "Value '' is no value of parameter 'B', in test suite file '{}', "
     "line 2"),
    ("A,B,B,C,D\na0,b0,b0,c0,d0\n", ValueError,
     "Column 'B' repeated in test suite file '{}', line 1"),
])
def test_load_errors_name_file_line_and_fault(tmp_path, abcd, text, error,
                                              message):
    path = write(tmp_path, "bad.csv", text)
    with pytest.raises(error) as err:
        abcd.load_test_suites([path])
    assert str(err.value) == message.format(path)


ODD_NAMES = [
    # (parameter name, value names)
    ("A,B", ["x,y", "z"]),
    ('"Q', ['"v', 'w"']),
    ('x"y', ['a""b', "c"]),
    ("line\nbreak", ["one\ntwo", "cr\rlf"]),
    (" spaced ", [" s ", "EN; DE", "t\tab"]),
    ("plain", ["*x", "'q'"]),
]


def odd_model():
    names = [name for name, _ in ODD_NAMES]
    values = dict(ODD_NAMES)
    return SystemUnderTest([len(values[n]) for n in names], names, values)


def test_odd_names_round_trip_as_standard_csv(tmp_path):
    model = odd_model()
    suite = [(0, 0, 0, 0, 0, 0), (1, 1, 1, 1, 1, 1), (0, None, 1, 0, 2, -1)]
    path = tmp_path / "odd.csv"
    with open(path, "w") as fh:
        model.print_test_suite(suite, "", fh)
    assert model.load_test_suites([path]) == [
        [None if v == -1 else v for v in test] for test in suite]
    # Any standard CSV reader sees the same cells.
    with open(path, newline="") as fh:
        rows = list(csv.reader(fh))
    assert rows[0] == model.params_names
    assert rows[1] == [values[0] for _, values in ODD_NAMES]
    # Names that need no quoting are written as they are.
    assert rows[3][-1] == "*" and '"*x"' not in path.read_text()


@pytest.mark.parametrize("text, rows", [
    ('A,B,C,D\n"a0",b0,"c0",d0\n', [[0, 0, 0, 0]]),
    ("\ufeffA,B,C,D\na0,b0,c0,d0\n", [[0, 0, 0, 0]]),
    ("A,B,C,D\r\na1,b1,c1,d1\r\n", [[1, 1, 1, 1]]),
    ('"A",B,C,"D"\n*,b0,"*",d3\n', [[None, 0, None, 3]]),
])
def test_load_reads_standard_csv(tmp_path, abcd, text, rows):
    path = tmp_path / "s.csv"
    path.write_text(text, encoding="utf-8", newline="")
    assert abcd.load_test_suites([path]) == rows


@pytest.mark.parametrize("folder", ["ws", "UP/WS", "Mixed/Case"])
@pytest.mark.parametrize("text, message", [
    ('A,B,C,D\n"a0,b0,c0,d0\n',
     "Test suite file '{}', line 2: unexpected end of data"),
    ('A,B,C,D\n"a0"x,b0,c0,d0\n',
     "Test suite file '{}', line 2: ',' expected after '\"'"),
    ("A,B,C,D\na0,b0,c0,d0,e0\n",
     "Test suite file '{}', line 2 has more cells than its header: "
     "a0,b0,c0,d0,e0"),
    ("A,B,C,D\na0,b0\n", "Test suite file '{}', line 2 has 2 cells, its "
                          "header 4"),
])
def test_load_errors_keep_the_path_as_written(tmp_path, abcd, folder, text,
                                              message):
    path = tmp_path / folder / "S0.csv"
    path.parent.mkdir(parents=True)
    path.write_text(text)
    with pytest.raises((ValueError, KeyError)) as err:
        abcd.load_test_suites([path])
    assert str(err.value) == message.format(path)


def test_load_error_quotes_a_readable_part_of_a_long_row(tmp_path, abcd):
    path = write(tmp_path, "wide.csv", "A,B,C,D\n" + "a0," * 10 ** 5 + "\n")
    with pytest.raises(ValueError) as err:
        abcd.load_test_suites([path])
    assert str(err.value).endswith("…") and len(str(err.value)) < 400


# A test that breaks the model (its constraints changed since the file was
# written) is refused as it is read: as coverage it would stand for tuples
# no valid suite may hold.
LABELLED = ("[Parameter]\nA (enum) : a0, a1, a2\nB (enum) : b0, b1\n"
            "C (enum) : c0, c1\n[Constraint]\nC1: A != a2 || B == b0\n"
            "A != a1 || C == c0 || B == b0\n"
            "No b1 with c0: B != b1 || C != c0\n")


def python_model():
    # Built in Python: its constraints have no text.
    model = SystemUnderTest([3, 2], ["A", "B"], {"A": ["a0", "a1", "a2"],
                                                 "B": ["b0", "b1"]})
    constraints = CNF()
    constraints.add_clause([-model.x(0, 0, 2), model.x(0, 1, 0)])
    model.set_constraints(constraints)
    return model


MODELS = {
    "acts": lambda: ActsParser().parse_file(io.StringIO(LABELLED)),
    # With P1, "-1 -3" clears the auxiliary variable 3, and "-4 3 2" then
    # forbids P4 without P2.
    "arrion": lambda: ArrionParser().parse_file(FIXTURES / "aux_var.arrion"),
    "python": python_model,
}


@pytest.mark.parametrize("kind, text, message", [
    ("acts", "A,B,C\na0,b0,c0\na2,b1,c0\n",
     "line 3: the test A=a2, B=b1, C=c0 breaks the constraint "
     "'C1: A != a2 || B == b0'"),
    # The label as written, and a line without one.
    ("acts", "A,B,C\na0,b1,c0\n",
     "line 2: the test A=a0, B=b1, C=c0 breaks the constraint "
     "'No b1 with c0: B != b1 || C != c0'"),
    ("acts", "A,B,C\na1,b1,c1\n",
     "line 2: the test A=a1, B=b1, C=c1 breaks the constraint "
     "'A != a1 || C == c0 || B == b0'"),
    # Open values: the values set already break a constraint.
    ("acts", "A,B,C\n*,b1,c0\n",
     "line 2: the test A=*, B=b1, C=c0 breaks the constraint "
     "'No b1 with c0: B != b1 || C != c0'"),
    # ... or leave no value to complete them with.
    ("acts", "A,B,C\na1,b1,*\n",
     "line 2: the test A=a1, B=b1, C=* breaks the constraints: no allowed "
     "test holds A=a1, B=b1"),
    ("arrion", "P1,P2,P4\n1,-2,4\n",
     "line 2: the test P1=1, P2=-2, P4=4 breaks the constraints: no "
     "allowed test holds P1=1, P2=-2, P4=4"),
    ("python", "A,B\na2,b1\n",
     "line 2: the test A=a2, B=b1 breaks the constraint clause 1 '-3 4 0'"),
])
def test_load_refuses_tests_that_break_the_constraints(tmp_path, kind, text,
                                                       message):
    path = write(tmp_path, "ws.csv", text)
    with pytest.raises(SuiteTestForbidden) as err:
        MODELS[kind]().load_test_suites([path])
    assert str(err.value) == "Test suite file '" + str(path) + "', " \
        + message


@pytest.mark.parametrize("kind, text, rows", [
    ("acts", "A,B,C\na2,b0,c1\n*,b1,*\na1,*,c0\n",
     [[2, 0, 1], [None, 1, None], [1, None, 0]]),
    ("arrion", "P1,P2,P4\n1,2,4\n-1,-2,4\n1,-2,*\n*,*,*\n",
     [[0, 0, 0], [1, 1, 0], [0, 1, None], [None, None, None]]),
    ("python", "A,B\na2,b0\na1,b1\n", [[2, 0], [1, 1]]),
])
def test_load_takes_tests_the_constraints_allow(tmp_path, kind, text, rows):
    path = write(tmp_path, "ws.csv", text)
    assert MODELS[kind]().load_test_suites([path]) == rows


def test_load_reads_values_longer_than_the_default_csv_field_limit(
        tmp_path):
    # 128 KiB is the csv module's default; the model readers have no limit.
    for length in (131073, 10 ** 6):
        long_value = "v" * length
        model = SystemUnderTest([2, 2], ["A", "B"],
                                {"A": [long_value, "a"], "B": ["0", "1"]})
        path = tmp_path / "long.csv"
        with open(path, "w", encoding=model.suite_encoding()) as fh:
            model.print_test_suite([(0, 1), (1, 0)], "", fh)
        assert model.load_test_suites([path]) == [[0, 1], [1, 0]]
