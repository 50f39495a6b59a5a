"""The "download-assets" command through the real binary against the emulator: asset IDs, asset
records and review links, folder trees over several pages of listings, originals and proxies,
the conflict rules, refusals (among them a disk too small), a corrupted answer fetched again and
cancel. Every downloaded byte is compared with its source."""

import glob
import os
import time
import unittest

from download_fixture import DownloadFixture, read
import xxh64  # noqa: E402


class DownloadTest(DownloadFixture):
    # ----- tests ----------------------------------------------------------------------------
    def test_folder_tree_by_ids_over_pages_of_listings(self):
        self.emu.settings(max_page_size=2)  # every listing comes in pages of two
        shots = self.emu.folder(self.root, "Shots")
        day1 = self.emu.folder(shots["id"], "Day 1")
        deep = self.emu.folder(day1["id"], "Take: 3")
        expected = {}
        for parent, rel, names in [(shots, "Shots", ["a.mov", "b.wav", "c.txt"]),
                                   (day1, "Shots/Day 1", ["d.mov", "e.jpg"]),
                                   (deep, "Shots/Day 1/Take- 3", ["f.mov", "g.bin", "h.bin"])]:
            for i, name in enumerate(names):
                _, src = self.file(parent["id"], name, size=1000 + 7919 * i)
                expected[os.path.join(rel, name)] = src
        # Excluded at the top and at depth: files and a whole folder.
        skipped_top, _ = self.file(self.root, "top-excluded.mov")
        skipped_file, _ = self.file(deep["id"], "excluded.mov")
        skipped_folder = self.emu.folder(day1["id"], "Excluded")
        self.file(skipped_folder["id"], "inside.mov")
        # A name with separators stays inside its folder; a big file comes in two parts.
        odd, odd_src = self.file(self.root, "../a/b:c", size=300)
        big, big_src = self.file(self.root, "big.bin", size=20 * 1024 * 1024 + 5)
        expected["..-a-b-c"] = odd_src
        expected["big.bin"] = big_src

        response = self.download("job-1", {
            "assetIds": [odd["id"], skipped_top["id"], big["id"], shots["id"], "no-such-asset"],
            "excludedAssets": [skipped_file["id"], skipped_folder["id"], skipped_top["id"]]})
        self.assertEqual(response, {"error": None, "paths": [
            os.path.join(self.dest, "..-a-b-c"), os.path.join(self.dest, "big.bin"),
            os.path.join(self.dest, "Shots")]})
        job = self.wait_job("job-1")
        self.assertFalse(job["isCanceled"])
        self.assertEqual(job["jobName"], "Download Batch")
        self.assertEqual(job["totalBytes"], sum(os.path.getsize(s) for s in expected.values()))
        self.assertTree(expected)
        states = self.item_states("job-1")
        self.assertEqual(len(states), len(expected))
        self.assertEqual(set(states.values()), {"verified"})
        log = self.job_log("job-1")
        # The lookup failure comes first, then the header that planning writes.
        self.assertRegex(log, r"Could not look up asset no-such-asset: \[404\]")
        self.assertRegex(log, r"\n\S+ \S+ Tandrel .*\(linux\)\n")
        # The listings really were paged.
        pages = [r for r in self.emu.requests(kind="api")
                 if "/children" in r["path"] and (r["query"] or {}).get("page") == "2"]
        self.assertTrue(pages)

    def test_a_download_of_nothing_that_could_be_looked_up_fails(self):
        # A 404, and a 200 whose answer is cut short: either way no asset is known, and the host
        # must hear that the download failed rather than see it complete with nothing.
        clip, _ = self.file(self.root, "clip.mov")
        self.emu.spoil("truncate", path="/v2/assets/" + clip["id"])
        for job, ids in [("unknown", ["no-such-asset"]), ("unreadable", [clip["id"]])]:
            with self.subTest(job=job):
                response = self.download(job, {"assetIds": ids})
                self.assertIsNotNone(response["error"], response)
                notice = self.collect(lambda e: e["type"] == "message")["data"]
                self.assertEqual(notice["title"], "Download failed")
                self.assertIn("Could not look up asset " + ids[0], notice["message"])

    def test_records_and_review_link_with_password(self):
        api = self.emu.api(self.authorization)
        clip, clip_src = self.file(self.root, "clip.mov")
        folder = self.emu.folder(self.root, "Shared")
        _, inner_src = self.file(folder["id"], "inner.wav")
        record = api.get("/v2/assets/%s?include=cover_asset" % clip["id"]).json()

        # A single record names the job after itself.
        response = self.download("rec", {"assets": [record]})
        self.assertEqual(response["paths"], [os.path.join(self.dest, "clip.mov")])
        self.assertEqual(self.wait_job("rec")["jobName"], "clip.mov")
        self.assertEqual(read(os.path.join(self.dest, "clip.mov")), read(clip_src))
        logs = [os.path.basename(p) for p in glob.glob(os.path.join(self.dest, "*.log"))]
        self.assertRegex(logs[0], r"^clip \d{4}-[A-Z][a-z]{2}-\d{1,2} \d\d-\d\d-\d\d\.log$")

        link = self.emu.review_link([clip["id"], folder["id"]], password="open sesame")
        link_dest = os.path.join(self.tmp, "link")
        self.h.send("download-assets", {"responseEvent": "link-done", "data": {
            "jobId": "link", "destination": link_dest, "reviewLinkDownloadAll": True,
            "reviewLinkHeaders": {"reviewLinkId": link["id"],
                                  "reviewLinkPassword": "open sesame"}}})
        response = self.collect(lambda e: e["type"] == "link-done")["data"]
        self.assertEqual(response, {"error": None, "paths": [
            os.path.join(link_dest, "clip.mov"), os.path.join(link_dest, "Shared")]})
        self.wait_job("link")
        self.assertEqual(read(os.path.join(link_dest, "clip.mov")), read(clip_src))
        self.assertEqual(read(os.path.join(link_dest, "Shared", "inner.wav")), read(inner_src))
        # The credentials went with every request of the job, the password nowhere else.
        listing = [r for r in self.emu.requests(kind="api") if "/review_links/" in r["path"]]
        self.assertTrue(listing)
        self.h.close()
        self.assertNotIn("open sesame", "\n".join(self.h.stderr))
        for log in glob.glob(os.path.join(link_dest, "*.log")):
            self.assertNotIn("open sesame", open(log, encoding="utf-8").read())

    def test_project_root_is_named_after_the_project(self):
        self.emu.patch_asset(self.root, name="root")
        v1 = self.source("v1", 1200)
        v2 = self.source("v2", 1300)
        self.emu.version_stack(self.root, "Cut", [{"name": "cut v1.mov", "source": v1},
                                                  {"name": "cut v2.mov", "source": v2}])
        self.file(self.root, "partial.mov", uploaded=False)
        response = self.download("root", {"assetIds": [self.root]})
        self.assertEqual(response, {"error": None,
                                    "paths": [os.path.join(self.dest, "Feature Film")]})
        job = self.wait_job("root")
        # A version stack in a listing downloads its current version under the stack's name; an
        # unfinished upload is a failed item.
        self.assertTree({"Feature Film/Cut": v2})
        self.assertEqual(job["stats"]["error"], 1)
        self.assertIn("Skipping download because the file is not fully uploaded: %s"
                      % os.path.join(self.dest, "Feature Film", "partial.mov"), self.job_log("root"))

    def test_originals_and_proxies(self):
        renditions = {}
        proxies = {}
        for res, size in [("h264_360", 1000), ("h264_540", 2000), ("h264_1080_best", 3000)]:
            proxies[res] = self.source(res, size)
            renditions[res] = {"source": proxies[res]}
        video, original = self.file(self.root, "Scene 1.mov", size=4000, proxies=renditions)
        cases = [("", "Scene 1.mov", original), ("highest", "Scene 1.mp4", proxies["h264_1080_best"]),
                 ("lowest", "Scene 1.mp4", proxies["h264_360"]),
                 ("h264_540", "Scene 1.mp4", proxies["h264_540"])]
        for i, (res, name, src) in enumerate(cases):
            with self.subTest(res=res):
                dest = os.path.join(self.tmp, "res-%d" % i)
                self.h.send("download-assets", {"responseEvent": "r%d" % i, "data": {
                    "jobId": "res-%d" % i, "destination": dest, "proxy": res,
                    "assetIds": [video["id"]]}})
                response = self.collect(lambda e, i=i: e["type"] == "r%d" % i)["data"]
                self.assertEqual(response, {"error": None, "paths": [os.path.join(dest, name)]})
                self.wait_job("res-%d" % i)
                self.assertEqual(read(os.path.join(dest, name)), read(src))
                # Originals are verified by their hash, proxies by their size only.
                self.assertEqual(self.item_states("res-%d" % i)[os.path.join(dest, name)],
                                 "verified" if res == "" else "complete")

    def test_expired_proxy_url_is_renewed_for_the_same_proxy(self):
        low, high = self.source("low", 1000), self.source("high", 3000)
        video, _ = self.file(self.root, "Scene.mov", size=4000, proxies={
            "h264_360": {"source": low}, "h264_1080_best": {"source": high}})
        # The first part request finds its URL expired, as storage says it.
        self.emu.fail_next(1, 403, target="storage_get", code="AccessDenied",
                           message="Request has expired")
        response = self.download("renew", {"proxy": "highest", "assetIds": [video["id"]]})
        self.assertEqual(response["paths"], [os.path.join(self.dest, "Scene.mp4")])
        self.wait_job("renew")
        self.assertEqual(read(os.path.join(self.dest, "Scene.mp4")), read(high))
        lookups = [r for r in self.emu.requests(kind="api") if r["path"].endswith(video["id"])]
        self.assertGreaterEqual(len(lookups), 2)  # the planning lookup and the renewal

    def test_conflict_rules_on_existing_files(self):
        clip, clip_src = self.file(self.root, "clip.mov", size=5000)
        folder = self.emu.folder(self.root, "Reel")
        _, inner_src = self.file(folder["id"], "inner.mov", size=3000)
        cases = [
            # rule, existing clip.mov content, files afterwards (the existing folder Reel holds
            # stale.txt), the clip's item path and state
            ("keep-both", b"old", {"clip.mov": b"old", "clip 1.mov": clip_src,
                                   "Reel/stale.txt": b"stale", "Reel 1/inner.mov": inner_src},
             "clip 1.mov", "verified"),
            # A skipped asset is reported under its name; folders merge.
            ("skip", b"x" * 5000, {"clip.mov": b"x" * 5000, "Reel/stale.txt": b"stale",
                                   "Reel/inner.mov": inner_src}, None, "error"),
            ("skip", b"short", {"clip.mov": clip_src, "Reel/stale.txt": b"stale",
                                "Reel/inner.mov": inner_src}, "clip.mov", "verified"),
            ("overwrite", b"old", {"clip.mov": clip_src, "Reel/inner.mov": inner_src},
             "clip.mov", "verified"),
        ]
        for i, (rule, existing, after, item, state) in enumerate(cases):
            with self.subTest(rule=rule, existing=len(existing)):
                dest = os.path.join(self.tmp, "c%d" % i)
                os.makedirs(os.path.join(dest, "Reel"))
                with open(os.path.join(dest, "clip.mov"), "wb") as f:
                    f.write(existing)
                with open(os.path.join(dest, "Reel", "stale.txt"), "wb") as f:
                    f.write(b"stale")
                self.h.send("update-conflict-setting", rule)
                time.sleep(0.2)  # the setting is applied on its own task
                self.h.send("download-assets", {"responseEvent": "c%d" % i, "data": {
                    "jobId": "c%d" % i, "destination": dest,
                    "assetIds": [clip["id"], folder["id"]]}})
                response = self.collect(lambda e, i=i: e["type"] == "c%d" % i)["data"]
                self.assertIsNone(response["error"])
                self.wait_job("c%d" % i)
                for name, content in after.items():
                    want = content if isinstance(content, bytes) else read(content)
                    self.assertEqual(read(os.path.join(dest, name)), want, name)
                states = self.item_states("c%d" % i)
                key = os.path.join(dest, item) if item else "clip.mov"
                self.assertEqual(states.get(key), state, states)
                if rule == "overwrite":
                    self.assertFalse(os.path.exists(os.path.join(dest, "Reel", "stale.txt")))

    def test_watermarked_first_file_refuses_the_download(self):
        marked, _ = self.file(self.root, "marked.mov", watermarked=True)
        other, _ = self.file(self.root, "other.mov")
        response = self.download("wm", {"assetIds": [marked["id"], other["id"]]})
        self.assertEqual(response["paths"], None)
        self.assertEqual(response["error"]["Code"], 400)
        self.assertEqual(response["error"]["Desc"], "This asset is watermarked")
        self.assertFalse(response["error"]["IsFatal"])
        self.assertEqual(response["error"]["Err"], {})
        notice = self.collect(lambda e: e["type"] == "message")["data"]
        self.assertEqual(notice["title"], "Download failed")
        self.assertEqual(notice["type"], "error")
        self.assertIn("watermarked", notice["message"])
        self.assertFalse(os.path.exists(os.path.join(self.dest, "other.mov")))
        self.assertIn("Missing permissions to download 'marked.mov'", self.job_log("wm"))

    def test_watermarked_file_inside_a_folder_cancels_the_job(self):
        folder = self.emu.folder(self.root, "Dailies")
        sub = self.emu.folder(folder["id"], "Sub")
        for i in range(3):
            self.file(sub["id"], "s%d.mov" % i)
        self.file(folder["id"], "b-marked.mov", watermarked=True)
        self.file(folder["id"], "c-after.mov")
        self.emu.settings(max_page_size=1)
        response = self.download("wmf", {"assetIds": [folder["id"]]})
        self.assertIsNone(response["error"])
        self.seen(lambda e: e["type"] == "job-progress" and e["data"]["isCanceled"])
        self.assertFalse(os.path.exists(os.path.join(self.dest, "Dailies", "c-after.mov")))
        self.assertIn("Cannot download originals in folder %s because they are watermarked"
                      % os.path.join(self.dest, "Dailies"), self.job_log("wmf"))
        # Nothing of the listings keeps running: the helper still answers promptly.
        self.h.send("download-assets", {"responseEvent": "again", "data": {
            "jobId": "again", "destination": os.path.join(self.tmp, "again"), "assetIds": []}})
        self.assertEqual(self.collect(lambda e: e["type"] == "again")["data"],
                         {"error": None, "paths": None})

    def test_cancel_mid_download(self):
        self.emu.bandwidth(256 * 1024)
        big, _ = self.file(self.root, "big.mov", size=4 * 1024 * 1024)
        response = self.download("cx", {"assetIds": [big["id"]]})
        self.assertEqual(response["paths"], [os.path.join(self.dest, "big.mov")])
        self.collect(lambda e: e["type"] == "track-file-progress" and e["data"]["bytes"] > 0)
        self.h.send("cancel-download-jobs", ["cx"])
        job = self.collect(lambda e: e["type"] == "job-progress" and e["data"]["isCanceled"])
        self.assertEqual(job["data"]["stats"]["canceled"], 1)
        self.assertLess(job["data"]["bytes"], big["filesize"])
        self.assertEqual(self.item_states("cx")[os.path.join(self.dest, "big.mov")], "canceled")
        log = self.job_log("cx")
        self.assertIn("Job canceled", log)

    def test_not_enough_disk_space_refuses_the_download(self):
        huge = 5 * 10 ** 15       # more than any disk here holds; the sources are small
        clip, clip_src = self.file(self.root, "huge.mov", filesize=huge)
        reel = self.emu.folder(self.root, "Reel")   # a folder record announces no size
        self.file(reel["id"], "inner.mov", filesize=huge)
        # Parts may start while planning goes on. Storage holds its answers, so that neither a byte
        # nor the true size (which would shrink the job's total) arrives before the refusal.
        self.emu.fault(target="storage_get", action="delay", seconds=5, count=-1)
        refusal = (r"Aborting download\. Not enough space available on the hard drive\. Free disk "
                   r"space: (\d+ |\d+\.\d [KMGTPE])B\. Download size: 5\.0 PB")
        cases = [
            # job, asset, paths answered, item states, files left besides the job log: refused
            # from the records before planning, or from the job's total after planning (which
            # leaves the planned folders, but no file)
            ("records", clip, None, {"huge.mov": "error"}, {}),
            ("planned", reel, ["Reel"], {}, {}),
        ]
        for job_id, asset, paths, states, left in cases:
            with self.subTest(job_id):
                dest = os.path.join(self.tmp, job_id)
                self.h.send("download-assets", {"responseEvent": job_id, "data": {
                    "jobId": job_id, "destination": dest, "assetIds": [asset["id"]]}})
                response = self.collect(lambda e, j=job_id: e["type"] == j)["data"]
                self.assertEqual(response, {"error": {}, "paths": paths and [
                    os.path.join(dest, p) for p in paths]})
                notice = self.collect(lambda e: e["type"] == "message")["data"]
                self.assertEqual((notice["type"], notice["title"]), ("error", "Download failed"))
                self.assertRegex(notice["message"], "^" + refusal + "$")
                job = self.seen(lambda e, j=job_id: e["type"] == "job-progress"
                                and e["data"]["jobId"] == j and e["data"]["isComplete"])["data"]
                self.assertEqual((job["isCanceled"], job["bytes"], job["totalBytes"]),
                                 (False, 0, huge))
                self.assertEqual((job["stats"]["error"], job["stats"]["total"]), (1, 1))
                self.assertEqual(self.item_states(job_id), states)
                self.assertTree(left, dest)
                self.assertRegex(self.job_log(job_id, dest), "\n\\S+ \\S+ " + refusal + "\n")

        # The refused job is over: once the file fits, the same request downloads it.
        self.emu.clear_faults()
        self.emu.patch_asset(clip["id"], filesize=os.path.getsize(clip_src))
        dest = os.path.join(self.tmp, "records")
        self.h.send("download-assets", {"responseEvent": "again", "data": {
            "jobId": "records", "destination": dest, "assetIds": [clip["id"]]}})
        self.assertEqual(self.collect(lambda e: e["type"] == "again")["data"],
                         {"error": None, "paths": [os.path.join(dest, "huge.mov")]})
        self.assertEqual(self.wait_job("records")["stats"]["verified"], 1)
        self.assertEqual(read(os.path.join(dest, "huge.mov")), read(clip_src))

    def test_corrupted_byte_downloads_the_whole_file_again(self):
        clip, src = self.file(self.root, "clip.mov", size=20 * 1024 * 1024 + 1000)  # two parts
        # The first answer of storage for the file has one byte flipped, whichever part it is.
        self.emu.fault(target="storage_get", action="corrupt", after_bytes=500, path=clip["id"])
        response = self.download("bad", {"assetIds": [clip["id"]]})
        path = os.path.join(self.dest, "clip.mov")
        self.assertEqual(response, {"error": None, "paths": [path]})
        job = self.wait_job("bad")
        self.assertEqual((job["stats"]["verified"], job["stats"]["error"]), (1, 0))
        self.assertTree({"clip.mov": src})

        # Both parts were fetched again, and only the first answer was spoiled.
        gets = [r for r in self.emu.requests(kind="storage") if clip["id"] in r["path"]]
        self.assertEqual(len(gets), 4, gets)
        self.assertEqual(sorted(r["range"] for r in gets[:2]), sorted(r["range"] for r in gets[2:]))
        self.assertEqual([r.get("corrupted") is not None for r in gets], [True] + [False] * 3)
        bad = bytearray(read(src))
        bad[gets[0]["corrupted"]] ^= 0xFF
        self.assertIn("⚠️ File verification failed, downloading the file again.\n%s\n"
                      "The downloaded file xxHash checksum mismatches: %s | Expected: %s\n"
                      % (path, xxh64.hash_bytes(bytes(bad)), clip["checksums"]["xx_hash"]),
                      self.job_log("bad"))

        # The host sees the first attempt end, the second one counted as a retry, and the file
        # verified at last (progress steps in between come at most twice a second).
        seen = []
        for e in self.events:
            if e["type"] == "track-file-progress" and e["data"]["state"] != "downloading":
                step = (e["data"]["path"], e["data"]["state"], e["data"].get("retryCount", 0))
                if not seen or seen[-1] != step:
                    seen.append(step)
        self.assertEqual(seen, [(path, "started", 0), (path, "complete", 0),
                                (path, "started", 1), (path, "complete", 1),
                                (path, "verified", 1)])

    def test_refusals_before_the_job(self):
        # No job ID: no log can be opened, so there is no response event, only the notice.
        self.h.send("download-assets", {"responseEvent": "x", "data": {
            "destination": self.dest, "assetIds": []}})
        notice = self.collect(lambda e: e["type"] == "message")["data"]
        self.assertEqual(notice, {"type": "error", "title": "Download failed", "message":
                                  "Internal Error. No ID provided when initializing the logger\n"})
        # Without a response event the answer goes out under the empty type.
        self.h.send("download-assets", {"data": {"jobId": "e", "destination": self.dest}})
        self.assertEqual(self.collect(lambda e: e["type"] == "")["data"],
                         {"error": None, "paths": None})
        self.assertFalse(any(e["type"] == "x" for e in self.events))


if __name__ == "__main__":
    unittest.main()
