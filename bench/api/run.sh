#!/usr/bin/env bash
# Load and idle figures of the local API.
# Usage: bench/api/run.sh [binary]   (default build/release/app/exe/ZovuzedoZedivar)
# Builds nothing. Starts the binary isolated in a temporary profile with
# --background, measures /api/ping and /api/status with wrk, then samples the
# idle process's resident memory and CPU time over 60 s. Talks to 127.0.0.1 only.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/bench/api"
bin="${1:-build/release/app/exe/ZovuzedoZedivar}"
if [ ! -x "$bin" ] && [ -x "$root/$bin" ]; then bin="$root/$bin"; fi
if [ ! -x "$bin" ]; then echo "no executable at $bin" >&2; exit 2; fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }
conns=32 threads=2 dur=10s idle=60

tmp="$(mktemp -d)"
pid="" addr="" tok=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    if [ -n "$tok" ]; then
      curl -s -m 2 -o /dev/null -XPOST -H "X-Token: $tok" "http://$addr/api/quit" || true
    fi
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
  fi
  if [ -n "$pid" ]; then wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$tmp/home" "$tmp/local" "$tmp/roam" "$tmp/tmp" "$tmp/nopath"
# Empty PATH: no browser can be found, so no window opens.
env -i PATH="$tmp/nopath" HOME="$tmp/home" LOCALAPPDATA="$tmp/local" \
  APPDATA="$tmp/roam" TEMP="$tmp/tmp" "$bin" --background \
  >"$tmp/out.log" 2>&1 &
pid=$!

inst="$tmp/local/Kestrane/instance.json"
for _ in $(seq 100); do
  [ -s "$inst" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "program exited at start:" >&2; cat "$tmp/out.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$inst" ] || { echo "no instance file after 10 s" >&2; exit 1; }
addr="$(sed -n 's/.*"addr":"\([^"]*\)".*/\1/p' "$inst")"
tok="$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' "$inst")"
[[ "$addr" =~ ^127\.0\.0\.1:[0-9]+$ ]] || { echo "unexpected address '$addr'" >&2; addr=""; exit 1; }
[[ "$tok" =~ ^[0-9a-f]{32}$ ]] || { echo "unexpected token" >&2; exit 1; }
curl -sf -m 2 -o /dev/null -H "X-Token: $tok" "http://$addr/api/ping" || { echo "ping failed" >&2; exit 1; }

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$pid/status"; }
# utime + stime in clock ticks; the fields are counted after the ")" that ends the name.
cpu_ticks() { sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}'; }
hz="$(getconf CLK_TCK)"

echo "binary   $bin"
echo "address  $addr  pid $pid"
echo "rss after start: $(rss_kb) kB"
echo

for route in ping status; do
  out="$(KES_TOKEN="$tok" wrk -t"$threads" -c"$conns" -d"$dur" --latency \
           -s "$here/token.lua" "http://$addr/api/$route")"
  rps="$(awk '/^Requests\/sec:/{print $2}' <<<"$out")"
  p99="$(awk '$1=="99%"{print $2}' <<<"$out")"
  total="$(awk '/requests in/{print $1}' <<<"$out")"
  bad="$(awk -F': *' '/Non-2xx or 3xx responses/{print $2}' <<<"$out")"
  sock="$(grep -m1 'Socket errors' <<<"$out" || true)"
  printf '/api/%-7s %s req/s   p99 %s   (%s requests, %sc/%st/%s)\n' \
    "$route" "$rps" "$p99" "$total" "$conns" "$threads" "$dur"
  [ -z "$bad" ] || echo "  WARNING: $bad answers were not 2xx"
  [ -z "$sock" ] || echo "  WARNING:$sock"
done
kill -0 "$pid" 2>/dev/null || { echo "program died under load" >&2; exit 1; }

echo
rss0="$(rss_kb)" cpu0="$(cpu_ticks)" t0="$(date +%s.%N)"
sleep "$idle"
kill -0 "$pid" 2>/dev/null || { echo "program ended while idle" >&2; exit 1; }
rss1="$(rss_kb)" cpu1="$(cpu_ticks)" t1="$(date +%s.%N)"
threads_now="$(awk '/^Threads:/{print $2}' "/proc/$pid/status")"
awk -v r0="$rss0" -v r1="$rss1" -v c0="$cpu0" -v c1="$cpu1" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v th="$threads_now" 'BEGIN{
  cpu = (c1 - c0) / hz; wall = t1 - t0
  printf "idle %.0f s: rss %d kB -> %d kB (%.1f MB), cpu %.2f s = %d ticks of 1/%d s (%.3f%% of one core), %d threads\n", wall, r0, r1, r1/1024, cpu, c1 - c0, hz, 100*cpu/wall, th
}'
