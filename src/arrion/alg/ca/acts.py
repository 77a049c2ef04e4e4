"""Wrapper over the outside ACTS tool, run as a Java program."""
import sys

from clausio.blackbox import SystemBlackBox

# Entry class of ACTS's command-line tool.
ACTS_MAIN_CLASS = "edu.uta.cse.fireeye.console.TestGenerator"


class ACTSWrapper(object):
    """Runs ACTS on an ACTS model file and reads its CSV suite back."""

    def __init__(self, acts_path, java_cmd="java", java_args=[], algo="ipog",
                 chandler="forbiddentuples"):
        # `java_args` is only ever read, so the shared default stays empty.
        self.acts_path = acts_path
        self.java_cmd = java_cmd
        self.java_args = java_args
        self.algo = algo
        self.chandler = chandler

    def _command(self, strength):
        """The argument list of one run (no shell is involved)."""
        return ([self.java_cmd] + list(self.java_args)
                + ["-Ddoi=" + str(strength),
                   "-Dalgo=" + str(self.algo),
                   "-Dchandler=" + str(self.chandler),
                   "-Doutput=csv",
                   "-cp", self.acts_path,
                   ACTS_MAIN_CLASS,
                   SystemBlackBox.Instance,
                   # ACTS writes its suite to the named file.
                   "/dev/stdout"])

    def run(self, instance, strength):
        """Run ACTS once on `instance`; return its rows of value names."""
        acts = SystemBlackBox(self._command(strength))
        acts.run(instance)
        if acts.stderr:
            print(acts.stderr, file=sys.stderr)
        return _csv_rows(acts.stdout)


def _csv_rows(text):
    """Rows after the last "#" comment line, without the header row."""
    rows = []
    for line in reversed(text.split("\n")):
        line = line.strip()
        if not line:
            continue
        if line.startswith("#"):
            break
        # Cells are kept as written: a blank next to a comma stays.
        rows.append(line.split(","))
    rows.reverse()
    return rows[1:]
