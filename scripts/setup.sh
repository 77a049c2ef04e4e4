#!/usr/bin/env bash
# Sets up everything the project needs on a fresh Debian machine: the Debian
# packages that are missing, a project virtual environment in .venv (made
# with whichever Python 3.11+ comes first on PATH, externally managed or not)
# and the package with its test extras built and installed into it.
# Works as root and as a user; running it again only rebuilds what changed.
# Each stage says what it does in one line before it starts, and a run with
# nothing to do prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "setup: $*"; }

debian_packages=(
  libcadical-dev
  # A virtual environment and the headers to build against, for a system
  # Python that comes without them.
  python3-venv python3-dev
  # Outside programs that the tests run for real: unbuffer, a one-node
  # Slurm cluster, java and javac.
  expect slurm-wlm munge default-jdk-headless
  # Building runsolver from source.
  g++ make libnuma-dev
)

missing=()
for pkg in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  install_cmd="apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "setup: missing Debian packages: ${missing[*]}; as root, run: apt-get update && $install_cmd" >&2
    exit 1
  fi
  # The system's own updates often hold the package lock at boot: apt
  # waits for it that long before it gives up.
  lock_wait=300
  apt_opts=(-o "DPkg::Lock::Timeout=$lock_wait")
  say "installing the Debian packages ${missing[*]} (waits up to ${lock_wait} s for the package lock)"
  # Through env: sudo drops the caller's environment.
  if ! { "${as_root[@]}" apt-get "${apt_opts[@]}" update -qq &&
         "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
           apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"; }; then
    echo "setup: could not install the Debian packages: ${missing[*]}; as root, run: apt-get update && $install_cmd" >&2
    exit 1
  fi
fi

venv=.venv
python="$venv/bin/python"
# The first Python 3.11+ on PATH makes the project's virtual environment;
# the Makefile puts that environment's own bin/ first, which is skipped.
venv_bin="$PWD/$venv/bin"
other_path=$(printf '%s\n' "$PATH" | tr ':' '\n' | grep -vxF "$venv_bin" | paste -sd: - || true)
base_python=$(PATH="$other_path" command -v python3 || true)
if [ -z "$base_python" ] ||
   ! "$base_python" -c 'import sys; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
  echo "setup: arrion needs Python 3.11 or newer as python3 on PATH (found: ${base_python:-none})" >&2
  exit 1
fi
# A venv whose interpreter is gone (the base Python was replaced), or that
# was left without pip, is made anew.
pip=("$python" -m pip -q --disable-pip-version-check)
build_tools=("scikit-build-core>=0.10" "nanobind>=2.0" cmake ninja)
if ! "$python" -c 'import pip' 2>/dev/null; then
  say "making the Python environment $venv with $base_python and its build tools"
  rm -rf "$venv"
  "$base_python" -m venv "$venv"
  "${pip[@]}" install "${build_tools[@]}"
elif ! "$python" -c 'import scikit_build_core, nanobind, cmake, ninja' 2>/dev/null; then
  say "installing the build tools into $venv"
  "${pip[@]}" install "${build_tools[@]}"
fi

PYTHON="$python" bash scripts/build-runsolver.sh

# What the installed package was built from: the same sources again need
# no build and no install.
stamp="$venv/arrion-sources.sha256"
sources=$(find src native CMakeLists.txt pyproject.toml README.md -type f \
            ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 |
          LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sources" ] &&
   "$python" -c 'import importlib.metadata as m; m.version("arrion")' 2>/dev/null; then
  exit 0
fi
rm -f "$stamp"
# The build folder keeps the native build incremental across runs.
wheels=build/wheel
rm -rf "$wheels"
say "building arrion and its native modules (up to a minute on a fresh clone, seconds after a change)"
"${pip[@]}" wheel --no-build-isolation --no-deps -w "$wheels" .
wheel=$(ls "$wheels"/arrion-*.whl)
say "installing arrion into $venv"
"${pip[@]}" uninstall -y arrion 2>/dev/null || true
"${pip[@]}" install "$wheel[test]"
echo "$sources" > "$stamp"
