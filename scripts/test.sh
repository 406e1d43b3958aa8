#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test: unit tests,
# integration tests against the real binary, the browser tests, and the
# Windows executable built with MinGW-w64 and run under Wine; then builds
# the unit tests with ThreadSanitizer and runs them again under it, and runs every
# fuzz target for a bounded time (about a minute).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step says how long it took, so a slow run shows where its time went.
step() {
  local t0=$SECONDS
  "$@"
  printf 'test.sh: %-40s %5d s\n' "$*" $((SECONDS - t0)) >&2
}

# The Windows executable is built before the tests run: the Wine smoke
# test of the dev build starts it.
step cmake --preset dev -DKES_WINDOWS_EXE="$PWD/build/windows/app/exe/ZovuzedoZedivar.exe"
step cmake --build --preset dev
step cmake --preset windows
step cmake --build --preset windows
step ctest --preset dev

step cmake --preset tsan
step cmake --build --preset tsan
step ctest --preset tsan

step bash scripts/fuzz.sh
