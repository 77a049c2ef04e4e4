"""scripts/setup.sh: one line per stage before it starts, none when there
is nothing to do, and a package lock that apt waits for."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

PROJECT_ROOT = Path(__file__).resolve().parents[1]
SETUP = PROJECT_ROOT / "scripts" / "setup.sh"


def write_script(path, text):
    path.write_text(text)
    path.chmod(0o755)


def run_setup(script, env=None):
    return subprocess.run(["bash", str(script)], capture_output=True,
                          text=True, timeout=600, env=env)


@pytest.mark.skipif(not (PROJECT_ROOT / ".venv").is_dir(),
                    reason="the project's environment is not set up")
def test_a_run_with_nothing_to_do_prints_nothing():
    # After `make test`'s own set-up the first run has nothing to do either;
    # on a changed tree it builds and installs, and the second has none.
    first = run_setup(SETUP)
    assert first.returncode == 0, first.stdout + first.stderr
    second = run_setup(SETUP)
    assert (second.returncode, second.stdout, second.stderr) == (0, "", "")


@pytest.mark.skipif(os.geteuid() != 0, reason="installs packages as root")
def test_apt_waits_for_the_lock_and_fails_in_one_line(tmp_path):
    """A copy of the script that finds every package missing, with an apt
    that records its arguments and fails as one that met a held lock."""
    (tmp_path / "scripts").mkdir()
    script = tmp_path / "scripts" / "setup.sh"
    shutil.copy(SETUP, script)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "apt-calls"
    write_script(bin_dir / "dpkg-query", "#!/bin/sh\nexit 1\n")
    write_script(bin_dir / "apt-get", f"""#!/bin/sh
echo "$*" >> {calls}
echo "E: Could not get lock /var/lib/dpkg/lock-frontend" >&2
exit 100
""")
    env = dict(os.environ, PATH=str(bin_dir) + os.pathsep
               + os.environ["PATH"])
    done = run_setup(script, env)
    assert done.returncode == 1
    stage, = done.stdout.splitlines()
    assert stage.startswith("setup: installing the Debian packages "
                            "libcadical-dev ")
    assert stage.endswith("(waits up to 300 s for the package lock)")
    assert done.stderr.splitlines()[-1].startswith(
        "setup: could not install the Debian packages: libcadical-dev ")
    assert calls.read_text().splitlines()[0] == \
        "-o DPkg::Lock::Timeout=300 update -qq"
