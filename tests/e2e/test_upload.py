"""The "upload-paths" command through the real binary against the emulator: single files, several
files and folder trees (hidden entries, nested folders, links) uploaded into a folder of the
service, every assembled byte compared with its source; the service's checks (xxHash, the
time-out that completes by size, an upload it reports failed), cancel, the account's rules, a
create request that fails a few times, and the response event and notices on the wire. The
helper runs with its upload waits shortened (TANDREL_TEST_UPLOAD_TIME_SCALE)."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from helper import EmulatorTestCase, Helper, read
from helper import service_tree as listed_assets


# Status check every 0.5 s, files looked at 0.5 s after their parts, checksum time-out of a small
# file 0.25 s, recreation after 20 s, create retries every 0.1 s.
TIME_SCALE = "0.05"



class UploadTest(EmulatorTestCase):
    def setUp(self):
        self.emu.reset()
        self.tmp = tempfile.mkdtemp(prefix="tandrel-up-")
        self.src = os.path.join(self.tmp, "src")
        self.logs = os.path.join(self.tmp, "logs")
        os.makedirs(self.src)
        os.makedirs(self.logs)
        self.project = self.emu.project(name="Uploads")
        self.root = self.project["root_asset_id"]
        self.authorization, refresh = self.emu.tokens()
        env = dict(self.emu.env())
        env["TANDREL_TEST_UPLOAD_TIME_SCALE"] = TIME_SCALE
        # The helper's own log folder, for sources it may not write to.
        self.state = os.path.join(self.tmp, "state")
        env["XDG_STATE_HOME"] = self.state
        self.h = Helper(env)
        self.h.wakeup()
        self.h.send("credentials", {"token": self.authorization, "refreshToken": refresh})
        self.events = []

    def tearDown(self):
        self.h.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ----- local files ----------------------------------------------------------------------
    def make(self, rel, size=3000, data=None):
        path = os.path.join(self.src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if data is not None else os.urandom(size))
        return path

    # ----- host side ------------------------------------------------------------------------
    def upload(self, job_id, paths, folder=None, response="upload-done", **extra):
        data = {"jobId": job_id, "folderAssetId": folder or self.root, "paths": paths,
                "logFolderPath": self.logs}
        data.update(extra)
        self.h.send("upload-paths", {"responseEvent": response, "data": data})
        return self.collect(lambda e: e["type"] == response)

    def wait_job(self, job_id, timeout=60):
        return self.seen(lambda e: e["type"] == "job-progress" and e["data"]["jobId"] == job_id
                         and e["data"]["isComplete"], timeout)["data"]

    def item_states(self, job_id):
        """The last reported state of each item path of the job."""
        states = {}
        for e in self.events:
            if e["type"] == "track-file-progress" and e["data"]["jobId"] == job_id:
                states[e["data"]["path"]] = e["data"]["state"]
        return states

    def job_log(self):
        logs = [n for n in os.listdir(self.logs) if n.endswith(".log")]
        self.assertEqual(len(logs), 1, logs)
        with open(os.path.join(self.logs, logs[0]), encoding="utf-8") as f:
            return f.read()

    # ----- service side ---------------------------------------------------------------------
    def service_tree(self, folder=None):
        """Relative path -> stored bytes (files) or None (folders) of the live assets below."""
        api = self.emu.api(self.authorization)
        out = {}

        def walk(asset_id, prefix):
            listing = api.get("/v2/assets/%s/children?page_size=1000" % asset_id).json()
            for a in listing:
                rel = prefix + a["name"]
                if a["type"] == "folder":
                    out[rel] = None
                    walk(a["id"], rel + "/")
                else:
                    obj = self.emu.asset(a["id"]).get("object")
                    out[rel] = read(obj["path"]) if obj else b"<no object>"
        walk(folder or self.root, "")
        return out

    def created(self):
        """(name, type, parent ID, created ID) of every create request, in the order sent."""
        out = []
        for r in self.emu.requests(kind="api"):
            if r["method"] == "POST" and r["path"].endswith("/children") and r["status"] == 201:
                out.append((r["body"]["name"], r["body"]["type"], r["path"].split("/")[3]))
        return out

    def assertUploaded(self, expected):
        """`expected` maps service paths to local sources (None for folders)."""
        tree = self.service_tree()
        self.assertEqual(sorted(tree), sorted(expected))
        for rel, src in expected.items():
            if src is not None:
                self.assertTrue(tree[rel] == read(src), "bytes of %s differ" % rel)

    # ----- tests ----------------------------------------------------------------------------
    def test_single_file_is_verified_by_xxhash(self):
        src = self.make("clip.mov", 12 * 1024 * 1024 + 5)  # two parts
        answer = self.upload("job-1", [src])
        self.assertEqual(answer["data"], {"error": None})
        # The answer names the job log as it was opened.
        self.assertEqual(os.path.dirname(answer["logPath"]), self.logs)
        self.assertTrue(os.path.isfile(answer["logPath"]), answer)
        job = self.wait_job("job-1")
        self.assertEqual(job["jobName"], "clip")
        self.assertEqual(job["stats"]["verified"], 1)
        self.assertEqual(self.item_states("job-1"), {src: "verified"})
        self.assertUploaded({"clip.mov": src})
        self.assertIn("✅ Completed & verified  | xxHash: ", self.job_log())

    def test_files_and_a_tree_with_hidden_entries_links_and_nested_folders(self):
        f1 = self.make("loose/one.wav", 1000)
        f2 = self.make("loose/two.txt", data=b"")  # an empty file: one part of length 0
        shots = os.path.join(self.src, "Shots")
        a = self.make("Shots/a.mov", 6 * 1024 * 1024)
        hidden = self.make("Shots/.hidden", 10)
        deep = self.make("Shots/Day 1/Take 2/b.bin", 20)
        in_hidden = self.make("Shots/.cache/c.bin", 30)
        self.make("Shots/.DS_Store", 5)
        self.make("Shots/Day 1/.DS_Store/d.bin", 5)  # a folder of that name: left out whole
        os.symlink(a, os.path.join(shots, "link.mov"))
        os.symlink(self.src, os.path.join(shots, "Day 1", "loop"))
        # Unclean forms of the same paths: a trailing separator and a "." element.
        answer = self.upload("tree", [f1, os.path.join(self.src, ".", "loose", "two.txt"),
                                      shots + "/"])
        self.assertEqual(answer["data"], {"error": None})
        job = self.wait_job("tree")
        self.assertEqual(job["jobName"], "Upload Batch")
        self.assertEqual(job["stats"]["verified"], 6)
        self.assertEqual(job["stats"]["folderCreated"], 4)
        self.assertUploaded({"one.wav": f1, "two.txt": f2, "Shots": None, "Shots/a.mov": a,
                             "Shots/.hidden": hidden, "Shots/.cache": None,
                             "Shots/.cache/c.bin": in_hidden, "Shots/Day 1": None,
                             "Shots/Day 1/Take 2": None, "Shots/Day 1/Take 2/b.bin": deep})
        # Every asset is created after its parent. Creations run several at once and files are
        # created when their first part is scheduled, so a created folder's children may come
        # before a top-level file: only the parent order is promised.
        names = [c[0] for c in self.created()]
        self.assertEqual(sorted(n for n in names if n in ("Shots", "one.wav", "two.txt")),
                         ["Shots", "one.wav", "two.txt"])
        tree = {"Shots": self.root, ".cache": "Shots", "Day 1": "Shots", "Take 2": "Day 1"}
        for name, parent in tree.items():
            if parent != self.root:
                self.assertLess(names.index(parent), names.index(name))
        self.assertLess(names.index("Take 2"), names.index("b.bin"))
        self.assertLess(names.index(".cache"), names.index("c.bin"))

    def test_time_out_completes_by_size_when_the_service_offers_no_hash(self):
        self.emu.settings(assembly_mode="no_checksum")
        src = self.make("clip.mov", 4000)
        self.upload("t", [src])
        job = self.wait_job("t")
        self.assertEqual((job["stats"]["complete"], job["stats"]["verified"]), (1, 0))
        self.assertEqual(self.item_states("t"), {src: "complete"})
        log = self.job_log()
        self.assertIn("#️⃣ Verifying the file    ", log)
        self.assertIn("#️⃣ Verification timeout. xxHash unavailable ", log)
        self.assertRegex(log, r"✅ Completed +\| ID")
        self.assertIn("1 files were uploaded successfully but not verified.", log)

    def test_an_upload_the_service_reports_failed_gets_a_new_asset(self):
        self.emu.settings(assembly_mode="fail")
        src = self.make("clip.mov", 4000)
        self.upload("f", [src])
        # The first asset fails at assembly; once its re-creation is under way the service heals.
        self.collect(lambda e: e["type"] == "track-file-progress" and e["data"]["retryCount"] == 1
                     if "retryCount" in e["data"] else False)
        self.emu.settings(assembly_mode="normal")
        job = self.wait_job("f")
        creates = [c for c in self.created() if c[0] == "clip.mov"]
        self.assertGreaterEqual(len(creates), 2)
        self.assertEqual(job["stats"]["verified"], 1)
        self.assertUploaded({"clip.mov": src})  # the failed assets are deleted
        self.assertIn("Retrying upload", self.job_log())

    def test_verification_mismatch_sends_the_file_again_until_the_limit(self):
        self.emu.settings(assembly_mode="bad_checksum")
        src = self.make("clip.mov", 4000)
        self.upload("m", [src])
        job = self.wait_job("m")
        self.assertEqual(job["stats"]["error"], 1)
        self.assertEqual(len([c for c in self.created() if c[0] == "clip.mov"]), 5)
        # Each replaced asset was deleted, and the last one before the job's final progress: no
        # collaborator sees a complete-looking asset with the wrong bytes.
        self.assertEqual(self.service_tree(), {})
        log = self.job_log()
        self.assertEqual(log.count("⚠️ File verification failed, uploading the file again."), 5)
        self.assertIn("The uploaded file xxHash checksum mismatches", log)

    def test_cancel_deletes_unfinished_assets_and_keeps_finished_ones(self):
        small = self.make("a-small.bin", 1000)
        big = self.make("b-big.bin", 12 * 1024 * 1024)
        self.emu.settings(assembly_mode="never")  # nothing is ever verified: the job stays open
        # The big file's parts stop after their first MiB until the job is canceled.
        self.emu.stall(60, target="storage_put", after_bytes=1024 * 1024, count=-1)
        # The first delete meets a 503: the clean-up tries again before the job's final progress.
        self.emu.fail_next(1, 503, path="/v2/batch/assets", method="DELETE")
        self.start_then_cancel(small, big)
        self.seen(lambda e: e["type"] == "job-progress" and e["data"]["isCanceled"])
        self.assertEqual(self.seen(lambda e: e["type"] == "track-file-progress"
                                   and e["data"]["path"] == big and e["data"]["state"] not in
                                   ("pending", "started", "uploading"))["data"]["state"],
                         "canceled")
        self.assertEqual(sorted(self.service_tree()), ["a-small.bin"])
        self.assertEqual([r["status"] for r in self.emu.requests(kind="api")
                          if r["method"] == "DELETE"], [503, 204])

    def test_a_cancel_while_a_creation_is_answered_deletes_what_it_made(self):
        src = self.make("clip.bin", 1000)
        # The service makes the record and holds back its answer; the cancel comes meanwhile.
        self.emu.fault(target="api", action="hold", seconds=2, method="POST",
                       path=r"^/v2/assets/[^/]+/children$", count=1)
        self.upload("c", [src])
        deadline = time.monotonic() + 20
        while not self.created():
            self.assertLess(time.monotonic(), deadline, "the creation was never made")
            time.sleep(0.02)
        self.h.send("cancel-upload-jobs", ["c"])
        self.seen(lambda e: e["type"] == "job-progress" and e["data"]["isCanceled"])
        # Deleted before the job's last record, with the job's clean-up.
        self.assertEqual(self.service_tree(), {})
        self.assertEqual(self.item_states("c"), {src: "canceled"})

    def start_then_cancel(self, small, big):
        """Starts job "c" with `small` up and `big` under way, then cancels it."""
        self.upload("c", [small, big])
        self.seen(lambda e: e["type"] == "track-file-progress"
                  and e["data"]["path"] == small and e["data"]["state"] == "parts-complete")
        self.seen(lambda e: e["type"] == "track-file-progress"
                  and e["data"]["path"] == big and e["data"]["state"] == "started")
        self.h.send("cancel-upload-jobs", ["c"])

    def test_input_closed_right_after_a_cancel_still_cleans_up(self):
        small = self.make("a-small.bin", 1000)
        big = self.make("b-big.bin", 12 * 1024 * 1024)
        self.emu.settings(assembly_mode="never")
        self.emu.stall(60, target="storage_put", after_bytes=1024 * 1024, count=-1)
        self.emu.fail_next(1, 503, path="/v2/batch/assets", method="DELETE")
        self.start_then_cancel(small, big)
        self.assertEqual(self.h.close(timeout=40), 3)
        self.assertEqual(sorted(self.service_tree()), ["a-small.bin"])

    def test_files_swapped_or_touched_after_the_walk(self):
        """Between the walk and a file's turn its path may come to name something else: the
        helper reads only the file the walk listed. A file touched but not changed verifies."""
        key = os.path.join(self.tmp, "id_ed25519")
        with open(key, "wb") as f:
            f.write(b"PRIVATE KEY " * 250)  # 3000 bytes, the size of every listed file
        tree = os.path.join(self.src, "tree")
        files = {name: self.make("tree/" + name, 3000) for name in
                 ("link.bin", "fifo.bin", "renamed.bin", "touched.bin", "kept.bin")}
        for path in files.values():
            st = os.stat(path)
            os.utime(key, ns=(st.st_atime_ns, st.st_mtime_ns))  # equal time: only identity differs
        touched = read(files["touched.bin"])

        def to_link(path):
            os.unlink(path)
            os.symlink(key, path)

        def to_fifo(path):
            os.unlink(path)
            os.mkfifo(path)

        def renamed_over(path):
            shutil.copyfile(key, path + ".tmp")
            os.rename(path + ".tmp", path)

        def touch(path):
            st = os.stat(path)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 5 * 10**9))

        swaps = {"link.bin": (to_link, "The local file was replaced by a symbolic link"),
                 "fifo.bin": (to_fifo, "The local file is no longer a regular file"),
                 "renamed.bin": (renamed_over, "The local file was replaced by another file"),
                 "touched.bin": (touch, None), "kept.bin": (lambda p: None, None)}
        # The folder's creation waits: its files are listed, and their turn has not come.
        self.emu.fault(target="api", action="delay", seconds=2, path="/children", method="POST",
                       count=1)
        answer = self.upload("swap", [tree])
        self.assertEqual(answer["data"], {"error": None})
        for name, (swap, _) in swaps.items():
            swap(files[name])
        job = self.wait_job("swap", timeout=30)
        want = {files[n]: ("error" if reason else "verified") for n, (_, reason) in swaps.items()}
        self.assertEqual(self.item_states("swap"), want)
        self.assertEqual((job["stats"]["verified"], job["stats"]["error"]), (2, 3))
        log = self.job_log()
        for name, (_, reason) in swaps.items():
            if reason:
                self.assertIn('%s: "%s"' % (reason, files[name]), log)
        # Nothing was created for a swapped file, so no byte of the key reached the service.
        self.assertEqual(self.service_tree(), {"tree": None, "tree/touched.bin": touched,
                                               "tree/kept.bin": read(files["kept.bin"])})
        self.assertEqual(sorted(c[0] for c in self.created()),
                         ["kept.bin", "touched.bin", "tree"])

    def test_a_create_request_that_fails_a_few_times_is_tried_again_with_growing_waits(self):
        self.emu.fail_next(3, 503, path="/children", method="POST")
        src = self.make("clip.mov", 4000)
        self.upload("r", [src])
        job = self.wait_job("r")
        self.assertEqual(job["stats"]["verified"], 1)
        log = self.job_log()
        # 2 s doubling, scaled by TIME_SCALE; each failure is one request (no retry inside).
        for wait in ("0.1", "0.2", "0.4"):
            self.assertEqual(log.count("❗️Failed to create database entry for file: 'clip.mov'. "
                                       "Retrying in %s seconds." % wait), 1, log)
        self.assertEqual([r["status"] for r in self.emu.requests(kind="api")
                          if r["method"] == "POST" and r["path"].endswith("/children")],
                         [503, 503, 503, 201])
        self.assertUploaded({"clip.mov": src})

    def test_a_creation_whose_answer_cannot_be_read_leaves_one_asset(self):
        # The service makes the folder and the file, but neither answer can be read: the folder
        # it made is used, the file's asset (its upload URLs lost) deleted and made again.
        for mode in ("truncate", "shape", "html"):
            with self.subTest(mode=mode):
                self.emu.reset()
                self.root = self.emu.project(name="Spoiled " + mode)["root_asset_id"]
                src = self.make(mode + "/clip.mov", 4000)
                self.emu.spoil(mode, count=2, path=r"/children$", method="POST")
                self.upload(mode, [os.path.dirname(src)])
                job = self.wait_job(mode)
                self.assertEqual(job["stats"]["verified"], 1)
                self.emu.wait_idle()
                api = self.emu.api(self.authorization)
                self.assertEqual([a[0] for a in listed_assets(api, self.root)],
                                 [mode, mode + "/clip.mov"])
                self.assertEqual(self.service_tree(), {mode: None, mode + "/clip.mov": read(src)})
                self.assertEqual([r["body"]["name"] for r in self.emu.requests(kind="api")
                                  if r["method"] == "POST" and r["path"].endswith("/children")],
                                 [mode, "clip.mov", "clip.mov"])

    def test_a_create_the_service_refuses_for_good_fails_the_item_at_once(self):
        # (case, files below the uploaded root, kind of the root, failed items, files)
        cases = [("file", ["clip.mov"], "file", 1, 1),
                 # A folder that cannot be created fails with everything in it.
                 ("folder", ["Shots/a.bin", "Shots/Day 1/b.bin"], "folder", 4, 2)]
        for case, rels, kind, failed, total in cases:
            with self.subTest(case):
                self.emu.clear_requests()
                self.emu.fail_next(1, 403, path="/children", method="POST")
                paths = [self.make(case + "/" + rel, 100) for rel in rels]
                top = rels[0].split("/")[0]
                self.upload("deny-" + case, [os.path.join(self.src, case, top)],
                            logFileName=case + ".log")
                job = self.wait_job("deny-" + case)
                self.assertEqual((job["stats"]["error"], job["stats"]["total"]), (failed, total))
                self.assertEqual(len([r for r in self.emu.requests(kind="api")
                                      if r["method"] == "POST"
                                      and r["path"].endswith("/children")]), 1)
                states = self.item_states("deny-" + case)
                self.assertEqual({p: states.get(p) for p in paths}, {p: "error" for p in paths})
                with open(os.path.join(self.logs, case + ".log"), encoding="utf-8") as f:
                    log = f.read()
                self.assertNotIn("Retrying", log)
                self.assertIn("[ERROR] Failed to create database entry for %s: '%s'. The service "
                              "refused it: [403] Forbidden | /v2/assets/" % (kind, top), log)

    def test_a_file_that_changed_while_it_was_sent_leaves_no_asset(self):
        src = self.make("clip.mov", 6 * 1024 * 1024)
        self.emu.stall(2, target="storage_put", after_bytes=1024 * 1024)
        self.upload("chg", [src])
        self.seen(lambda e: e["type"] == "track-file-progress" and e["data"]["path"] == src
                  and e["data"]["state"] == "started")
        # It grows: a file whose time alone moved is judged by its content, which may still
        # match what was sent.
        with open(src, "ab") as f:
            f.write(b"changed")
        job = self.wait_job("chg")
        self.assertEqual(job["stats"]["error"], 1)
        self.assertEqual(self.service_tree(), {})

    def test_an_upload_under_a_running_jobs_id_is_refused_before_any_log(self):
        big = self.make("big.bin", 12 * 1024 * 1024)
        self.emu.stall(60, target="storage_put", after_bytes=1024 * 1024, count=-1)
        self.upload("same", [big], logFileName="first.log")
        self.seen(lambda e: e["type"] == "track-file-progress" and e["data"]["path"] == big
                  and e["data"]["state"] == "started")
        first = os.path.join(self.logs, "first.log")
        before = read(first)
        answer = self.upload("same", [self.make("other.bin", 10)], logFileName="second.log")
        self.assertEqual(answer["data"], {"error": {}})
        self.seen(lambda e: e["type"] == "message"
                  and e["data"]["message"] == "Job same is already running")
        self.assertEqual(os.listdir(self.logs), ["first.log"])
        self.assertEqual(read(first), before)
        self.h.send("cancel-upload-jobs", ["same"])
        self.seen(lambda e: e["type"] == "job-progress" and e["data"]["isCanceled"])

    def make_read_only(self, folder):
        """Makes `folder` refuse new entries, also to root (immutable), until the test ends."""
        if os.geteuid() != 0:
            os.chmod(folder, 0o555)
            self.addCleanup(os.chmod, folder, 0o755)
            return
        if subprocess.run(["chattr", "+i", folder], capture_output=True).returncode != 0:
            self.skipTest("no way to make a folder read-only for root here")
        self.addCleanup(subprocess.run, ["chattr", "-i", folder], capture_output=True)

    def test_without_a_log_folder_the_log_goes_beside_the_source_or_into_the_helpers_own(self):
        own = os.path.join(self.state, "tandrel", "logs")
        # A source folder the helper may write to keeps the log, as hosts expect.
        rw = self.make("rw/clip.mov", 4000)
        self.upload("rw", [rw], logFolderPath="", logFileName="rw.log")
        self.assertEqual(self.wait_job("rw")["stats"]["verified"], 1)
        self.assertEqual(sorted(os.listdir(os.path.dirname(rw))), ["clip.mov", "rw.log"])
        self.assertFalse(os.path.exists(own))
        # A read-only one does not fail the upload: the log goes into the helper's own folder.
        ro = self.make("ro/clip.mov", 4000)
        self.make_read_only(os.path.dirname(ro))
        answer = self.upload("ro", [ro], logFolderPath="", logFileName="ro.log")
        self.assertEqual(answer["data"], {"error": None})
        self.assertEqual(self.wait_job("ro")["stats"]["verified"], 1)
        self.assertEqual(os.listdir(os.path.dirname(ro)), ["clip.mov"])
        self.assertEqual(os.listdir(own), ["ro.log"])
        self.assertEqual(stat.S_IMODE(os.stat(own).st_mode), 0o700)
        self.assertIn("✅ Completed & verified", read(os.path.join(own, "ro.log")).decode())

    def test_refusals_by_the_account_rules(self):
        cases = [
            ("archived", {"archived_at": "2026-01-01T00:00:00Z"}, {},
             "Can not upload assets to an archived project"),
            ("unpaid", {}, {"unpaid_at": "2026-01-01T00:00:00Z", "display_name": "Studio"},
             "Unpaid account 'Studio'."),
            ("locked", {}, {"locked_at": "2026-01-01T00:00:00Z", "display_name": "Studio"},
             "'Studio' account is locked."),
            ("files", {}, {"lifetime_file_limit": 1, "lifetime_file_count": 1},
             "The file count exceeds the account's total file limit"),
        ]
        src = self.make("clip.mov", 4000)
        for name, project, account, text in cases:
            with self.subTest(name):
                acc = self.emu.account(**account)
                team = self.emu.team(account_id=acc["id"])
                p = self.emu.project(name=name, team_id=team["id"], **project)
                answer = self.upload("deny-" + name, [src], folder=p["root_asset_id"])
                err = answer["data"]["error"]
                self.assertEqual(err, {})
                notice = self.seen(lambda e: e["type"] == "message" and text in e["data"]["message"])
                self.assertEqual(notice["data"]["title"], "Upload failed")
                self.assertIn(text, notice["data"]["message"])
                self.assertIn("\nTotal files: 1 | total bytes: 4000", notice["data"]["message"])
                self.wait_job("deny-" + name)
        self.assertEqual(self.created(), [])

    def test_response_events_and_notices(self):
        # A payload that does not decode: a notice, no response event.
        self.h.send("upload-paths", {"responseEvent": "r", "data": {"paths": "not a list"}})
        notice = self.collect(lambda e: e["type"] in ("message", "r"))
        self.assertEqual(notice["type"], "message")
        self.assertEqual(notice["data"]["title"], "Upload failed")
        # Only missing paths: each is a failed item, and the answer is "Nothing to upload".
        missing = os.path.join(self.src, "gone.mov")
        self.h.send("upload-paths", {"data": {"jobId": "n", "folderAssetId": self.root,
                                              "paths": [missing]}})
        answer = self.collect(lambda e: e["type"] == "")
        self.assertEqual(answer["data"], {"error": {}})
        notice = self.seen(lambda e: e["type"] == "message"
                           and e["data"]["message"] == "Nothing to upload")
        self.assertEqual(notice["data"], {"type": "error", "title": "Upload failed",
                                          "message": "Nothing to upload"})
        job = self.wait_job("n")
        self.assertEqual((job["stats"]["error"], job["stats"]["total"]), (1, 1))
        self.assertEqual(self.item_states("n"), {missing: "error"})
        # Settings the entry refuses.
        answer = self.upload("", [missing])
        self.assertEqual(answer["data"], {"error": {}})
        notice = self.seen(lambda e: e["type"] == "message" and "JobID" in e["data"]["message"])
        self.assertEqual(notice["data"]["message"], "`JobID` is missing")


if __name__ == "__main__":
    unittest.main()
