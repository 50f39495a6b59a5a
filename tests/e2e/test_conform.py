"""The "conform-download" command through the real binary against the emulator: an EDL whose
names are found in the folder tree, found only through the service's search, or missing; the
failed items, the job log's blocks and the downloaded bytes; lists that are refused or name
nothing; and a cancel while the search runs."""

import glob
import os
import shutil
import tempfile
import time
import unittest

from helper import EmulatorTestCase, Helper, read


FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "conform")



def edl(*names):
    """An EDL as an editor's export writes it: CR LF line ends, one event per name."""
    lines = ["TITLE: CONFORM TEST", "FCM: NON-DROP FRAME", ""]
    for i, name in enumerate(names, 1):
        lines += ["%03d  AX       V     C        00:00:00:00 00:00:01:00 01:00:%02d:00 01:00:%02d:00"
                  % (i, i, i + 1), "* FROM CLIP NAME: " + name, ""]
    return "\r\n".join(lines) + "\r\n"


class ConformTest(EmulatorTestCase):
    def setUp(self):
        self.emu.reset()
        self.tmp = tempfile.mkdtemp(prefix="tandrel-conform-")
        self.dest = os.path.join(self.tmp, "dest")
        self.project = self.emu.project(name="Feature Film")
        self.root = self.project["root_asset_id"]
        authorization, refresh = self.emu.tokens()
        self.h = Helper(self.emu.env())
        self.h.wakeup()
        self.h.send("credentials", {"token": authorization, "refreshToken": refresh})
        self.events = []

    def tearDown(self):
        self.h.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ----- seeding and host side ------------------------------------------------------------
    def file(self, parent, name, size):
        src = os.path.join(self.tmp, "src-%d" % len(os.listdir(self.tmp)))
        with open(src, "wb") as f:
            f.write(os.urandom(size))
        return self.emu.file(parent, name, source=src), src

    def write_list(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def conform(self, job_id, list_path, folder=None, **extra):
        data = {"jobId": job_id, "destination": self.dest, "listPath": list_path,
                "folderAssetId": folder or self.root, "accountId": "account-1"}
        data.update(extra)
        self.h.send("conform-download", data)

    def wait_job(self, job_id, timeout=60):
        # The job may have ended before the event the test waited for first.
        return self.take(lambda e: e["type"] == "job-progress" and e["data"]["jobId"] == job_id
                         and e["data"]["isComplete"], timeout)["data"]

    def items(self, job_id):
        """The last reported state of each item of the job, by asset ID: (path, state)."""
        out = {}
        for e in self.events:
            if e["type"] == "track-file-progress" and e["data"]["jobId"] == job_id:
                out[e["data"]["assetId"]] = (e["data"]["path"], e["data"]["state"])
        return out

    def job_log(self, folder=None):
        logs = glob.glob(os.path.join(folder or self.dest, "*.log"))
        self.assertEqual(len(logs), 1, logs)
        with open(logs[0], encoding="utf-8") as f:
            return os.path.basename(logs[0]), f.read()

    def searched(self):
        """The queries of the library searches so far (None while a request is held)."""
        return [(r.get("body") or {}).get("q") for r in self.emu.requests(kind="api")
                if r["path"] == "/v2/search/library"]

    # ----- tests ----------------------------------------------------------------------------
    def test_found_in_the_tree_through_search_and_missing(self):
        cut = self.emu.folder(self.root, "Cut")
        day = self.emu.folder(cut["id"], "Day 1")
        wide, wide_src = self.file(day["id"], "A001_C003_0712AB.mov", 3000)
        # Another extension of the same name counts, and the larger of two is taken.
        self.file(cut["id"], "Interview Take 2.mov", 500)
        take, take_src = self.file(cut["id"], "Interview Take 2.mxf", 4000)
        # Deeper than the tree request reaches: only the service's search finds it.
        parent = cut["id"]
        for depth in range(20):
            parent = self.emu.folder(parent, "level %d" % depth)["id"]
        sunset, sunset_src = self.file(parent, "Sunset 1042 PM.mov", 2500)
        # The search finds this one in the project but outside the searched folder: it does not
        # count. One in another project is not found at all.
        other = self.emu.folder(self.root, "Other Reel")
        self.file(other["id"], "Outside.mov", 100)
        self.file(self.emu.project(name="Other Film")["root_asset_id"], "Gone.mov", 100)

        names = ["A001_C003_0712AB.mov", "Interview Take 2.mov", "Missing Shot.mov",
                 "Sunset 10:42 PM.mov", "Outside.mov", "Gone.mov", "A001_C003_0712AB.mov"]
        self.conform("cf", self.write_list("reel.EDL", edl(*names)), folder=cut["id"])
        job = self.wait_job("cf")
        self.assertFalse(job["isCanceled"])
        self.assertEqual((job["stats"]["verified"], job["stats"]["error"], job["stats"]["total"]),
                         (3, 3, 6))

        items = self.items("cf")
        self.assertEqual([items["failed-%d" % i] for i in range(3)],
                         [("Missing Shot.mov", "error"), ("Outside.mov", "error"),
                          ("Gone.mov", "error")])
        for asset in (wide, take, sunset):
            self.assertEqual(items[asset["id"]][1], "verified")
        for name, src in [("A001_C003_0712AB.mov", wide_src), ("Interview Take 2.mxf", take_src),
                          ("Sunset 1042 PM.mov", sunset_src)]:
            self.assertTrue(read(os.path.join(self.dest, name)) == read(src), name)
        self.assertEqual(sorted(n for n in os.listdir(self.dest) if not n.endswith(".log")),
                         ["A001_C003_0712AB.mov", "Interview Take 2.mxf", "Sunset 1042 PM.mov"])
        # No response event and no notice.
        self.assertEqual({e["type"] for e in self.events}, {"job-progress", "track-file-progress"})

        # The search asks only for the names the tree did not hold, without their extensions.
        self.assertEqual(self.searched(), ["Missing Shot", "Sunset 1042 PM", "Outside", "Gone"])

        _, log = self.job_log()
        title = "\U0001F575\uFE0F\u200D\u2642\uFE0F BEGIN SEARCH FOR:"
        self.assertIn("\n%s\n%s\n%s\n" % (title, "=" * 34, "\n".join(
            names[:3] + ["Sunset 1042 PM.mov"] + names[4:6])), log)
        self.assertIn("\n\u2705 Found 3 files\n%s\n" % ("=" * 17), log)
        self.assertIn("(file) Interview Take 2.mxf\t| matching: Interview Take 2.mov\n", log)
        self.assertIn("(file) Sunset 1042 PM.mov\t| matching: Sunset 1042 PM.mov\n", log)
        self.assertIn("\n\u274C Missing 3 files\n%s\nMissing Shot.mov\nOutside.mov\nGone.mov\n"
                      % ("=" * 19), log)
        self.assertIn("Could not find the file on Tandrel", log)
        self.assertLess(log.index("---- Downloading ----"), log.index("is complete"))

    def test_lists_that_download_nothing(self):
        self.file(self.root, "clip.mov", 100)
        cases = [
            # job, list file, its text, notice, items, job log line
            ("txt", "cut.txt", edl("clip.mov"), "txt extension. File is unsupported", None, None),
            ("noext", "cut", edl("clip.mov"), " extension. File is unsupported", None, None),
            ("binary", "cut.xml", "\x00\x01<\x02", "XML syntax error at offset", None, None),
            ("empty", "empty.edl", "TITLE: EMPTY\r\nFCM: NON-DROP FRAME\r\n", None, {},
             "Found no filename(s) to download in "),
            ("none", "none.edl", edl("Nowhere.mov", "Never.mov"), None,
             {"failed-0": ("Nowhere.mov", "error"), "failed-1": ("Never.mov", "error")},
             "---- Nothing to download ----"),
        ]
        for job_id, name, text, notice, items, line in cases:
            with self.subTest(job_id):
                dest = os.path.join(self.tmp, job_id)
                path = self.write_list(name, text)
                # Without a log file name the job log is named after the time. A response event
                # in the payload is never sent.
                self.conform(job_id, path, destination=dest, logFileName="",
                             responseEvent="never-sent")
                log_name = None
                if notice:
                    got = self.collect(lambda e: e["type"] == "message")["data"]
                    self.assertEqual((got["type"], got["title"]), ("error", "Download failed"))
                    self.assertTrue(got["message"].startswith(notice), got["message"])
                    # No job; the job log holds the reason and is closed.
                    log_name, log = self.job_log(dest)
                    self.assertIn(got["message"], log)
                else:
                    job = self.wait_job(job_id)
                    self.assertEqual(job["stats"]["total"], len(items))
                    self.assertEqual(self.items(job_id), items)
                    log_name, log = self.job_log(dest)
                    self.assertIn(line + (path + "\n" if job_id == "empty" else ""), log)
                self.assertRegex(log_name, r"^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log$")

        # An unreadable payload and a missing list are notices too.
        self.h.send("conform-download", 5)
        got = self.collect(lambda e: e["type"] == "message")["data"]
        self.assertTrue(got["message"].startswith("Internal Error. "), got)
        self.conform("gone", os.path.join(self.tmp, "gone.edl"))
        got = self.collect(lambda e: e["type"] == "message")["data"]
        self.assertRegex(got["message"], r"^open .*gone\.edl: No such file or directory$")
        jobs = {e["data"]["jobId"] for e in self.events if e["type"] == "job-progress"}
        self.assertEqual(jobs, {"empty", "none"})
        self.assertNotIn("never-sent", {e["type"] for e in self.events})

    def test_a_folder_tree_that_cannot_be_read_fails_every_name_with_its_reason(self):
        self.file(self.root, "clip.mov", 100)
        self.file(self.root, "other.mov", 100)
        self.emu.spoil("truncate", path=r"/tree$", method="GET")
        self.conform("spoiled", self.write_list("cut.edl", edl("clip.mov", "other.mov")))
        job = self.wait_job("spoiled")
        self.assertEqual((job["stats"]["error"], job["stats"]["total"]), (2, 2))
        self.assertEqual(self.items("spoiled"), {"failed-0": ("clip.mov", "error"),
                                                 "failed-1": ("other.mov", "error")})
        _, log = self.job_log()
        # The files are there: the reason is the tree, never "not found".
        self.assertEqual(log.count("Could not read the folder tree to search: "), 3, log)
        self.assertNotIn("Could not find the file on Tandrel", log)
        self.assertNotIn("Missing 2 files", log)

    def test_cancel_during_the_search_downloads_nothing(self):
        self.file(self.root, "clip.mov", 1000)   # found in the tree
        self.emu.fault(target="api", path="^/v2/search/library$", action="delay", seconds=3,
                       count=-1)
        self.conform("cx", self.write_list("cut.edl", edl("clip.mov", "Search Me.mov")))
        deadline = time.monotonic() + 20
        while not self.searched():
            self.assertLess(time.monotonic(), deadline, "the search never started")
            time.sleep(0.05)
        self.h.send("cancel-download-jobs", ["cx"])
        self.collect(lambda e: e["type"] == "job-progress" and e["data"]["isCanceled"])
        canceled_at = len(self.events)
        # Well past the delayed search: no fresh job of that ID, no download.
        stop = time.monotonic() + 4
        while time.monotonic() < stop:
            try:
                self.events.append(self.h.next_event(timeout=stop - time.monotonic()))
            except Exception:
                pass
        later = self.events[canceled_at:]
        self.assertFalse([e for e in later if e["type"] != "job-progress"
                          or not e["data"]["isCanceled"]], later)
        self.assertFalse(self.emu.requests(kind="storage"))
        self.assertEqual(len(self.searched()), 1)
        self.assertEqual([n for n in os.listdir(self.dest) if not n.endswith(".log")], [])
        # The ID is free again: a new conform under it runs as a job of its own.
        self.emu.clear_faults()
        self.conform("cx", self.write_list("again.edl", edl("clip.mov")))
        job = self.wait_job("cx")
        self.assertEqual(job["stats"]["verified"], 1)

    def test_demo_list_against_the_demo_reel(self):
        reel = self.emu.folder(self.root, "Demo Reel")
        day = self.emu.folder(reel["id"], "Day 1")
        for parent, name in [(reel, "intro.mov"), (reel, "notes.txt"), (day, "take 1.mov"),
                             (day, "take 2.mov")]:
            self.file(parent["id"], name, 1000)
        self.conform("demo", os.path.join(FIXTURES, "demo_reel.edl"), folder=reel["id"])
        job = self.wait_job("demo")
        self.assertEqual((job["stats"]["verified"], job["stats"]["error"]), (3, 1))
        self.assertEqual(sorted(n for n in os.listdir(self.dest) if not n.endswith(".log")),
                         ["intro.mov", "take 1.mov", "take 2.mov"])


if __name__ == "__main__":
    unittest.main()
