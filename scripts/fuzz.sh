#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang 19, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for a bounded time from its
# seed corpus, two at a time (one per CPU of a two-CPU machine), a little over
# a minute in all. Any finding fails the run and its input is kept under
# build/fuzz/findings/. Prints executions per second.
# KES_FUZZ_SECONDS sets the time per target (default 5), KES_FUZZ_LANES how
# many run at once (default 2). With --build-only it builds and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

secs="${KES_FUZZ_SECONDS:-5}"
lanes="${KES_FUZZ_LANES:-2}"
targets="pe script cloud signature defender regquery schtasks xdgentry cmdline settings history instance qindex pathtext
  tcpcsv firewallcsv netstat hosts vpnname dnsjson blockports flood kerneltcp netdev nftjson discord extmanifest mounts
  vt warpstatus netaction scancache"
cmake --preset fuzz >/dev/null
# Only the targets and what they link: the program itself is built by the dev preset.
cmake --build --preset fuzz --target kes_fuzz_seeds $(printf 'kes_fuzz_%s ' $targets)
[ "${1:-}" = --build-only ] && exit 0
bin=build/fuzz/fuzz
findings=build/fuzz/findings
mkdir -p "$findings"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/kes_fuzz_seeds" "$work/seeds-pe"

# One target: its log in $work/T.log and its summary line in $work/T.result.
run_target() {
  local t=$1 seeds="fuzz/seeds/$1" log="$work/$1.log"
  [ "$t" = pe ] && seeds="$work/seeds-pe"
  mkdir -p "$work/corpus-$t" "$work/tmp-$t"
  if TMPDIR="$work/tmp-$t" "$bin/kes_fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$t-" "$work/corpus-$t" "$seeds" >"$log" 2>&1; then
    local rate runs
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf '  %-10s %8s exec/s %10s runs  ok\n' "$t" "${rate:-?}" "${runs:-?}" >"$work/$t.result"
  else
    printf '  %-10s FINDING (input kept in %s)\n' "$t" "$findings" >"$work/$t.result"
  fi
}

printf 'fuzz: %s s per target, %s at a time\n' "$secs" "$lanes"
list=($targets)
for ((lane = 0; lane < lanes; lane++)); do
  (for ((i = lane; i < ${#list[@]}; i += lanes)); do run_target "${list[i]}"; done) &
done
wait

failed=0
for t in $targets; do
  if [ -f "$work/$t.result" ]; then cat "$work/$t.result"; else printf '  %-10s did not run\n' "$t"; failed=1; fi
  if grep -q FINDING "$work/$t.result" 2>/dev/null; then
    failed=1
    tail -60 "$work/$t.log"
  fi
done
exit "$failed"
