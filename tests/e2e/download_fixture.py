"""The shared fixture of download tests: an emulator for the class, a helper awake with
credentials for each test, a fresh folder, seeding shortcuts and the host's view of events."""

import glob
import os
import shutil
import tempfile

from helper import EmulatorTestCase, Helper, read




class DownloadFixture(EmulatorTestCase):
    preferences = None  # the "wakeup" preferences of each test's helper

    def setUp(self):
        self.emu.reset()
        self.tmp = tempfile.mkdtemp(prefix="tandrel-dl-")
        self.sources = os.path.join(self.tmp, "sources")
        self.dest = os.path.join(self.tmp, "dest")
        os.makedirs(self.sources)
        self.project = self.emu.project(name="Feature Film")
        self.root = self.project["root_asset_id"]
        self.authorization, self.refresh = self.emu.tokens()
        self.h = None
        self.start_helper()

    def helper_env(self):
        return self.emu.env()

    def start_helper(self):
        """A helper awake with the class's preferences and credentials, and no events read yet;
        the one running is stopped first."""
        if self.h is not None:
            self.h.close()
        self.h = Helper(self.helper_env())
        self.h.wakeup(self.preferences)
        self.h.send("credentials", {"token": self.authorization, "refreshToken": self.refresh})
        self.events = []

    def tearDown(self):
        self.h.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ----- seeding --------------------------------------------------------------------------
    def source(self, name, size):
        """A local file of random bytes that the emulator serves in place."""
        path = os.path.join(self.sources, "%d.bin" % len(os.listdir(self.sources)))
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def file(self, parent, name, size=2000, **fields):
        src = self.source(name, size)
        asset = self.emu.file(parent, name, source=src, **fields)
        return asset, src

    # ----- host side ------------------------------------------------------------------------
    def download(self, job_id, data, response="download-done"):
        payload = {"jobId": job_id, "destination": self.dest}
        payload.update(data)
        self.h.send("download-assets", {"responseEvent": response, "data": payload})
        return self.collect(lambda e: e["type"] == response)["data"]

    def wait_job(self, job_id, timeout=60):
        # The job may have ended before the event the test waited for first.
        return self.take(lambda e: e["type"] == "job-progress" and e["data"]["jobId"] == job_id
                         and e["data"]["isComplete"], timeout)["data"]

    def item_states(self, job_id):
        """The last reported state of each item path of the job."""
        states = {}
        for e in self.events:
            if e["type"] == "track-file-progress" and e["data"]["jobId"] == job_id:
                states[e["data"]["path"]] = e["data"]["state"]
        return states

    def job_log(self, job_id, dest=None):
        logs = glob.glob(os.path.join(dest or self.dest, "*.log"))
        self.assertEqual(len(logs), 1, logs)
        with open(logs[0], encoding="utf-8") as f:
            return f.read()

    def assertTree(self, expected, dest=None):
        """`expected` maps paths relative to the destination to source files (or to the bytes
        themselves); nothing else may exist besides the job log."""
        dest = dest or self.dest
        found = {}
        for folder, _, names in os.walk(dest):
            for name in names:
                rel = os.path.relpath(os.path.join(folder, name), dest)
                if not rel.endswith(".log"):
                    found[rel] = read(os.path.join(folder, name))
        self.assertEqual(sorted(found), sorted(expected))
        for rel, src in expected.items():
            want = src if isinstance(src, bytes) else read(src)
            self.assertTrue(found[rel] == want, "bytes of %s differ" % rel)
