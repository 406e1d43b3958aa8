"""The program in a temporary profile of its own, driven through its local
API: the shared part of the scan benches. Real-time protection, the shields,
the cloud and Defender are off, so a scan is the local engine alone."""
import json, os, shutil, subprocess, tempfile, time, urllib.request

QUIET = {"protect": False, "stealer": False, "net_guard": False, "defender": False, "cloud": False,
         "notify": False, "usb_scan": False, "context_menu": False}


class Program:
    def __init__(self, binary, prefix):
        self.binary = binary
        self.work = tempfile.mkdtemp(prefix=prefix)
        for d in ("home", "local", "roam", "tmp", "bin"):
            os.makedirs(os.path.join(self.work, d))
        self.data = os.path.join(self.work, "local", "Kestrane")
        os.makedirs(self.data)
        with open(os.path.join(self.data, "settings.json"), "w") as f:
            json.dump(QUIET, f)
        w = self.work
        self.env = {"PATH": os.path.join(w, "bin"), "HOME": os.path.join(w, "home"),
                    "USERPROFILE": os.path.join(w, "home"), "LOCALAPPDATA": os.path.join(w, "local"),
                    "APPDATA": os.path.join(w, "roam"), "TEMP": os.path.join(w, "tmp"),
                    "ASAN_OPTIONS": "detect_leaks=0"}
        self.proc = None
        self.addr = self.token = None

    def start(self):
        inst = os.path.join(self.data, "instance.json")
        if os.path.exists(inst):
            os.remove(inst)
        self.proc = subprocess.Popen([self.binary, "--background"], env=self.env)
        for _ in range(400):
            if os.path.exists(inst) and os.path.getsize(inst) > 0:
                break
            time.sleep(0.05)
        with open(inst) as f:
            i = json.load(f)
        self.addr, self.token = i["addr"], i["token"]

    def api(self, path, body=None):
        req = urllib.request.Request(f"http://{self.addr}{path}",
                                     headers={"X-Token": self.token, "Content-Type": "application/json"},
                                     data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def quit(self):
        self.api("/api/quit", {})
        self.proc.wait(10)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        shutil.rmtree(self.work, ignore_errors=True)
