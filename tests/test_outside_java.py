"""ACTSWrapper with a real java running a stand-in for the ACTS tool."""
import subprocess

import pytest

from arrion.alg.ca import ACTSWrapper
from arrion.alg.ca.acts import ACTS_MAIN_CLASS, ActsRunError
from outside import real_program

# Writes a suite of the strength it is given into the file named last, as
# ACTS does; a model file holding FAIL or SLEEP makes it fail or hang.
STAND_IN = """
package %(package)s;

import java.io.PrintWriter;
import java.nio.file.Files;
import java.nio.file.Paths;

public class %(name)s {
    public static void main(String[] args) throws Exception {
        String model = new String(Files.readAllBytes(Paths.get(args[0])));
        if (model.contains("FAIL")) {
            System.err.println("Exception: cannot read the model");
            System.exit(3);
        }
        if (model.contains("SLEEP")) {
            Thread.sleep(60000);
        }
        try (PrintWriter out = new PrintWriter(args[1])) {
            out.println("# ACTS Test Suite Generation");
            out.println("# Degree of interaction: " + System.getProperty("doi"));
            out.println("a,b");
            out.println("0,1");
            out.println("1," + System.getProperty("algo"));
        }
    }
}
"""


@pytest.fixture(scope="module")
def stand_in_jar(tmp_path_factory):
    """A class folder with the stand-in under ACTS's entry class name."""
    javac = real_program("javac")
    real_program("java")
    package, name = ACTS_MAIN_CLASS.rsplit(".", 1)
    folder = tmp_path_factory.mktemp("acts")
    source = folder / (name + ".java")
    source.write_text(STAND_IN % {"package": package, "name": name})
    classes = folder / "classes"
    subprocess.run([javac, "-d", str(classes), str(source)], check=True)
    return classes


def model(tmp_path, text="[Parameter]\na (int): 0, 1\n"):
    path = tmp_path / "model.acts"
    path.write_text(text)
    return path


def test_suite_is_read_back(tmp_path, stand_in_jar):
    wrapper = ACTSWrapper(str(stand_in_jar), algo="ipof")
    assert wrapper.run(model(tmp_path), 3) == [["0", "1"], ["1", "ipof"]]


@pytest.mark.parametrize("acts_path, text, message", [
    (None, "FAIL", "ACTS failed with status 3:\nException: cannot read the model"),
    ("/nonexistent", "", "ACTS failed with status 1:\nError: Could not find "
                         "or load main class " + ACTS_MAIN_CLASS),
])
def test_failure_raises_with_javas_error_output(tmp_path, stand_in_jar,
                                                acts_path, text, message):
    wrapper = ACTSWrapper(acts_path or str(stand_in_jar))
    with pytest.raises(ActsRunError) as failure:
        wrapper.run(model(tmp_path, text), 2)
    assert str(failure.value).startswith(message)


def test_time_limit(tmp_path, stand_in_jar):
    wrapper = ACTSWrapper(str(stand_in_jar), timeout=2)
    with pytest.raises(ActsRunError, match="^ACTS did not finish within 2 s$"):
        wrapper.run(model(tmp_path, "SLEEP"), 2)
