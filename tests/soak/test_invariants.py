"""The soak's oracle on small fixtures: each broken promise is named, a kept one passes."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import invariants as inv  # noqa: E402

JOB = "j"
SRC = "/src/a.mov"
FAILED_LOG = "2026/12/16 11:00:00 ❌ Failed                | ID:  | %s\n[ERROR] Read failed\n" % SRC


def progress(path, state, asset_id="A1", transfer="upload"):
    return {"type": "track-file-progress", "data": {
        "jobId": JOB, "assetId": asset_id, "path": path, "state": state, "isFolder": False,
        "transferType": transfer, "size": 3}}


def final(canceled=False, total=1, **stats):
    return {"type": "job-progress", "data": {
        "jobId": JOB, "isComplete": not canceled, "isCanceled": canceled,
        "stats": dict({"total": total, "verified": 0, "complete": 0, "error": 0,
                       "canceled": 0}, **stats)}}


def asset(asset_id, parent="F", deleted=False, digest=inv.Digest(3, "abc")):
    return {"id": asset_id, "type": "file", "name": asset_id, "parent_id": parent,
            "deleted": deleted,
            "object": {"size": digest.size, "xx_hash": digest.xx_hash, "path": ""}}


class InvariantsTest(unittest.TestCase):
    def outcome(self, events, log_text=""):
        path = os.path.join(self.tmp, "job.log")
        with open(path, "w", encoding="utf-8") as f:
            f.write(log_text)
        return inv.JobOutcome.from_events(JOB, events, path)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="soak-inv-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_uploads(self):
        want = {SRC: inv.Digest(3, "abc")}
        cases = [  # name, events, log, service assets, what must be named (None: nothing)
            ("verified and stored", [progress(SRC, "verified"), final(verified=1)], "",
             [asset("A1")], None),
            ("verified but other bytes", [progress(SRC, "verified"), final(verified=1)], "",
             [asset("A1", digest=inv.Digest(3, "xyz"))], "but the service has"),
            ("failed, reason logged, asset gone", [progress(SRC, "error"), final(error=1)],
             FAILED_LOG, [asset("A1", deleted=True)], None),
            ("failed without a reason", [progress(SRC, "error"), final(error=1)], "",
             [asset("A1", deleted=True)], "without its reason"),
            ("failed, asset left", [progress(SRC, "error"), final(error=1)], FAILED_LOG,
             [asset("A1")], "was left at the service"),
            ("an asset nobody has", [progress(SRC, "verified"), final(verified=1)], "",
             [asset("A1"), asset("A2")], "that no arrived file has"),
            ("no final progress", [progress(SRC, "verified")], "", [asset("A1")],
             "no final job-progress"),
            ("never reported", [final(total=0)], "", [], "unreported"),
            ("canceled with every byte up", [progress(SRC, "canceled"), final(canceled=True)],
             "", [asset("A1")], None),
        ]
        for name, events, log, assets, named in cases:
            with self.subTest(name):
                v = inv.Violations()
                out = self.outcome(events, log)
                inv.check_final_progress(v, out)
                inv.check_upload(v, out, want, assets, "F")
                if named is None:
                    self.assertEqual(v.items, [])
                else:
                    self.assertTrue(any(named in t for t in v.items), v.items)

    def test_downloads_and_leftovers(self):
        dest = os.path.join(self.tmp, "dest")
        os.makedirs(dest)
        got, old = os.path.join(dest, "got.mov"), os.path.join(dest, "old.mov")
        for path, data in [(got, b"new"), (old, b"old")]:
            with open(path, "wb") as f:
                f.write(data)
        before = {old: inv.digest_of(old)}
        right = {"A1": inv.digest_of(got)}
        v = inv.Violations()
        out = self.outcome([progress(got, "verified", transfer="download"), final(verified=1)])
        inv.check_download(v, out, right, before, dest)
        self.assertEqual(v.items, [])

        # Reported verified with other bytes; the old file changed although nothing came for it.
        with open(old, "ab") as f:
            f.write(b"!")
        inv.check_download(v, out, {"A1": inv.Digest(3, "other")}, before, dest)
        self.assertEqual(len(v.items), 2, v.items)

        # A file inside a folder whose listing failed is reported by the folder's failure.
        folder_failed = {"type": "track-file-progress", "data": {
            "jobId": JOB, "assetId": "F", "path": "/dest/F", "state": "error", "isFolder": True,
            "transferType": "download"}}
        log = "x ❌ Failed | ID: F | /dest/F\n[ERROR] Could not list the folder\n"
        for ancestors, broken in [({"A2": ["F"]}, 0), ({}, 1)]:
            v = inv.Violations()
            out = self.outcome([folder_failed, final(error=1)], log)
            inv.check_download(v, out, {"A2": inv.Digest(1, "z")}, inv.snapshot(dest), dest,
                               ancestors=ancestors)
            self.assertEqual(len(v.items), broken, v.items)

        v = inv.Violations()
        hidden = os.path.join(dest, ".tandrel-0123456789abcdef.download")
        open(hidden, "wb").close()
        inv.check_no_partials(v, dest)
        self.assertEqual(len(v.items), 1)
        with self.assertRaises(AssertionError):
            v.raise_if_any()

    def test_resources(self):
        def sample(label, fds, threads, peak=1 << 20, kinds=None):
            return inv.Sample(label, fds, threads, peak, peak, kinds or {})
        cases = [
            ([sample("at rest 0", 40, 20), sample("r1", 60, 50), sample("at rest 1", 50, 22)],
             None),
            ([sample("at rest 0", 40, 20), sample("r1", 60, 50), sample("at rest 1", 90, 20)],
             "descriptors at rest grew"),
            ([sample("at rest 0", 40, 20), sample("r1", 60, 50), sample("at rest 1", 40, 30)],
             "threads at rest grew"),
            ([sample("start", 5, 10, peak=900 << 20)], "peak RSS"),
            ([sample("r0", 5, 10, kinds={"file /s/x.lock (deleted)": 1})], "deleted file"),
        ]
        for samples, named in cases:
            with self.subTest(named):
                v = inv.Violations()
                inv.check_resources(v, samples, 256 << 20)
                if named is None:
                    self.assertEqual(v.items, [])
                else:
                    self.assertTrue(any(named in t for t in v.items), v.items)


if __name__ == "__main__":
    unittest.main()
