#!/usr/bin/env python3
"""Whole download jobs through the helper binary and the service emulator, side by side with
aria2c fetching the same storage URLs, and the helper's verification against xxhsum -H64.

    bench/download_job.py [--rounds N] [--big-mib M] [--small-count K] [--small-kib S]
                          [--cases small,big] [--resume-side-by-side]

Environment: TANDREL_BENCH_BUILD (the Release build tree, default build-bench; TANDREL_BENCH_BIN: a
binary built already), TMPDIR (where
the files go; it needs about three times the sum of the sizes free).

Seeds the emulator with two folders: "small" (K files of 16 KiB to 1 MiB, random sizes and
bytes; all of S KiB with --small-kib, for trees of 100,000 files) and "big" (one file of M MiB);
--cases runs only the folders named. Then, `rounds` times, for each folder:
  helper: wakeup, credentials, "download-assets" of the folder by ID, until the job's final
          progress; wall time from the command to that event; CPU and peak memory of the whole
          helper process from /usr/bin/time. For the big file, the verification time is the time
          between the host seeing the file "complete" (all bytes written) and "verified".
  aria2c: the same files from the same storage URLs (16 at a time for the small files, 16
          connections of 20 MiB pieces for the big one), with the client headers storage needs.
  xxhsum: `xxhsum -H64` of the big file just downloaded (warm page cache, as for the helper).
Every copy is compared with its source; a difference stops the run. Prints the medians as a
Markdown table, then the raw rows.

With --resume-side-by-side the helper runs each job twice instead, with its preference "resume"
on (the default: it keeps a journal of the job) and off, alternating which goes first, and the
largest size its journal reached is reported; aria2c and xxhsum do not run.
"""

import threading

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from client import CLIENT_ID, Emulator  # noqa: E402
from helper import Helper  # noqa: E402
from servers import (GiB, MiB, check_same, measure, read_time, require, run_bench,  # noqa: E402
                     run_job, time_prefix, write_random)


def seed(folder, small_count, big_size, small_size=None):
    rng = random.Random(7)
    os.makedirs(os.path.join(folder, "small"))
    os.makedirs(os.path.join(folder, "big"))
    for i in range(small_count):
        write_random(os.path.join(folder, "small", "clip-%04d.bin" % i),
                     small_size or rng.randint(16 * 1024, MiB))
    write_random(os.path.join(folder, "big", "camera-original.bin"), big_size)


class Bench:
    def __init__(self, args, binary, tmp):
        self.args = args
        self.binary = binary
        self.tmp = tmp
        self.rows = []  # (case, client, seconds, bytes, cpu, rss)
        self.verify = []  # (helper seconds, xxhsum seconds, bytes)
        self.journal_peak = {}  # case: bytes
        self.clients = (("helper, resume on", "helper, resume off") if args.resume_side_by_side
                        else ("helper", "aria2c"))

    def start(self):
        self.seed_dir = os.path.join(self.tmp, "seed")
        seed(self.seed_dir, self.args.small_count, self.args.big_mib * MiB,
             self.args.small_kib * 1024 if self.args.small_kib else None)
        self.emu = Emulator(seed=self.seed_dir).start(timeout=120)
        self.authorization, self.refresh = self.emu.tokens(ttl=24 * 3600)
        self.api = self.emu.api(self.authorization)
        self.folders = {}
        for asset in self.tree()[1]:
            self.folders[asset["name"]] = asset["id"]
        # Seeded files are hashed in the background; the helper verifies only hashed files.
        deadline = time.monotonic() + 600
        while not all(a.get("checksums", {}).get("xx_hash") for a in self.tree()[2]):
            if time.monotonic() > deadline:
                raise RuntimeError("the emulator did not hash the seeded files")
            time.sleep(0.5)

    def stop(self):
        if getattr(self, "emu", None):
            self.emu.stop()

    def tree(self):
        """Levels of the seeded project: 0 the root, 1 the folders, 2 their files."""
        root = self.emu.info["seeded"]["root_asset_id"]
        levels = self.api.get("/v2/assets/%s/tree?depth=20" % root).json()
        return [levels.get(str(i), []) for i in range(3)]

    def sources(self, case):
        folder = os.path.join(self.seed_dir, case)
        return {name: os.path.join(folder, name) for name in os.listdir(folder)}

    def check(self, case, dest):
        """Every source file has an identical copy in dest (the helper adds the case folder)."""
        check_same(os.path.join(self.seed_dir, case), dest)

    def run_helper(self, case, round_no, resume=True, label="helper"):
        dest = os.path.join(self.tmp, "out", "helper-%s" % case)
        os.makedirs(dest)
        time_file = os.path.join(self.tmp, "time.txt")
        subprocess.run(["sync"], check=True)
        state = os.path.join(self.tmp, "state")
        env = dict(self.emu.env(), TANDREL_STATE_DIR=state)
        h = Helper(env, binary=self.binary, prefix=time_prefix(time_file))
        h.wakeup({"resume": resume})
        h.send("credentials", {"token": self.authorization, "refreshToken": self.refresh})
        peak, done = [0], threading.Event()

        def watch_journal():  # the journal goes when the job ends: its largest size while it runs
            while not done.wait(0.05):
                for name in os.listdir(os.path.join(state, "resume")):
                    if name.endswith(".journal"):
                        try:
                            peak[0] = max(peak[0], os.path.getsize(
                                os.path.join(state, "resume", name)))
                        except OSError:
                            pass
        watcher = threading.Thread(target=watch_journal, daemon=True)
        watcher.start()
        job = run_job(h, "download-assets", "bench-%s-%d" % (case, round_no), {
            "destination": dest, "assetIds": [self.folders[case]]})
        done.set()
        watcher.join()
        elapsed, stats, seen = job.seconds, job.stats, job.first
        if h.close() is None:
            raise RuntimeError("helper did not exit")
        cpu, rss = read_time(time_file)
        total = sum(os.path.getsize(p) for p in self.sources(case).values())
        self.rows.append((case, label, elapsed, total, cpu, rss))
        if resume:
            self.journal_peak[case] = max(self.journal_peak.get(case, 0), peak[0])
        if stats.get("error") or stats.get("canceled"):
            raise RuntimeError("job ended with failures: %s" % json.dumps(stats))
        self.check(case, os.path.join(dest, case))
        verify = None
        if "complete" in seen and "verified" in seen:
            verify = seen["verified"] - seen["complete"]
        return os.path.join(dest, case), verify

    def run_aria2c(self, case):
        dest = os.path.join(self.tmp, "out", "aria2c-%s" % case)
        os.makedirs(dest)
        folder_id = self.folders[case]
        files = [a for a in self.tree()[2] if a.get("parent_id") == folder_id]
        input_file = os.path.join(self.tmp, "aria2c-input.txt")
        with open(input_file, "w") as f:
            for a in files:
                f.write("%s\n  out=%s\n" % (a["original"], a["name"]))
        argv = ["aria2c", "-i", input_file, "-d", dest, "-j16", "-x16", "-s16", "-k20M",
                "--ca-certificate=%s" % self.emu.cert,
                "--header=x-tandrel-client: %s" % CLIENT_ID,
                "--user-agent=tandrel-%s" % CLIENT_ID,
                "--allow-overwrite=true", "--auto-file-renaming=false",
                "--console-log-level=warn", "--summary-interval=0", "--quiet"]
        m = measure(argv)
        elapsed, cpu, rss = m.seconds, m.cpu, m.rss_mib
        total = sum(os.path.getsize(p) for p in self.sources(case).values())
        self.rows.append((case, "aria2c", elapsed, total, cpu, rss))
        self.check(case, dest)

    def run_xxhsum(self, path):
        subprocess.run(["xxhsum", "-H64", path], check=True, stdout=subprocess.DEVNULL)  # warm
        start = time.monotonic()
        subprocess.run(["xxhsum", "-H64", path], check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - start

    def run(self):
        if self.args.resume_side_by_side:
            return self.run_resume_side_by_side()
        for round_no in range(self.args.rounds):
            for case in ("small", "big"):
                path, verify = self.run_helper(case, round_no)
                if case == "big":
                    big = os.path.join(path, os.listdir(path)[0])
                    self.verify.append((verify, self.run_xxhsum(big), os.path.getsize(big)))
                shutil.rmtree(os.path.join(self.tmp, "out"))
                self.run_aria2c(case)
                shutil.rmtree(os.path.join(self.tmp, "out"))
            print("round %d done" % (round_no + 1), file=sys.stderr)

    def run_resume_side_by_side(self):
        for round_no in range(self.args.rounds):
            for case in self.args.cases.split(","):
                order = [True, False] if round_no % 2 == 0 else [False, True]
                for resume in order:
                    self.run_helper(case, round_no, resume,
                                    "helper, resume %s" % ("on" if resume else "off"))
                    shutil.rmtree(os.path.join(self.tmp, "out"))
            print("round %d done" % (round_no + 1), file=sys.stderr)

    def report(self):
        load = os.getloadavg()
        print("| folder | client | seconds | MiB/s | CPU s/GiB | peak RSS MiB |")
        print("|---|---|---|---|---|---|")
        for case in self.args.cases.split(","):
            for who in self.clients:
                rows = [r for r in self.rows if r[0] == case and r[1] == who]
                secs = statistics.median(r[2] for r in rows)
                total = rows[0][3]
                cpu = statistics.median(r[4] / (r[3] / GiB) for r in rows)
                rss = statistics.median(r[5] for r in rows)
                print("| %s | %s | %.2f | %.0f | %.2f | %.1f |" % (
                    case, who, secs, total / MiB / secs, cpu, rss))
        times = [v for v in self.verify if v[0] is not None]
        if times:
            helper = statistics.median(v[0] for v in times)
            xxh = statistics.median(v[1] for v in times)
            size = times[0][2]
            print()
            print("| verification of the big file | seconds | MiB/s |")
            print("|---|---|---|")
            print("| helper (complete → verified, seen by the host) | %.2f | %.0f |" % (
                helper, size / MiB / helper))
            print("| xxhsum -H64 (warm cache) | %.2f | %.0f |" % (xxh, size / MiB / xxh))
            print("\nverification speed: %.2f × xxhsum" % (xxh / helper))
        for case, size in self.journal_peak.items():
            print("\nlargest journal of the %s folder: %d bytes" % (case, size))
        print("\nload average at the end: %.1f %.1f %.1f" % load)
        print("\nraw rows (folder, client, seconds, bytes, CPU s, peak RSS MiB):")
        for r in self.rows:
            print("  %s %s %.2f %d %.2f %.1f" % r)
        for v in self.verify:
            print("  verify helper %s xxhsum %.2f" % (
                "n/a" if v[0] is None else "%.2f" % v[0], v[1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--big-mib", type=int, default=4096)
    parser.add_argument("--small-count", type=int, default=1000)
    parser.add_argument("--small-kib", type=int, default=0)
    parser.add_argument("--cases", default="small,big")
    parser.add_argument("--resume-side-by-side", action="store_true")
    args = parser.parse_args()
    require("aria2c", "xxhsum", "/usr/bin/time")
    run_bench(Bench, args, "tandrel-download-bench-")


if __name__ == "__main__":
    main()
