#!/usr/bin/env python3
"""First and second folder scan of one corpus through the local API (cloud
and Defender off), the second served by the verdict cache, side by side
with `openssl dgst -sha256` over the files the scan collects; the time-left
estimate when half the files are done against the time the rest really
took; and the time from a stop request to the run's end.

Usage: bench/scan/cache_bench.py <binary> <corpus folder>
The corpus's files must be older than two seconds (fresh files are not
remembered). Nothing here is a test: it prints figures.
"""
import json, os, subprocess, sys, time

from kes_api import Program

EXEC = {"exe", "dll", "scr", "com", "msi", "sys", "bat", "cmd", "ps1", "vbs", "vbe", "js", "jse", "hta",
        "wsf", "jar", "lnk", "reg", "cpl"}


def collected(root):
    out = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        dirs[:] = [x for x in dirs if x.lower() not in ("node_modules", ".git", "$recycle.bin", "windows")]
        for f in sorted(files):
            p = os.path.join(d, f)
            if os.path.islink(p):
                continue
            ext = f.rsplit(".", 1)[-1].lower() if "." in f else ""
            if ext in EXEC:
                out.append(p)
                continue
            s = os.path.getsize(p)
            if 64 <= s <= 157286400:
                with open(p, "rb") as fh:
                    if fh.read(2) == b"MZ":
                        out.append(p)
    return out


def main():
    binary, corpus = sys.argv[1], os.path.abspath(sys.argv[2])
    prog = Program(binary, "kes-cache-bench-")
    api = prog.api

    def scan(watch_eta=False):
        t0 = time.monotonic()
        api("/api/scan", {"Mode": "folder", "Path": corpus})
        half = None
        while True:
            s = api("/api/status")
            if watch_eta and half is None and s.get("total") and s["scanned"] >= s["total"] / 2 and s.get("eta") is not None:
                half = (time.monotonic(), s["eta"], s["scanned"], s["total"])
            if not s["running"] and s["phase"] == "done":
                break
            time.sleep(0.05 if watch_eta else 0.02)
        t1 = time.monotonic()
        return t1 - t0, s, half

    try:
        files = collected(corpus)
        size = sum(os.path.getsize(p) for p in files)
        print(f"corpus {corpus}: the scan collects {len(files)} files ({size / 1048576:.0f} MiB)")
        # The page cache warmed once for all three.
        for p in files:
            with open(p, "rb") as fh:
                while fh.read(1 << 20):
                    pass
        prog.start()
        first, s1, half = scan(watch_eta=True)
        end_scan = time.monotonic()
        second, s2, _ = scan()
        t0 = time.monotonic()
        for i in range(0, len(files), 500):
            subprocess.run(["openssl", "dgst", "-sha256", *files[i:i + 500]], stdout=subprocess.DEVNULL, check=True)
        openssl = time.monotonic() - t0
        same = json.dumps(s1["results"], sort_keys=True) == json.dumps(s2["results"], sort_keys=True)
        print(f"first scan {first:.3f} s, second scan {second:.3f} s ({first / second:.1f}x faster), "
              f"openssl dgst -sha256 {openssl:.3f} s; {s1['scanned']} and {s2['scanned']} files scanned, "
              f"{len(s1['results'] or [])} results, identical results: {same}")
        if half:
            when, eta, done, total = half
            # The scan phase ends a moment before the run (the cloud step is off).
            real = end_scan - when
            print(f"estimate at {done} of {total} files: {eta} s left; the rest took {real:.1f} s "
                  f"(ratio {eta / real:.2f})")
        # A stop halfway through a scan of the corpus with the cache emptied.
        prog.quit()
        os.remove(os.path.join(prog.data, "scancache.json"))
        prog.start()
        api("/api/scan", {"Mode": "folder", "Path": corpus})
        while api("/api/status")["scanned"] < len(files) // 4:
            time.sleep(0.05)
        t0 = time.monotonic()
        api("/api/scan/stop", {})
        while api("/api/status")["running"]:
            time.sleep(0.005)
        s = api("/api/status")
        print(f"stop: the run ended {1000 * (time.monotonic() - t0):.0f} ms after the request, "
              f"{s['scanned']} of {s['total']} files scanned, stopped={s['stopped']}")
        prog.quit()
    finally:
        prog.close()


if __name__ == "__main__":
    main()
