"""Seeded mutants of model and suite files, run through the command in
process, each judged against a brute-force oracle.

Run as a program by the mutation test (in a child process with a memory
limit): ``python reader_mutants.py SEED COUNT WORKDIR RESULTS``.  For each
mutant it writes one JSON line to RESULTS before (``start``) and after
(``outcome``) the run, so that a child that dies or hangs still names the
mutant it was on.
"""
import contextlib
import csv
import io
import itertools
import json
import locale
import os
import random
import signal
import sys
import traceback
from pathlib import Path

FIXTURES = Path(__file__).parent / "fixtures" / "cli"
SECONDS_PER_MUTANT = 20

# Oracle limits: larger models are judged by the validator alone.
MAX_FULL_TESTS = 20000
MAX_AUX_VARS = 8

# Text fragments that readers treat specially, for insertions.
FRAGMENTS = [b",", b":", b"(", b")", b"[", b"]", b"==", b"!=", b"||", b"0",
             b"-", b"9", b"10000000", b"99999999", b" ", b"\n", b"c ", b"p ",
             b"*", b'"', b"\xff", b"\xc3", b"&&", b"\r", b"\t",
             b"\xef\xbb\xbf"]

WS_SUITE = b"A,B,C,D\na0,b0,c0,d0\na1,b1,c1,d1\n*,b0,c1,d2\n"

# Models to mutate, by format.
BASES = {
    "acts": [(FIXTURES / "small.acts").read_bytes(),
             b"[Parameter]\nA (enum) : a\nB (enum) : b0, b1\n"
             b"C (enum) : c0, c1\n[Constraint]\nA != a || B == b0\n"],
    "arrion": [(FIXTURES / "small.arrion").read_bytes(),
               (FIXTURES.parent / "sut" / "aux_var.arrion").read_bytes(),
               b"c A: 1\nc B: 2,-2\nc C: 3,-3\np cnf 3 1\n-1 2 0\n"],
}


class MutantTimeout(BaseException):
    """Raised by the alarm; a BaseException, so that the command's own
    error handling cannot take it for an ordinary failure."""


def mutate(data, rng):
    """One to three random edits of the bytes of a file."""
    for _ in range(rng.randint(1, 3)):
        data = _edit(data, rng)
    return data


def _edit(data, rng):
    lines = data.split(b"\n")
    kind = rng.randrange(8)
    pos = rng.randrange(len(data) + 1)
    if kind == 0 and len(lines) > 1:
        del lines[rng.randrange(len(lines))]
        return b"\n".join(lines)
    if kind == 1:
        i = rng.randrange(len(lines))
        lines.insert(rng.randrange(len(lines) + 1), lines[i])
        return b"\n".join(lines)
    if kind == 2 and len(lines) > 1:
        i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
        lines[i], lines[j] = lines[j], lines[i]
        return b"\n".join(lines)
    if kind == 3:
        return data[:pos] + data[pos + 1:]
    if kind == 4:
        return data[:pos] + rng.choice(FRAGMENTS) + data[pos:]
    if kind == 5:
        return data[:pos]
    if kind == 6:
        # A number replaced by another, possibly huge or negative.
        digits = [i for i, b in enumerate(data) if 48 <= b <= 57]
        if digits:
            i = rng.choice(digits)
            new = rng.choice([b"0", b"1", b"7", b"-3", b"10000000",
                              b"99999999", b"4294967297"])
            return data[:i] + new + data[i + 1:]
    return data[:pos] + bytes([rng.randrange(256)]) + data[pos + 1:]


# --- oracle ---------------------------------------------------------------

def allowed_full_tests(model):
    """Every full test the constraints allow, by enumeration, or None when
    the model is too large to enumerate."""
    domains = model.params_domains
    n_full = 1
    for d in domains:
        n_full *= d
    if n_full > MAX_FULL_TESTS:
        return None
    lits = [[model.x(0, p, v) for v in range(d)]
            for p, d in enumerate(domains)]
    value_vars = {abs(lit) for row in lits for lit in row}
    clauses = model.constraints.clauses
    aux = sorted({abs(lit) for c in clauses for lit in c} - value_vars)
    if len(aux) > MAX_AUX_VARS:
        return None
    allowed = []
    for test in itertools.product(*(range(d) for d in domains)):
        truth = {}
        consistent = True
        for p, v in enumerate(test):
            for w, lit in enumerate(lits[p]):
                value = (w == v) == (lit > 0)
                if truth.setdefault(abs(lit), value) != value:
                    consistent = False
        if not consistent:
            continue
        for bits in itertools.product([False, True], repeat=len(aux)):
            full = dict(truth)
            full.update(zip(aux, bits))
            if all(any(full[abs(lit)] == (lit > 0) for lit in c)
                   for c in clauses):
                allowed.append(test)
                break
    return allowed


def suite_fault(model, suite, strength):
    """What is wrong with `suite` (rows of value indexes, None for open),
    or None when it is a covering array of the model."""
    allowed = allowed_full_tests(model)
    if allowed is None:
        return None
    for test in suite:
        pairs = [(p, v) for p, v in enumerate(test) if v is not None]
        if not any(all(full[p] == v for p, v in pairs) for full in allowed):
            return "forbidden test " + repr(test)
    required = {tupl for full in allowed
                for tupl in itertools.combinations(enumerate(full), strength)}
    covered = set()
    for test in suite:
        pairs = [(p, v) for p, v in enumerate(test) if v is not None]
        covered.update(itertools.combinations(pairs, strength))
    missing = required - covered
    if missing:
        return "uncovered tuple " + repr(sorted(missing)[0])
    return None


def read_suite(model, path):
    """A CSV suite read independently of the loader under test."""
    value_of = [{str(name): v for v, name in
                 enumerate(model.params_values[model.params_names[p]])}
                for p in range(model.n_params)]
    rows = []
    # The suite is written, and read, in the encoding the model was read
    # in; a byte-order mark says UTF-8.
    data = Path(path).read_bytes()
    encoding = model.text_encoding or locale.getpreferredencoding(False)
    text = data.decode("utf-8" if data.startswith(b"\xef\xbb\xbf")
                       else encoding)
    # Standard CSV, a byte-order mark before the header skipped.
    text = io.StringIO(text.removeprefix("\ufeff"), newline="")
    lines = [cells for cells in csv.reader(text, strict=True) if cells]
    for cells in lines[1:]:
        if len(cells) != model.n_params:
            raise ValueError("row of " + str(len(cells)) + " cells")
        rows.append([None if cell == "*" and cell not in value_of[p]
                     else value_of[p][cell] for p, cell in enumerate(cells)])
    return rows


# --- one mutant -----------------------------------------------------------

def run_command(argv):
    """The command in process: (status, standard output, error text)."""
    from arrion.cli.__main__ import get_parser
    out, err = io.StringIO(), io.StringIO()
    status = 0
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            args = get_parser().parse_args(argv)
            args.run_command(args)
        except SystemExit as stop:
            status = stop.code
        except Exception as error:
            status = 1
            err.write("".join(traceback.format_exception_only(error)))
    return status, out.getvalue(), err.getvalue()


def judge(kind, index, rng, workdir):
    """Run one mutant: (exit status, None when it behaved or else what
    went wrong)."""
    from arrion.sut import ActsParser, ArrionParser
    folder = workdir / str(index)
    folder.mkdir()
    out_file = folder / "out.csv"
    if kind == "csv":
        model_file = FIXTURES / "small.acts"
        bad_file = folder / "ws" / "0.csv"
        bad_file.parent.mkdir()
        bad_file.write_bytes(mutate(WS_SUITE, rng))
        argv = ["DIVEZ-its", str(model_file), "--ws-csv-folder",
                str(bad_file.parent)]
    else:
        model_file = bad_file = folder / ("m." + kind)
        bad_file.write_bytes(mutate(rng.choice(BASES[kind]), rng))
        command = "DIVEZ-its" if index % 3 == 0 else "IPOG"
        argv = [command, str(model_file)]
    argv += ["--out-file", str(out_file)]

    status, stdout, errors = run_command(argv)
    if status != 0:
        if str(bad_file) not in errors:
            return status, "exit without the file name: " + errors[-300:]
        return status, None
    if "VALIDATION OK" not in stdout:
        return status, "no validation: " + stdout[-300:]
    parser = ActsParser() if str(model_file).endswith(".acts") \
        else ArrionParser()
    with contextlib.redirect_stdout(io.StringIO()):
        model = parser.parse_file(str(model_file))
    try:
        suite = read_suite(model, out_file)
        if kind == "csv":
            suite += read_suite(model, bad_file)
    except (ValueError, KeyError, csv.Error) as err:
        return status, "suite accepted but not readable: " + repr(err)
    return status, suite_fault(model, suite, 2)


def main(seed, count, workdir, results):
    signal.signal(signal.SIGALRM, _alarm)
    workdir = Path(workdir)
    kinds = ["acts", "arrion", "csv"]
    with open(results, "a") as log:
        for index in range(count):
            kind = kinds[index % len(kinds)]
            rng = random.Random(seed * 1000003 + index)
            log.write(json.dumps({"start": index, "kind": kind}) + "\n")
            log.flush()
            signal.alarm(SECONDS_PER_MUTANT)
            status = None
            try:
                status, fault = judge(kind, index, rng, workdir)
            except MutantTimeout:
                fault = "no end within " + str(SECONDS_PER_MUTANT) + " s"
            except BaseException as error:
                fault = "harness: " + "".join(
                    traceback.format_exception_only(error))
            finally:
                signal.alarm(0)
            log.write(json.dumps({"outcome": index, "kind": kind,
                                  "status": status, "fault": fault}) + "\n")
            log.flush()


def _alarm(signum, frame):
    raise MutantTimeout()


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4])
