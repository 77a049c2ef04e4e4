"""ACTS and PICT model writers, and model files written then read back."""
import io
import pathlib
import random
import tempfile

import pytest
from clausio.formulas import CNF

from arrion.sut import ActsParser, ArrionParser, SystemUnderTest
from arrion.sut.model_writers import ModelNotWritable
from test_constraint_reading import random_model
from test_sut_parsers import UNUSUAL_MODELS

FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "sut"


def model_23(triples):
    model = SystemUnderTest([2, 3])
    model.set_constraints(ActsParser.sut_constraints2cnf(model, triples))
    return model


def acts_text(model):
    out = io.StringIO()
    model.to_acts_format(out)
    return out.getvalue()


def test_acts_writer_lines():
    model = model_23([[(0, 1, True), (1, 2, False)], [(1, 0, True)]])
    assert acts_text(model) == (
        "[System]\n"
        "Name: DefaultName\n"
        "[Parameter]\n"
        "p0 (enum) : 0,1\n"
        "p1 (enum) : 0,1,2\n"
        "[Relation]\n"
        "R1 : (p0, p1, 2)\n"
        "[Constraint]\n"
        'C1: (p0 == "1" || p1 != "2")\n'
        'C2: (p1 == "0")\n')
    assert acts_text(model_23([])).endswith("[Constraint]\n")


def test_pict_writer_lines(tmp_path):
    path = tmp_path / "m.pict"
    path.write_text("old content that must go\n" * 3)
    model_23([[(0, 1, True), (1, 2, False)], [(1, 0, True)]]).to_pict_format(
        path)
    assert path.read_text() == ("p0: 0,1\n"
                                "p1: 0,1,2\n"
                                "[p0] = 1 or [p1] <> 2;\n"
                                "[p1] = 0;\n")
    model_23([]).to_pict_format(str(path))
    assert path.read_text() == "p0: 0,1\np1: 0,1,2\n"


def test_pict_writer_quotes_values_of_string_parameters(tmp_path):
    # Numbers stay bare where every value of the parameter is one; any
    # other parameter's values are strings, compared in quotes.
    model = SystemUnderTest(
        [3, 3, 3], ["Size", "Browser", "Mixed"],
        {"Size": ["10", "-2.5", "1e3"],
         "Browser": ["Safari", "Edge (new)", "Chrome"],
         "Mixed": ["1", "x", "2"]})
    model.set_constraints(ActsParser.sut_constraints2cnf(
        model, [[(0, 1, True), (1, 0, False)], [(2, 0, False), (1, 1, True)]]))
    path = tmp_path / "m.pict"
    model.to_pict_format(path)
    assert path.read_text().splitlines()[3:] == [
        '[Size] = -2.5 or [Browser] <> "Safari";',
        '[Mixed] <> "1" or [Browser] = "Edge (new)";']


def test_names_written_unchanged_and_file_replaced(tmp_path):
    model = SystemUnderTest([1, 2], ["a b", 'q"'], {"a b": ["x y"],
                                                    'q"': ["[1]", "2"]})
    path = tmp_path / "m.acts"
    path.write_text("x\n" * 50)
    model.to_acts_file(path)
    assert path.read_text().splitlines()[3:5] == ["a b (enum) : x y",
                                                  'q" (enum) : [1],2']


def model_of(values_of, triples):
    names = list(values_of)
    model = SystemUnderTest([len(values_of[name]) for name in names], names,
                            values_of)
    model.set_constraints(ActsParser.sut_constraints2cnf(model, triples))
    return model


def read_back(model):
    """The values and constraint clauses of the model's ACTS file, read
    as the command reads it."""
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "m.acts"
        model.to_acts_file(path)
        again = ActsParser().parse_file(path)
    return again.params_values, again.constraints.clauses


@pytest.mark.parametrize("text", [text for text, expected in UNUSUAL_MODELS
                                  if not isinstance(expected, str)])
def test_unusual_names_and_values_read_back_as_written(text):
    model = ActsParser().parse_file(io.StringIO(text))
    assert read_back(model) == (model.params_values,
                                model.constraints.clauses)


def test_random_models_read_back_as_written_or_are_refused():
    rng = random.Random(7)
    written = 0
    for _ in range(400):
        values_of = random_model(rng)
        if rng.random() < 0.2:
            values_of = with_line_break(rng, values_of)
        names = list(values_of)
        triples = []
        for _ in range(rng.randint(1, 3)):
            params = rng.sample(range(len(names)), rng.randint(1, len(names)))
            triples.append([(p, rng.randrange(len(values_of[names[p]])),
                             rng.random() < 0.5) for p in params])
        model = model_of(values_of, triples)
        try:
            text = acts_text(model)
        except ModelNotWritable:
            continue
        assert not any(brk in part for name, values in values_of.items()
                       for part in [name] + values for brk in "\r\n"), text
        written += 1
        assert read_back(model) == (values_of, model.constraints.clauses), \
            text
    assert written > 200


def with_line_break(rng, values_of):
    """`values_of` with a line break put into one name or value."""
    def broken(text):
        at = rng.randint(0, len(text))
        return text[:at] + rng.choice(["\r", "\n", "\r\n"]) + text[at:]
    names = list(values_of)
    chosen = rng.choice(names)
    if rng.random() < 0.5:
        return {broken(name) if name == chosen else name: values
                for name, values in values_of.items()}
    values = list(values_of[chosen])
    index = rng.randrange(len(values))
    values[index] = broken(values[index])
    return dict(values_of, **{chosen: values})


# What each writer's text cannot say: the model is refused, naming the
# parameter or value, and the file is kept.
PICT = "Cannot write the model as PICT text: "


@pytest.mark.parametrize("write, values_of, triples, message", [
    # A value that reads as another with quotes or without.
    ("to_acts_file", {"P": ["v", '"v"', '""v""'], "Q": ["q"]},
     [[(0, 1, True)]],
     "Value '\"v\"' of parameter 'P' cannot be written in a constraint of "
     "ACTS text, with quotes or without: Constraint 'C1: (P == \"\"v\"\")' "
     "names two things"),
    ("to_acts_file", {"P": ["x,y", "z"]}, [],
     "Parameter 'P' cannot be written as ACTS text: its declaration "
     "'P (enum) : x,y,z' reads as parameter 'P' with the values 'x', 'y', "
     "'z'"),
    ("to_acts_file", {" P": ["x"]}, [],
     "Parameter ' P' cannot be written as ACTS text: its declaration "
     "' P (enum) : x' reads as parameter 'P' with the values 'x'"),
    ("to_acts_file", {"P": ["x", ""]}, [],
     "Parameter 'P' cannot be written as ACTS text: its declaration "
     "'P (enum) : x,' reads as no declaration (Empty value name of "
     "parameter 'P': 'P (enum) : x,')"),
    # A line break, which the reader ends a line at: the rest of the
    # name or value would read as another line.
    ("to_acts_file", {"[System]\nP": ["x"]}, [],
     "Parameter '[System]\\nP' cannot be written as ACTS text: its name "
     "holds a line break"),
    ("to_acts_file", {"P": ["x\ry", "z"]}, [],
     "Parameter 'P' cannot be written as ACTS text: its value 'x\\ry' "
     "holds a line break"),
    ("to_acts_file", {"P": ["a", "b\r[System]"], "Q": ["q"]}, [],
     "Parameter 'P' cannot be written as ACTS text: its value "
     "'b\\r[System]' holds a line break"),
    ("to_acts_file", {"P": ["a&&b", "c", "d"]}, [[(0, 0, False)]],
     "Value 'a&&b' of parameter 'P' cannot be written in a constraint of "
     "ACTS text, with quotes or without: it holds '&&' or '=>'"),
    ("to_pict_format", {"Ratio (w:h)": ["16:9", "3:2"]}, [],
     PICT + "parameter name 'Ratio (w:h)' holds ':'"),
    ("to_pict_format", {"#Keyboard": ["us", "de"]}, [],
     PICT + "the declaration of parameter '#Keyboard' ('#Keyboard: us,de') "
     "reads as a comment to PICT"),
    ("to_pict_format", {"P": ["a|b", "c"]}, [],
     PICT + "value 'a|b' of parameter 'P' holds '|'"),
    ("to_pict_format", {"P": ["a,b", "c"]}, [],
     PICT + "value 'a,b' of parameter 'P' holds ','"),
    ("to_pict_format", {"A": ["~x", "y"]}, [],
     PICT + "value '~x' of parameter 'A' starts with '~', the mark of a "
     "negative value"),
    ("to_pict_format", {"A": ["1", "2", "01"]}, [[(0, 0, False)]],
     PICT + "values '1' and '01' of parameter 'A' are one value to a PICT "
     "constraint: they are the same number"),
])
def test_writers_refuse_what_their_text_cannot_say(tmp_path, write,
                                                   values_of, triples,
                                                   message):
    path = tmp_path / "keep"
    path.write_text("kept\n")
    with pytest.raises(ModelNotWritable) as err:
        getattr(model_of(values_of, triples), write)(path)
    assert str(err.value).startswith(message)
    assert path.read_text() == "kept\n"


def test_values_twinned_by_quotes_are_written_bare_or_quoted():
    model = model_of({"P": ["v", '"v"', "w"], "Q": ["q", "r", "s"]},
                     [[(0, 0, False), (1, 0, True)], [(0, 1, True)]])
    assert acts_text(model).splitlines()[-2:] == [
        'C1: (P != v) || (Q == "q")', 'C2: (P == ""v"")']
    assert read_back(model)[1] == model.constraints.clauses


def test_pict_writer_escapes_what_pict_would_misread(tmp_path):
    path = tmp_path / "m.pict"
    model_of({'Size [in]': ['17"', "a\\b", "x (2)"], "B": ["p", " q"]},
             [[(0, 0, False), (1, 1, True)], [(0, 1, True)]]
             ).to_pict_format(path)
    assert path.read_text() == ('Size [in]: 17",a\\b,x (2) (1)\n'
                                'B: p, q\n'
                                '[Size [in\\]] <> "17\\"" or [B] = "q";\n'
                                '[Size [in\\]] = "a\\\\b";\n')


def test_literals_read_back_as_equal_or_not_equal():
    # One- and two-valued parameters share a variable between their values.
    model = SystemUnderTest([1, 2, 3])
    constraints = CNF()
    constraints.add_clauses([[1, -2], [-1, 2, -3]])
    model.set_constraints(constraints)
    assert acts_text(model).splitlines()[-2:] == [
        'C1: (p0 == "0" || p1 == "1")',
        'C2: (p0 != "0" || p1 == "0" || p2 != "0")']


def test_aux_variable_cannot_be_written(tmp_path):
    model = ArrionParser().parse_file(FIXTURES / "aux_var.arrion")
    path = tmp_path / "keep.acts"
    path.write_text("kept\n")
    for write in (model.to_acts_file, model.to_pict_format):
        with pytest.raises(ValueError, match="variable 3"):
            write(path)
        assert path.read_text() == "kept\n"


def test_acts_round_trip(tmp_path):
    original = ActsParser().parse_file(str(FIXTURES / "three_params.acts"))
    path = tmp_path / "copy.acts"
    original.to_acts_file(str(path))
    again = ActsParser().parse_file(path)
    assert again.params_names == original.params_names
    assert again.params_values == original.params_values
    assert again.constraints.clauses == original.constraints.clauses
    assert acts_text(again) == path.read_text()


def test_acts_round_trip_of_names_with_punctuation(tmp_path):
    # Names and values that differ only by brackets, quotes or blanks, and
    # hold ':', '=', '!' and '||', read back as what was written.
    names = ["Size(cm)", "Sizecm", "Operating System", "a:b", "b", 'q"x"',
             "x==y"]
    values = {"Size(cm)": ["small", "large"], "Sizecm": ["small", "large"],
              "Operating System": ["Linux (64-bit)", "Linux 64-bit",
                                   "Windows"],
              "a:b": ["x", "y: z"], "b": ["x", "(x)"],
              'q"x"': ['x"y"', "xy", "a||b"], "x==y": ["!=", "="]}
    model = SystemUnderTest([len(values[name]) for name in names], names,
                            values)
    triples = [[(0, 1, False), (1, 0, True)], [(2, 0, True), (3, 1, False)],
               [(4, 1, True), (5, 0, False), (6, 0, True)],
               [(5, 2, True), (3, 0, True), (4, 0, False)], [(2, 1, True)]]
    model.set_constraints(ActsParser.sut_constraints2cnf(model, triples))
    path = tmp_path / "copy.acts"
    model.to_acts_file(path)
    again = ActsParser().parse_file(path)
    assert again.params_names == names
    assert again.params_values == values
    assert again.constraints.clauses == model.constraints.clauses
    assert again._constraint_triples() == model._constraint_triples()


def test_arrion_round_trip(tmp_path, capsys):
    cnf = CNF()
    for decl in ["P1: 1,-1", "q : 5, 6, 7", "one: -8"]:
        cnf.add_comment(decl)
    cnf.add_clauses([[1, 5], [-6, 9], [-1, -8]])
    path = tmp_path / "m.arrion"
    cnf.write_dimacs_file(str(path))
    model = ArrionParser().parse_file(str(path))
    assert model.params_names == ["P1", "q", "one"]
    assert model.xvars == [[1, -1], [5, 6, 7], [-8]]
    assert model.constraints.clauses == cnf.clauses
    assert model.n_xvars() == 9


def test_arrion_model_as_acts_text_keeps_its_constraints(tmp_path):
    cnf = CNF()
    cnf.add_comment("P1: 1,-1")
    cnf.add_comment("q: 2,3,4")
    cnf.add_clauses([[1, 3], [-1, -4, 2]])
    path = tmp_path / "m.arrion"
    cnf.write_dimacs_file(str(path))
    model = ArrionParser().parse_file(str(path))
    text = acts_text(model)
    assert "P1 (enum) : 1,-1\n" in text
    assert 'C1: (P1 == "1" || q == "3")\n' in text
    again = ActsParser().parse_file(io.StringIO(text))
    assert again._constraint_triples() == model._constraint_triples()
