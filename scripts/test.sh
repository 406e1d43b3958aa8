#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test: unit tests,
# integration tests against the real binary, the browser tests, and the
# compile check of the Windows sources; then builds the unit tests with
# ThreadSanitizer and runs them again under it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset dev
cmake --build --preset dev
bash scripts/check-windows.sh
ctest --preset dev

cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan
