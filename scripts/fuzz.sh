#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang 19, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for a bounded time from its
# seed corpus, about a minute in all. Any finding fails the run and its
# input is kept under build/fuzz/findings/. Prints executions per second.
# KES_FUZZ_SECONDS sets the time per target (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."

secs="${KES_FUZZ_SECONDS:-5}"
targets="pe script cloud signature defender regquery schtasks xdgentry cmdline settings history instance qindex pathtext
  tcpcsv firewallcsv netstat hosts vpnname dnsjson blockports flood kerneltcp netdev nftjson discord extmanifest mounts
  vt warpstatus netaction scancache"
cmake --preset fuzz >/dev/null
# Only the targets and what they link: the program itself is built by the dev preset.
cmake --build --preset fuzz --target kes_fuzz_seeds $(printf 'kes_fuzz_%s ' $targets)
bin=build/fuzz/fuzz
findings=build/fuzz/findings
mkdir -p "$findings"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/kes_fuzz_seeds" "$work/seeds-pe"

failed=0
printf 'fuzz: %s s per target\n' "$secs"
for t in $targets; do
  seeds="fuzz/seeds/$t"
  [ "$t" = pe ] && seeds="$work/seeds-pe"
  mkdir -p "$work/corpus-$t" "$work/tmp-$t"
  log="$work/$t.log"
  if TMPDIR="$work/tmp-$t" "$bin/kes_fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$t-" "$work/corpus-$t" "$seeds" >"$log" 2>&1; then
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf '  %-10s %8s exec/s %10s runs  ok\n' "$t" "${rate:-?}" "${runs:-?}"
  else
    failed=1
    printf '  %-10s FINDING (input kept in %s)\n' "$t" "$findings"
    tail -60 "$log"
  fi
done
exit "$failed"
