#!/usr/bin/env python3
"""What resuming costs an uninterrupted upload: the same tree uploaded through the helper binary
with the `resume` preference on and off, side by side, against the local emulator.

    bench/upload_resume.py [--files N] [--rounds R] [--only on|off]

Environment: TANDREL_BENCH_BUILD (the Release build tree, default build).

A tree of N files of 1 KiB (random bytes) in N/1000 folders is uploaded R times with resume on and
R times off, interleaved (which goes first alternates), each into a new folder (--only: one
setting, for trees too large to run twice in one sitting). Per run: seconds to the job's final progress,
CPU seconds and peak RSS of the helper (GNU time), and, with resume on, the largest size the
job's journal reached (polled every 20 ms; the journal is removed when the job ends).
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(__file__))
from client import Emulator  # noqa: E402
from helper import Helper  # noqa: E402
from servers import read_time, run_job, time_prefix  # noqa: E402


def make_tree(root, count):
    for i in range(count):
        folder = os.path.join(root, "d%03d" % (i // 1000))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%06d.bin" % i), "wb") as f:
            f.write(os.urandom(1024))


def largest_file_under(folder, stop, out):
    while not stop.is_set():
        try:
            sizes = [os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)
                     if n.endswith(".journal")]
            out[0] = max([out[0]] + sizes)
        except OSError:
            pass
        time.sleep(0.02)


def one_run(emu, binary, source, resume, tmp):
    state = tempfile.mkdtemp(dir=tmp)
    time_file = os.path.join(tmp, "time")
    env = dict(emu.env())
    env["TANDREL_STATE_DIR"] = state
    h = Helper(env, binary=binary, prefix=time_prefix(time_file))
    h.wakeup({"resume": resume})
    token, refresh = emu.tokens()
    h.send("credentials", {"token": token, "refreshToken": refresh})
    project = emu.project(name="bench")
    stop, peak = threading.Event(), [0]
    poll = threading.Thread(target=largest_file_under,
                            args=(os.path.join(state, "resume"), stop, peak))
    poll.start()
    start = time.monotonic()
    run_job(h, "upload-paths", "bench", {"folderAssetId": project["root_asset_id"],
                                          "paths": [source]})
    seconds = time.monotonic() - start
    stop.set()
    poll.join()
    h.close(timeout=120)
    cpu, rss = read_time(time_file)
    shutil.rmtree(state, ignore_errors=True)
    return seconds, cpu, rss, peak[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--only", choices=("on", "off"))
    args = parser.parse_args()
    build = os.environ.get("TANDREL_BENCH_BUILD", os.path.join(ROOT, "build"))
    binary = os.path.join(build, "src", "tandrel-transfer")
    tmp = tempfile.mkdtemp(prefix="tandrel-bench-resume-")
    emu = Emulator().start()
    try:
        source = os.path.join(tmp, "tree")
        make_tree(source, args.files)
        rows = {True: [], False: []}
        print("load average at the start: %.1f %.1f %.1f" % os.getloadavg(), flush=True)
        for round_no in range(args.rounds):
            for resume in ((True, False) if round_no % 2 == 0 else (False, True)):
                if args.only and args.only != ("on" if resume else "off"):
                    continue
                emu.reset()
                rows[resume].append(one_run(emu, binary, source, resume, tmp))
                print("resume %-3s %.1f s, CPU %.1f s, peak RSS %.1f MiB, journal %d bytes"
                      % ("on" if resume else "off", *rows[resume][-1]), flush=True)
        print("load average at the end: %.1f %.1f %.1f" % os.getloadavg())
        print("\n| resume | files | seconds to job end | helper CPU s | peak RSS MiB | "
              "largest journal |")
        print("|---|---|---|---|---|---|")
        for resume in (True, False):
            if not rows[resume]:
                continue
            med = [statistics.median(r[i] for r in rows[resume]) for i in range(4)]
            print("| %s | %d | %.1f | %.1f | %.1f | %s |" % (
                "on" if resume else "off", args.files, med[0], med[1], med[2],
                "%.1f MiB (%d bytes a file)" % (med[3] / 2**20, med[3] / args.files)
                if resume else "none"))
    finally:
        emu.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
