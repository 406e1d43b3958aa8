#!/usr/bin/env bash
# Cost of the network shield on Linux.
# Usage: bench/network/run.sh [binary]   (default build/release/app/exe/ZovuzedoZedivar)
# Needs root: it makes a network namespace of its own, holds a TCP table of
# 5,000 sockets spread over 500 processes in it (bench/network/load.py), runs
# the program inside it and times 10 refreshes (/api/net?refresh=1: wall time
# and the program's CPU time), beside `ss -tanp`, which walks the same
# tables and the same socket links under /proc as a yardstick. Then it
# samples the program's CPU time over 120 s of idling with the shield on,
# first there, then in a second namespace with an empty table. Builds
# nothing; talks only to addresses inside its namespaces.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/network"
bin="${1:-build/release/app/exe/ZovuzedoZedivar}"
if [ ! -x "$bin" ] && [ -x "$root/$bin" ]; then bin="$root/$bin"; fi
if [ ! -x "$bin" ]; then echo "no executable at $bin" >&2; exit 2; fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
[ "$(id -u)" -eq 0 ] || { echo "needs root (ip netns)" >&2; exit 2; }
for t in ip python3 curl ss; do command -v $t >/dev/null || { echo "$t is not installed" >&2; exit 2; }; done
conns=5000 procs=500 refreshes=10 idle=120
ns="kes-bench-$$" ns2="kes-bench-$$-idle"

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$ns2" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns"
ip netns add "$ns2"
ip -n "$ns" link set lo up
ip -n "$ns2" link set lo up

ip netns exec "$ns" bash -c "ulimit -n $((conns + 1000)) && exec python3 '$here/load.py' $conns $procs" \
  >"$tmp/load.out" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q ready "$tmp/load.out" && break; sleep 0.1; done
grep -q ready "$tmp/load.out" || { echo "the load did not start:" >&2; cat "$tmp/load.out" >&2; exit 1; }

hz="$(getconf CLK_TCK)"
# utime + stime in clock ticks; the fields are counted after the ")" that ends the name.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Starts the program in namespace $1 with profile $2; sets pid, addr, tok.
start_in() {
  local n="$1" d="$2"
  mkdir -p "$d/home" "$d/local" "$d/roam" "$d/tmp" "$d/bin" "$d/win"
  # nft where it is installed, so the firewall is read as in use; no browser.
  if command -v nft >/dev/null; then ln -sf "$(command -v nft)" "$d/bin/nft"; fi
  ip netns exec "$n" env -i PATH="$d/bin" HOME="$d/home" LOCALAPPDATA="$d/local" APPDATA="$d/roam" \
    TEMP="$d/tmp" SystemRoot="$d/win" "$bin" --background >"$d/out.log" 2>&1 &
  pid=$!
  pids+=($pid)
  local inst="$d/local/Kestrane/instance.json"
  for _ in $(seq 100); do [ -s "$inst" ] && break; sleep 0.1; done
  [ -s "$inst" ] || { echo "no instance file after 10 s:" >&2; cat "$d/out.log" >&2; exit 1; }
  addr="$(sed -n 's/.*"addr":"\([^"]*\)".*/\1/p' "$inst")"
  tok="$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' "$inst")"
}
api() { ip netns exec "$1" curl -sf -m 60 -H "X-Token: $tok" "http://$addr$2"; }

start_in "$ns" "$tmp/p1"
rows=$(ip netns exec "$ns" ss -Htan | wc -l)
allprocs=$(set -- /proc/[0-9]*; echo $#)
echo "binary     $bin"
echo "table      $rows TCP sockets in the namespace, $allprocs processes on the machine ($procs of them holding the sockets)"
api "$ns" /api/net?refresh=1 >"$tmp/first.json"
python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print('record     established %d, %d processes listed (at most 15), updated %s' % (d['established'], len(d['conns']), d['updated']))" "$tmp/first.json"

walls=()
c0=$(cpu_ticks "$pid")
for _ in $(seq $refreshes); do
  t0=$(now_ms); api "$ns" /api/net?refresh=1 >/dev/null; t1=$(now_ms)
  walls+=($((t1 - t0)))
done
c1=$(cpu_ticks "$pid")
refs=()
for _ in $(seq $refreshes); do
  t0=$(now_ms); ip netns exec "$ns" ss -tanp >/dev/null; t1=$(now_ms)
  refs+=($((t1 - t0)))
done
stats() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1; s+=$1} END {printf "median %d ms, min %d, max %d, mean %.0f", a[int((NR+1)/2)], a[1], a[NR], s/NR}'; }
echo "refresh    $(stats "${walls[@]}")  (wall, through the API, $refreshes times)"
awk -v t=$((c1 - c0)) -v hz="$hz" -v n=$refreshes 'BEGIN {printf "refresh    CPU %.0f ms per refresh (the program'"'"'s user+system time)\n", t * 1000 / hz / n}'
echo "ss -tanp   $(stats "${refs[@]}")  (wall, the same tables and socket links)"

# Idle, shield on: the refresh every 60 s, the flood loop every 3 s and the
# SYN loop every 15 s all run.
idle_cpu() {
  local label="$1" c0 c1
  c0=$(cpu_ticks "$pid")
  sleep $idle
  c1=$(cpu_ticks "$pid")
  awk -v t=$((c1 - c0)) -v hz="$hz" -v s=$idle -v l="$label" \
    'BEGIN {printf "idle       %s: %.2f s CPU in %d s = %.2f %% of one core\n", l, t / hz, s, 100 * t / hz / s}'
}
idle_cpu "beside the $rows-socket table"
start_in "$ns2" "$tmp/p2"
api "$ns2" /api/ping >/dev/null
idle_cpu "empty table"
