"""Drives the real tandrel-transfer binary the way a host does: JSON lines in, events out."""

import json
import os
import atexit
import queue
import shutil
import subprocess
import tempfile
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "emulator"))
from client import Emulator  # noqa: E402

HELPER = os.environ.get("TANDREL_HELPER_BIN", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "src", "tandrel-transfer"))


# The helpers' state folder (job journals, own logs) for this test run, unless a test names one:
# never the developer's own.
STATE_DIR = tempfile.mkdtemp(prefix="tandrel-e2e-state-")
atexit.register(shutil.rmtree, STATE_DIR, True)


class Helper:
    """A running helper process. Output lines are collected by a reader thread."""

    def __init__(self, env=None, binary=None, prefix=()):
        """`prefix` runs the helper under another command (a profiler, /usr/bin/time)."""
        full_env = dict(os.environ)
        if "XDG_STATE_HOME" not in (env or {}):  # a test that names it checks the default place
            full_env.setdefault("TANDREL_STATE_DIR", STATE_DIR)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            list(prefix) + [binary or HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=full_env)
        self.lines = queue.Queue()
        self.stderr = []
        self.readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr.append),
                             daemon=True)]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(stream, sink):
        for raw in iter(stream.readline, b""):
            sink(raw.decode("utf-8", "replace").rstrip("\n"))

    def send(self, type_, data=None, raw=None):
        line = raw if raw is not None else json.dumps({"type": type_, "data": data})
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def next_line(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def next_event(self, type_=None, timeout=10):
        """The next JSON event (of the given type), skipping diagnostic lines. A response's
        "logPath" (the job log as opened) is moved from its data to the event itself, so that
        tests compare the data the command decided and look at the log where they need it."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(max(0.01, deadline - time.monotonic()))
            try:
                event = json.loads(line)
            except ValueError:
                continue
            data = event.get("data")
            if isinstance(data, dict) and "logPath" in data and "error" in data:
                event["logPath"] = data.pop("logPath")
            if type_ is None or event.get("type") == type_:
                return event

    def wakeup(self, preferences=None, version="1.0.0"):
        self.send("wakeup", {"version": version, "preferences": preferences or {}})
        return self.next_event("awake")

    def close(self, timeout=10):
        """Ends standard input and returns the exit status."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for reader in self.readers:
                reader.join(timeout=5)
            self.proc.stdout.close()
            self.proc.stderr.close()


def service_tree(api, parent):
    """(relative path, asset ID, type) of every live asset below the folder `parent`, any
    state, as the service lists them to `api` (an emulator ApiClient)."""
    out = []

    def walk(asset_id, prefix):
        for a in api.get("/v2/assets/%s/children?page_size=1000" % asset_id).json():
            out.append((prefix + a["name"], a["id"], a["type"]))
            if a["type"] == "folder":
                walk(a["id"], prefix + a["name"] + "/")
    walk(parent, "")
    return sorted(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class EmulatorTestCase(unittest.TestCase):
    """Tests against one emulator for the whole class. Event helpers expect `self.h` (a Helper)
    and `self.events` (the events read so far)."""

    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator().start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def collect(self, pred, timeout=30):
        """Reads events until one satisfies `pred`; keeps every event in self.events."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("no matching event; got %s\nstderr: %s" % (
                    self.events[-10:], self.h.stderr[-10:]))
            try:
                event = self.h.next_event(timeout=left)
            except Exception:
                continue
            self.events.append(event)
            if pred(event):
                return self._mark(event)

    def take(self, pred, timeout=30):
        """The first event that satisfies `pred` and that no earlier collect, seen or take
        returned: one already read (it may have come while the test waited for another event)
        or one to come."""
        for event in self.events:
            if id(event) not in self._returned() and pred(event):
                return self._mark(event)
        return self.collect(pred, timeout)

    def _returned(self):
        # Keyed by identity; the events are kept alive here so that no identity is reused.
        return self.__dict__.setdefault("_returned_events", {})

    def _mark(self, event):
        self._returned()[id(event)] = event
        return event

    def seen(self, pred, timeout=30):
        """The first event so far, or to come, that satisfies `pred`."""
        for event in self.events:
            if pred(event):
                return self._mark(event)
        return self.collect(pred, timeout)
