"""ACTSWrapper against stand-in Java programs written by the tests."""
import json
import os
import stat
import sys
import textwrap

import pytest

from arrion.alg.ca import ACTSWrapper
from arrion.alg.ca.acts import ACTS_MAIN_CLASS, ActsRunError


def write_java(path, output, stderr=""):
    """A stand-in for `java` that records its arguments and, like ACTS,
    writes `output` into the file named last on its command line."""
    path.write_text("#!" + sys.executable + "\n" + textwrap.dedent("""
        import json, os, sys
        with open(os.path.join(os.path.dirname(sys.argv[0]), "argv.json"),
                  "w") as fh:
            json.dump(sys.argv[1:], fh)
        with open(sys.argv[-1], "w") as out:
            out.write(%r)
        sys.stderr.write(%r)
        """ % (output, stderr)))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def recorded_args(java):
    return json.loads(java.with_name("argv.json").read_text())


ACTS_OUTPUT = "# ACTS Test Suite Generation\n# Degree of interaction: 2\n"


@pytest.mark.parametrize("output, rows", [
    (ACTS_OUTPUT + "a,b\n0,1\n1,0\n\n", [["0", "1"], ["1", "0"]]),
    (ACTS_OUTPUT + "\n a,b  \n\n0,1   \r\n\t\n1,0\n",
     [["0", "1"], ["1", "0"]]),
    (ACTS_OUTPUT + "a,b\n0, 1\n", [["0", " 1"]]),           # cells unstripped
    ("x,y\n9,9\n# late comment\na,b\n0,*\n", [["0", "*"]]),
    ("a,b\n0,1\n1,1\n", [["0", "1"], ["1", "1"]]),          # no "#" line
])
def test_rows_after_last_comment_without_header(tmp_path, output, rows):
    java = write_java(tmp_path / "java", output)
    assert ACTSWrapper("acts.jar", java_cmd=str(java)).run(
        tmp_path / "m.acts", 2) == rows


def test_command_line(tmp_path):
    java = write_java(tmp_path / "java", "h\n1\n")
    wrapper = ACTSWrapper("/opt/acts.jar", java_cmd=str(java),
                          java_args=["-Xmx1g"])
    wrapper.run("model file.acts", 3)
    assert recorded_args(java) == [
        "-Xmx1g", "-Ddoi=3", "-Dalgo=ipog", "-Dchandler=forbiddentuples",
        "-Doutput=csv", "-cp", "/opt/acts.jar", ACTS_MAIN_CLASS,
        "model file.acts", "/dev/stdout"]


def test_default_java_from_path_and_shared_default_args(tmp_path, monkeypatch):
    java = write_java(tmp_path / "java", "h\n1\n")
    monkeypatch.setenv("PATH", str(tmp_path), prepend=":")
    first = ACTSWrapper("acts.jar", algo="ipof", chandler="solver")
    second = ACTSWrapper("acts.jar")
    assert first.java_args is second.java_args
    assert first.run("m.acts", 2) == [["1"]]
    assert recorded_args(java)[:3] == ["-Ddoi=2", "-Dalgo=ipof",
                                       "-Dchandler=solver"]
    second.run("m.acts", 4)
    assert recorded_args(java)[0] == "-Ddoi=4"
    assert first.java_args == [] and ACTSWrapper("x").java_args == []


def test_error_output_is_passed_on(tmp_path, capsys):
    java = write_java(tmp_path / "java", "h\n1\n", stderr="Warning: slow")
    assert ACTSWrapper("acts.jar", java_cmd=str(java)).run("m.acts", 2) == [
        ["1"]]
    captured = capsys.readouterr()
    assert captured.err == "Warning: slow\n"
    assert captured.out == ""


@pytest.mark.parametrize("output, stderr, message", [
    ("", "Exception: bad model", "ACTS gave no test suite:\n"
                                 "Exception: bad model"),
    (ACTS_OUTPUT + "a,b\n0,1\n# end\n", "", "ACTS gave no test suite"),
    ("a,b\n", "", "ACTS gave no test suite"),
])
def test_run_without_a_suite_raises(tmp_path, output, stderr, message):
    java = write_java(tmp_path / "java", output, stderr=stderr)
    with pytest.raises(ActsRunError) as failure:
        ACTSWrapper("acts.jar", java_cmd=str(java)).run("m.acts", 2)
    assert str(failure.value) == message


def test_java_that_cannot_start_raises(tmp_path):
    not_executable = tmp_path / "java"
    not_executable.write_text("")
    for java in (tmp_path / "missing", not_executable):
        with pytest.raises(ActsRunError,
                           match="^ACTS could not be started: .*" + str(java)):
            ACTSWrapper("acts.jar", java_cmd=str(java)).run("m.acts", 2)


def test_listing_in_the_models_encoding(tmp_path):
    # Java is told the model's encoding; the listing is read back in it.
    java = tmp_path / "java"
    java.write_text("#!" + sys.executable + "\n" + textwrap.dedent("""
        import json, os, sys
        with open(os.path.join(os.path.dirname(sys.argv[0]), "argv.json"),
                  "w") as fh:
            json.dump(sys.argv[1:], fh)
        with open(sys.argv[-1], "wb") as out:
            out.write(b"# ACTS\\nGr\\xf6\\xdfe,X\\nFu\\xdf\\xb2,p\\n")
        """))
    java.chmod(0o755)
    wrapper = ACTSWrapper("acts.jar", java_cmd=str(java))
    assert wrapper.run("m.acts", 2, encoding="ISO-8859-1") == [["Fuß²", "p"]]
    argv = recorded_args(java)
    assert argv[0] == "-Dfile.encoding=ISO-8859-1"
    assert argv[-2] == "m.acts" and argv[-1] != "/dev/stdout"
    assert not os.path.exists(argv[-1])  # its temporary folder is gone
    with pytest.raises(ActsRunError, match="^ACTS wrote a listing that is "
                       "not utf-8 text, the encoding of its model: byte "
                       "0xf6 cannot be read$"):
        wrapper.run("m.acts", 2, encoding="utf-8")
