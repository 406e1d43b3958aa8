#!/usr/bin/env bash
# A folder scan through the local API (from /api/scan to phase "done", cloud
# and Defender off) over a folder of mixed files, timed side by side with
# `openssl dgst -sha256` over exactly the files the scan collects, and with
# `clamscan -r` and a one-line database over the whole folder.
# The floor beside it: openssl over the collected files plus a 64-byte read
# of every other file (what any walk must at least do).
# Usage: bench/scan/run.sh [build-dir] [files] [small|mixed]
#   small: every file 4 KiB or less (many small files)
#   mixed: about one file in nine collected, the rest documents and data
#     (3985 files make about 430 MB, 423 of them collected)
# KES_ROUTE=scanpath starts the run through /api/scanpath (limit 30000)
# instead of a folder scan through /api/scan (limit 4000).
# KES_BENCH_CORPUS=<folder> scans that folder instead of the generated one
# (for example the engine benchmark's corpus of real PE files and scripts).
# KES_BIN=<binary> uses that binary and builds nothing; KES_ROUNDS (5)
# alternating rounds, whose medians are printed. KES_BIN_BEFORE=<binary>
# also scans with that one in every round, the two taking turns at going first,
# for a before/after in one run.
# KES_CLAMSCAN=0 leaves clamscan out (it takes a minute on the bigger
# corpora, a load on a shared machine that the ratios above do not need).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/scan-rel}"
count="${2:-3000}"
small="${3:-}"
route="${KES_ROUTE:-scan}"
rounds="${KES_ROUNDS:-5}"
if [ -n "${KES_BIN:-}" ]; then
  bin="$KES_BIN"
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKES_SANITIZE=OFF \
    -DKES_TESTS=OFF -DKES_BENCHMARKS=OFF >/dev/null
  ninja -C "$build" -j2 ZovuzedoZedivar >/dev/null
  bin="$build/app/exe/ZovuzedoZedivar"
fi

work="$(mktemp -d)"
trap 'kill "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work"/{home,local,roam,tmp,bin}
corpus="${KES_BENCH_CORPUS:-$work/home/corpus}"
if [ -z "${KES_BENCH_CORPUS:-}" ]; then
# Mixed files: small and large executables and scripts (a few flagged),
# Windows images under other names, documents and data that are not scanned.
python3 - "$corpus" "$count" "$small" <<'PY'
import os, random, sys
root, n, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
random.seed(7)
kinds = ["exe", "dll", "bat", "ps1", "js", "txt", "png", "bin", "docx", "json"]
# Mixed: 7 files in 66 are executables, scripts or images named .bin.
mixed_kept = ["exe", "dll", "bat", "ps1", "js", "bin", "exe"]
mixed_other = ["txt", "png", "docx", "json", "pdf", "jpg", "zip"]
for i in range(n):
    if mode == "mixed":
        k = mixed_kept[i % 66] if i % 66 < 7 else mixed_other[i % 7]
    else:
        k = kinds[i % len(kinds)]
    d = os.path.join(root, f"d{i % 40:02d}", f"s{i % 7}")
    os.makedirs(d, exist_ok=True)
    if mode == "small":
        size = random.choice([200, 1024, 4096])
    elif mode == "mixed":
        size = random.choice([200, 4096, 16384, 65536, 262144, 300000])
    else:
        size = random.choice([200, 4096, 65536, 262144, 1048576])
    if k in ("exe", "dll", "bin"):
        body = b"MZ" + os.urandom(size - 2)
    elif k in ("bat", "ps1", "js"):
        line = b"schtasks /create /tn upd /tr x\r\n" if i % 50 == 2 else b"echo hello world\r\n"
        body = (line * (size // len(line) + 1))[:size]
    else:
        body = os.urandom(size)
    with open(os.path.join(d, f"f{i:05d}.{k}"), "wb") as f:
        f.write(body)
PY
fi
# What the scan collects: executable extensions, or 64 bytes or more starting with "MZ".
python3 - "$corpus" "$work/others" > "$work/collected" <<'PY'
import os, sys
others = open(sys.argv[2], "w")
ex = {"exe","dll","scr","com","msi","sys","bat","cmd","ps1","vbs","vbe","js","jse","hta","wsf","jar","lnk","reg","cpl"}
for d, _, fs in os.walk(sys.argv[1]):
    for f in fs:
        p = os.path.join(d, f)
        ext = f.rsplit(".", 1)[-1].lower() if "." in f else ""
        if ext in ex:
            print(p); continue
        s = os.path.getsize(p)
        if 64 <= s <= 157286400 and open(p, "rb").read(2) == b"MZ":
            print(p)
        else:
            print(p, file=others)
PY
mkdir -p "$work/local/Kestrane"
echo '{"protect":false,"stealer":false,"net_guard":false,"defender":false,"cloud":false,"notify":false,"usb_scan":false,"context_menu":false}' \
  > "$work/local/Kestrane/settings.json"
total=$(find "$corpus" -type f | wc -l)
collected=$(wc -l < "$work/collected")
bytes=$(xargs -d '\n' cat < "$work/collected" | wc -c)
all=$(find "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {printf "%d", s}')
echo "corpus: $total files ($((all / 1000000)) MB), the scan collects $collected ($((bytes / 1048576)) MiB)"

pid=""
restart() {
  if [ -n "$pid" ]; then
    curl -sf -X POST -H "X-Token: $token" -H 'Content-Type: application/json' -d '{}' "http://$addr/api/quit" >/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -f "$work/local/Kestrane/scancache.json" "$work/local/Kestrane/instance.json"
  env -i PATH="$work/bin" HOME="$work/home" USERPROFILE="$work/home" LOCALAPPDATA="$work/local" \
    APPDATA="$work/roam" TEMP="$work/tmp" "${1:-$bin}" --background & pid=$!
  for _ in $(seq 100); do [ -s "$work/local/Kestrane/instance.json" ] && break; sleep 0.05; done
  read -r addr token < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["addr"], d["token"])' \
    "$work/local/Kestrane/instance.json")
}

# One run through the API, from the request to the first answer that says
# it is done; prints the seconds it took. One client process that polls
# every 5 ms and reads only the head of each answer, so neither a process
# started per poll nor the wait between polls is counted as the scan's.
api_scan() {
  python3 - "$addr" "$token" "$route" "$corpus" <<'PY'
import http.client, json, sys, time
addr, token, route, corpus = sys.argv[1:5]
host, port = addr.rsplit(":", 1)
def call(method, path, body=None, head=None):
    c = http.client.HTTPConnection(host, int(port), timeout=60)
    c.request(method, path, body=body, headers={"X-Token": token, "Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read(head) if head else r.read()
    c.close()
    return data
if route == "scanpath":
    path, body = "/api/scanpath", {"Path": corpus}
else:
    path, body = "/api/scan", {"Mode": "folder", "Path": corpus}
t0 = time.perf_counter()
answer = call("POST", path, json.dumps(body))
if route == "scanpath" and b'"ok":true' not in answer:
    sys.exit(f"scanpath: {answer[:200]!r}")
# The answer starts with the run's state.
while not call("GET", "/api/status", head=64).startswith(b'{"running":false,"phase":"done"'):
    time.sleep(0.005)
print(f"{time.perf_counter() - t0:.4f}")
PY
}
now() { date +%s.%N; }
# The program's processor time so far (user and system), in seconds: on a
# busy machine a steadier figure than the time on the clock.
hz=$(getconf CLK_TCK)
cpu() { sed 's/.*) //' "/proc/$pid/stat" | awk -v hz="$hz" '{printf "%.2f", ($12 + $13) / hz}'; }
# Warm the page cache once, then alternate the two.
xargs -d '\n' cat < "$work/collected" > /dev/null
scan_t=(); floor_t=(); ssl_t=(); before_t=(); cpu_t=(); before_c=()
scan_before() {
  restart "$KES_BIN_BEFORE"
  c0=$(cpu); b=$(api_scan); c1=$(cpu)
  before_t+=("$b"); before_c+=("$(echo "$c1 - $c0" | bc -l)")
  printf 'round %d: before: api %s scan %.3f s, cpu %.2f s\n' "$round" "$route" "$b" "$(echo "$c1 - $c0" | bc -l)"
}
for round in $(seq "$rounds"); do
  # Each round measures a whole scan, not the verdict cache: the cache file
  # is removed and the program started afresh (it keeps what it has read in
  # memory too).
  # The two binaries take turns at going first: the first scan of a round
  # can meet a colder system (the machine reclaims idle page cache).
  if [ -n "${KES_BIN_BEFORE:-}" ] && [ $((round % 2)) -eq 1 ]; then scan_before; fi
  restart
  c0=$(cpu); s=$(api_scan); c1=$(cpu); cpu_t+=("$(echo "$c1 - $c0" | bc -l)")
  if [ -n "${KES_BIN_BEFORE:-}" ] && [ $((round % 2)) -eq 0 ]; then scan_before; fi
  t1=$(now)
  xargs -d '\n' openssl dgst -sha256 < "$work/collected" > /dev/null; t1b=$(now)
  xargs -d '\n' head -qc 64 < "$work/others" > /dev/null; t2=$(now)
  o=$(echo "$t2 - $t1" | bc -l); h=$(echo "$t1b - $t1" | bc -l)
  printf 'round %d: api %s scan %.3f s (cpu %.2f s), floor (openssl dgst + 64-byte reads) %.3f s, openssl alone %.3f s (load %s)\n' \
    "$round" "$route" "$s" "${cpu_t[-1]}" "$o" "$h" "$(cut -d' ' -f1-3 /proc/loadavg)"
  scan_t+=("$s"); floor_t+=("$o"); ssl_t+=("$h")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
med_scan=$(median "${scan_t[@]}"); med_floor=$(median "${floor_t[@]}"); med_ssl=$(median "${ssl_t[@]}")
scanned=$(curl -sf -H "X-Token: $token" "http://$addr/api/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["scanned"])')
printf 'median of %d: program cpu during the scan %.2f s\n' "$rounds" "$(median "${cpu_t[@]}")"
printf 'median of %d: scan %.3f s (%d files scanned), floor %.3f s, ratio %.2f; openssl alone %.3f s, ratio %.2f\n' \
  "$rounds" "$med_scan" "$scanned" "$med_floor" "$(echo "$med_scan / $med_floor" | bc -l)" \
  "$med_ssl" "$(echo "$med_scan / $med_ssl" | bc -l)"
if [ -n "${KES_BIN_BEFORE:-}" ]; then
  med_before=$(median "${before_t[@]}")
  printf 'median of %d before: program cpu during the scan %.2f s\n' "$rounds" "$(median "${before_c[@]}")"
  printf 'median of %d before: scan %.3f s, ratio to the floor %.2f, to openssl alone %.2f\n' \
    "$rounds" "$med_before" "$(echo "$med_before / $med_floor" | bc -l)" "$(echo "$med_before / $med_ssl" | bc -l)"
fi

# clamscan with a one-line database (an MD5 signature that matches nothing here).
echo "d41d8cd98f00b204e9800998ecf8427f:1:Kes.Bench.Nothing" > "$work/one.hdb"
if [ "${KES_CLAMSCAN:-1}" = 0 ]; then
  echo "clamscan left out (KES_CLAMSCAN=0)"
elif command -v clamscan >/dev/null; then
  t0=$(now); clamscan --no-summary -r -d "$work/one.hdb" "$corpus" > /dev/null || true; t1=$(now)
  c=$(echo "$t1 - $t0" | bc -l)
  printf 'clamscan -r: %.3f s over %d files (%.0f files/s)\n' "$c" "$total" "$(echo "$total / $c" | bc -l)"
else
  echo "clamscan not installed (Debian package clamav)"
fi
