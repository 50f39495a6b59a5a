"""The work of a soak run: a seeded tree of local files, and a host session that drives the
helper through uploads, downloads and conform downloads while a chaos thread changes things
under it (cancels, reorders, bandwidth limits, the proxy, expired URLs and tokens, dropped
sockets)."""

import json
import os
import random
import subprocess
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from helper import Helper  # noqa: E402

PROXY = os.path.join(HERE, "..", "tools", "connect_proxy.py")

# Name pieces: plain, spaces, Unicode (composed and decomposed), and characters the helper's
# name cleaning replaces on the way down.
WORDS = ["clip", "take 2", "Szene_04", "überblick", "übersicht", "A001_C002", "café",
         "cafe\u0301", "日本語", "emoji 🎬", "a:b", "what?", "x*y", "<in>", "quote\"d",
         "pipe|d", "back\\slash", "  lead", "dot.dot", "UPPER", "upper"]
EXTENSIONS = [".mov", ".mp4", ".wav", ".R3D", ".txt", ".jpg", ""]


class Tree:
    """A seeded tree of files under `root`: {absolute path: size}. Sizes: mostly small, some
    empty, a share (`big_share`) of 1 MiB to `max_size`, which needs several upload parts over
    10 MiB, and `large` files of a few hundred MiB."""

    def __init__(self, rng, root, files, max_size, large=0, big_share=0.07):
        self.root = root
        self.files = {}
        folders = [root]
        for i in range(max(1, files // 40)):
            # The first few at the top, so that the top level splits into even jobs.
            parent = root if i < 6 else rng.choice(folders)
            folders.append(os.path.join(parent, "%s %d" % (rng.choice(WORDS), i)))
        for i in range(files):
            roll = rng.random()
            if roll < 0.05:
                size = 0
            elif roll < 1 - big_share:
                size = rng.randint(1, 256 << 10)
            else:
                size = rng.randint(1 << 20, max_size)
            name = "%s %d%s" % (rng.choice(WORDS), i, rng.choice(EXTENSIONS))
            self.files[os.path.join(rng.choice(folders), name)] = size
        for i in range(large):
            self.files[os.path.join(root, "large %d.mov" % i)] = rng.randint(100 << 20, 400 << 20)
        block = rng.randbytes(1 << 20)
        for path, size in self.files.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write_pattern(path, size, block, zlib.crc32(path.encode()))

    def top_level(self):
        return sorted(os.path.join(self.root, n) for n in os.listdir(self.root))

    def under(self, paths):
        """The files of the tree at or under any of `paths`."""
        out = {}
        for path, size in self.files.items():
            if any(path == p or path.startswith(p + os.sep) for p in paths):
                out[path] = size
        return out

    @property
    def bytes(self):
        return sum(self.files.values())


def write_pattern(path, size, block, salt):
    """Bytes that differ between files and between a file's own megabytes (so that a mixed-up
    or repeated part shows), rotations of one random block, without costing random numbers
    for hundreds of megabytes."""
    with open(path, "wb") as f:
        left, n = size, 0
        while left > 0:
            at = (salt + n * 7919) % len(block)
            chunk = block[at:] + block[:at]
            f.write(chunk[:left])
            left -= min(left, len(chunk))
            n += 1


class Session:
    """A helper driven as a host drives it; every event is kept in `events`."""

    def __init__(self, binary, env, preferences):
        self.h = Helper(env, binary=binary)
        self.events = []
        self.lock = threading.Lock()
        # A sanitizer build on a busy machine may take a while to start.
        self.h.send("wakeup", {"version": "1.0.0", "preferences": preferences or {}})
        self.h.next_event("awake", timeout=120)
        self.pump = threading.Thread(target=self._pump, daemon=True)
        self.pump.start()

    @property
    def pid(self):
        return self.h.proc.pid

    def _pump(self):
        while self.h.proc.poll() is None or not self.h.lines.empty():
            try:
                line = self.h.lines.get(timeout=0.2)
            except Exception:
                continue
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict):
                with self.lock:
                    self.events.append(event)

    def snapshot(self):
        with self.lock:
            return list(self.events)

    def send(self, type_, data):
        self.h.send(type_, data)

    def upload(self, job_id, paths, folder_id, logs):
        self.send("upload-paths", {"responseEvent": "up-" + job_id, "data": {
            "jobId": job_id, "folderAssetId": folder_id, "paths": paths, "logFolderPath": logs,
            "logFileName": job_id + ".log"}})

    def download(self, job_id, asset_ids, dest, logs):
        self.send("download-assets", {"responseEvent": "down-" + job_id, "data": {
            "jobId": job_id, "destination": dest, "assetIds": asset_ids, "logFolderPath": logs,
            "logFileName": job_id + ".log"}})

    def conform(self, job_id, list_path, folder_id, account_id, dest, logs):
        self.send("conform-download", {
            "jobId": job_id, "destination": dest, "listPath": list_path,
            "folderAssetId": folder_id, "accountId": account_id, "logFolderPath": logs,
            "logFileName": job_id + ".log"})

    def log_path(self, job_id, logs):
        """The job log as the response event named it, else where it was asked for."""
        for e in self.snapshot():
            if e["type"] in ("up-" + job_id, "down-" + job_id) and isinstance(e["data"], dict):
                if e["data"].get("logPath"):
                    return e["data"]["logPath"]
        return os.path.join(logs, job_id + ".log")

    def ended(self, job_id):
        for e in self.snapshot():
            d = e.get("data")
            if e["type"] == "job-progress" and d.get("jobId") == job_id and \
                    (d.get("isComplete") or d.get("isCanceled")):
                return True
        return False

    def refused(self, job_id):
        """The response event of a job that did not start, if any."""
        for e in self.snapshot():
            if e["type"] in ("up-" + job_id, "down-" + job_id) and \
                    isinstance(e["data"], dict) and e["data"].get("error") is not None:
                return e["data"]
        return None

    def wait_jobs(self, job_ids, timeout):
        deadline = time.monotonic() + timeout
        left = set(job_ids)
        while left and time.monotonic() < deadline:
            left = {j for j in left if not self.ended(j)}
            time.sleep(0.2)
        return left

    def close(self, timeout=60):
        status = self.h.close(timeout)
        self.pump.join(timeout=5)
        return status


class Proxy:
    """The tests' CONNECT proxy, for switching the helper's proxy mid-transfer."""

    def __init__(self, log):
        self.proc = subprocess.Popen([sys.executable, PROXY, "--log", log, "--exit-on-stdin-eof"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Chaos(threading.Thread):
    """Changes things under running jobs at seeded moments until stopped: the bandwidth limit,
    the proxy, job order, expired URLs and tokens, dropped sockets, and (when asked) a cancel.
    `done` counts what it did, by kind."""

    def __init__(self, rng, session, emu, plan, proxy, transfer_type, jobs, cancel=None):
        super().__init__(daemon=True)
        self.rng = random.Random(rng.getrandbits(64))
        self.s, self.emu, self.plan, self.proxy = session, emu, plan, proxy
        self.type, self.jobs, self.cancel_job = transfer_type, list(jobs), cancel
        self.stop_event = threading.Event()
        self.done = {}
        self.canceled = set()

    def note(self, kind):
        self.done[kind] = self.done.get(kind, 0) + 1

    def run(self):
        start = time.monotonic()
        cancel_at = self.rng.uniform(0.5, 3.0) if self.cancel_job else None
        due = {kind: self.rng.expovariate(1.0 / period)
               for kind, period in self.plan.periods.items()} if self.plan.enabled_events else {}
        while not self.stop_event.wait(self.rng.uniform(0.2, 1.0)):
            now = time.monotonic() - start
            if cancel_at is not None and now >= cancel_at:
                self.s.send("cancel-%s-jobs" % self.type, [self.cancel_job])
                self.canceled.add(self.cancel_job)
                self.note("job_canceled")
                cancel_at = None
            for kind, at in list(due.items()):
                if now >= at:
                    self.event(kind)
                    due[kind] = now + self.rng.expovariate(1.0 / self.plan.periods[kind])
            action = self.rng.choice(["bandwidth", "proxy", "reorder", "nothing", "nothing"])
            if action == "bandwidth":
                mbit = self.rng.choice([0, 0, 20, 80, 400])
                self.s.send("set-transfer-bandwidth", {
                    "throttle-download": mbit > 0, "throttle-upload": mbit > 0,
                    "download-bandwidth": mbit, "upload-bandwidth": mbit})
                self.note("bandwidth_changed")
            elif action == "proxy":
                if self.proxy is not None and self.rng.random() < 0.5:
                    prefs = {"proxy-setting": "manual", "proxy-server": self.proxy.url()}
                else:
                    prefs = {"proxy-setting": "none"}
                self.s.send("update-proxy-settings", prefs)
                self.note("proxy_changed")
            elif action == "reorder" and len(self.jobs) > 1:
                job, other = self.rng.sample(self.jobs, 2)
                self.s.send("job-reorder", {"jobId": job, "nextJobId": other,
                                            "transferType": self.type})
                self.note("job_reordered")

    def event(self, kind):
        if kind == "urls_expired":
            self.emu.expire_urls()
        elif kind == "token_expired":
            self.emu.expire_tokens()
        elif kind == "socket_dropped":
            self.emu.drop_sockets()
        self.note(kind)

    def stop(self):
        self.stop_event.set()
        self.join(timeout=10)
