"""The PICT writer's text run through PICT itself: written models give
suites of their own values that keep their constraints and cover their
allowed tuples; other models are refused naming a parameter or value."""
import io
import os
import pathlib
import random
import re
import shlex
import shutil
import signal
import stat
import subprocess

import pytest

from arrion.sut import ActsParser
from arrion.sut.checkers import SatForbiddenTuplChecker
from arrion.sut.file_text import excerpt
from arrion.sut.model_writers import ModelNotWritable
from arrion.val.validate import validate_test_suite
from outside import lacking
from test_sut_parsers import UNUSUAL_MODELS
from test_sut_writers import model_of

ROOT = pathlib.Path(__file__).resolve().parents[1]
# PICT's public source ships with the tests, so that a clone runs them.
PICT_SOURCE = ROOT / "tests" / "peers" / "pict"
REFUSAL = "Cannot write the model as PICT text: "
# What PICT trims around names and values.
BLANKS = ("\t\n\v\f\r \u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
          "\u2008\u2009\u200a\u2028\u2029\u205f\u3000")


# A PICT run on these small models takes well under a second and the build
# about 10 s on 2 cores; a run still going after its limit has hung.
RUN_LIMIT = 60
BUILD_LIMIT = 900


def run_limited(args, limit, what, context=""):
    """The finished run of `args`.  One still running after `limit`
    seconds is killed with all it started, and the test fails naming
    `what`, the command and `context`."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
    hung = False
    try:
        out, err = child.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        hung = True
    finally:
        if child.returncode is None:
            # Hung, or the test interrupted: nothing the run started
            # outlives it.
            os.killpg(child.pid, signal.SIGKILL)
            out, err = child.communicate()
    if hung:
        pytest.fail(what + " still running after " + str(limit)
                    + " s, killed: " + shlex.join(args) + "\n" + context,
                    pytrace=False)
    return subprocess.CompletedProcess(args, child.returncode, out, err)


def compiler_program():
    """The program that make starts for $(CXX): its default g++, or the
    first word of CXX as the shell reads it, which may be a launcher such
    as ccache that runs the compiler named after it.  None where the shell
    finds no command there, which the build then shows."""
    try:
        words = shlex.split(os.environ.get("CXX", "g++"))
    except ValueError:
        return None
    # Leading NAME=value words set the command's environment.
    while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", words[0],
                                 re.DOTALL):
        words.pop(0)
    return words[0] if words else None


@pytest.fixture(scope="session")
def pict(tmp_path_factory):
    if not PICT_SOURCE.is_dir():
        lacking("no PICT source in " + str(PICT_SOURCE))
    for tool in ("make", compiler_program()):
        if tool is not None and shutil.which(tool) is None:
            lacking("no " + tool + " to build PICT with"
                    + (" (CXX=" + shlex.quote(os.environ["CXX"]) + ")"
                       if "CXX" in os.environ else ""))
    folder = tmp_path_factory.mktemp("peer") / "pict"
    shutil.copytree(PICT_SOURCE, folder)
    for path in [folder, *folder.rglob("*")]:
        path.chmod(path.stat().st_mode | stat.S_IWUSR)
    jobs = len(os.sched_getaffinity(0))
    build = run_limited(["make", "-C", str(folder), "-j" + str(jobs),
                         "pict"], BUILD_LIMIT, "building PICT")
    if build.returncode != 0:
        pytest.fail("building PICT failed with status "
                    + str(build.returncode) + ":\n"
                    + build.stdout.decode(errors="replace")
                    + build.stderr.decode(errors="replace"), pytrace=False)
    return folder / "pict"


def written_or_refused(pict, tmp_path, model):
    """Run the model's PICT text through PICT at strengths 2 and 3, or
    check that the model is refused naming one of its names or values.
    Returns whether it was written."""
    model.text_encoding = "utf-8"
    path = tmp_path / "model.txt"
    try:
        model.to_pict_format(path)
    except ModelNotWritable as err:
        message = str(err)
        assert message.startswith(REFUSAL)
        named = [name for name in model.params_names]
        named += [value for name in model.params_names
                  for value in model.params_values[name]]
        assert any("'" + excerpt(str(text)) + "'" in message
                   for text in named), message
        return False
    checker = SatForbiddenTuplChecker(model)
    if not checker.is_allowed([]):
        return True
    for strength in (2, 3):
        if strength <= model.n_params:
            check_suite(pict, path, model, strength)
    return True


def check_suite(pict, path, model, strength):
    text = path.read_text(encoding="utf-8")
    run = run_limited([str(pict), str(path), "/o:" + str(strength)],
                      RUN_LIMIT, "PICT at strength " + str(strength),
                      "model text:\n" + text)
    assert run.returncode == 0, (text, run.stderr)
    # PICT warns only of values that no allowed test takes, and of a
    # literal of a one-valued parameter; the coverage check below fails if
    # it left out any other value.
    for line in run.stderr.decode("utf-8").splitlines():
        assert line.startswith(("Constraints Warning: Restrictive "
                                "constraints.", "  ",
                                "Constraints Warning: All or no values "
                                "satisfy relation")), (text, line)
    header, *rows = run.stdout.decode("utf-8").split("\n")[:-1]
    names = [str(name) for name in model.params_names]
    assert header.split("\t") == [name.strip(BLANKS) for name in names]
    tests = []
    for row in rows:
        cells = row.split("\t")
        assert len(cells) == len(names), (text, row)
        test = []
        for name, cell in zip(model.params_names, cells):
            read = [str(value).strip(BLANKS)
                    for value in model.params_values[name]]
            assert read.count(cell) == 1, (text, row, cell)
            test.append(read.index(cell))
        tests.append(test)
    validate_test_suite(model, tests, strength)


# Models PICT misread or refused as the writer wrote them, or that the
# writer refused though PICT can read them: each is written and run, or
# refused with a message naming what PICT would make of it.
CASES = [
    # Values equal but for case, where a constraint names one.
    ({"Speed unit": ["Mb/s", "MB/s", "kB/s"], "Limit": ["1", "10", "100"]},
     [[(0, 1, False), (1, 0, True)]],
     "values 'MB/s' and 'Mb/s' of parameter 'Speed unit' are one value to "
     "a PICT constraint: PICT compares values without case"),
    ({"Unit": ["Mb/s", "MB/s", "kB/s"], "Limit": ["1", "10"]},
     [[(0, 2, False), (1, 0, True)]], None),
    # Bracketed numbers PICT would read as weights; references.
    ({"Size": ["Size (12)", "x (2)", "(1)", "Edge (new)", "y ( 3 )"],
      "B": ["p", "q"], "C": ["1", "2"]},
     [[(0, 0, False), (1, 0, True)], [(0, 2, False), (2, 1, True)]], None),
    ({"B": ["1", "2"], "A": ["<B>", "<b>", "<C>"], "C": ["x", "y"]},
     [[(0, 0, False), (1, 2, True)]], None),
    # Lines PICT reads as a comment, a sub-model or a constraint.
    ({"#A": ["a", "b"], "B": ["1", "2"]}, [[(0, 0, True), (1, 0, True)]],
     "the declaration of parameter '#A' ('#A: a,b') reads as a comment"),
    ({"{A}": ["a", "b"], "B": ["1", "2"]}, [],
     "the declaration of parameter '{A}' ('{A}: a,b') reads as a sub-model"),
    ({"{A": ["a", "b"], "B": ["1", "2"]}, [[(0, 1, True), (1, 1, True)]],
     None),
    ({"If": ["[x]", "y"], "B": ["1", "2"]}, [],
     "the declaration of parameter 'If' ('If: [x],y') reads as a "
     "constraint"),
    ({"A@2": ["a", "b"], "B": ["1", "2"]}, [],
     "parameter name 'A@2' reads as parameter 'A' with its own order '2'"),
    ({"$A": ["a", "b"], "B": ["1", "2"]}, [],
     "parameter name '$A' starts with '$'"),
    # Tabs, line breaks and blanks.
    ({"A\tB": ["a", "b"], "C": ["1", "2"]}, [],
     "parameter name 'A\tB' holds a tab"),
    ({"A": ["a\tb", "c"], "C": ["1", "2"]}, [],
     "value 'a\tb' of parameter 'A' holds a tab"),
    ({"A": ["a\nb", "c"], "C": ["1", "2"]}, [],
     "value 'a\nb' of parameter 'A' holds a line break"),
    ({"A": ["a", " a", "b"], "C": ["1", "2"]}, [],
     "values 'a' and ' a' of parameter 'A' are one value to PICT"),
    ({" A ": [" a", "b "], "C": ["1", "2"]}, [[(0, 0, False), (1, 0, True)],
                                            [(0, 1, True)]], None),
    ({"A": ["a", "b"], "a": ["1", "2"]}, [],
     "parameter names 'A' and 'a' are one name to PICT"),
    # Escapes in a constraint's quoted value and bracketed name.
    ({"Path": ["a\\b", "x\\", "c"], "B": ["1", "2"]},
     [[(0, 0, False), (1, 0, True)], [(0, 1, False), (1, 1, True)]], None),
    ({"Rim": ['16" steel', '17" alloy'], "B": ["1", "2"]},
     [[(0, 0, False), (1, 0, True)]], None),
    ({"Max size [MB]": ["1", "2"], "Max\\]": ["a", "b"]},
     [[(0, 0, False), (1, 0, True)]], None),
    # Numbers as PICT reads them.
    ({"A": ["0x1f", "2"], "B": ["1", "2"]}, [[(0, 0, False), (1, 0, True)]],
     None),
    ({"A": ["inf", "1", "2"], "B": ["1", "2"]},
     [[(0, 1, False), (1, 0, True)]], None),
    ({"A": ["inf", "1", "2"], "B": ["1", "2"]},
     [[(0, 0, False), (1, 0, True)]],
     "value 'inf' of parameter 'A' is a number PICT finds equal to no value"),
    ({"A": ["1e999", "2"], "B": ["1", "2"]}, [[(0, 0, False), (1, 0, True)]],
     None),
    # strtod's NaN with its characters.
    ({"A": ["nan(1)", "1", "2"], "B": ["1", "2"]},
     [[(0, 1, False), (1, 0, True)]], None),
    ({"A": ["a", "NaN(x)"], "B": ["1", "2"]}, [[(0, 1, False), (1, 0, True)]],
     None),
    ({"A": ["nan(1)", "1", "2"], "B": ["1", "2"]},
     [[(0, 0, False), (1, 0, True)]],
     "value 'nan(1)' of parameter 'A' is a number PICT finds equal to no "
     "value"),
    ({"A": ["1", "01", "2"], "B": ["1", "2"]},
     [[(0, 2, False), (1, 0, True)]], None),
    ({"A": ["1", "01", "2"], "B": ["1", "2"]},
     [[(0, 0, False), (1, 0, True)]],
     "values '1' and '01' of parameter 'A' are one value to a PICT "
     "constraint: they are the same number"),
]


@pytest.mark.parametrize("values_of, triples, refusal", CASES)
def test_models_run_through_pict_or_refused(pict, tmp_path, values_of,
                                             triples, refusal):
    model = model_of(values_of, triples)
    if refusal is None:
        assert written_or_refused(pict, tmp_path, model)
    else:
        with pytest.raises(ModelNotWritable, match="^" + REFUSAL) as err:
            model.to_pict_format(tmp_path / "model.txt")
        assert refusal in str(err.value)


READER_MODELS = ([text for text, expected in UNUSUAL_MODELS
                  if not isinstance(expected, str)]
                 + [path.read_text(encoding="utf-8")
                    for path in sorted((ROOT / "examples").glob("*.acts"))])


@pytest.mark.parametrize("text", READER_MODELS)
def test_reader_and_example_models(pict, tmp_path, text):
    model = ActsParser().parse_file(io.StringIO(text))
    written_or_refused(pict, tmp_path, model)


# Characters PICT's model text gives a meaning to, or trims, or compares
# without case.
ALPHABET = [" ", "\t", "#", "{", "}", "[", "]", '"', "\\", "(", ")", "1",
            "2", "0", "~", "|", ",", ":", "<", ">", "a", "A", "b", "B", "=",
            "@", "$", "i", "F", ".", "e", "x"]
NUMBERS = ["1", "01", "2", "-0", "0", "1e999", "0x1f", "inf", "3.5", "+2",
           "nan(1)"]


def random_text(rng, numbers):
    if numbers:
        return rng.choice(NUMBERS)
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 4)))


def random_values(rng, n, numbers=False):
    texts = []
    while len(texts) < n:
        text = random_text(rng, numbers)
        if text not in texts:
            texts.append(text)
    return texts


def test_random_models_run_through_pict_or_refused(pict, tmp_path):
    rng = random.Random(59)
    written = 0
    for _ in range(600):
        names = random_values(rng, rng.randint(2, 4))
        values_of = {name: random_values(rng, rng.randint(1, 3),
                                         rng.random() < 0.3)
                     for name in names}
        triples = []
        for _ in range(rng.randint(0, 3)):
            params = rng.sample(range(len(names)), rng.randint(1, 2))
            triples.append([(p, rng.randrange(len(values_of[names[p]])),
                             rng.random() < 0.5) for p in params])
        model = model_of(values_of, triples)
        written += written_or_refused(pict, tmp_path, model)
    assert written > 100
