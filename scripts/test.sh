#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test: unit tests,
# integration tests against the real binary, the browser tests, and the
# Windows executable built with MinGW-w64 and run under Wine; then builds
# the unit tests with ThreadSanitizer and runs them again under it, and runs every
# fuzz target for a bounded time (about a minute).
set -euo pipefail
cd "$(dirname "$0")/.."

# The Windows executable is built before the tests run: the Wine smoke
# test of the dev build starts it.
cmake --preset dev -DKES_WINDOWS_EXE="$PWD/build/windows/app/exe/ZovuzedoZedivar.exe"
cmake --build --preset dev
cmake --preset windows
cmake --build --preset windows
ctest --preset dev

cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan

bash scripts/fuzz.sh
