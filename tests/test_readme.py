"""The README's shell examples, run in order as a new user runs them.

Every fenced `sh` block runs as one script from a clean copy of what the
examples need, with `arrion` on the path pointing at the tree under test.
A plain fenced block that directly follows it quotes what it prints: each
quoted line must appear in the output (`...` stands for left-out text; a
line of `...` alone for left-out lines). Paths under /tmp are moved into the
test's own folder, so that parallel runs cannot meet. What an example
starts in the background (the parallel master's jobs) must end too.

Messages that the prose quotes (errors mostly) are run from a table of
commands that print them, and must be printed as quoted.
"""
import os
import re
import shutil
import signal
import subprocess
import textwrap
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from outside import TOOLS_BIN, real_program
from support import child_env, write_executable

PROJECT_ROOT = Path(__file__).resolve().parents[1]
README = PROJECT_ROOT / "README.md"
# What of the clone the examples use.
CLONE_PARTS = ("examples", "scripts")

FENCE = re.compile(r"^\s*```(\S*)\s*$")
HEADING = re.compile(r"^(#+)\s+(.*)$")
TMP_PATH = re.compile(r"/tmp/(?=\w)")
BACKTICKED_PATH = re.compile(r"`(/[^`\s]+)`")
ELLIPSIS = re.compile(r"\.\.\.|\u2026")

# Lines whose figures depend on the machine or its load: compared with the
# digits left out.
VOLATILE = ("c Memory consumption", "c Elapsed time:", "c Executing ")
# Outside programs an example may need; absent ones skip it (or fail in CI).
OUTSIDE_PROGRAMS = ("rc2.py", "java")

SKIPPED = [
    (lambda block: re.search(r"^\s*make\b", block.text, re.M),
     "sets up the machine and installs the package (make demo / make test)"),
    (lambda block: re.search(r"slurm|squeue", block.text, re.I),
     "needs a running Slurm cluster; test_outside_slurm.py runs the "
     "scripts on one"),
]

RUN_LIMIT = 180
# The parallel master polls for its jobs every second instead of every 30.
POLL_SECONDS = "1"


@dataclass
class Block:
    info: str
    text: str
    line: int
    headings: list
    prose_before: str = ""
    prose_after: str = ""


@dataclass
class Example:
    block: Block
    quoted: list = field(default_factory=list)


def read_blocks(text):
    """The fenced blocks of a Markdown text, with the prose around them."""
    blocks, headings, prose = [], [], []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            heading = HEADING.match(lines[i])
            if heading:
                level = len(heading.group(1))
                headings = headings[:level - 1] + [heading.group(2)]
            prose.append(lines[i])
            i += 1
            continue
        start = i + 1
        i = start
        while i < len(lines) and not FENCE.match(lines[i]):
            i += 1
        if blocks:
            blocks[-1].prose_after = "\n".join(prose)
        blocks.append(Block(fence.group(1), textwrap.dedent(
            "\n".join(lines[start:i])), start, list(headings),
            "\n".join(prose)))
        prose = []
        i += 1
    if blocks:
        blocks[-1].prose_after = "\n".join(prose)
    return blocks


def read_examples(text):
    """The `sh` blocks in order, each with the lines that the plain block
    right after it quotes. A block that begins with "#!" is a script that
    the prose names by its path: it is kept as a Block to be saved."""
    examples = []
    blocks = read_blocks(text)
    for n, block in enumerate(blocks):
        if block.info != "sh":
            continue
        example = Example(block)
        following = blocks[n + 1] if n + 1 < len(blocks) else None
        if following is not None and following.info == "" \
                and not block.text.startswith("#!"):
            example.quoted = [line.rstrip() for line in
                              following.text.splitlines()
                              if line.strip() and not
                              ELLIPSIS.fullmatch(line.strip())]
        examples.append(example)
    return examples


def line_matches(pattern, line):
    """Whether `line` is the quoted `pattern`, where "..." stands for any
    text."""
    if pattern.startswith(VOLATILE):
        pattern, line = re.sub(r"\d", "", pattern), re.sub(r"\d", "", line)
    parts = ELLIPSIS.split(pattern)
    if len(parts) == 1:
        return line == pattern
    if not (line.startswith(parts[0]) and line.endswith(parts[-1])
            and len(line) >= len(parts[0]) + len(parts[-1])):
        return False
    at = len(parts[0])
    for part in parts[1:-1]:
        at = line.find(part, at, len(line) - len(parts[-1]))
        if at < 0:
            return False
        at += len(part)
    return True


def missing_lines(quoted, output):
    """The quoted lines that no line of `output` matches; each output line
    answers for one quoted line only."""
    unused = [line.rstrip() for line in output.splitlines()]
    missing = []
    for pattern in quoted:
        for i, line in enumerate(unused):
            if line is not None and line_matches(pattern, line):
                unused[i] = None
                break
        else:
            missing.append(pattern)
    return missing


def in_tmp(text, tmp_root):
    return TMP_PATH.sub(str(tmp_root) + "/", text)


def script_path(block):
    """The path under which the prose around a script block names it."""
    for prose in (block.prose_before.split("\n\n")[-1],
                  block.prose_after.split("\n\n")[0]):
        found = BACKTICKED_PATH.search(prose)
        if found:
            return found.group(1)
    raise AssertionError("README line %d: script block without a path in "
                         "the prose around it" % block.line)


def run_script(script, cwd, env, groups):
    """(status, stdout + stderr) of one example; a run beyond the limit is
    ended with all it started. Its process group joins `groups`: what it
    started in the background (the parallel master's jobs) may go on."""
    child = subprocess.Popen(["sh", "-e", "-c", script], cwd=cwd, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
    groups.append(child.pid)
    try:
        out, err = child.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail("example still running after %ds:\n%s\n%s"
                    % (RUN_LIMIT, script, out + err))
    return child.returncode, out + err


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.fixture
def example_groups():
    """Process groups of the examples; at the end none may be left: what is
    still running after the limit is killed, and the test fails."""
    groups = []
    yield groups
    deadline = time.monotonic() + RUN_LIMIT
    while any(map(group_alive, groups)) and time.monotonic() < deadline:
        time.sleep(0.2)
    left = [pgid for pgid in groups if group_alive(pgid)]
    for pgid in left:
        os.killpg(pgid, signal.SIGKILL)
    assert not left, "processes of the examples still running"


def needs_outside(text, scripts):
    """The outside programs that an example runs, itself or through a
    script it calls."""
    texts = [text] + [body for path, body in scripts.items() if path in text]
    return [program for program in OUTSIDE_PROGRAMS
            if any(re.search(r"(^|[\s/])" + re.escape(program) + r"\b", t)
                   for t in texts)]


@pytest.fixture
def clone(tmp_path):
    """A clean folder holding what the examples need, the environment that
    puts this tree's `arrion` on the path, and the folder standing for
    /tmp."""
    work = tmp_path / "clone"
    work.mkdir()
    for part in CLONE_PARTS:
        shutil.copytree(PROJECT_ROOT / part, work / part)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(bin_dir / "arrion", """
        from arrion.cli.__main__ import main
        main()
    """)
    tmp_root = tmp_path / "tmp"
    tmp_root.mkdir()
    env = dict(child_env(), ARRION_TEST_POLL_SECONDS=POLL_SECONDS)
    # Outside programs that setup.sh builds itself are found as the tests
    # find them.
    env["PATH"] = os.pathsep.join([str(bin_dir), env.get("PATH", ""),
                                   str(TOOLS_BIN)])
    return work, env, tmp_root


def test_readme_examples_run_and_print_what_they_quote(clone,
                                                       example_groups):
    work, env, tmp_root = clone
    examples = read_examples(README.read_text())
    scripts, ran, checked, skipped = {}, [], 0, []
    for example in examples:
        block = example.block
        where = "README line %d" % block.line
        reason = next((why for rule, why in SKIPPED if rule(block)), None)
        if reason:
            skipped.append("%s: %s" % (where, reason))
            continue
        if block.text.startswith("#!"):
            path = Path(in_tmp(script_path(block), tmp_root))
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(block.text + "\n")
            path.chmod(0o755)
            scripts[str(path)] = block.text
            continue
        script = in_tmp(block.text, tmp_root)
        for program in needs_outside(script, scripts):
            real_program(program)
        status, output = run_script(script, work, env, example_groups)
        assert status == 0, "%s: status %d\n%s\n%s" % (where, status,
                                                      block.text, output)
        quoted = [in_tmp(line, tmp_root) for line in example.quoted]
        missing = missing_lines(quoted, output)
        assert not missing, "%s: quoted lines not printed: %r\n%s\n%s" % (
            where, missing, block.text, output)
        ran.append("%s: %d quoted lines" % (where, len(quoted)))
        checked += len(quoted)
    # A change of the README's layout must not leave this test with nothing
    # to check.
    assert ran and checked, "no runnable example found in the README"
    print("\n".join(["ran:"] + ran + ["skipped:"] + skipped))


# Messages that the README quotes in its prose, each with commands that
# print it (run as the examples are, from the clone, after the README's
# scripts are saved) and the status they end with. A quote must stand in the
# README as it is, line breaks aside, and in what the commands print;
# "..." and a "<name>" stand for any text there. DEMO stands for the
# README's scratch folder, which the test keeps in its own temporary one.
DEMO = "{demo}"
QUOTED_MESSAGES = [
    ("Lower bound '12' must be lower or equal than ub '5'",
     "arrion zedado-ruze examples/webshop.acts --ub 5", 1),
    ("c The time-out of 3 s is too short: the set-up takes 3 s of it "
     "(encoding 1 s, margin 2 s), so no time is left for MaxSAT",
     "arrion zedado-ruze examples/webshop.acts --ub 16 --timeout 3", 0),
    ("ValueError: No test suite file (*.csv) in the folder '{demo}/ws'",
     "mkdir -p {demo}/ws\n"
     "arrion DIVEZ-its examples/webshop.acts --ws-csv-folder {demo}/ws",
     1),
    ("Test suite file 'ws/0.csv', line 3 is not utf-8 text, the encoding of "
     "its model: byte 0xff cannot be read",
     "mkdir ws\n"
     "printf 'Browser,OS,Payment,Shipping,Account,Language\\n"
     "Chrome,Windows,Card,Standard,Guest,EN\\n\\377\\n' > ws/0.csv\n"
     "arrion DIVEZ-its examples/webshop.acts --ws-csv-folder ws", 1),
    ("c Chunk size for 0.001GB: 2497",
     "arrion DIVEZ-its examples/webshop.acts --max-mem-GB 0.001", 0),
    ("c [REFINE] Improved UB (before: 15; now: 13; start index: 0)",
     "arrion DIVEZ-its examples/webshop.acts --maxsat-timeout 5 "
     "--min-free-tests 3", 0),
    ("NotImplementedError: Refinement not implemented yet in Fast pool",
     "arrion DIVEZ-its examples/webshop.acts --pool-impl fast "
     "--maxsat-timeout 5", 1),
    ("NotImplementedError: Warm start not implemented yet for Fast pool",
     "mkdir -p {demo}/ws\ncp examples/webshop.acts {demo}/ws/part.csv\n"
     "arrion DIVEZ-its examples/webshop.acts --pool-impl fast "
     "--ws-csv-folder {demo}/ws", 1),
    ("NotImplementedError: Warm start not implemented yet for --impl orig",
     "mkdir -p {demo}/ws\ncp examples/webshop.acts {demo}/ws/part.csv\n"
     "arrion DIVEZ-its examples/webshop.acts --impl orig "
     "--ws-csv-folder {demo}/ws", 1),
    ("Invalid format '<x>'. Supported formats are ['acts', 'arrion']",
     "cp examples/webshop.acts {demo}-model.txt\n"
     "arrion IPOG {demo}-model.txt", 255),
    ("standard output is closed; give --out-file",
     "arrion IPOG examples/webshop.acts >&-", 1),
    ("Cannot write to standard output: it is closed",
     "arrion --version >&-", 1),
    ("Out of memory while starting arrion: ...",
     "ulimit -v 60000\narrion IPOG examples/webshop.acts", 1),
    ("ERROR: Pool size cannot be None in parallel mode",
     "arrion DIVEZ-its examples/webshop.acts --parallel-num-pools 1 "
     "--submitter-script /bin/true", 255),
    ("ERROR: Submitter script cannot be None in parallel mode",
     "arrion DIVEZ-its examples/webshop.acts --parallel-num-pools 1 "
     "--max-pool-size 20", 255),
    ("ERROR: Output folder does not exist: '<folder>'",
     "arrion DIVEZ-its examples/webshop.acts --parallel-num-pools 1 "
     "--max-pool-size 20 --submitter-script /bin/true "
     "--out-folder {demo}/none", 1),
    ("ERROR: Submitter script could not be run for job-0: [Errno 13] "
     "Permission denied: '<script>'",
     "mkdir -p {demo}/par\nprintf '#!/bin/sh\\n' > {demo}/submit.sh\n"
     "arrion DIVEZ-its examples/webshop.acts --parallel-num-pools 1 "
     "--max-pool-size 20 --submitter-script {demo}/submit.sh "
     "--out-folder {demo}/par\ntest ! -e {demo}/par/webshop-s2-1", 1),
    # The README's local run, merged, then run again into its folder.
    ("ERROR: Instance folder exists already (every job of its run has "
     "ended: merge it first (scripts/merge-jobs.sh) if you have not, then "
     "remove the folder to run again): '{demo}/par/webshop-s2-1'",
     "chmod +x {demo}/submit-local.sh\nmkdir -p {demo}/par\n"
     "run() {\n"
     "  arrion DIVEZ-its examples/webshop.acts -t 2 --max-pool-size 20 "
     "--parallel-num-pools 2 --max-parallel-jobs 2 --out-folder {demo}/par "
     "--submitter-script {demo}/submit-local.sh\n}\n"
     "run\nscripts/merge-jobs.sh {demo}/par/webshop-s2-1 {demo}/all.csv\n"
     "run", 1),
    ("merge-jobs: cannot write '{demo}/par/webshop-s2-1/0.csv': it is the "
     "same file as job-0's CSV file '{demo}/par/webshop-s2-1/0.csv', which "
     "the merge reads",
     "chmod +x {demo}/submit-local.sh\nmkdir -p {demo}/par\n"
     "arrion DIVEZ-its examples/webshop.acts -t 2 --max-pool-size 20 "
     "--parallel-num-pools 2 --max-parallel-jobs 2 --out-folder {demo}/par "
     "--submitter-script {demo}/submit-local.sh\n"
     "scripts/merge-jobs.sh {demo}/par/webshop-s2-1 {demo}/all.csv\n"
     "scripts/merge-jobs.sh {demo}/par/webshop-s2-1 "
     "{demo}/par/webshop-s2-1/0.csv", 1),
    ("merge-jobs: cannot write '{demo}/par/webshop-s2-1/3.csv': it is "
     "job-3's CSV file '{demo}/par/webshop-s2-1/3.csv' (not there yet), "
     "which the merge reads",
     "mkdir -p {demo}/par/webshop-s2-1/logs\n"
     "echo 4 > {demo}/par/webshop-s2-1/job-count\n"
     "scripts/merge-jobs.sh {demo}/par/webshop-s2-1 "
     "{demo}/par/webshop-s2-1/3.csv", 1),
    ("ERROR: --out-file cannot be given in parallel mode: the master writes "
     "no suite; scripts/merge-jobs.sh merges the jobs' suites into one file",
     "mkdir -p {demo}/par\n"
     "arrion DIVEZ-its examples/webshop.acts -t 2 --out-file {demo}/x.csv "
     "--max-pool-size 20 --parallel-num-pools 1 --out-folder {demo}/par "
     "--submitter-script {demo}/submit-local.sh", 1),
    ("Cannot write the output file 'link.csv': it is the same file as the "
     "model file 'model.acts', which the command reads",
     "cp examples/webshop.acts model.acts\nln -s model.acts link.csv\n"
     "arrion IPOG model.acts --out-file link.csv", 1),
    ("Cannot write the output file 'ws/new.csv': it is the same file as the "
     "warm-start file 'ws/new.csv', which the command reads",
     "mkdir ws\narrion IPOG examples/webshop.acts --out-file full.csv "
     ">/dev/null\nhead -n 6 full.csv > ws/part.csv\n"
     "arrion DIVEZ-its examples/webshop.acts --ws-csv-folder ws "
     "--out-file ws/new.csv > /dev/null\n"
     "arrion DIVEZ-its examples/webshop.acts --ws-csv-folder ws "
     "--out-file ws/new.csv", 1),
    ("Cannot write the output file 'in.cnf': it is the same file as the CNF "
     "formula 'in.cnf', which the command reads",
     "cp examples/cnf/r1.cnf in.cnf\n"
     "arrion ZOR-E in.cnf --n-params 8 --min-confl 0 --max-confl 50 "
     "--out in.cnf", 1),
    ("merge-jobs: cannot write 'outdir': it is a folder",
     "mkdir -p {demo}/inst outdir\necho 1 > {demo}/inst/job-count\n"
     "scripts/merge-jobs.sh {demo}/inst outdir", 1),
    ("Extension must be given when 'input' is a folder",
     "arrion ZOR-E examples/cnf --out {demo}/models", 2),
    ("Output is not a directory or already exists",
     "mkdir -p {demo}/models\n"
     "arrion ZOR-E examples/cnf --ext-glob '*.cnf' --out {demo}/models", 2),
    ("MaxSAT solver '{demo}/my-maxsat' cannot be run: its first line "
     "names the interpreter '/usr/local/bin/python9', which does not exist",
     "printf '#!/usr/local/bin/python9\\n' > {demo}/my-maxsat\n"
     "chmod +x {demo}/my-maxsat\n"
     "arrion zedado-ruze examples/webshop.acts --ub 16 "
     "--msat-path {demo}/my-maxsat", 1),
    ("MaxSAT solver 'mymaxsat' cannot be run: no program of that name is on "
     "the PATH (/usr/local/bin:...)",
     "PATH=/usr/local/bin:$PATH arrion zedado-ruze examples/webshop.acts "
     "--ub 16 --msat-path mymaxsat", 1),
    ("MaxSAT solver '{demo}/my-maxsat' wrote unreadable output: line 3: "
     "bad cost line: 'o twelve'",
     "printf '#!/bin/sh\\necho c\\necho c\\necho o twelve\\n' "
     "> {demo}/my-maxsat\nchmod +x {demo}/my-maxsat\n"
     "arrion zedado-ruze examples/webshop.acts --ub 16 "
     "--msat-path {demo}/my-maxsat", 1),
    ("MaxSAT solver '{demo}/my-maxsat' prints the model in the literal "
     "form (line 4: 'v -1 2 -3 ...'); this reads the bit-string form: give "
     "the program's option for it",
     "printf '#!/bin/sh\\necho c\\necho o 1\\necho c\\necho v -1 2 -3 4\\n' "
     "> {demo}/my-maxsat\nchmod +x {demo}/my-maxsat\n"
     "arrion zedado-ruze examples/webshop.acts --ub 16 "
     "--msat-path {demo}/my-maxsat", 1),
    ("c MaxSAT solver '{demo}/my-maxsat' found no suite of at most 16 "
     "tests (s UNSATISFIABLE)",
     "printf '#!/bin/sh\\necho s UNSATISFIABLE\\nexit 20\\n' "
     "> {demo}/my-maxsat\nchmod +x {demo}/my-maxsat\n"
     "arrion zedado-ruze examples/webshop.acts --ub 16 "
     "--msat-path {demo}/my-maxsat", 0),
    ("... its model line (line 4) is longer than 9096 characters, more than "
     "the formula's 2500 variables take",
     "cat > {demo}/my-maxsat <<'EOF'\n#!/bin/sh\necho c\necho c\n"
     "echo o 1\nprintf 'v %09200d\\n' 0\nEOF\n"
     "chmod +x {demo}/my-maxsat\n"
     "arrion zedado-ruze examples/webshop.acts --ub 16 "
     "--msat-path {demo}/my-maxsat", 1),
    ("c MaxSAT solver '{demo}/my-maxsat': its CPU-time limit is 7 s, not "
     "57 s: the hard limit of this process (ulimit -Ht) is 10 s",
     "printf '#!/bin/sh\\necho s UNKNOWN\\n' > {demo}/my-maxsat\n"
     "chmod +x {demo}/my-maxsat\nulimit -t 10\n"
     "arrion zedado-ruze examples/webshop.acts --ub 16 "
     "--msat-path {demo}/my-maxsat --timeout 60", 0),
    ("MaxSAT solver '{demo}/my-maxsat' failed with status 1:",
     "printf '#!/bin/sh\\necho invalid literal >&2\\nexit 1\\n' "
     "> {demo}/my-maxsat\nchmod +x {demo}/my-maxsat\n"
     "arrion zedado-ruze examples/webshop.acts --ub 16 "
     "--msat-path {demo}/my-maxsat", 1),
]

PLACEHOLDER = re.compile(r"\.\.\.|\u2026|<[^<>\s]+>")


def flat(text):
    """`text` with every run of blanks and line breaks as one blank."""
    return " ".join(text.split())


def quote_pattern(quote):
    return re.compile(".*?".join(re.escape(part)
                                 for part in PLACEHOLDER.split(quote)))


def save_scripts(tmp_root):
    """The README's scripts, saved where its prose names them."""
    for example in read_examples(README.read_text()):
        block = example.block
        if block.info == "sh" and block.text.startswith("#!"):
            path = Path(in_tmp(script_path(block), tmp_root))
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(block.text + "\n")
            path.chmod(0o755)


@pytest.mark.parametrize("quote, script, status", QUOTED_MESSAGES,
                         ids=[case[0][:40] for case in QUOTED_MESSAGES])
def test_readme_quotes_what_commands_print(clone, example_groups, quote,
                                           script, status):
    in_readme = re.escape(flat(quote)).replace(re.escape(DEMO), r"/\S+")
    assert re.search(in_readme, flat(README.read_text())), \
        "no longer quoted in the README"
    work, env, tmp_root = clone
    demo = tmp_root / "demo"
    demo.mkdir()
    save_scripts(tmp_root)
    done, output = run_script(script.replace(DEMO, str(demo)), work, env,
                              example_groups)
    assert done == status, output
    assert quote_pattern(flat(quote.replace(DEMO, str(demo)))).search(
        flat(output)), output
