"""The tests that need a privilege (a private mount namespace, a memory
cgroup), run by a user made with useradd, in CI: skipped with the reason,
never failed."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from outside import MOUNT_NAMESPACE_REFUSED, not_allowed

TESTS = Path(__file__).resolve().parent
USER = "arriontest"
# Each needs a private mount namespace, some a memory cgroup as well.
PRIVILEGED = [
    "test_memory_cgroup_cases.py",
    "test_cli.py::test_full_disk_ends_in_one_line_keeping_the_earlier_file",
    "test_outside_program_ends.py::"
    "test_program_on_a_noexec_mount_is_refused_saying_so",
]
CGROUP_REFUSED = "no memory cgroup can be made here"
# This interpreter may live where the user cannot reach it (a pyenv under
# /root): then the system's, of the same version, runs the same packages.
INTERPRETERS = [sys.executable, "/usr/bin/python3"]
PROBE = ("import sys, arrion, pytest\n"
         "from arrion.alg.ca.divez import fast_pool_mngr\n"
         "assert sys.version_info[:2] == %r\n" % (sys.version_info[:2],))
SKIPPED_LINE = re.compile(r"^SKIPPED \[\d+\] \S+: (.*)$")


def as_user(argv, env, timeout=60):
    return subprocess.run(
        ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups",
         "env", "-i"] + [k + "=" + v for k, v in env.items()] + argv,
        capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def user_run():
    """The interpreter and the clean environment of a run as the user,
    with this interpreter's packages; the user is made for the test where
    it is missing, and removed after it."""
    if os.geteuid() != 0:
        not_allowed("needs root to run tests as another user")
    if shutil.which("setpriv") is None or shutil.which(
            "useradd", path=os.environ.get("PATH", "") + ":/usr/sbin") is None:
        pytest.skip("setpriv and useradd are not installed")
    made_here = False
    if subprocess.run(["id", "-u", USER], capture_output=True).returncode:
        made = subprocess.run(["useradd", "-m", USER], capture_output=True,
                              text=True, timeout=60)
        if made.returncode != 0:
            pytest.skip("useradd cannot make " + USER + ": " + made.stderr)
        made_here = True
    try:
        yield from _user_environment()
    finally:
        # A user this test made does not outlive it.
        if made_here:
            subprocess.run(["userdel", "-r", USER], capture_output=True,
                           timeout=60)


def _user_environment():
    ids = [int(subprocess.run(["id", flag, USER], capture_output=True,
                              text=True, check=True).stdout)
           for flag in ("-u", "-g")]
    # Its own folder: this test's tmp_path is in a folder only root enters.
    with tempfile.TemporaryDirectory(prefix="arrion-user-") as home:
        os.chown(home, *ids)
        env = {
            "HOME": home,
            "PATH": os.pathsep.join([str(Path(sys.executable).parent),
                                     "/usr/bin", "/bin"]),
            # The packages, without the interpreter's own library.
            "PYTHONPATH": os.pathsep.join(
                os.path.abspath(p) for p in sys.path
                if p and not p.startswith(sys.base_prefix)),
            # CI fails a test for a missing program, not for a privilege.
            "CI": "true",
        }
        if as_user(["unshare", "--mount", "--propagation", "private",
                    "true"], env).returncode == 0:
            pytest.skip(USER + " may make a private mount namespace here")
        problems = []
        for python in INTERPRETERS:
            probe = as_user([python, "-c", PROBE], env)
            if probe.returncode == 0:
                yield python, env
                return
            problems.append(python + ": " + probe.stderr.strip())
    pytest.skip(USER + " cannot run this checkout: " + "; ".join(problems))


def test_privileged_tests_skip_with_their_reason_for_a_user(user_run):
    python, env = user_run
    result = as_user([python, "-m", "pytest", "-q", "-rfEs",
                      "-p", "no:cacheprovider", "--rootdir", str(TESTS),
                      "--basetemp", env["HOME"] + "/base"]
                     + [str(TESTS / test) for test in PRIVILEGED],
                     env, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    summary = result.stdout.splitlines()[-1]
    assert re.match(r"^\d+ skipped in ", summary), result.stdout
    reasons = {SKIPPED_LINE.match(line).group(1)
               for line in result.stdout.splitlines()
               if line.startswith("SKIPPED ")}
    assert any(r.startswith(MOUNT_NAMESPACE_REFUSED) for r in reasons)
    assert all(r.startswith((MOUNT_NAMESPACE_REFUSED, CGROUP_REFUSED))
               for r in reasons), reasons
