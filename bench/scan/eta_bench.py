#!/usr/bin/env python3
"""The time-left estimate of a long scan against the time the rest really took.

A path scan (the scan-path route, up to 30,000 files; cloud and Defender
off) of one folder, its status polled every 0.25 s. Every answer in the
scan phase with an estimate is kept; once the run has ended, each one's
estimate is set beside the time that was really left (from that answer to
the end of the scan phase, the first answer in another phase). Printed: the
answers at a quarter, half and three quarters of the scan phase's time,
and at half the files, each with its ratio (estimate / truth), and the
worst ratio over the middle half of the phase.

Usage: bench/scan/eta_bench.py <binary> <corpus folder>
       bench/scan/eta_bench.py <binary> --make <GiB>
--make writes a corpus of about that many GiB into a temporary folder
(deleted afterwards): executables and scripts of 4 KiB to 2 MiB in random
order, and small files that are not scanned. Nothing here is a test: it
prints figures.
"""
import os, random, sys, time

from kes_api import Program


def make_corpus(root, gib):
    random.seed(11)
    block = os.urandom(2 << 20)
    sizes = [4096, 65536, 262144, 1048576, 2097152]
    kinds = ["exe", "dll", "ps1", "bat", "js", "txt", "png", "json"]
    written, i = 0, 0
    while written < gib * (1 << 30):
        k = kinds[i % len(kinds)]
        d = os.path.join(root, f"d{i % 40:02d}", f"s{i % 7}")
        os.makedirs(d, exist_ok=True)
        if k in ("exe", "dll"):
            size = random.choice(sizes)
            # Each image differs from the others in its first bytes.
            body = b"MZ" + i.to_bytes(8, "little") + block[10:size]
        elif k in ("ps1", "bat", "js"):
            size = random.choice(sizes)
            line = b"schtasks /create /tn upd /tr x\r\n" if i % 50 == 2 else b"echo hello; Get-Item $env:TEMP\r\n"
            body = (line * (size // len(line) + 1))[:size]
        else:
            body = block[i % 1000:i % 1000 + 4096]
        with open(os.path.join(d, f"f{i:06d}.{k}"), "wb") as f:
            f.write(body)
        written += len(body)
        i += 1
    return i


def main():
    binary = sys.argv[1]
    prog = Program(binary, "kes-eta-bench-")
    api = prog.api
    try:
        if sys.argv[2] == "--make":
            corpus = os.path.join(prog.work, "corpus")
            n = make_corpus(corpus, float(sys.argv[3]))
            print(f"made {n} files in {corpus}")
        else:
            corpus = os.path.abspath(sys.argv[2])
        prog.start()
        t0 = time.monotonic()
        api("/api/scanpath", {"path": corpus})
        polls, scan_from, scan_end = [], None, None
        while True:
            s = api("/api/status")
            now = time.monotonic()
            if s["running"] and s["phase"] == "scan":
                if scan_from is None:
                    scan_from = now
                if s.get("eta") is not None:
                    polls.append((now, s["eta"], s["scanned"], s["total"]))
            elif scan_from is not None and scan_end is None:
                scan_end = now
            if not s["running"] and s["phase"] == "done" and now - t0 > 1:
                break
            time.sleep(0.25)
        if scan_end is None or not polls:
            print("the run never showed a scan phase with an estimate")
            return
        length = scan_end - scan_from
        print(f"run {scan_end - t0:.1f} s, scan phase {length:.1f} s, {s['scanned']} files scanned "
              f"(total {polls[-1][3]}), {len(polls)} answers with an estimate")

        def show(what, p):
            when, eta, done, total = p
            real = scan_end - when
            print(f"  {what}: at {when - scan_from:5.1f} s, {done} of {total} files, estimate {eta} s, "
                  f"really left {real:.1f} s, ratio {eta / real:.2f}")

        for frac in (0.25, 0.5, 0.75):
            show(f"{int(frac * 100)} % of the time", min(polls, key=lambda p: abs(p[0] - scan_from - frac * length)))
        show("half the files", next(p for p in polls if p[2] >= p[3] / 2))
        middle = [p for p in polls if 0.25 * length <= p[0] - scan_from <= 0.75 * length and scan_end - p[0] > 0]
        ratios = [p[1] / (scan_end - p[0]) for p in middle]
        if ratios:
            print(f"  middle half of the phase: ratios {min(ratios):.2f} to {max(ratios):.2f} over {len(ratios)} answers")
        prog.quit()
    finally:
        prog.close()


if __name__ == "__main__":
    main()
