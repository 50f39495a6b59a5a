"""Downloads that go on where a helper killed with SIGKILL stopped, when the host issues the same
command to a new helper: the bytes it fetches again, the files it reports at once, the folders it
fills on, what it does when the service's asset or the journal changed between the runs, and
today's behaviour with resuming turned off. Every file is compared with its source."""

import glob
import json
import os
import re
import shutil
import tempfile
import time

from download_fixture import DownloadFixture, read
import test_conform
import xxh64  # noqa: E402

MiB = 1024 * 1024


class ResumeFixture(DownloadFixture):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="tandrel-resume-state-")
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.state, ignore_errors=True)

    def helper_env(self):
        env = self.emu.env()
        env["TANDREL_STATE_DIR"] = self.state
        return env

    def journals(self):
        return glob.glob(os.path.join(self.state, "resume", "*.journal"))

    def records(self):
        """The records of the one journal (none while there is none), complete lines only."""
        paths = self.journals()
        if not paths:
            return []
        self.assertEqual(len(paths), 1, paths)
        with open(paths[0], encoding="utf-8") as f:
            lines = f.read().split("\n")[1:-1]  # the header; the last one has no line end yet
        return [json.loads(line.rsplit("\t", 1)[0]) for line in lines]

    def kill_when(self, ready, timeout=60):
        """Kills the helper with SIGKILL once `ready()` holds, then starts a new one with the
        storage at full speed."""
        deadline = time.monotonic() + timeout
        while not ready():
            self.assertLess(time.monotonic(), deadline, "never ready to kill")
            time.sleep(0.02)
        self.h.proc.kill()
        self.h.close()
        self.emu.bandwidth(0)
        self.start_helper()

    def reused(self, records):
        """Bytes the killed run left for the next: files finished, and the written parts of the
        others."""
        done = {r["asset"]: r["size"] for r in records if r["kind"] == "done"}
        parts = sum(r["length"] for r in records if r["kind"] == "part" and r["asset"] not in done)
        return sum(done.values()) + parts

    def done(self, records, *assets):
        return all(any(r["kind"] == "done" and r["asset"] == a["id"] for r in records)
                   for a in assets)

    def part(self, records, asset):
        return any(r["kind"] == "part" and r["asset"] == asset["id"] for r in records)

    def mark(self):
        """The emulator's latest request, to count what is served after it."""
        requests = self.emu.requests()
        return requests[-1]["seq"] if requests else 0

    def served_since(self, seq):
        return sum(r.get("bytes_sent") or 0 for r in self.emu.requests(kind="storage", since=seq))

    def newest_log(self):
        logs = glob.glob(os.path.join(self.dest, "*.log"))
        with open(max(logs, key=os.path.getmtime), encoding="utf-8") as f:
            return f.read()

    def change_at_service(self, asset, src):
        """New bytes of the same size behind the same asset, and their hash."""
        size = os.path.getsize(src)
        with open(src, "wb") as f:
            f.write(os.urandom(size))
        self.emu.patch_asset(asset["id"], xx_hash=xxh64.hash_file(src))

    def seed_reel(self):
        """Reel/ with a small file, a file of two parts (20 MiB and 1 MiB) and Sub/ with a file
        of one 3 MiB part; a small file beside Reel."""
        reel = self.emu.folder(self.root, "Reel")
        sub = self.emu.folder(reel["id"], "Sub")
        self.small, small_src = self.file(reel["id"], "a.bin", size=200000)
        self.big, big_src = self.file(reel["id"], "big.bin", size=20 * MiB + MiB)
        self.mid, mid_src = self.file(sub["id"], "c.bin", size=3 * MiB)
        self.top, top_src = self.file(self.root, "top.bin", size=50000)
        self.request = {"assetIds": [self.top["id"], reel["id"]]}
        self.expected = {"top.bin": top_src, "Reel/a.bin": small_src, "Reel/big.bin": big_src,
                        "Reel/Sub/c.bin": mid_src}
        self.total = sum(os.path.getsize(s) for s in self.expected.values())

    def start_reel(self, job_id="run-1"):
        self.seed_reel()
        self.emu.bandwidth(2 * MiB)
        response = self.download(job_id, self.request)
        self.assertIsNone(response["error"])


class ResumeDownloadTest(ResumeFixture):
    def test_a_tree_half_downloaded_goes_on_where_it_stopped(self):
        self.start_reel()
        # Killed with the small files finished, one part of the big file written and the rest
        # in flight.
        self.kill_when(lambda: self.done(self.records(), self.small, self.top)
                       and self.part(self.records(), self.big))
        left = self.records()
        reused = self.reused(left)
        self.assertFalse(self.done(left, self.mid), "the 3 MiB file was meant to be in flight")
        seq = self.mark()

        response = self.download("run-2", self.request)  # a new job ID: the host lost its own
        self.assertEqual(response, {"error": None, "paths": [
            os.path.join(self.dest, "top.bin"), os.path.join(self.dest, "Reel")]})
        job = self.wait_job("run-2")
        self.assertEqual(job["stats"]["verified"], 4)
        self.assertEqual((job["bytes"], job["totalBytes"]), (self.total, self.total))
        # The same folders and names, nothing numbered beside them, no partial file left.
        self.assertTree(self.expected)
        self.assertEqual(set(self.item_states("run-2").values()), {"verified"})
        # Only what the killed run had not written was fetched again.
        self.assertEqual(self.served_since(seq), self.total - reused)
        self.assertIn("Resuming: 2 files already here, %d of %d bytes" % (reused, self.total),
                      self.newest_log())
        self.assertEqual(self.journals(), [])

    def test_an_asset_changed_at_the_service_is_downloaded_afresh(self):
        self.start_reel()
        self.kill_when(lambda: self.done(self.records(), self.small, self.top)
                       and self.part(self.records(), self.big))
        # The finished small file and the half-written big one change; top.bin does not.
        self.change_at_service(self.small, self.expected["Reel/a.bin"])
        self.change_at_service(self.big, self.expected["Reel/big.bin"])
        seq = self.mark()

        self.download("run-2", self.request)
        job = self.wait_job("run-2")
        self.assertEqual(job["stats"]["verified"], 4)
        # The helper's own earlier file takes the new bytes under its name.
        self.assertTree(self.expected)
        self.assertEqual(self.served_since(seq),
                         self.total - os.path.getsize(self.expected["top.bin"]))
        self.assertIn("Resuming: 1 files already here, 50000 of %d bytes" % self.total,
                      self.newest_log())

    def test_a_damaged_journal_is_never_trusted(self):
        for damage in ("truncated", "corrupted"):
            with self.subTest(damage):
                self.start_reel(job_id=damage)
                self.kill_when(lambda: self.done(self.records(), self.small, self.top)
                               and self.part(self.records(), self.big))
                [path] = self.journals()
                with open(path, "rb") as f:
                    text = f.read()
                if damage == "truncated":
                    text = text[:-7]  # a write torn in the last line: that line is dropped
                else:
                    at = text.index(b'"kind":"part"') + 2
                    text = text[:at] + b"X" + text[at + 1:]
                with open(path, "wb") as f:
                    f.write(text)
                seq = self.mark()

                response = self.download("again-" + damage, self.request)
                self.assertIsNone(response["error"])
                job = self.wait_job("again-" + damage)
                self.assertEqual(job["stats"]["verified"], 4)
                # Every file the job reported is whole, wherever it was put.
                by_name = {os.path.basename(rel): src for rel, src in self.expected.items()}
                for path, state in self.item_states("again-" + damage).items():
                    self.assertEqual(state, "verified")
                    name = re.sub(r" \d+(\.bin)$", r"\1", os.path.basename(path))
                    self.assertEqual(read(path), read(by_name[name]), path)
                served = self.served_since(seq)
                if damage == "corrupted":
                    self.assertEqual(served, self.total)  # a clean start
                    self.assertRegex(self.newest_log(),
                                     r"Not resuming\. The journal .* is not trusted")
                else:
                    self.assertLess(served, self.total)
                self.assertEqual(self.journals(), [])
                # The next round: the same tree as new assets of another project.
                shutil.rmtree(self.dest)
                self.root = self.emu.project(name="Feature Film " + damage)["root_asset_id"]


class ResumeOffTest(ResumeFixture):
    preferences = {"resume": False}

    def test_without_resuming_a_rerun_starts_afresh(self):
        self.start_reel()
        for name in ("top.bin", "a.bin"):
            self.take(lambda e: e["type"] == "track-file-progress"
                      and e["data"]["state"] == "verified" and e["data"]["path"].endswith(name))
        self.kill_when(lambda: True)
        self.assertFalse(os.path.exists(os.path.join(self.state, "resume"))
                         and os.listdir(os.path.join(self.state, "resume")))
        seq = self.mark()

        response = self.download("run-2", self.request)
        self.assertEqual(response["paths"], [os.path.join(self.dest, "top 1.bin"),
                                             os.path.join(self.dest, "Reel 1")])
        self.assertEqual(self.wait_job("run-2")["stats"]["verified"], 4)
        self.assertEqual(self.served_since(seq), self.total)
        self.assertEqual(read(os.path.join(self.dest, "Reel 1", "big.bin")),
                         read(self.expected["Reel/big.bin"]))
        self.assertNotIn("Resuming:", self.newest_log())
        self.assertEqual(self.journals(), [])

    def test_the_end_of_input_leaves_no_partial_file(self):
        # No later run would ever name the hidden files: the job is canceled before the exit.
        self.start_reel()
        self.take(lambda e: e["type"] == "track-file-progress"
                  and e["data"]["state"] == "downloading" and e["data"]["path"].endswith("big.bin"))
        self.assertEqual(self.h.close(timeout=40), 3)
        self.collect(lambda e: e["type"] == "job-progress" and e["data"]["isCanceled"])
        self.assertEqual(glob.glob(os.path.join(self.dest, "**", ".tandrel-*"), recursive=True),
                         [])


class ResumeConformTest(ResumeFixture):
    def conform(self, job_id, list_path):
        self.h.send("conform-download", {
            "jobId": job_id, "destination": self.dest, "listPath": list_path,
            "folderAssetId": self.cut["id"], "accountId": "account-1"})

    def test_a_conform_download_goes_on_where_it_stopped(self):
        # Two files of three parts (20 MiB, 20 MiB, 1 MiB) and a small one, found in the tree.
        self.cut = self.emu.folder(self.root, "Cut")
        day = self.emu.folder(self.cut["id"], "Day 1")
        wide, wide_src = self.file(day["id"], "A001_C003.mov", size=40 * MiB + MiB)
        take, take_src = self.file(self.cut["id"], "Interview.mxf", size=40 * MiB + MiB)
        small, small_src = self.file(self.cut["id"], "Slate.mov", size=300000)
        expected = {"A001_C003.mov": wide_src, "Interview.mxf": take_src, "Slate.mov": small_src}
        total = sum(os.path.getsize(s) for s in expected.values())
        edl = os.path.join(self.tmp, "reel.edl")
        with open(edl, "w", newline="") as f:
            f.write(test_conform.edl("A001_C003.mov", "Interview.mxf", "Slate.mov", "Gone.mov"))

        self.emu.bandwidth(4 * MiB)
        self.conform("conform-1", edl)
        # Killed with a part of each large file written and more of them in flight.
        self.kill_when(lambda: self.done(self.records(), small)
                       and self.part(self.records(), wide) and self.part(self.records(), take))
        left = self.records()
        reused = self.reused(left)
        self.assertFalse(self.done(left, wide) or self.done(left, take), left)
        seq = self.mark()

        self.conform("conform-2", edl)
        job = self.wait_job("conform-2")
        self.assertEqual((job["stats"]["verified"], job["stats"]["error"]), (3, 1))
        self.assertEqual((job["bytes"], job["totalBytes"]), (total, total))
        # The same names, none numbered beside them, no partial file left, every byte the source's.
        self.assertTree(expected)
        self.assertEqual(self.served_since(seq), total - reused)
        self.assertIn("Resuming: 1 files already here, %d of %d bytes" % (reused, total),
                      self.newest_log())
        self.assertEqual(self.journals(), [])
