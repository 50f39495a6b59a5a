#!/usr/bin/env python3
"""The cost of ASC MHL records: the same folder tree downloaded through the helper binary and the
service emulator with and without the "mhl" preference, alternating, and the ratio of the
median wall times.

    bench/mhl_record.py [--rounds N] [--count K] [--binary PATH]

Seeds one folder of K files (16 KiB to 1 MiB, random sizes and bytes; many small files are the
record's worst case: one entry per file, the transfer itself short) in a few subfolders. Each
round downloads it twice into fresh destinations, once without and once with the record, and
times from the command to the job's final progress (the record is written before it). Every
copy is compared with its source and the record's entry count checked. Without --binary the
Release helper is built in $TANDREL_BENCH_BUILD (default build-bench).
"""

import argparse
import glob
import os
import random
import shutil
import statistics
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from client import Emulator  # noqa: E402
from helper import Helper  # noqa: E402
from servers import MiB, check_same, run_bench, run_job, write_random  # noqa: E402


class Bench:
    def __init__(self, args, binary, tmp):
        self.args = args
        self.binary = args.binary or binary
        self.tmp = tmp
        self.times = {False: [], True: []}

    def start(self):
        rng = random.Random(11)
        self.seed_dir = os.path.join(self.tmp, "seed")
        for i in range(self.args.count):
            sub = os.path.join(self.seed_dir, "tree", "day-%d" % (i % 4))
            os.makedirs(sub, exist_ok=True)
            write_random(os.path.join(sub, "clip-%04d.bin" % i), rng.randint(16 * 1024, MiB))
        self.emu = Emulator(seed=self.seed_dir).start(timeout=120)
        self.authorization, self.refresh = self.emu.tokens(ttl=24 * 3600)
        api = self.emu.api(self.authorization)
        root = self.emu.info["seeded"]["root_asset_id"]
        deadline = time.monotonic() + 600
        while True:
            levels = api.get("/v2/assets/%s/tree?depth=20" % root).json()
            files = [a for level in levels.values() for a in level if a.get("type") == "file"]
            if files and all(a.get("checksums", {}).get("xx_hash") for a in files):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the emulator did not hash the seeded files")
            time.sleep(0.5)
        self.folder = next(a["id"] for a in levels["1"] if a["name"] == "tree")

    def stop(self):
        if getattr(self, "emu", None):
            self.emu.stop()

    def run_once(self, mhl, round_no):
        dest = os.path.join(self.tmp, "out")
        os.makedirs(dest)
        h = Helper(self.emu.env(), binary=self.binary)
        h.wakeup({"mhl": True} if mhl else None)
        h.send("credentials", {"token": self.authorization, "refreshToken": self.refresh})
        job = run_job(h, "download-assets", "mhl-%s-%d" % (mhl, round_no),
                      {"destination": dest, "assetIds": [self.folder]})
        h.close()
        if job.failed():
            raise RuntimeError("job ended with failures: %s" % job.stats)
        tree = os.path.join(dest, "tree")
        records = glob.glob(os.path.join(tree, "ascmhl", "0001_*.mhl"))
        if mhl:
            with open(records[0], encoding="utf-8") as f:
                entries = f.read().count("<hash>")
            if entries != self.args.count:
                raise RuntimeError("record lists %d files of %d" % (entries, self.args.count))
            shutil.rmtree(os.path.join(tree, "ascmhl"))
        elif records:
            raise RuntimeError("a record was written without the preference")
        check_same(os.path.join(self.seed_dir, "tree"), tree)
        self.times[mhl].append(job.seconds)
        shutil.rmtree(dest)

    def run(self):
        for round_no in range(self.args.rounds):
            for mhl in (False, True) if round_no % 2 == 0 else (True, False):
                self.run_once(mhl, round_no)
            print("round %d done" % (round_no + 1), file=sys.stderr)

    def report(self):
        off = statistics.median(self.times[False])
        on = statistics.median(self.times[True])
        print("| %d files | median seconds |" % self.args.count)
        print("|---|---|")
        print("| without record | %.3f |" % off)
        print("| with record | %.3f |" % on)
        print("\nratio with/without: %.3f" % (on / off))
        print("load average at the end: %.1f %.1f %.1f" % os.getloadavg())
        print("raw seconds without: %s" % " ".join("%.3f" % t for t in self.times[False]))
        print("raw seconds with:    %s" % " ".join("%.3f" % t for t in self.times[True]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=500)
    parser.add_argument("--binary", help="a built tandrel-transfer (skips the build)")
    args = parser.parse_args()
    run_bench(Bench, args, "tandrel-mhl-bench-", build=not args.binary)


if __name__ == "__main__":
    main()
