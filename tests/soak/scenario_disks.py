"""Disks that let the helper down: a destination that fills up mid-download (a small tmpfs that
another writer fills), a destination that cannot be written (a read-only bind mount), and
source files truncated or deleted while they are uploaded. Files that could not be moved are
reported failed with their reason and leave nothing behind; the others are verified."""

import errno
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenario_common import MiB, Run, main

TIME_SCALE = {"TANDREL_TEST_UPLOAD_TIME_SCALE": "0.05"}


class Mount:
    """A mount made for the scenario and undone after it; `available` is False (with the
    reason) where the system refuses it."""

    def __init__(self, path, *commands):
        self.path = path
        os.makedirs(path, exist_ok=True)
        self.available, self.reason = True, ""
        for command in commands:
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                self.available, self.reason = False, done.stderr.strip()
                self.close()
                break

    def close(self):
        while subprocess.run(["mountpoint", "-q", self.path]).returncode == 0:
            subprocess.run(["umount", "-l", self.path], check=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def skipped(run, what, mount):
    print("skipped %s: cannot mount (%s)" % (what, mount.reason))
    run.figures["faults"]["skipped-" + what] = 1


def fill(folder, leave):
    """Takes all but `leave` bytes of the space left on `folder`'s volume, as another writer
    would; the helper's own writes may take the last of it first."""
    stats = os.statvfs(folder)
    left = stats.f_bavail * stats.f_frsize - leave
    with open(os.path.join(folder, "filler"), "wb") as f:
        try:
            while left > 0:
                left -= f.write(b"\0" * min(left, MiB))
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise


def full_disk(run):
    src = os.path.join(run.workdir, "full-src")
    tree = run.make_tree(src, 8 if run.long else 5, [30000, 300000, 4 * MiB, 6 * MiB])
    total = sum(os.path.getsize(p) for p in tree.values())
    # Room for the whole download when it starts, so that it passes the helper's checks.
    size = "size=%dm" % (total // MiB + 8)
    small = os.path.join(run.workdir, "small")
    with Mount(small, ["mount", "-t", "tmpfs", "-o", size, "tmpfs", small]) as mount:
        if not mount.available:
            return skipped(run, "full-disk", mount)
        parent = run.emu.folder(run.root, "full")["id"]
        top = run.seed_service(tree, parent)
        dest = os.path.join(small, "dest")
        os.makedirs(dest)
        logs = os.path.join(run.workdir, "full-logs")
        os.makedirs(logs)
        run.emu.bandwidth(3 * MiB)
        host = run.host()
        job = "full"
        answer = host.request("download-assets", job, {
            "destination": dest, "assetIds": top, "logFolderPath": logs})
        assert answer["error"] is None, answer
        assert host.until_moved(job, total, run.rng.uniform(0.1, 0.5)), "ended too soon"
        # Another writer takes all but a little of the space left.
        fill(small, 256 * 1024)
        run.fault("disk-full")
        final, states = run.check_job(host, job, answer["logPath"])
        assert final["stats"]["error"] >= 1, "the full disk failed no file: %s" % final
        run.count(run.check_download(dest, tree, states))
        with open(answer["logPath"], encoding="utf-8") as f:
            log = f.read()
        assert "No space left on device" in log, log[-2000:]
        run.check_no_partials(dest)
        run.check_open_files(host, small)
        run.end_host(host)


def read_only(run):
    ro = os.path.join(run.workdir, "ro")
    with Mount(ro, ["mount", "--bind", ro, ro],
               ["mount", "-o", "remount,ro,bind", ro]) as mount:
        if not mount.available:
            return skipped(run, "read-only", mount)
        src = os.path.join(run.workdir, "ro-src")
        tree = run.make_tree(src, 3, [1000, 200000])
        parent = run.emu.folder(run.root, "ro")["id"]
        top = run.seed_service(tree, parent)
        logs = os.path.join(run.workdir, "ro-logs")
        os.makedirs(logs)
        run.emu.bandwidth(0)
        host = run.host()
        answer = host.request("download-assets", "ro", {
            "destination": ro, "assetIds": top, "logFolderPath": logs})
        final, states = run.check_job(host, "ro", answer["logPath"])
        # Each asset asked for (a folder stands for its tree) is one failed item.
        assert final["isComplete"], final
        assert set(states.values()) == {"error"}, states
        assert sorted(os.path.basename(p) for p in states) == sorted(
            {rel.split(os.sep)[0] for rel in tree}), states
        with open(answer["logPath"], encoding="utf-8") as f:
            assert "Read-only file system" in f.read()
        run.figures["reported_failed"] += len(tree)
        run.fault("read-only")
        # Its log asked for in the read-only folder: the download cannot start, and says why.
        host.send("download-assets", {"responseEvent": "done-ro-log", "data": {
            "jobId": "ro-log", "destination": ro, "assetIds": top}})
        notice = host.wait(lambda e: e["type"] == "message" and "ro/" in e["data"]["message"])
        assert notice["data"]["title"] == "Download failed", notice
        assert "Read-only file system" in notice["data"]["message"], notice
        run.fault("read-only")
        assert os.listdir(ro) == [], os.listdir(ro)
        run.end_host(host)


def changed_sources(run):
    """Files truncated or deleted while their bytes go up fail with their reason, their assets
    deleted at the service; the others are verified."""
    src = os.path.join(run.workdir, "chg-src")
    tree = run.make_tree(src, 10 if run.long else 6, [20000, 6 * MiB])
    big = [rel for rel, p in sorted(tree.items()) if os.path.getsize(p) == 6 * MiB]
    victims = {rel: run.rng.choice(["truncate", "delete"]) for rel in big[:2]}
    folder = run.emu.folder(run.root, "chg")["id"]
    run.emu.bandwidth(2 * MiB)
    host = run.host(env=TIME_SCALE)
    log = host.request("upload-paths", "chg", {
        "folderAssetId": folder, "logFolderPath": run.workdir,
        "paths": sorted({os.path.join(src, r.split(os.sep)[0]) for r in tree})}).get("logPath")
    for rel, how in victims.items():
        path = tree[rel]
        deadline = time.monotonic() + 60
        while True:
            with host.cond:
                moving = any(e["type"] == "track-file-progress" and e["data"]["path"] == path
                             and e["data"]["state"] == "started" for e in host.events)
            if moving:
                break
            assert time.monotonic() < deadline, "%s never started" % rel
            time.sleep(0.01)
        # Its bytes take seconds at this rate: changed while they go up.
        time.sleep(run.rng.uniform(0.3, 1.5))
        if how == "truncate":
            os.truncate(path, os.path.getsize(path) // 2)
        else:
            os.unlink(path)
        run.fault("source-" + how)
    final, states = run.check_job(host, "chg", log)
    for rel, how in victims.items():
        assert states[tree[rel]] == "error", "%s %sd mid-upload ended %s" % (
            rel, how, states[tree[rel]])
    run.emu.wait_idle()
    intact = {rel: p for rel, p in tree.items() if rel not in victims}
    run.check_uploaded(intact, states, folder, folders_of=tree)
    live = [rel for rel, _, kind in run.service_tree(folder) if kind == "file"]
    for rel in victims:
        assert rel not in live, "asset left at the service for %s" % rel
    run.count(intact.values())
    run.figures["reported_failed"] += len(victims)
    run.end_host(host)


def run(seed, helper_bin, workdir, long=False):
    with Run(seed, helper_bin, workdir, long) as r:
        full_disk(r)
        read_only(r)
        changed_sources(r)
        return r.figures


if __name__ == "__main__":
    main(run)
