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
import json, os, shutil, subprocess, sys, tempfile, time, urllib.request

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
    work = tempfile.mkdtemp(prefix="kes-cache-bench-")
    for d in ("home", "local", "roam", "tmp", "bin"):
        os.makedirs(os.path.join(work, d))
    data = os.path.join(work, "local", "Kestrane")
    os.makedirs(data)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"protect": False, "stealer": False, "net_guard": False, "defender": False, "cloud": False,
                   "notify": False, "usb_scan": False, "context_menu": False}, f)
    env = {"PATH": os.path.join(work, "bin"), "HOME": os.path.join(work, "home"),
           "USERPROFILE": os.path.join(work, "home"), "LOCALAPPDATA": os.path.join(work, "local"),
           "APPDATA": os.path.join(work, "roam"), "TEMP": os.path.join(work, "tmp"),
           "ASAN_OPTIONS": "detect_leaks=0"}
    proc = None

    def start():
        nonlocal proc
        inst = os.path.join(data, "instance.json")
        if os.path.exists(inst):
            os.remove(inst)
        proc = subprocess.Popen([binary, "--background"], env=env)
        for _ in range(400):
            if os.path.exists(inst) and os.path.getsize(inst) > 0:
                break
            time.sleep(0.05)
        with open(inst) as f:
            i = json.load(f)
        return i["addr"], i["token"]

    def api(addr, token, path, body=None):
        req = urllib.request.Request(f"http://{addr}{path}", headers={"X-Token": token, "Content-Type": "application/json"},
                                     data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def scan(addr, token, watch_eta=False):
        t0 = time.monotonic()
        api(addr, token, "/api/scan", {"Mode": "folder", "Path": corpus})
        half = None
        while True:
            s = api(addr, token, "/api/status")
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
        addr, token = start()
        first, s1, half = scan(addr, token, watch_eta=True)
        end_scan = time.monotonic()
        second, s2, _ = scan(addr, token)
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
        api(addr, token, "/api/quit", {})
        proc.wait(10)
        os.remove(os.path.join(data, "scancache.json"))
        addr, token = start()
        api(addr, token, "/api/scan", {"Mode": "folder", "Path": corpus})
        while api(addr, token, "/api/status")["scanned"] < len(files) // 4:
            time.sleep(0.05)
        t0 = time.monotonic()
        api(addr, token, "/api/scan/stop", {})
        while api(addr, token, "/api/status")["running"]:
            time.sleep(0.005)
        s = api(addr, token, "/api/status")
        print(f"stop: the run ended {1000 * (time.monotonic() - t0):.0f} ms after the request, "
              f"{s['scanned']} of {s['total']} files scanned, stopped={s['stopped']}")
        api(addr, token, "/api/quit", {})
        proc.wait(10)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
