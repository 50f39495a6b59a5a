#!/usr/bin/env python3
"""What an upload costs before its first byte moves: the helper's memory and reads for a listed
tree, measured through the binary against the emulator.

    bench/listed_tree.py [--binary PATH] [--count N] [--size BYTES] [--folders F]

Makes N files of BYTES bytes each (sparse; default 100,000 empty files) in F folders, starts the
helper, holds the creation of the tree's root folder at the service (so no file's turn comes)
and sends "upload-paths". Prints the time until the response (the walk), the growth of the
helper's resident memory per listed file, and the bytes it read meanwhile (/proc/<pid>/io rchar).
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from client import Emulator  # noqa: E402
from helper import Helper  # noqa: E402


def proc_value(pid, name, key):
    with open("/proc/%d/%s" % (pid, name)) as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    raise KeyError(key)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "src", "tandrel-transfer"))
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--size", type=int, default=0)
    ap.add_argument("--folders", type=int, default=100)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="tandrel-listed-")
    tree = os.path.join(tmp, "tree")
    per = max(1, args.count // args.folders)
    for i in range(args.count):
        folder = os.path.join(tree, "d%03d" % (i // per))
        if i % per == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%06d.bin" % i), "wb") as f:
            if args.size:
                f.truncate(args.size)
    emu = Emulator().start()
    h = None
    try:
        project = emu.project(name="Listed")
        auth, refresh = emu.tokens()
        h = Helper(dict(emu.env()), binary=args.binary)
        h.wakeup()
        h.send("credentials", {"token": auth, "refreshToken": refresh})
        # The root folder's creation waits: the walk's items stay listed, none is transferred.
        emu.fault(target="api", action="delay", seconds=600, path="/children", method="POST",
                  count=1)
        time.sleep(1)
        pid = h.proc.pid
        rss0 = proc_value(pid, "status", "VmRSS:")
        read0 = proc_value(pid, "io", "rchar:")
        start = time.monotonic()
        h.send("upload-paths", {"responseEvent": "done", "data": {
            "jobId": "listed", "folderAssetId": project["root_asset_id"], "paths": [tree],
            "logFolderPath": tmp}})
        h.next_event("done", timeout=3600)
        walk = time.monotonic() - start
        time.sleep(1)
        rss1 = proc_value(pid, "status", "VmRSS:")
        read1 = proc_value(pid, "io", "rchar:")
        print(json.dumps({
            "binary": args.binary, "files": args.count, "size": args.size,
            "response_seconds": round(walk, 2),
            "rss_before_kib": rss0, "rss_after_kib": rss1,
            "rss_per_file_bytes": round((rss1 - rss0) * 1024 / args.count),
            "read_bytes": read1 - read0}))
        h.send("cancel-upload-jobs", ["listed"])
    finally:
        if h:
            h.close()
        emu.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
