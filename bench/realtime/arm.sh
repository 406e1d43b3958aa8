#!/usr/bin/env bash
# Arming the profile watch over 100,000 folders, side by side with
# `inotifywait -r` over the same tree in the same run: time until every
# watch is set, and resident memory then. Five alternating runs each; the
# medians are printed last. Use a build without sanitizers:
#   bash bench/realtime/arm.sh [build/release] [folders=100000] [runs=5]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
folders="${2:-100000}"
runs="${3:-5}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
bench="$build/bench/realtime/kes_arm_bench"
command -v inotifywait >/dev/null || { echo "inotifywait missing (scripts/setup.sh installs inotify-tools)" >&2; exit 1; }
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
"$bench" make "$tree/home" "$folders" 0
need=$((folders * 2))
if [ "$(cat /proc/sys/fs/inotify/max_user_watches)" -lt "$need" ]; then
  echo "max_user_watches is below $need: the figures would stop at the limit" >&2
fi

# inotifywait prints "Watches established." on standard error once armed.
ref_once() {
  local log="$tree/ref.log" t0 t1 pid rss
  : > "$log"
  t0=$(date +%s%N)
  inotifywait -m -r -e create "$tree/home" 2> "$log" > /dev/null &
  pid=$!
  until grep -q 'Watches established' "$log"; do sleep 0.002; done
  t1=$(date +%s%N)
  rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$(( (t1 - t0) / 1000000 )) $rss"
}

kes_t=(); kes_m=(); ref_t=(); ref_m=()
for i in $(seq "$runs"); do
  out=$("$bench" arm "$tree/home")
  echo "program:     $out"
  kes_t+=("$(echo "$out" | awk '{print $1}')")
  kes_m+=("$(echo "$out" | sed -E 's/.*, ([0-9]+) KiB resident.*/\1/')")
  read -r t m < <(ref_once)
  echo "inotifywait: $t ms, $m KiB resident"
  ref_t+=("$t"); ref_m+=("$m")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "median over $runs runs, $folders folders:"
echo "  program     $(median "${kes_t[@]}") ms, $(median "${kes_m[@]}") KiB"
echo "  inotifywait $(median "${ref_t[@]}") ms, $(median "${ref_m[@]}") KiB"
