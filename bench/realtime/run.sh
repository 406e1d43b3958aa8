#!/usr/bin/env bash
# Real-time protection figures. Use a build without sanitizers for the
# memory figures (sanitizers multiply resident memory):
#   bash bench/realtime/run.sh build/release
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
export KES_BIN="$PWD/$build/app/exe/ZovuzedoZedivar"
if [ -x "$build/bench/realtime/kes_arm_bench" ]; then
  "$build/bench/realtime/kes_arm_bench" 20000 0.1
fi
node bench/realtime/realtime_bench.mjs latency 30 Downloads
node bench/realtime/realtime_bench.mjs latency 30 Projects
node bench/realtime/realtime_bench.mjs idle 120 2000
if [ -x "$build/bench/realtime/kes_procs_bench" ]; then
  "$build/bench/realtime/kes_procs_bench" 500 20
fi
node bench/realtime/procs_bench.mjs burst 2000 50
node bench/realtime/procs_bench.mjs idle 120
