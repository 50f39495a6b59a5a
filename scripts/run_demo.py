"""Drives the helper like a host: start-up, credentials and the main job, showing every line."""

import json
import os
import subprocess
import sys
import time

HELPER = os.path.join(os.path.dirname(__file__), "..", "build", "src", "tandrel-transfer")


def send(proc, type_, data):
    line = json.dumps({"type": type_, "data": data})
    print("> " + line, flush=True)
    proc.stdin.write((line + "\n").encode())
    proc.stdin.flush()


def main():
    proc = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    send(proc, "wakeup", {"version": "1.0.0", "preferences": {"conflict-resolution": "keep-both"}})
    line = proc.stdout.readline().decode().rstrip("\n")
    print("< " + line, flush=True)
    if json.loads(line).get("type") != "awake":
        sys.exit("the helper did not answer wakeup")
    send(proc, "credentials", {"token": "Bearer demo", "refreshToken": "demo"})
    time.sleep(0.2)
    proc.stdin.close()
    status = proc.wait(timeout=10)
    print("helper exited with status %d (3: end of input)" % status)


if __name__ == "__main__":
    main()
