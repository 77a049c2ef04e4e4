"""The live master's claim on its instance folder.

While it runs, the master keeps `master` in the instance folder it made:
its process id, host, boot, process-id namespace and the start time of its
process. A later master on the same folder reads it to tell whether the
first one still runs, so that it never advises removing the folder under
a live master. The master removes its claim when it ends; one that was
killed leaves it, and the next master sees that its process is gone.

Only the claim's own machine can tell whether its process runs: the same
boot and process-id namespace (the host name only names the machine in
messages: it may be changed while the machine runs). There the claim's
process id must still name a process that is no zombie and that started at
the claimed time (process ids are reused). A claim of the same host name
but another boot is gone: the machine restarted since. A claim that this
machine cannot look at (another boot, another namespace) counts as live:
wrongly taken for dead, it would send the user to remove the folder of a
running master.
"""
import contextlib
import os
import pathlib
import secrets
import socket
from typing import NamedTuple

from arrion.jobs import job_files

CLAIM_FILE = job_files.CLAIM_FILE

_BOOT_ID = "/proc/sys/kernel/random/boot_id"
_FIELDS = ("pid", "host", "boot", "pidns", "start")


class Claim(NamedTuple):
    """Who holds the claim; `seen` says whether this machine saw its
    process running (False: it cannot look)."""

    pid: int
    host: str
    boot: str
    pidns: str
    start: str
    seen: bool = False


def _read(path):
    try:
        with open(path) as fh:
            return fh.read().strip()
    except OSError:
        return ""


def _pid_namespace():
    try:
        return os.readlink("/proc/self/ns/pid")
    except OSError:
        return ""


def _process_state(pid):
    """(state letter, start time in clock ticks since boot) of process
    `pid`, or None when there is none."""
    text = _read("/proc/%d/stat" % pid)
    # The command name, in parentheses, may hold blanks and parentheses.
    fields = text.rpartition(")")[2].split()
    if len(fields) < 20:
        return None
    return fields[0], fields[19]


def this_process():
    """The claim of the running process."""
    state = _process_state(os.getpid())
    return Claim(os.getpid(), socket.gethostname(), _read(_BOOT_ID),
                 _pid_namespace(), state[1] if state else "")


def claim_text(claim):
    # Blanks and line breaks would change the fields on reading.
    return " ".join(name + "=" + "".join(str(getattr(claim, name)).split())
                    for name in _FIELDS) + "\n"


def parse_claim(text):
    """The claim in `text`, or None when it holds none."""
    fields = dict(word.partition("=")[::2] for word in text.split())
    try:
        pid = int(fields["pid"])
        return Claim(pid, *(fields[name] for name in _FIELDS[1:]))
    except (KeyError, ValueError):
        return None


def _same_machine(claim, here):
    return (claim.boot == here.boot and claim.pidns == here.pidns
            and bool(here.boot) and bool(here.pidns))


def _runs(claim):
    state = _process_state(claim.pid)
    return (state is not None and state[0] not in ("Z", "X")
            and state[1] == claim.start)


def live_master(folder):
    """The claim of the master of the instance folder `folder` while that
    master may still run; None when there is no claim or its master is
    gone."""
    try:
        text = (pathlib.Path(folder) / CLAIM_FILE).read_text(
            errors="replace")
    except OSError:
        return None
    claim = parse_claim(text)
    if claim is None:
        return None
    here = this_process()
    if _same_machine(claim, here):
        return claim._replace(seen=True) if _runs(claim) else None
    if claim.host == here.host and claim.boot and here.boot and \
            claim.boot != here.boot:
        return None  # its machine restarted since
    return claim


def claim_advice(claim, folder):
    """What to do about the live master `claim` of `folder`, as a clause
    for a message; it never says to remove the folder."""
    who = "process " + str(claim.pid) + " on host " + claim.host
    if claim.seen:
        return ("its master is still running (" + who + "): wait for it to "
                "end, or stop it")
    return ("its master may still be running (" + who + ", which this "
            "process cannot see): wait for it to end, or stop it; once it "
            "has ended, run again on " + claim.host + ", or remove '"
            + str(pathlib.Path(folder) / CLAIM_FILE) + "'")


class Held:
    """This process's claim on the instance folder `folder`, which it made:
    taken with `take`, dropped with `release` through a handle on that very
    folder (which stays the same folder when it is renamed), so that a
    folder made in its place (a rerun's) keeps its own claim."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self._fd = None

    def take(self, made_as=None):
        """Write the claim in the folder, or in the folder that will be
        renamed to it, `made_as`."""
        self._fd = os.open(made_as or self.folder,
                           os.O_RDONLY | os.O_DIRECTORY)
        # Written under a temporary name, then renamed, so that a reader
        # never sees half of it.
        tmp = "." + CLAIM_FILE + "." + secrets.token_hex(6) + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666,
                     dir_fd=self._fd)
        try:
            with os.fdopen(fd, "w") as fh:
                fh.write(claim_text(this_process()))
            os.replace(tmp, CLAIM_FILE, src_dir_fd=self._fd,
                       dst_dir_fd=self._fd)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp, dir_fd=self._fd)
            raise

    def release(self, retries=None):
        """Drop the claim (gone with its folder is no error), through
        `retries` (arrion.jobs.file_retries) when given."""
        if self._fd is None:
            return
        try:
            if retries is None:
                self._unlink()
            else:
                retries.run(self._unlink)
        finally:
            os.close(self._fd)
            self._fd = None

    def _unlink(self):
        try:
            os.unlink(CLAIM_FILE, dir_fd=self._fd)
        except FileNotFoundError:
            pass
        except OSError as err:
            err.filename = str(self.folder / CLAIM_FILE)
            raise
