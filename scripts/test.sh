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

# The ThreadSanitizer and fuzz builds need nothing from the dev tests, which
# spend much of their time waiting on the program: they are compiled then, at
# the lowest priority, so the tests keep the CPUs whenever they want them.
step cmake --preset tsan
mkdir -p build
background_log=build/background-builds.log
set -m  # the builds in a process group of their own, so an early exit stops them all
(
  t0=$SECONDS
  nice -n 19 cmake --build --preset tsan
  nice -n 19 bash scripts/fuzz.sh --build-only
  printf 'test.sh: %-40s %5d s\n' "tsan and fuzz builds (beside the dev tests)" $((SECONDS - t0)) >&2
) >"$background_log" 2>&1 &
background=$!
set +m
trap 'kill -- "-$background" 2>/dev/null || true' EXIT
step ctest --preset dev
if ! wait "$background"; then
  tail -80 "$background_log" >&2
  echo "test.sh: the ThreadSanitizer or fuzz build failed" >&2
  exit 1
fi
trap - EXIT
grep '^test.sh:' "$background_log" >&2 || true

step ctest --preset tsan
step bash scripts/fuzz.sh
