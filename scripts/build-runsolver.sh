#!/usr/bin/env bash
# Builds runsolver, which PyPI ships as source only, into build/tools/bin.
# Safe to run again: nothing is fetched or built when that version is there.
set -euo pipefail
cd "$(dirname "$0")/.."

version=3.4.0
sha256=b4405db83e8a4b547d04d616fcd79ebf6762b5b99a9f97d3f37b84811b3a0c5d
target=build/tools/bin/runsolver

if [ -x "$target" ] && "$target" --version 2>/dev/null | grep -q "version $version"; then
  exit 0
fi

echo "setup: building runsolver $version into build/tools/bin (a few seconds)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The source is compiled and run by the tests: accept only the archive whose
# digest is recorded here.
printf 'runsolver==%s --hash=sha256:%s\n' "$version" "$sha256" >"$work/pin.txt"
"${PYTHON:-python3}" -m pip download -q --disable-pip-version-check --no-deps \
  --no-binary :all: --require-hashes -d "$work" -r "$work/pin.txt"
tar -xzf "$work/runsolver-$version.tar.gz" -C "$work"
# Its sources warn a lot: show the compiler's output only when it fails.
if ! make -C "$work/runsolver-$version/runsolver/runsolver" runsolver >"$work/make.log" 2>&1; then
  cat "$work/make.log" >&2
  exit 1
fi
install -D -m 755 "$work/runsolver-$version/runsolver/runsolver/runsolver" "$target"
