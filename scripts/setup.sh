#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine and builds
# and installs the package. Safe to run again: it only installs what is missing
# and the build directory makes rebuilds incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  libcadical-dev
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
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive \
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash scripts/build-runsolver.sh

python3 -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "nanobind>=2.0" cmake ninja
python3 -m pip install -q --disable-pip-version-check --no-build-isolation ".[test]"
# Under pyenv a new console command is reachable only once its shim exists.
if command -v pyenv >/dev/null 2>&1; then
  pyenv rehash || true
fi
