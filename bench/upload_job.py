#!/usr/bin/env python3
"""Whole upload jobs through the helper binary, side by side with rclone and curl sending the same
bytes to the same nginx (WebDAV PUT on 127.0.0.1), over plain HTTP and HTTPS.

    bench/upload_job.py [--rounds N] [--big-mib M] [--tree-count K] [--schemes http,https]
                        [--cases big,tree] [--perf PREFIX]

Environment: TANDREL_BENCH_BUILD (the Release build tree, default build-bench), TMPDIR (where
the files go; it needs about four times the big file plus the tree free).

Two sources: "big" (one file of M MiB, default 4 GiB) and "tree" (K files, default 1000, of 64 KiB
to 1 MiB, random sizes and bytes, in 20 folders). The emulator answers the API and hands out part
URLs on nginx; nginx stores each part as a file, and the emulator assembles and hashes them there.
Then, `rounds` times, for each scheme and source, one after the other:
  helper: wakeup, credentials, "upload-paths" of the source into a new folder of the emulator,
          until the job's final progress. "last byte" is the host seeing the last "parts-complete";
          the job's end also waits for the service's check of every file ("verified").
          CPU and peak memory of the whole helper process from GNU time; also the emulator's CPU
          over the job (the Python API answering the helper's requests).
  rclone: `rclone copy` of the source to a WebDAV remote given by environment variables (no
          configuration file), `--transfers 16`.
  curl:   `curl -T`; the tree as one curl with `--parallel --parallel-max 16`, the big file as
          one PUT (curl cannot split a file).
Every copy is compared with its source (the helper's as the emulator assembled it); a difference
stops the run. Each command starts after a sync. Prints the medians as a Markdown table, then the
raw rows. With --perf PREFIX, one more helper upload of each source over http runs under
`perf record -g` into PREFIX-<source>.data (--rounds 0 runs only those).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from client import Emulator  # noqa: E402
from helper import Helper  # noqa: E402
from servers import (GiB, MiB, Nginx, Rows, check_same, emulator_on_nginx,  # noqa: E402
                     files_under, load_line, measure, read_time, require, run_bench, run_job, time_prefix,
                     make_sources)

CLIENTS = ("helper", "rclone", "curl")
PARALLEL = 16


def process_cpu(pid):
    """User + system CPU seconds of a running process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Bench:
    def __init__(self, args, binary, tmp):
        self.args = args
        self.binary = binary
        self.tmp = tmp
        self.src = os.path.join(tmp, "src")
        self.www = os.path.join(tmp, "www")
        self.rows = Rows()

    def start(self):
        make_sources(self.src, self.args.big_mib * MiB, self.args.tree_count, seed=13, folders=20)
        os.makedirs(self.www)
        self.web = Nginx(self.www).start()
        self.emu = Emulator().start(timeout=30)
        self.emu.settings(assembly_delay=0, log_bodies=False)
        self.authorization, self.refresh = self.emu.tokens(ttl=24 * 3600)
        self.api = self.emu.api(self.authorization)
        self.project_root = self.emu.project(name="Uploads")["root_asset_id"]
        # Warm the page cache, so that the first client does not pay for reading from disk.
        for path in files_under(self.src).values():
            with open(path, "rb") as f:
                while f.read(16 * MiB):
                    pass

    def stop(self):
        for what in ("emu", "web"):
            if getattr(self, what, None) is not None:
                getattr(self, what).stop()

    def source(self, case):
        """(path given to the clients, bytes, files)."""
        if case == "big":
            path = os.path.join(self.src, "big", "camera-original.bin")
            return path, os.path.getsize(path), 1
        path = os.path.join(self.src, "tree")
        files = files_under(path)
        return path, sum(os.path.getsize(p) for p in files.values()), len(files)

    # ----- the helper --------------------------------------------------------------------

    def run_helper(self, scheme, case, label, prefix=None):
        env = emulator_on_nginx(self.emu, self.web, scheme, os.path.join(self.tmp, "ca.pem"))
        path, size, count = self.source(case)
        folder = self.emu.folder(self.project_root, label)["id"]
        time_file = os.path.join(self.tmp, "time.txt")
        subprocess.run(["sync"], check=True)
        h = Helper(env, binary=self.binary, prefix=prefix or time_prefix(time_file))
        try:
            h.wakeup()
            h.send("credentials", {"token": self.authorization, "refreshToken": self.refresh})
            emu_cpu = process_cpu(self.emu.info["pid"])
            job = run_job(h, "upload-paths", label, {
                "folderAssetId": folder, "paths": [path],
                "logFolderPath": os.path.join(self.tmp, "logs")})
            emu_cpu = process_cpu(self.emu.info["pid"]) - emu_cpu
        finally:
            # Also on an interrupted run: the end of standard input ends the helper.
            status = h.close(timeout=60)
        if status is None:
            raise RuntimeError("helper did not exit")
        if job.failed() or job.stats.get("verified") != count:
            raise RuntimeError("job ended with failures: %s" % json.dumps(job.stats))
        self.check_service_copy(folder, path)
        if prefix is not None:
            return
        cpu, rss = read_time(time_file)
        self.rows.add((scheme, case), "helper", seconds=job.until_last("parts-complete"),
                      job_seconds=job.seconds,
                      bytes=size, files=count, cpu=cpu, rss=rss, emulator_cpu=emu_cpu,
                      verify_lag=job.last["verified"] - job.last["parts-complete"])

    def check_service_copy(self, folder_id, source):
        """The tree below the emulator's folder, as assembled on nginx, equals the source (a file
        or a folder, which the job uploads under its own name); the assembled objects are then
        removed to free the disk."""
        copies = {}

        def walk(asset_id, prefix):
            listing = self.api.get("/v2/assets/%s/children?page_size=1000" % asset_id).json()
            for a in listing:
                rel = prefix + a["name"]
                if a["type"] == "folder":
                    walk(a["id"], rel + "/")
                else:
                    obj = self.emu.asset(a["id"]).get("object")
                    copies[rel] = obj["path"] if obj else None
        walk(folder_id, "")
        name = os.path.basename(source)
        if os.path.isfile(source):
            want = {name: source}
        else:
            want = {os.path.join(name, rel): p for rel, p in files_under(source).items()}
        if sorted(copies) != sorted(want):
            raise RuntimeError("service tree differs: %d files, %d expected" % (
                len(copies), len(want)))
        for rel, path in want.items():
            if copies[rel] is None:
                raise RuntimeError("%s was not assembled" % rel)
            check_same(path, copies[rel])
            os.unlink(copies[rel])

    # ----- the peers ---------------------------------------------------------------------

    def run_rclone(self, scheme, case, label):
        path, size, count = self.source(case)
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(self.tmp, "no-rclone.conf"),
                   RCLONE_WEBDAV_URL=self.web.base(scheme), RCLONE_WEBDAV_VENDOR="other")
        argv = ["rclone", "copy", path, ":webdav:" + label, "--transfers", str(PARALLEL),
                "--ca-cert", self.web.cert]
        m = measure(argv, env=env)
        self.rows.add((scheme, case), "rclone", seconds=m.seconds, job_seconds=m.seconds,
                      bytes=size, files=count, cpu=m.cpu, rss=m.rss_mib)
        copy = os.path.join(self.www, label)
        check_same(path, os.path.join(copy, os.path.basename(path)) if case == "big" else copy)
        shutil.rmtree(copy)

    def run_curl(self, scheme, case, label):
        path, size, count = self.source(case)
        base = "%s/%s/" % (self.web.base(scheme), label)
        argv = ["curl", "-sSf", "--cacert", self.web.cert]
        if case == "big":
            argv += ["-T", path, base + os.path.basename(path)]
        else:
            config = os.path.join(self.tmp, "curl.conf")
            with open(config, "w") as f:
                for rel, p in sorted(files_under(path).items()):
                    f.write('upload-file = "%s"\nurl = "%s%s"\noutput = "/dev/null"\n' % (
                        p, base, rel))
            argv += ["--parallel", "--parallel-max", str(PARALLEL), "-K", config]
        m = measure(argv)
        self.rows.add((scheme, case), "curl", seconds=m.seconds, job_seconds=m.seconds,
                      bytes=size, files=count, cpu=m.cpu, rss=m.rss_mib)
        copy = os.path.join(self.www, label)
        check_same(path, os.path.join(copy, os.path.basename(path)) if case == "big" else copy)
        shutil.rmtree(copy)

    # ----- the run -----------------------------------------------------------------------

    def run(self):
        for round_no in range(self.args.rounds):
            for scheme in self.args.schemes:
                for case in self.args.cases:
                    for client in CLIENTS:
                        label = "%s-%s-%s-%d" % (client, scheme, case, round_no)
                        getattr(self, "run_" + client)(scheme, case, label)
                        print(self.rows.raw().splitlines()[-1], file=sys.stderr)
            print("round %d done; %s" % (round_no + 1, load_line()), file=sys.stderr)
        if self.args.perf:
            for case in self.args.cases:
                out = "%s-%s.data" % (self.args.perf, case)
                prefix = ["perf", "record", "-g", "-o", out, "--"]
                self.run_helper("http", case, "perf-" + case, prefix=prefix)
                print("perf record of the helper, %s over http: %s" % (case, out), file=sys.stderr)

    def report(self):
        if not self.rows.rows:
            return
        print("| source | scheme | client | seconds to last byte | MiB/s | files/s | "
              "seconds to job end | CPU s/GiB | peak RSS MiB | last byte → last verified s |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for case in self.args.cases:
            for scheme in self.args.schemes:
                key = (scheme, case)
                for client in self.rows.clients(key):
                    med = lambda k: self.rows.median(key, client, k)  # noqa: E731
                    rows = self.rows.select(key, client)
                    size, count = rows[0]["bytes"], rows[0]["files"]
                    cpu_per_gib = self.rows.median(key, client, "cpu") / (size / GiB)
                    lag = med("verify_lag")
                    print("| %s | %s | %s | %.2f | %.0f | %s | %.2f | %.2f | %.1f | %s |" % (
                        case, scheme, client, med("seconds"), size / MiB / med("seconds"),
                        "%.0f" % (count / med("seconds")) if case == "tree" else "",
                        med("job_seconds"), cpu_per_gib, med("rss"),
                        "" if lag is None else "%.2f" % lag))
        print("\nsizes: big %d MiB; tree %d files, %.0f MiB; %d rounds; medians" % (
            self.args.big_mib, self.args.tree_count, self.source("tree")[1] / MiB,
            self.args.rounds))
        print("%s at the end" % load_line())
        print("\nraw rows:")
        print(self.rows.raw())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--big-mib", type=int, default=4096)
    parser.add_argument("--tree-count", type=int, default=1000)
    parser.add_argument("--schemes", default="http,https")
    parser.add_argument("--cases", default="big,tree")
    parser.add_argument("--perf", help="also record one helper upload of each source with perf "
                        "into PREFIX-<source>.data")
    args = parser.parse_args()
    args.schemes = args.schemes.split(",")
    args.cases = args.cases.split(",")
    require("nginx", "rclone", "curl", "/usr/bin/time", *(["perf"] if args.perf else []))
    run_bench(Bench, args, "tandrel-upload-bench-")


if __name__ == "__main__":
    main()
