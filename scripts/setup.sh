#!/usr/bin/env bash
# Sets up everything the project needs on a fresh Debian machine: the Debian
# packages that are missing, a project virtual environment in .venv (made
# with whichever Python 3.11+ comes first on PATH, externally managed or not)
# and the package with its test extras built and installed into it.
# Works as root and as a user; running it again only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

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
  # Through env: sudo drops the caller's environment.
  if ! { "${as_root[@]}" apt-get update -qq &&
         "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
           apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; then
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
if ! "$python" -c 'import pip' 2>/dev/null; then
  rm -rf "$venv"
  "$base_python" -m venv "$venv"
fi

PYTHON="$python" bash scripts/build-runsolver.sh

pip=("$python" -m pip -q --disable-pip-version-check)
build_tools=("scikit-build-core>=0.10" "nanobind>=2.0" cmake ninja)
if ! "$python" -c 'import scikit_build_core, nanobind, cmake, ninja' 2>/dev/null; then
  "${pip[@]}" install "${build_tools[@]}"
fi
# The build folder keeps the native build incremental across runs.
"${pip[@]}" install --no-build-isolation ".[test]"
