#!/usr/bin/env python3
"""Whole download jobs through the helper binary, side by side with aria2c and rclone fetching the
same bytes from the same nginx on 127.0.0.1, over plain HTTP and HTTPS.

    bench/download_speed.py [--rounds N] [--big-mib M] [--tree-count K] [--small-count S]
                            [--schemes http,https] [--cases big,tree,small] [--perf FILE]
                            [--helper LABEL=PATH ...]
                            [--peers aria2c,rclone]

With --helper (repeatable), those helper binaries run side by side under their labels instead of
one built from this tree; --peers chooses the other clients (none with "").

Environment: TANDREL_BENCH_BUILD (the Release build tree, default build-bench), TMPDIR (where
the files go; it needs about four times the big file plus the tree free).

Three sources under nginx's root: "big" (one file of M MiB, default 2 GiB), "tree" (K files,
default 1000, of 64 KiB to 1 MiB, random sizes and bytes, in one folder) and "small" (S files,
default 10,000, of 4 to 8 KiB in 100 folders). The emulator answers the API (pages of 500) and its
records point at nginx, so no Python server carries the bytes. Then,
`rounds` times, for each scheme and source, one after the other:
  helper: wakeup, credentials, "download-assets" of the source's folder, until the job's final
          progress (every file verified with xxHash64); CPU and peak memory of the whole helper
          process from GNU time, and beside it the emulator's CPU seconds meanwhile (so that the
          emulator answering the API is seen, not measured as the helper).
  aria2c: the same URLs, `-j16 -x16 -s16 -k20M`.
  rclone: `rclone copy` from an http remote given by environment variables (no configuration
          file), listing the source itself from nginx's index, `--transfers 16 --checkers 16
          --multi-thread-streams 16 --multi-thread-cutoff 20M`.
Every copy is compared with its source; a difference stops the run. Each command starts after a
sync. The peers' command lines are printed with the table. Prints the medians as a Markdown table, then the raw rows. With --perf FILE, one more helper
download (of the last --helper binary) of the tree, or of --perf-case, over http runs under
`perf record -g` into FILE.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from client import CLIENT_ID, Emulator  # noqa: E402
from helper import Helper  # noqa: E402
from servers import (GiB, MiB, Nginx, Rows, check_same, emulator_on_nginx,  # noqa: E402
                     files_under, load_line, measure, process_cpu, read_time, require, run_bench,
                     run_job, time_prefix, make_sources)

PEERS = ("aria2c", "rclone")
PARALLEL = 16


class Bench:
    def __init__(self, args, binary, tmp):
        self.args = args
        self.binary = binary
        self.tmp = tmp
        self.www = os.path.join(tmp, "www")
        self.seed = os.path.join(self.www, "seed")
        self.rows = Rows()
        self.commands = {}

    def start(self):
        make_sources(self.seed, self.args.big_mib * MiB, self.args.tree_count, seed=7,
                     small_count=self.args.small_count)
        self.web = Nginx(self.www).start()
        self.emu = Emulator(seed=self.seed).start(timeout=120)
        self.authorization, self.refresh = self.emu.tokens(ttl=24 * 3600)
        self.api = self.emu.api(self.authorization)
        # Seeded files are hashed in the background; the helper verifies only hashed files.
        deadline = time.monotonic() + 600
        while not all(a.get("checksums", {}).get("xx_hash") for a, _ in self.files()):
            if time.monotonic() > deadline:
                raise RuntimeError("the emulator did not hash the seeded files")
            time.sleep(0.5)
        self.folders = {a["name"]: a["id"] for a in self.levels()[1]}

    def stop(self):
        for what in ("emu", "web"):
            if getattr(self, what, None) is not None:
                getattr(self, what).stop()

    def levels(self):
        root = self.emu.info["seeded"]["root_asset_id"]
        levels = self.api.get("/v2/assets/%s/tree?depth=20" % root).json()
        return [levels.get(str(i), []) for i in range(len(levels))]

    def files(self, case=None):
        """(file asset, path relative to its source folder) of every file, or of one source's."""
        levels = self.levels()
        top = {a["id"]: (a["id"], "") for a in levels[1]}  # asset -> (source folder, path)
        out = []
        for level in levels[2:]:
            for a in level:
                if a.get("parent_id") not in top:
                    continue
                source, parent = top[a["parent_id"]]
                top[a["id"]] = (source, parent + "/" + a["name"] if parent else a["name"])
                if a.get("type") != "folder" and (case is None or source == self.folders[case]):
                    out.append((a, top[a["id"]][1]))
        return out

    def source(self, case):
        """(folder, bytes, files)."""
        path = os.path.join(self.seed, case)
        files = files_under(path)
        return path, sum(os.path.getsize(p) for p in files.values()), len(files)

    def out(self, label):
        return os.path.join(self.tmp, "out", label)

    # ----- the helper --------------------------------------------------------------------

    def run_helper(self, scheme, case, label, prefix=None, name="helper", binary=None):
        env = emulator_on_nginx(self.emu, self.web, scheme, os.path.join(self.tmp, "ca.pem"))
        path, size, count = self.source(case)
        dest = self.out(label)
        os.makedirs(dest)
        time_file = os.path.join(self.tmp, "time.txt")
        subprocess.run(["sync"], check=True)
        emulator_cpu = process_cpu(self.emu.proc.pid)
        h = Helper(env, binary=binary or self.binary, prefix=prefix or time_prefix(time_file))
        h.wakeup()
        h.send("credentials", {"token": self.authorization, "refreshToken": self.refresh})
        job = run_job(h, "download-assets", label, {"destination": dest,
                                                    "assetIds": [self.folders[case]]})
        emulator_cpu = process_cpu(self.emu.proc.pid) - emulator_cpu
        if h.close(timeout=60) is None:
            raise RuntimeError("helper did not exit")
        if job.failed() or job.stats.get("verified") != count:
            raise RuntimeError("job ended with failures: %s" % json.dumps(job.stats))
        check_same(path, os.path.join(dest, case))
        shutil.rmtree(dest)
        if prefix is not None:
            return
        cpu, rss = read_time(time_file)
        self.rows.add((scheme, case), name, seconds=job.seconds, bytes=size, files=count,
                      cpu=cpu, rss=rss, emulator_cpu=emulator_cpu)

    # ----- the peers ---------------------------------------------------------------------

    def run_aria2c(self, scheme, case, label):
        emulator_on_nginx(self.emu, self.web, scheme, os.path.join(self.tmp, "ca.pem"))
        path, size, count = self.source(case)
        dest = self.out(label)
        os.makedirs(dest)
        input_file = os.path.join(self.tmp, "aria2c-input.txt")
        with open(input_file, "w") as f:
            for a, rel in self.files(case):
                f.write("%s\n  out=%s\n" % (a["original"], rel))
        argv = ["aria2c", "-i", input_file, "-d", dest, "-j16", "-x16", "-s16", "-k20M",
                "--ca-certificate=%s" % self.web.cert,
                "--header=x-tandrel-client: %s" % CLIENT_ID,
                "--allow-overwrite=true", "--auto-file-renaming=false",
                "--console-log-level=warn", "--summary-interval=0", "--quiet"]
        self.commands["aria2c"] = argv
        m = measure(argv)
        self.rows.add((scheme, case), "aria2c", seconds=m.seconds, bytes=size, files=count,
                      cpu=m.cpu, rss=m.rss_mib)
        check_same(path, dest)
        shutil.rmtree(dest)

    def run_rclone(self, scheme, case, label):
        path, size, count = self.source(case)
        dest = self.out(label)
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(self.tmp, "no-rclone.conf"),
                   RCLONE_HTTP_URL="%s/seed/%s/" % (self.web.base(scheme), case))
        argv = ["rclone", "copy", ":http:", dest, "--transfers", str(PARALLEL),
                "--checkers", str(PARALLEL), "--multi-thread-streams", str(PARALLEL),
                "--multi-thread-cutoff", "20M", "--ca-cert", self.web.cert]
        self.commands["rclone"] = ["RCLONE_HTTP_URL=" + env["RCLONE_HTTP_URL"]] + argv
        m = measure(argv, env=env)
        self.rows.add((scheme, case), "rclone", seconds=m.seconds, bytes=size, files=count,
                      cpu=m.cpu, rss=m.rss_mib)
        check_same(path, dest)
        shutil.rmtree(dest)

    # ----- the run -----------------------------------------------------------------------

    def run(self):
        for round_no in range(self.args.rounds):
            for scheme in self.args.schemes:
                for case in self.args.cases:
                    for name, binary in self.args.helpers:
                        label = "%s-%s-%s-%d" % (name, scheme, case, round_no)
                        self.run_helper(scheme, case, label, name=name, binary=binary)
                        print(self.rows.raw().splitlines()[-1], file=sys.stderr)
                    for client in self.args.peers:
                        label = "%s-%s-%s-%d" % (client, scheme, case, round_no)
                        getattr(self, "run_" + client)(scheme, case, label)
                        print(self.rows.raw().splitlines()[-1], file=sys.stderr)
            print("round %d done; %s" % (round_no + 1, load_line()), file=sys.stderr)
        if self.args.perf:
            prefix = ["perf", "record", "-g", "-o", self.args.perf, "--"]
            name, binary = self.args.helpers[-1]
            case = self.args.perf_case
            self.run_helper("http", case, "perf-" + case, prefix=prefix, binary=binary)

    def report(self):
        print("| source | scheme | client | seconds | MiB/s | files/s | CPU s/GiB | peak RSS MiB "
              "| emulator CPU s |")
        print("|---|---|---|---|---|---|---|---|---|")
        for case in self.args.cases:
            for scheme in self.args.schemes:
                key = (scheme, case)
                for client in self.rows.clients(key):
                    rows = self.rows.select(key, client)
                    size, count = rows[0]["bytes"], rows[0]["files"]
                    secs = self.rows.median(key, client, "seconds")
                    cpu_per_gib = self.rows.median(key, client, "cpu") / (size / GiB)
                    emulator = self.rows.median(key, client, "emulator_cpu")
                    print("| %s | %s | %s | %.2f | %.0f | %s | %.2f | %.1f | %s |" % (
                        case, scheme, client, secs, size / MiB / secs,
                        "%.0f" % (count / secs) if count > 1 else "", cpu_per_gib,
                        self.rows.median(key, client, "rss"),
                        "" if emulator is None else "%.2f" % emulator))
        print("\nsizes: big %d MiB; tree %d files, %.0f MiB; small %d files, %.0f MiB; "
              "%d rounds; medians" % (
                  self.args.big_mib, self.args.tree_count, self.source("tree")[1] / MiB,
                  self.args.small_count, self.source("small")[1] / MiB, self.args.rounds))
        for client, argv in sorted(self.commands.items()):
            print("%s: %s" % (client, " ".join(argv)))
        print("%s at the end" % load_line())
        print("\nraw rows:")
        print(self.rows.raw())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--big-mib", type=int, default=2048)
    parser.add_argument("--tree-count", type=int, default=1000)
    parser.add_argument("--small-count", type=int, default=10000)
    parser.add_argument("--schemes", default="http,https")
    parser.add_argument("--cases", default="big,tree,small")
    parser.add_argument("--perf", help="also record one helper download with perf into FILE")
    parser.add_argument("--perf-case", default="tree", help="the source of the --perf run")
    parser.add_argument("--helper", action="append", default=[], metavar="LABEL=PATH",
                        help="run this helper binary under LABEL (repeatable) instead of building one")
    parser.add_argument("--peers", default=",".join(PEERS))
    args = parser.parse_args()
    args.helpers = [tuple(h.split("=", 1)) for h in args.helper] or [("helper", None)]
    args.peers = [p for p in args.peers.split(",") if p]
    args.schemes = args.schemes.split(",")
    args.cases = args.cases.split(",")
    require("nginx", *args.peers, "cmp", "/usr/bin/time", *(["perf"] if args.perf else []))
    run_bench(Bench, args, "tandrel-download-bench-", build=args.helper == [])


if __name__ == "__main__":
    main()
