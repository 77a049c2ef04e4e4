"""Wrapper over the outside ACTS tool, run as a Java program."""
import os
import sys
import tempfile

from clausio.blackbox import SystemBlackBox
from clausio.guard import RunGuardFailed

# Entry class of ACTS's command-line tool.
ACTS_MAIN_CLASS = "edu.uta.cse.fireeye.console.TestGenerator"
# Wall-clock seconds that one ACTS run may take by default.
DEFAULT_TIMEOUT = 3600


class ActsRunError(RuntimeError):
    """ACTS could not start, failed, ran out of time or gave no suite; the
    message holds its error output."""


class ACTSWrapper(object):
    """Runs ACTS on an ACTS model file and reads its CSV suite back."""

    def __init__(self, acts_path, java_cmd="java", java_args=[], algo="ipog",
                 chandler="forbiddentuples", timeout=DEFAULT_TIMEOUT):
        # `java_args` is only ever read, so the shared default stays empty.
        self.acts_path = acts_path
        self.java_cmd = java_cmd
        self.java_args = java_args
        self.algo = algo
        self.chandler = chandler
        self.timeout = timeout

    def _command(self, strength, out_file="/dev/stdout", encoding=None):
        """The argument list of one run (no shell is involved)."""
        # Java reads the model and writes the suite in its default charset.
        charset = [] if encoding is None else ["-Dfile.encoding=" + encoding]
        return ([self.java_cmd] + list(self.java_args) + charset
                + ["-Ddoi=" + str(strength),
                   "-Dalgo=" + str(self.algo),
                   "-Dchandler=" + str(self.chandler),
                   "-Doutput=csv",
                   "-cp", self.acts_path,
                   ACTS_MAIN_CLASS,
                   SystemBlackBox.Instance,
                   # ACTS writes its suite to the named file.
                   out_file])

    def run(self, instance, strength, encoding=None):
        """Run ACTS once on `instance`; return its rows of value names.

        With `encoding` (the model file's), Java reads the model and writes
        its listing in it, and the listing is read back in it; without,
        ACTS writes to standard output, read as UTF-8.

        Raises `ActsRunError` when java cannot be started, ends with a
        non-zero status, runs past `timeout` seconds or writes no suite.
        """
        if encoding is None:
            acts = self._run(instance, self._command(strength))
            listing = acts.stdout
        else:
            with tempfile.TemporaryDirectory(prefix="arrion-acts-") as folder:
                out_file = os.path.join(folder, "suite.csv")
                acts = self._run(instance, self._command(strength, out_file,
                                                         encoding))
                listing = _listing_bytes(out_file)
        if acts.timed_out:
            raise ActsRunError("ACTS did not finish within "
                               + str(self.timeout) + " s" + _quoted(acts.stderr))
        if acts.returncode != 0:
            raise ActsRunError("ACTS failed with status " + str(acts.returncode)
                               + _quoted(acts.stderr))
        if encoding is not None:
            listing = _decoded_listing(listing, encoding)
        rows = _csv_rows(listing)
        if not rows:
            # No tests at all is never ACTS's answer for a model.
            raise ActsRunError("ACTS gave no test suite" + _quoted(acts.stderr))
        if acts.stderr:
            print(acts.stderr, file=sys.stderr)
        return rows

    def _run(self, instance, command):
        acts = SystemBlackBox(command, max_clock_time=self.timeout)
        try:
            acts.run(instance)
        except OSError as error:
            raise ActsRunError("ACTS could not be started: "
                               + str(error)) from error
        except RunGuardFailed as error:
            raise ActsRunError("ACTS was not run to its end: "
                               + str(error)) from None
        return acts


def _listing_bytes(path):
    """The listing ACTS wrote into `path`; none when it wrote none."""
    try:
        with open(path, "rb") as fh:
            return fh.read()
    except FileNotFoundError:
        return b""


def _decoded_listing(data, encoding):
    try:
        return data.decode(encoding)
    except UnicodeDecodeError as err:
        raise ActsRunError("ACTS wrote a listing that is not " + encoding
                           + " text, the encoding of its model: byte "
                           "0x%02x cannot be read" % data[err.start]) \
            from None


def _quoted(stderr):
    return (":\n" + stderr.rstrip()) if stderr.strip() else ""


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
