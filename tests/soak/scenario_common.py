"""What the restart, host and disk scenarios share: one emulator per run, hosts that drive the
real helper (through tests/e2e/helper.py), seeded trees of files, and the checks every scenario
ends with. A broken promise raises AssertionError with what was seen."""

import argparse
import glob
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))

from client import Emulator  # noqa: E402
from helper import HELPER, Helper, read, service_tree  # noqa: E402

MiB = 1024 * 1024
FINAL_OK = ("verified", "complete")
FAILED = ("error", "canceled")
PARTIAL_GLOB = ".tandrel-*.download"


class Host:
    """One helper process and everything it wrote, as a host sees it. Events are read by a
    thread that a test can hold back (`hold_output`) to play a host that stops reading."""

    def __init__(self, run, preferences=None, env=None):
        self.run = run
        self.events = []
        self.cond = threading.Condition()
        full_env = dict(run.emu.env())
        full_env["TANDREL_STATE_DIR"] = run.state
        full_env.update(env or {})
        self.helper = PausableHelper(full_env, binary=run.helper_bin)
        self.proc = self.helper.proc
        self.pump = threading.Thread(target=self._pump, daemon=True)
        self.pump.start()
        self.helper.send("wakeup", {"version": "1.0.0", "preferences": preferences or {}})
        self.wait(lambda e: e["type"] == "awake", 15)
        authorization, refresh = run.tokens
        self.helper.send("credentials", {"token": authorization, "refreshToken": refresh})
        run.hosts.append(self)

    def _pump(self):
        while True:
            try:
                line = self.helper.lines.get(timeout=0.2)
            except Exception:
                if self.proc.poll() is not None and self.helper.lines.empty():
                    if all(not r.is_alive() for r in self.helper.readers):
                        return
                continue
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict):
                with self.cond:
                    self.events.append(event)
                    self.cond.notify_all()

    def hold_output(self, seconds):
        """Stops taking standard output for `seconds`: the pipe fills and the helper's writes
        wait, as with a host that is busy elsewhere."""
        self.helper.pause_stdout(seconds)

    def send(self, type_, data):
        self.helper.send(type_, data)

    def wait(self, pred, timeout=120):
        """The first event (of all so far or to come) that satisfies `pred`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for event in self.events:
                    if pred(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.pump.is_alive()):
                    raise AssertionError("no matching event in %.0f s; last events %s\nstderr %s" % (
                        timeout, self.events[-5:], self.helper.stderr[-5:]))
                self.cond.wait(min(left, 0.5))

    def request(self, command, job_id, data, timeout=60):
        """Sends a transfer command and returns its response event's data."""
        payload = dict(data, jobId=job_id)
        event = "done-" + job_id
        self.send(command, {"responseEvent": event, "data": payload})
        return self.wait(lambda e: e["type"] == event, timeout)["data"]

    def final(self, job_id, timeout=300):
        """The job's last job-progress: complete or canceled."""
        return self.wait(lambda e: e["type"] == "job-progress" and e["data"]["jobId"] == job_id
                         and (e["data"]["isComplete"] or e["data"]["isCanceled"]), timeout)["data"]

    def states(self, job_id):
        """The last state of each file path of the job."""
        with self.cond:
            return {e["data"]["path"]: e["data"]["state"] for e in self.events
                    if e["type"] == "track-file-progress" and e["data"]["jobId"] == job_id
                    and not e["data"]["isFolder"]}

    def seen_state(self, job_id, state):
        with self.cond:
            return [e["data"]["path"] for e in self.events if e["type"] == "track-file-progress"
                    and e["data"]["jobId"] == job_id and e["data"]["state"] == state]

    def moved(self, job_id):
        """The job's bytes as the host last saw them: its last job-progress, or the sum of its
        files' last progress when that is further."""
        with self.cond:
            job = [e["data"]["bytes"] for e in self.events
                   if e["type"] == "job-progress" and e["data"]["jobId"] == job_id]
            files = {e["data"]["path"]: e["data"]["bytes"] for e in self.events
                     if e["type"] == "track-file-progress" and e["data"]["jobId"] == job_id}
        return max(job[-1] if job else 0, sum(files.values()))

    def until_moved(self, job_id, total, share, timeout=120):
        """Waits until `share` of the bytes the job had left (of `total`) have moved; False
        when the job ended first."""
        start = self.moved(job_id)
        deadline = time.monotonic() + timeout
        while self.moved(job_id) < start + share * (total - start):
            with self.cond:
                if any(e["type"] == "job-progress" and e["data"]["jobId"] == job_id
                       and (e["data"]["isComplete"] or e["data"]["isCanceled"])
                       for e in self.events):
                    return False
            assert time.monotonic() < deadline, "job %s stopped moving" % job_id
            time.sleep(0.01)
        return True

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.close()
        self.run.figures["restarts"] += 1

    def close(self, timeout=60):
        """Ends standard input; returns the exit status."""
        status = self.helper.close(timeout)
        self.pump.join(5)
        return status


class PausableHelper(Helper):
    """A helper whose standard output reader can stop reading for a while."""

    def __init__(self, *args, **kwargs):
        self.open_output = threading.Event()
        self.open_output.set()
        super().__init__(*args, **kwargs)

    def _read(self, stream, sink):
        for raw in iter(stream.readline, b""):
            sink(raw.decode("utf-8", "replace").rstrip("\n"))
            if stream is self.proc.stdout:
                self.open_output.wait()

    def pause_stdout(self, seconds):
        self.open_output.clear()
        threading.Timer(seconds, self.open_output.set).start()


class Run:
    """One seeded scenario run: an emulator, a state folder, the figures and what to check at
    the end."""

    def __init__(self, seed, helper_bin, workdir, long=False):
        self.seed = seed
        self.rng = random.Random(seed)
        self.helper_bin = helper_bin or HELPER
        self.workdir = workdir
        self.long = long
        self.state = os.path.join(workdir, "state")
        os.makedirs(self.state, exist_ok=True)
        self.hosts = []
        # "lost" stays 0: a file neither intact nor reported failed breaks the run instead.
        # Files reported failed because a scenario made them fail count in "reported_failed".
        self.figures = {"files": 0, "bytes": 0, "faults": {}, "restarts": 0, "bad_inputs": 0,
                        "lost": 0, "reported_failed": 0}
        self.emu = Emulator().start()
        self.emu.seed_random(seed)
        self.project = self.emu.project(name="Soak %d" % seed)
        self.root = self.project["root_asset_id"]
        self.tokens = self.emu.tokens(ttl=24 * 3600)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for host in self.hosts:
            if host.proc.poll() is None:
                host.proc.kill()
                host.close()
        self.emu.stop()

    def host(self, preferences=None, env=None):
        return Host(self, preferences, env)

    def fault(self, kind, n=1):
        self.figures["faults"][kind] = self.figures["faults"].get(kind, 0) + n

    def count(self, files):
        """Adds files (local paths) that reached their end intact to the figures."""
        self.figures["files"] += len(files)
        self.figures["bytes"] += sum(os.path.getsize(p) for p in files)

    # ----- material ---------------------------------------------------------------------------
    def make_tree(self, base, files, sizes):
        """Writes `files` random files under `base` in nested folders, the first of the largest
        size, the others of sizes drawn from `sizes` (seeded); returns {relative path:
        absolute path}."""
        out = {}
        for i in range(files):
            depth = self.rng.randrange(3)
            parts = ["d%d" % self.rng.randrange(3) for _ in range(depth)]
            rel = os.path.join(*(parts + ["f%03d.bin" % i]))
            path = os.path.join(base, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            size = max(sizes) if i == 0 else self.rng.choice(sizes)
            with open(path, "wb") as f:
                f.write(self.rng.randbytes(size))
            out[rel] = path
        return out

    def seed_service(self, tree, parent=None):
        """Mirrors {relative path: local file} at the service below `parent` (the project's
        root by default): folders made once, files served in place. Returns the top-level
        asset IDs."""
        parent = parent or self.root
        folders, top = {"": parent}, []
        for rel in sorted(tree):
            folder = ""
            for name in os.path.dirname(rel).split(os.sep) if os.path.dirname(rel) else []:
                child = os.path.join(folder, name) if folder else name
                if child not in folders:
                    folders[child] = self.emu.folder(folders[folder], name)["id"]
                    if folder == "":
                        top.append(folders[child])
                folder = child
            asset = self.emu.file(folders[folder], os.path.basename(rel), source=tree[rel])
            if folder == "":
                top.append(asset["id"])
        self.emu.wait_idle()
        return top

    def service_tree(self, parent=None):
        """(relative path, asset ID, type) of every live asset below `parent`, any state."""
        return service_tree(self.emu.api(self.tokens[0]), parent or self.root)

    # ----- checks -----------------------------------------------------------------------------
    def check_job(self, host, job_id, log_path=None):
        """The job ended with a final job-progress whose counts agree with the file states;
        every failed file is named in the job log. Returns (final, {path: state})."""
        final = host.final(job_id)
        states = host.states(job_id)
        stats = final["stats"]
        ended = sum(1 for s in states.values() if s in FINAL_OK + FAILED)
        assert ended == len(states), "files without an end in job %s: %s" % (
            job_id, {p: s for p, s in states.items() if s not in FINAL_OK + FAILED})
        for state in ("verified", "complete", "canceled"):
            assert stats[state] == sum(1 for s in states.values() if s == state), (
                "job %s counts %d %s (%s), its files %s" % (job_id, stats[state], state, stats,
                                                           states))
        failed = [p for p, s in states.items() if s in FAILED]
        if failed and log_path:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                log = f.read()
            for path in failed:
                assert os.path.basename(path) in log, "%s failed without a line in %s" % (
                    path, log_path)
        return final, states

    def check_download(self, dest, expected, states):
        """Every expected file ({relative path: source}) is byte-identical at the destination
        and reported verified, or reported failed; nothing else is there: no partial file and
        no numbered second copy."""
        reported = {os.path.relpath(p, dest): s for p, s in states.items()}
        found = {}
        for folder, _, names in os.walk(dest):
            for name in names:
                rel = os.path.relpath(os.path.join(folder, name), dest)
                if not rel.endswith(".log"):
                    found[rel] = os.path.join(folder, name)
        for rel, src in expected.items():
            state = reported.get(rel)
            if state in FINAL_OK:
                assert rel in found and read(found[rel]) == read(src), "bytes of %s" % rel
            else:
                assert state in FAILED, "%s was never reported ended: %s (reported: %s)" % (
                    rel, state, reported)
                assert rel not in found, "%s failed but is at its final name" % rel
                self.figures["reported_failed"] += 1
        extra = sorted(set(found) - set(expected))
        assert not extra, "files the job did not ask for: %s" % extra
        return [found[r] for r in expected if r in found]

    def check_uploaded(self, expected, states, parent=None, folders_of=None):
        """Every expected file ({relative path below `parent`: local path}) is one asset at
        the service, byte-identical and reported verified, or reported failed and absent;
        no second asset of a file or folder, no asset besides them and the folders holding
        the files of `folders_of` (default `expected`)."""
        live = self.service_tree(parent)
        names = [rel for rel, _, _ in live]
        dupes = sorted({n for n in names if names.count(n) > 1})
        assert not dupes, "second assets at the service: %s" % dupes
        by_rel = {rel: (asset_id, kind) for rel, asset_id, kind in live}
        local_state = {p: s for p, s in states.items()}
        for rel, path in expected.items():
            state = local_state.get(path)
            if state in FINAL_OK:
                assert rel in by_rel, "%s verified but not at the service" % rel
                obj = self.emu.asset(by_rel[rel][0]).get("object")
                assert obj and read(obj["path"]) == read(path), "bytes of %s at the service" % rel
            else:
                assert state in FAILED, "%s was never reported ended: %s" % (rel, state)
                assert rel not in by_rel, "asset left at the service for failed %s" % rel
                self.figures["reported_failed"] += 1
        folders = {os.path.dirname(r) for r in (folders_of or expected)}
        wanted = set(expected) | {f for r in folders for f in _ancestors(r)}
        extra = sorted(set(names) - wanted)
        assert not extra, "assets the job did not ask for: %s" % extra

    def check_no_partials(self, *folders):
        for folder in folders:
            left = glob.glob(os.path.join(folder, "**", PARTIAL_GLOB), recursive=True)
            assert not left, "partial files left: %s" % left

    def check_journals_gone(self):
        left = glob.glob(os.path.join(self.state, "resume", "*.journal"))
        assert not left, "journals left after the jobs ended: %s" % left

    def check_open_files(self, host, *folders):
        """The helper holds no descriptor on a file below `folders` (a job that ended
        closed what it opened)."""
        fd_dir = "/proc/%d/fd" % host.proc.pid
        held = []
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if any(target.startswith(os.path.realpath(f) + os.sep) for f in folders):
                held.append(target)
        assert not held, "descriptors still open after the job: %s" % held

    def end_host(self, host, expect_status=3):
        status = host.close()
        assert status == expect_status, "helper exit status %s, stderr %s" % (
            status, host.helper.stderr[-5:])


def _ancestors(rel):
    out = []
    while rel:
        out.append(rel)
        rel = os.path.dirname(rel)
    return out


def main(run):
    """The command line of a scenario file: --seed N [--long] [--helper BIN] [--workdir D]
    (default a fresh temporary folder, removed when the run passes)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--long", action="store_true")
    parser.add_argument("--helper", default=HELPER)
    parser.add_argument("--workdir")
    args = parser.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="tandrel-soak-")
    started = time.monotonic()
    figures = run(args.seed, os.path.abspath(args.helper), workdir, long=args.long)
    figures["seconds"] = round(time.monotonic() - started, 1)
    print(json.dumps(figures, sort_keys=True))
    # A failed run keeps its folder to be looked at; a passed one leaves nothing.
    if not args.workdir:
        shutil.rmtree(workdir, ignore_errors=True)
