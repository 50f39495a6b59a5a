"""Downloads against hostile names, destinations, services and hosts, through the real binary and
the emulator: whatever the service names a file and whatever the destination holds, nothing
outside the destination is touched, every asset gets its own file, and no unfinished bytes are
left under a final name."""

import os
import time
import unittest

from download_fixture import DownloadFixture, read


class DownloadSafetyTest(DownloadFixture):
    def set_rule(self, rule):
        self.h.send("update-conflict-setting", rule)
        time.sleep(0.2)  # the setting is applied on its own task

    def run_job(self, job_id, dest, asset_ids, timeout=60):
        self.h.send("download-assets", {"responseEvent": job_id, "data": {
            "jobId": job_id, "destination": dest, "assetIds": asset_ids}})
        response = self.collect(lambda e: e["type"] == job_id, timeout)["data"]
        job = self.seen(lambda e: e["type"] == "job-progress" and e["data"]["jobId"] == job_id
                        and (e["data"]["isComplete"] or e["data"]["isCanceled"]), timeout)["data"]
        return response, job

    def test_names_from_the_service(self):
        cjk = "\u6f22" * 90  # 270 bytes: more than a file name may hold
        cases = [
            # rule, asset names, what the destination holds afterwards (by asset index; a
            # keep.txt made beforehand must survive)
            ("overwrite", ["\u0000", "a\u0000b.mov", "tab\tand\nline.mov"],
             {"-": 0, "a-b.mov": 1, "tab-and-line.mov": 2}),
            ("keep-both", [cjk + ".mov", cjk + ".mov"],
             {"\u6f22" * 83 + ".mov": 0, "\u6f22" * 83 + " 1.mov": 1}),
            ("overwrite", ["x:1.mov", "x-1.mov"], {"x-1.mov": 0, "x-1 1.mov": 1}),
            ("skip", ["Clip.mov", "clip.mov", "caf\u00e9.mov", "cafe\u0301.mov"],
             {"Clip.mov": 0, "clip 1.mov": 1, "caf\u00e9.mov": 2, "cafe\u0301 1.mov": 3}),
        ]
        for i, (rule, names, after) in enumerate(cases):
            with self.subTest(rule=rule, names=names):
                dest = os.path.join(self.tmp, "names-%d" % i)
                os.makedirs(dest)
                with open(os.path.join(dest, "keep.txt"), "wb") as f:
                    f.write(b"keep")
                self.set_rule(rule)
                assets = [self.file(self.root, n, size=100 + j) for j, n in enumerate(names)]
                response, job = self.run_job("names-%d" % i, dest, [a["id"] for a, _ in assets])
                self.assertIsNone(response["error"])
                self.assertEqual(sorted(response["paths"]),
                                 sorted(os.path.join(dest, n) for n in after))
                self.assertEqual(job["stats"]["verified"], len(names), job)
                expected = {n: assets[k][1] for n, k in after.items()}
                expected["keep.txt"] = b"keep"
                self.assertTree(expected, dest)

    def test_links_and_files_already_in_the_destination(self):
        clip, src = self.file(self.root, "clip.mov", size=3000)
        outside = os.path.join(self.tmp, "outside.mov")
        cases = [
            # rule, what clip.mov is beforehand, the destination afterwards ("link" is the link
            # left as it was)
            ("", "link", {"clip.mov": "link", "clip 1.mov": src}),
            ("keep-both", "link", {"clip.mov": "link", "clip 1.mov": src}),
            ("skip", "link", {"clip.mov": "link"}),
            ("overwrite", "link", {"clip.mov": src}),
            ("", "file", {"clip.mov": b"old", "clip 1.mov": src}),
        ]
        for i, (rule, before, after) in enumerate(cases):
            with self.subTest(rule=rule, before=before):
                with open(outside, "wb") as f:
                    f.write(b"precious outside the destination")
                dest = os.path.join(self.tmp, "links-%d" % i)
                os.makedirs(dest)
                if before == "link":
                    os.symlink(outside, os.path.join(dest, "clip.mov"))
                else:
                    with open(os.path.join(dest, "clip.mov"), "wb") as f:
                        f.write(b"old")
                self.set_rule(rule)
                self.run_job("links-%d" % i, dest, [clip["id"]])
                self.assertEqual(read(outside), b"precious outside the destination")
                found = {}
                for name in os.listdir(dest):
                    full = os.path.join(dest, name)
                    if name.endswith(".log"):
                        continue
                    found[name] = "link" if os.path.islink(full) else read(full)
                self.assertEqual(sorted(found), sorted(after))
                for name, want in after.items():
                    if want not in ("link",) and not isinstance(want, bytes):
                        want = read(want)
                    self.assertEqual(found[name], want, name)

    def test_unfinished_downloads_leave_nothing_behind(self):
        big, big_src = self.file(self.root, "big.mov", size=4 * 1024 * 1024)
        gone, _ = self.file(self.root, "gone.mov", size=3000)
        self.set_rule("skip")
        # Canceled part-way through.
        dest = os.path.join(self.tmp, "canceled")
        self.emu.bandwidth(256 * 1024)
        self.h.send("download-assets", {"responseEvent": "cx", "data": {
            "jobId": "cx", "destination": dest, "assetIds": [big["id"]]}})
        self.collect(lambda e: e["type"] == "track-file-progress" and e["data"]["bytes"] > 0)
        self.h.send("cancel-download-jobs", ["cx"])
        self.collect(lambda e: e["type"] == "job-progress" and e["data"]["isCanceled"])
        # Failed: storage refuses every request for the file.
        self.emu.fault(target="storage_get", status=404, code="NoSuchKey", message="gone",
                       path=gone["id"], count=-1)
        _, job = self.run_job("failed", dest, [gone["id"]])
        self.assertEqual(job["stats"]["error"], 1)
        time.sleep(0.5)  # the canceled job's parts wind up
        self.assertEqual([n for n in os.listdir(dest) if not n.endswith(".log")], [])
        # So "skip" later finds nothing to keep and downloads the file whole.
        self.emu.bandwidth(0)
        _, job = self.run_job("again", dest, [big["id"]])
        self.assertEqual(job["stats"]["verified"], 1)
        self.assertEqual(read(os.path.join(dest, "big.mov")), read(big_src))

    def test_a_misbehaving_service(self):
        reel = self.emu.folder(self.root, "Reel")
        inner, inner_src = self.file(reel["id"], "inner.mov", size=1000)
        sized, _ = self.file(self.root, "unsized.mov", size=3000, filesize=0)
        cases = [
            # job, fault, what the job holds afterwards, the failed item's reason
            ("self-link", dict(target="api", action="link", next="self", count=-1,
                               path=reel["id"] + "/children"),
             {"Reel/inner.mov": inner_src}, "repeats a page already fetched"),
            ("foreign-link", dict(target="api", action="link", next="foreign", count=-1,
                                  path=reel["id"] + "/children"),
             {"Reel/inner.mov": inner_src}, "not on the API host"),
            ("no-length", dict(target="storage_get", action="chunked", extra=5000, count=-1,
                               path=sized["id"]),
             {}, "announces no length"),
        ]
        for job_id, fault, after, reason in cases:
            with self.subTest(job_id):
                self.emu.clear_faults()
                self.emu.fault(**fault)
                dest = os.path.join(self.tmp, job_id)
                asset = sized if job_id == "no-length" else reel
                response, job = self.run_job(job_id, dest, [asset["id"]])
                self.assertIsNone(response["error"])
                self.assertEqual(job["stats"]["error"], 1, job)
                failed = [e["data"] for e in self.events if e["type"] == "track-file-progress"
                          and e["data"]["jobId"] == job_id and e["data"]["state"] == "error"]
                self.assertEqual(len(failed), 1, failed)
                self.assertIn(reason, self.job_log(job_id, dest))
                self.assertTree(after, dest)

        # Redirects of API calls to another origin, or to plain http, are not followed: the
        # review link's password never leaves the service.
        link = self.emu.review_link([inner["id"]], password="open sesame")
        for location in ("foreign", "http"):
            with self.subTest(location=location):
                self.emu.clear_faults()
                self.emu.clear_requests()
                self.emu.fault(target="api", action="redirect", location=location,
                               path="/items/shared")
                dest = os.path.join(self.tmp, "redirect-" + location)
                self.h.send("download-assets", {"responseEvent": "r-" + location, "data": {
                    "jobId": "r-" + location, "destination": dest,
                    "reviewLinkDownloadAll": True, "reviewLinkHeaders": {
                        "reviewLinkId": link["id"], "reviewLinkPassword": "open sesame"}}})
                response = self.collect(lambda e: e["type"] == "r-" + location)["data"]
                self.assertEqual(response["paths"], None)
                self.assertIn("redirect to another origin refused", self.job_log("r-" + location, dest))
                hosts = {r["host"] for r in self.emu.requests(kind="api")}
                self.assertEqual(len(hosts), 1, hosts)
                self.assertTrue(hosts.pop().startswith("127.0.0.1"))

    def test_work_before_the_job_can_be_canceled(self):
        clip, clip_src = self.file(self.root, "clip.mov", size=1000)
        # The service takes its time with every lookup: the jobs must exist, and be cancelable,
        # while their lookups wait.
        self.emu.fault(target="api", action="delay", seconds=30, count=-1,
                       path="/v2/assets/" + clip["id"])
        jobs = ["slow-%d" % i for i in range(12)]
        for job_id in jobs:
            self.h.send("download-assets", {"responseEvent": job_id, "data": {
                "jobId": job_id, "destination": os.path.join(self.tmp, job_id),
                "assetIds": [clip["id"]]}})
        time.sleep(1)
        self.h.send("cancel-download-jobs", jobs)
        for job_id in jobs:
            response = self.seen(lambda e, j=job_id: e["type"] == j, timeout=10)["data"]
            self.assertEqual(response["paths"], None)
        self.emu.clear_faults()

        # Two jobs of one name in one folder, started in the same second: each writes a log of
        # its own.
        dest = os.path.join(self.tmp, "logs")
        os.makedirs(dest)
        for job_id in ("twin-a", "twin-b"):
            self.h.send("download-assets", {"responseEvent": job_id, "data": {
                "jobId": job_id, "jobName": "Twin", "destination": dest,
                "assetIds": [clip["id"]] if job_id == "twin-a" else []}})
        for job_id in ("twin-a", "twin-b"):
            self.seen(lambda e, j=job_id: e["type"] == j)
        self.seen(lambda e: e["type"] == "job-progress" and e["data"]["jobId"] == "twin-a"
                  and e["data"]["isComplete"])
        logs = sorted(n for n in os.listdir(dest) if n.endswith(".log"))
        self.assertEqual(len(logs), 2, logs)
        texts = [read(os.path.join(dest, n)).decode() for n in logs]
        self.assertEqual(sum("clip.mov" in t for t in texts), 1, texts)

    def test_same_asset_twice_in_one_job(self):
        reel = self.emu.folder(self.root, "Reel")
        inner, inner_src = self.file(reel["id"], "inner.mov", size=1000)
        other, other_src = self.file(self.root, "other.mov", size=1200)
        cases = [
            # job, asset IDs, what the destination holds afterwards
            ("id-twice", [other["id"], other["id"]], {"other.mov": other_src}),
            ("file-and-folder", [inner["id"], reel["id"]], {"inner.mov": inner_src}),
            ("folder-twice", [reel["id"], reel["id"]], {"Reel/inner.mov": inner_src}),
        ]
        for job_id, ids, after in cases:
            with self.subTest(job_id):
                dest = os.path.join(self.tmp, job_id)
                response, job = self.run_job(job_id, dest, ids)
                self.assertIsNone(response["error"])
                self.assertEqual((job["stats"]["verified"], job["stats"]["error"]), (1, 1), job)
                self.assertIn("is already part of this download", self.job_log(job_id, dest))
                self.assertTree(after, dest)

    def test_sizes_that_overflow_are_refused(self):
        big = 2 ** 63 - 1
        a, _ = self.file(self.root, "a.mov", size=100, filesize=big)
        b, _ = self.file(self.root, "b.mov", size=100, filesize=big)
        self.emu.fault(target="storage_get", action="delay", seconds=5, count=-1)
        response, job = self.run_job("huge", os.path.join(self.tmp, "huge"), [a["id"], b["id"]])
        self.assertEqual(response["paths"], None)
        notice = self.seen(lambda e: e["type"] == "message")["data"]
        self.assertIn("Not enough space available on the hard drive", notice["message"])
        self.assertIn("Download size: 9.2 EB", notice["message"])

    def test_names_cannot_forge_log_lines(self):
        forged = "evil\n2026/01/01 00:00:00 \u2705 Completed & verified | ID: x | /fake"
        asset, _ = self.file(self.root, forged, uploaded=False)
        dest = os.path.join(self.tmp, "forge")
        _, job = self.run_job("forge", dest, [asset["id"]])
        self.assertEqual(job["stats"]["error"], 1)
        log = self.job_log("forge", dest)
        self.assertNotIn("\n2026/01/01 00:00:00", log)
        self.assertIn("evil\\n2026/01/01", log)

    def test_host_lines_over_the_limit_are_dropped(self):
        # A line far over the limit, then an ordinary command: the helper reads on.
        chunk = b"x" * (1 << 20)
        self.h.proc.stdin.write(b'{"type":"download-assets","data":"')
        for _ in range(70):
            self.h.proc.stdin.write(chunk)
        self.h.proc.stdin.write(b'"}\n')
        self.h.proc.stdin.flush()
        self.assertEqual(self.h.next_line(timeout=30),
                         "Dropped an input line longer than %d bytes" % (64 << 20))
        response = self.download("after", {"assetIds": []})
        self.assertEqual(response, {"error": None, "paths": None})


if __name__ == "__main__":
    unittest.main()
