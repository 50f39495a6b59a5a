"""Drives the helper like a host against the local service emulator: start-up, credentials and
the main job, showing every line that goes in and comes out."""

import json
import os
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))
from client import Emulator  # noqa: E402

HELPER = os.environ.get("TANDREL_HELPER_BIN", os.path.join(ROOT, "build", "src", "tandrel-transfer"))


class Host:
    def __init__(self, env):
        self.proc = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=dict(os.environ, **env))
        self.events = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            print("< " + line, flush=True)
            with self.cond:
                self.events.append(line)
                self.cond.notify_all()

    def send(self, type_, data, shown=None):
        line = json.dumps({"type": type_, "data": data})
        print("> " + (shown or line), flush=True)
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait_for(self, type_, timeout=30, pred=lambda data: True):
        def found():
            for line in self.events:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event.get("type") == type_ and pred(event.get("data")):
                    return True
            return False
        with self.cond:
            if not self.cond.wait_for(found, timeout):
                sys.exit("the helper sent no %r event" % type_)

    def wait_for_line(self, prefix, timeout=30):
        with self.cond:
            if not self.cond.wait_for(
                    lambda: any(line.startswith(prefix) for line in self.events), timeout):
                sys.exit("the helper wrote no line beginning with %r" % prefix)

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=10)


def download_folder(emulator, host):
    """Seeds a folder tree of generated files and downloads it into a temporary folder."""
    project = emulator.project(name="Demo Project")
    reel = emulator.folder(project["root_asset_id"], "Demo Reel")
    day = emulator.folder(reel["id"], "Day 1")
    for parent, name, size in [(reel, "intro.mov", 3 * 1024 * 1024), (reel, "notes.txt", 2048),
                               (day, "take 1.mov", 1536 * 1024), (day, "take 2.mov", 700 * 1024)]:
        emulator.file(parent["id"], name, size=size, fill_seed=len(name))
    with tempfile.TemporaryDirectory(prefix="tandrel-demo-") as destination:
        host.send("download-assets", {"responseEvent": "demo-download-done", "data": {
            "jobId": "demo-download", "jobName": "Demo Reel", "destination": destination,
            "assetIds": [reel["id"]]}})
        host.wait_for("demo-download-done")
        host.wait_for("job-progress", timeout=120,
                      pred=lambda d: d["jobId"] == "demo-download" and d["isComplete"])
        for folder, _, names in sorted(os.walk(destination)):
            for name in sorted(names):
                path = os.path.join(folder, name)
                print("downloaded %s (%d bytes)" % (os.path.relpath(path, destination),
                                                    os.path.getsize(path)), flush=True)


def main():
    with Emulator() as emulator:
        print("emulator at %s" % emulator.base, flush=True)
        authorization, refresh_token = emulator.tokens()
        host = Host(emulator.env())
        host.send("wakeup", {"version": "1.0.0",
                             "preferences": {"conflict-resolution": "keep-both"}})
        host.wait_for("awake")
        # Tokens are secrets: the demo shows that they were sent, not what they are.
        host.send("credentials", {"token": authorization, "refreshToken": refresh_token},
                  shown='{"type": "credentials", "data": {"token": "…", "refreshToken": "…"}}')
        # Queue control: limits, the conflict rule, and a reorder without a job (which the
        # helper answers with a diagnostic line).
        host.send("set-transfer-bandwidth", {"throttle-download": True, "download-bandwidth": 100,
                                            "throttle-upload": False})
        host.send("update-conflict-setting", "keep-both")
        host.send("job-reorder", {"nextJobId": "b"})
        host.wait_for_line("Missing jobID")
        download_folder(emulator, host)
        status = host.close()
        print("helper exited with status %d (3: end of input)" % status)


if __name__ == "__main__":
    main()
