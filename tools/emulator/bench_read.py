#!/usr/bin/python3
"""Storage read rate of the emulator over loopback TLS, measured with curl.

    python3 tools/emulator/bench_read.py [--size-mib 1024] [--runs 3]

Seeds one generated object, downloads it whole with curl to /dev/null and
prints curl's average speed per run and the median.
"""

import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from client import CLIENT_ID, Emulator  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    with Emulator() as emu:
        proj = emu.project(name="Bench")
        f = emu.file(proj["root_asset_id"], "big.bin", size=args.size_mib << 20)
        speeds = []
        for _ in range(args.runs):
            out = subprocess.run(
                ["curl", "-s", "--cacert", emu.cert, "-H", "x-tandrel-client: " + CLIENT_ID,
                 "-H", "User-Agent: tandrel-" + CLIENT_ID, "-o", "/dev/null",
                 "-w", "%{speed_download} %{http_code}", f["original"]],
                check=True, capture_output=True, text=True).stdout.split()
            if out[1] != "200":
                sys.exit("storage answered %s" % out[1])
            speeds.append(float(out[0]) / (1 << 20))
            print("run: %.0f MiB/s" % speeds[-1])
        print("median of %d runs of %d MiB: %.0f MiB/s" % (args.runs, args.size_mib,
                                                         statistics.median(speeds)))


if __name__ == "__main__":
    main()
