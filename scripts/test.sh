#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test: unit tests,
# integration tests against the real binary and the browser tests; builds
# the Windows executable with MinGW-w64; then builds the unit tests with
# ThreadSanitizer and runs them again under it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset dev
cmake --build --preset dev
cmake --preset windows
cmake --build --preset windows
ctest --preset dev

cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan
