#!/usr/bin/env bash
# Builds the Release engine, makes the benchmark corpus (once) and runs the
# throughput comparison. Usage: bench/engine/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/engine-rel}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKES_SANITIZE=OFF -DKES_TESTS=ON >/dev/null
corpus="$build/bench-corpus/files"
targets=(kes_engine_bench)
# The MinGW-built test images join the corpus's real PE files.
[ -d "$corpus" ] || targets+=(kes_engine_fixtures)
ninja -C "$build" -j2 "${targets[@]}" >/dev/null
if [ ! -d "$corpus" ]; then
  pe=(/usr/x86_64-w64-mingw32/lib/*.dll /usr/lib/gcc/x86_64-w64-mingw32/*/*.dll
      /usr/lib/gcc/x86_64-w64-mingw32/*/adalib/*.dll "$build"/tests/engine/pe-fixtures/*.exe)
  "$build/bench/engine/kes_engine_bench" make "$corpus" "${pe[@]}"
fi
"$build/bench/engine/kes_engine_bench" run "$corpus"
