#!/usr/bin/env bash
# Development build: compiles the native modules into the source tree so that
# `PYTHONPATH=src python3 -m pytest` runs against them without installing.
# Usage: scripts/dev-build.sh [cmake targets...]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/dev
mkdir -p "$build"
# One build at a time in the shared build folder.
exec 9>"$build/.lock"
flock 9
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DARRION_INPLACE=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if [ $# -eq 0 ]; then
  cmake --build "$build"
else
  cmake --build "$build" --target "$@"
fi
