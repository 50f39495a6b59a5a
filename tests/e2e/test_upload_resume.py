"""Resuming uploads through the real binary: a helper killed with SIGKILL mid-upload, then the same
"upload-paths" command (under another job ID) to a new helper sharing its state folder. The
second run reuses the folders and files of the first at the service, sends only what is missing,
and starts a file afresh (its old asset deleted, also by a later run when this one is killed
before the delete went through) when the local file changed or its part URLs are about to
expire. With resuming turned off the second run uploads everything again."""

import os
import shutil
import signal
import tempfile
import time
import unittest

from helper import EmulatorTestCase, Helper, read, service_tree

TIME_SCALE = "0.05"
MIB = 1024 * 1024
BIG = 12 * MIB + 5  # two parts at the emulator's store
# The second part of every multi-part upload stalls: the first run is killed with it in flight.
SECOND_PART = r"/uploads/[^/]+/1$"


class UploadResumeTest(EmulatorTestCase):
    def setUp(self):
        self.emu.reset()
        self.tmp = tempfile.mkdtemp(prefix="tandrel-up-resume-")
        self.src = os.path.join(self.tmp, "src")
        self.logs = os.path.join(self.tmp, "logs")
        self.state = os.path.join(self.tmp, "state")
        os.makedirs(self.src)
        os.makedirs(self.logs)
        self.project = self.emu.project(name="Uploads")
        self.root = self.project["root_asset_id"]
        self.authorization, self.refresh = self.emu.tokens()
        self.h = None

    def tearDown(self):
        if self.h is not None:
            self.h.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_helper(self, resume=True):
        env = dict(self.emu.env())
        env["TANDREL_TEST_UPLOAD_TIME_SCALE"] = TIME_SCALE
        env["XDG_STATE_HOME"] = os.path.join(self.tmp, "xdg")
        env["TANDREL_STATE_DIR"] = self.state
        self.h = Helper(env)
        self.events = []
        self.h.wakeup({} if resume else {"resume": False})
        self.h.send("credentials", {"token": self.authorization, "refreshToken": self.refresh})

    def kill_helper(self):
        self.h.proc.send_signal(signal.SIGKILL)
        self.h.close()
        self.h = None

    def make(self, rel, size):
        path = os.path.join(self.src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def upload(self, job_id, paths):
        data = {"jobId": job_id, "folderAssetId": self.root, "paths": paths,
                "logFolderPath": self.logs}
        self.h.send("upload-paths", {"responseEvent": "done", "data": data})
        answer = self.collect(lambda e: e["type"] == "done")
        self.assertEqual(answer["data"], {"error": None})
        return answer["logPath"]

    def wait_job(self, job_id, timeout=60):
        return self.seen(lambda e: e["type"] == "job-progress" and e["data"]["jobId"] == job_id
                         and e["data"]["isComplete"], timeout)["data"]

    def wait_state(self, path, state="verified"):
        self.seen(lambda e: e["type"] == "track-file-progress" and e["data"]["path"] == path
                  and e["data"]["state"] == state)

    def assets(self):
        """(relative path, asset ID, type) of every live asset below the root, any state."""
        return service_tree(self.emu.api(self.authorization), self.root)

    def asset_of(self, rel):
        return [a[1] for a in self.assets() if a[0] == rel][0]

    def wait_part_in(self, rel, index=0, timeout=30):
        """Waits until the store holds part `index` of the asset at `rel`; returns its ID."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ids = [a[1] for a in self.assets() if a[0] == rel]
            if ids and index in self.emu.asset(ids[0]).get("upload", {}).get("parts_received", []):
                return ids[0]
            time.sleep(0.05)
        self.fail("part %d of %s never arrived" % (index, rel))

    def put_paths(self):
        return [r["path"] for r in self.emu.requests(kind="storage_put")]

    def creates(self):
        return [r["body"]["name"] for r in self.emu.requests(kind="api")
                if r["method"] == "POST" and r["path"].endswith("/children")]

    def assertStored(self, expected):
        """Exactly the `expected` assets (relative path -> local source, None for folders) are
        live below the root, each file's object byte-identical to its source."""
        live = self.assets()
        self.assertEqual([a[0] for a in live], sorted(expected))
        for rel, asset_id, kind in live:
            if kind == "file":
                obj = self.emu.asset(asset_id).get("object")
                self.assertIsNotNone(obj, rel)
                self.assertTrue(read(obj["path"]) == read(expected[rel]), "bytes of %s" % rel)

    def journals(self):
        folder = os.path.join(self.state, "resume")
        return sorted(n for n in os.listdir(folder) if n.endswith(".journal")) \
            if os.path.isdir(folder) else []

    def half_upload_tree(self, done="verified", resume=True):
        """Job "first" on a tree, killed once its small files are `done` and its big file has
        its first part at the store; returns the tree's files and the big file's asset ID."""
        files = {"Reel/a.bin": self.make("Reel/a.bin", 3000),
                 "Reel/Day 1/b.bin": self.make("Reel/Day 1/b.bin", 70000),
                 "Reel/Day 1/big.mov": self.make("Reel/Day 1/big.mov", BIG),
                 "Reel/z.bin": self.make("Reel/z.bin", 1000)}
        self.emu.stall(60, target="storage_put", path=SECOND_PART, count=-1)
        self.start_helper(resume)
        self.upload("first", [os.path.join(self.src, "Reel")])
        for rel in ("Reel/a.bin", "Reel/Day 1/b.bin", "Reel/z.bin"):
            self.wait_state(files[rel], done)
        big = self.wait_part_in("Reel/Day 1/big.mov")
        self.kill_helper()
        self.assertEqual(len(self.journals()), 1)
        self.emu.clear_faults()
        self.emu.clear_requests()
        return files, big

    def change_a_and_big(self, files):
        """Changes a.bin and big.mov of a half-uploaded tree; returns a.bin's asset ID."""
        old_small = self.asset_of("Reel/a.bin")
        with open(files["Reel/a.bin"], "wb") as f:
            f.write(os.urandom(3000))
        with open(files["Reel/Day 1/big.mov"], "r+b") as f:
            f.write(b"changed")
        return old_small

    def test_a_tree_half_uploaded_sends_only_what_is_missing(self):
        files, big = self.half_upload_tree()
        self.start_helper()
        log_path = self.upload("second", [os.path.join(self.src, "Reel")])
        job = self.wait_job("second")
        self.assertEqual(job["stats"]["verified"], 4)
        self.assertEqual(job["stats"]["error"], 0)
        expected = dict(files, **{"Reel": None, "Reel/Day 1": None})
        self.assertStored(expected)
        # No asset was created again; only the big file's missing part went up.
        self.assertEqual(self.creates(), [])
        self.assertEqual(self.put_paths(), ["/storage/uploads/%s/1" % big])
        self.assertEqual(self.asset_of("Reel/Day 1/big.mov"), big)
        with open(log_path, encoding="utf-8") as f:
            log = f.read()
        small = 3000 + 70000 + 1000
        self.assertIn("Resuming: 3 files already here, %d of %d bytes"
                      % (small + 6 * MIB + 3, small + BIG), log)
        # Every file is reported verified with its asset, the reused ones without a transfer.
        last = {e["data"]["path"]: e["data"] for e in self.events
                if e["type"] == "track-file-progress"}
        for rel, path in files.items():
            self.assertEqual((last[path]["state"], last[path]["assetId"]),
                             ("verified", self.asset_of(rel)), rel)
        self.assertEqual(job["bytes"], job["totalBytes"])
        self.assertEqual(self.journals(), [])  # the job ended: nothing left to resume

    def test_a_file_changed_between_runs_is_sent_afresh(self):
        files, big = self.half_upload_tree()
        old_small = self.change_a_and_big(files)
        self.start_helper()
        self.upload("second", [os.path.join(self.src, "Reel")])
        job = self.wait_job("second")
        self.assertEqual(job["stats"]["verified"], 4)
        self.assertStored(dict(files, **{"Reel": None, "Reel/Day 1": None}))
        self.assertEqual(sorted(self.creates()), ["a.bin", "big.mov"])
        self.assertTrue(self.emu.asset(old_small)["deleted"])
        self.assertTrue(self.emu.asset(big)["deleted"])

    def test_a_kill_during_the_deletes_of_a_start_leaves_them_to_the_next_run(self):
        files, big = self.half_upload_tree()
        old_small = self.change_a_and_big(files)
        # The second run's deletes of both old assets keep failing, its new big file stalls, and
        # it is killed meanwhile.
        self.emu.fault(target="api", action="status", status=503, method="DELETE",
                       path=r"^/v2/batch/assets", count=-1)
        self.emu.stall(60, target="storage_put", path=SECOND_PART, count=-1)
        self.start_helper()
        self.upload("second", [os.path.join(self.src, "Reel")])
        deadline = time.monotonic() + 30
        while not any(r["method"] == "DELETE" for r in self.emu.requests(kind="api")):
            self.assertLess(time.monotonic(), deadline, "no delete was sent")
            time.sleep(0.05)
        self.kill_helper()
        self.assertFalse(self.emu.asset(old_small)["deleted"])
        self.emu.clear_faults()
        self.emu.clear_requests()

        self.start_helper()
        self.upload("third", [os.path.join(self.src, "Reel")])
        job = self.wait_job("third")
        self.assertEqual(job["stats"]["verified"], 4)
        self.assertStored(dict(files, **{"Reel": None, "Reel/Day 1": None}))
        self.assertTrue(self.emu.asset(old_small)["deleted"])
        self.assertTrue(self.emu.asset(big)["deleted"])
        self.assertEqual(self.journals(), [])

    def test_upload_urls_about_to_expire_replace_the_asset(self):
        # URLs valid for ten minutes: enough for the first run, too little to go on from.
        self.emu.settings(upload_url_ttl=600)
        files, big = self.half_upload_tree()
        self.start_helper()
        self.upload("second", [os.path.join(self.src, "Reel")])
        job = self.wait_job("second")
        self.assertEqual(job["stats"]["verified"], 4)
        self.assertStored(dict(files, **{"Reel": None, "Reel/Day 1": None}))
        self.assertEqual(self.creates(), ["big.mov"])
        self.assertTrue(self.emu.asset(big)["deleted"])
        self.assertEqual(len(self.put_paths()), 2)  # both parts of the new asset

    def test_files_completed_by_size_stay_completed_by_size(self):
        # The service gives no hash: files complete by size after the checksum time-out.
        self.emu.settings(assembly_mode="no_checksum")
        files, big = self.half_upload_tree(done="complete")
        self.start_helper()
        self.upload("second", [os.path.join(self.src, "Reel")])
        job = self.wait_job("second")
        self.assertEqual((job["stats"]["complete"], job["stats"]["verified"]), (4, 0))
        self.assertEqual(self.creates(), [])
        self.assertEqual(self.put_paths(), ["/storage/uploads/%s/1" % big])
        self.assertStored(dict(files, **{"Reel": None, "Reel/Day 1": None}))

    def test_a_file_sent_but_not_yet_verified_is_only_verified(self):
        # The store assembles a second after the last part: the helper is killed before.
        self.emu.settings(assembly_delay=1.0)
        src = self.make("clip.mov", 3000)
        self.start_helper()
        self.upload("first", [src])
        self.wait_state(src, "parts-complete")
        self.kill_helper()
        asset = self.asset_of("clip.mov")
        deadline = time.monotonic() + 10
        while not self.emu.asset(asset)["record"].get("upload_completed_at"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.emu.clear_requests()
        self.start_helper()
        self.upload("second", [src])
        job = self.wait_job("second")
        self.assertEqual(job["stats"]["verified"], 1)
        self.assertEqual((self.creates(), self.put_paths()), ([], []))
        self.assertStored({"clip.mov": src})
        self.assertEqual(self.asset_of("clip.mov"), asset)

    def test_without_resuming_the_end_of_input_cancels_what_runs(self):
        # Nothing would ever name the asset of the half-sent file again: it goes before the exit.
        src = self.make("big.mov", BIG)
        self.emu.stall(60, target="storage_put", path=SECOND_PART, count=-1)
        self.start_helper(resume=False)
        self.upload("first", [src])
        asset = self.wait_part_in("big.mov")
        self.assertEqual(self.h.close(timeout=40), 3)
        self.collect(lambda e: e["type"] == "job-progress" and e["data"]["isCanceled"])
        self.assertTrue(self.emu.asset(asset)["deleted"])
        self.assertEqual(self.assets(), [])

    def test_assets_whose_creation_was_never_answered_are_not_made_twice(self):
        files = {"Reel/a.bin": self.make("Reel/a.bin", 3000),
                 "Reel/Day 1/b.bin": self.make("Reel/Day 1/b.bin", 5000)}
        # The service makes "Day 1" and a.bin, and the helper dies before either answer arrives.
        self.emu.fault(target="api", action="hold", seconds=60, method="POST",
                       path=r"^/v2/assets/[^/]+/children$", skip=1, count=2)
        self.start_helper()
        self.upload("first", [os.path.join(self.src, "Reel")])
        deadline = time.monotonic() + 30
        while sorted(r["body"]["name"] for r in self.emu.requests(kind="api")
                     if r["method"] == "POST" and r["status"] in (200, 201)) != \
                ["Day 1", "Reel", "a.bin"]:
            self.assertLess(time.monotonic(), deadline, "the creations were never made")
            time.sleep(0.05)
        self.kill_helper()
        orphan = self.asset_of("Reel/a.bin")
        day = self.asset_of("Reel/Day 1")
        self.emu.clear_faults()
        self.emu.clear_requests()

        self.start_helper()
        self.upload("second", [os.path.join(self.src, "Reel")])
        job = self.wait_job("second")
        self.assertEqual(job["stats"]["verified"], 2)
        # The empty folder is filled, the file without its upload URLs sent to a new asset and
        # its first asset deleted: one asset per item, as if the first run had not been killed.
        self.assertEqual(sorted(self.creates()), ["a.bin", "b.bin"])
        self.assertStored(dict(files, **{"Reel": None, "Reel/Day 1": None}))
        self.assertEqual(self.asset_of("Reel/Day 1"), day)
        self.assertTrue(self.emu.asset(orphan)["deleted"])

    def test_resuming_turned_off_uploads_everything_again(self):
        # Either run without resuming: the second reuses nothing, deletes the asset the first
        # left unfinished and keeps the files the first verified.
        for n, (first, second) in enumerate(((True, False), (False, False), (False, True))):
            with self.subTest(first_resumes=first, second_resumes=second):
                if n:
                    self.tearDown()
                    self.setUp()
                files, big = self.half_upload_tree(resume=first)
                verified = {rel: self.asset_of(rel) for rel in files if rel != "Reel/Day 1/big.mov"}
                self.start_helper(resume=second)
                log_path = self.upload("second", [os.path.join(self.src, "Reel")])
                job = self.wait_job("second")
                self.assertEqual(job["stats"]["verified"], 4)
                self.assertEqual(sorted(self.creates()),
                                 ["Day 1", "Reel", "a.bin", "b.bin", "big.mov", "z.bin"])
                self.assertEqual(len(self.put_paths()), 5)
                with open(log_path, encoding="utf-8") as f:
                    self.assertNotIn("Resuming", f.read())
                self.emu.wait_idle()
                self.assertTrue(self.emu.asset(big)["deleted"])
                for rel, asset in verified.items():
                    self.assertFalse(self.emu.asset(asset)["deleted"], rel)
                # Every asset left is a whole upload: the first run's verified files and the
                # second run's.
                live = [a for a in self.assets() if a[2] == "file"]
                self.assertEqual(len(live), 7)
                for rel, asset_id, _ in live:
                    obj = self.emu.asset(asset_id).get("object")
                    self.assertTrue(obj and read(obj["path"]) == read(files[rel]), rel)
                self.assertEqual(self.journals(), [])

if __name__ == "__main__":
    unittest.main()
