"""ASC MHL records of downloads through the real binary against the emulator: a downloaded tree
carries an ascmhl folder whose generation and chain files are valid against the ASC's schemas and
list every verified file with the service's hash; a second download into the same tree appends a
generation of "verified" entries without touching the first; a hash that contradicts the earlier
record fails its file; without the preference nothing is written."""

import glob
import hashlib
import os
import subprocess
import xml.etree.ElementTree as ET

from download_fixture import DownloadFixture, read
import xxh64  # noqa: E402

NS = {"m": "urn:ASC:MHL:v2.0", "d": "urn:ASC:MHL:DIRECTORY:v2.0"}
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def schemas():
    """The ASC's schemas (MIT-licensed, with their licence), kept with the test fixtures."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "ascmhl")


def c4(data):
    n = int.from_bytes(hashlib.sha512(data).digest(), "big")
    digits = ""
    while n:
        n, r = divmod(n, 58)
        digits = B58[r] + digits
    return "c4" + digits.rjust(88, "1")


class MhlRecordTest(DownloadFixture):
    preferences = {"mhl": True, "conflict-resolution": "skip"}

    def run_job(self, job_id, asset_ids):
        response = self.download(job_id, {"assetIds": asset_ids, "logFileName": job_id + ".log"},
                                 response=job_id)
        self.assertIsNone(response["error"])
        return self.wait_job(job_id)

    def assertValid(self, path, schema):
        run = subprocess.run(["xmllint", "--noout", "--schema",
                              os.path.join(schemas(), schema), path],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)

    def record(self, root):
        """The generations of root/ascmhl by number, each {path: (size, xxh64, action)}, after
        checking every file against its schema and the chain's C4 IDs against their bytes."""
        folder = os.path.join(root, "ascmhl")
        chain_path = os.path.join(folder, "ascmhl_chain.xml")
        self.assertValid(chain_path, "ASCMHLDirectory.xsd")
        chain = ET.parse(chain_path).getroot().findall("d:hashlist", NS)
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted([h.find("d:path", NS).text for h in chain] + ["ascmhl_chain.xml"]))
        generations = []
        for i, h in enumerate(chain):
            self.assertEqual(h.get("sequencenr"), str(i + 1))
            name = h.find("d:path", NS).text
            self.assertRegex(name, r"^%04d_%s_\d{4}-\d\d-\d\d_\d{6}Z\.mhl$" % (
                i + 1, os.path.basename(root)))
            path = os.path.join(folder, name)
            self.assertEqual(h.find("d:c4", NS).text, c4(read(path)))
            self.assertValid(path, "ASCMHL.xsd")
            entries = {}
            for e in ET.parse(path).getroot().findall("m:hashes/m:hash", NS):
                xxh = e.find("m:xxh64", NS)
                entries[e.find("m:path", NS).text] = (int(e.find("m:path", NS).get("size")),
                                                     xxh.text, xxh.get("action"))
            generations.append(entries)
        return generations

    def test_tree_record_and_a_second_generation(self):
        shots = self.emu.folder(self.root, "Shots")
        day = self.emu.folder(shots["id"], "Day 1")
        sources = {}
        for parent, rel, size in [(shots, "a.mov", 2000), (shots, "R&D 'x'.txt", 100),
                                  (shots, "b.wav", 3000), (day, "Day 1/c.mov", 5000)]:
            _, sources[rel] = self.file(parent["id"], os.path.basename(rel), size=size)
        loose, loose_src = self.file(self.root, "loose.mov", size=700)
        job = self.run_job("first", [loose["id"], shots["id"]])
        self.assertEqual(job["stats"]["verified"], 5, job)

        tree = os.path.join(self.dest, "Shots")
        [first] = self.record(tree)
        self.assertEqual(first, {rel: (os.path.getsize(src), xxh64.hash_file(src), "original")
                                 for rel, src in sources.items()})
        # The file downloaded loose has the destination's own record, and only it.
        [top] = self.record(self.dest)
        self.assertEqual(top, {"loose.mov": (700, xxh64.hash_file(loose_src), "original")})
        first_bytes = {p: read(p) for p in glob.glob(os.path.join(tree, "ascmhl", "*"))}

        # Two files gone: the same folder downloaded again under "skip" fetches only them (the
        # others are skipped as present), and their hashes are checked against the first record.
        os.remove(os.path.join(tree, "a.mov"))
        os.remove(os.path.join(tree, "Day 1", "c.mov"))
        job = self.run_job("second", [shots["id"]])
        self.assertEqual((job["stats"]["verified"], job["stats"]["error"]), (2, 2), job)
        first_again, second = self.record(tree)
        self.assertEqual(first_again, first)
        self.assertEqual(second, {rel: (os.path.getsize(sources[rel]),
                                        xxh64.hash_file(sources[rel]), "verified")
                                  for rel in ("a.mov", "Day 1/c.mov")})
        for path, data in first_bytes.items():
            if not path.endswith("ascmhl_chain.xml"):
                self.assertEqual(read(path), data)
        self.assertIn("ASC MHL record of this download is partial: 2", self.job_log_of("second"))

    def test_a_hash_that_contradicts_the_earlier_record_fails_its_file(self):
        shots = self.emu.folder(self.root, "Shots")
        _, a_src = self.file(shots["id"], "a.mov", size=2000)
        self.run_job("first", [shots["id"]])
        tree = os.path.join(self.dest, "Shots")

        # Another folder of the same name whose a.mov holds other bytes lands in the same tree.
        other = self.emu.folder(self.root, "Shots")
        _, other_src = self.file(other["id"], "a.mov", size=2500)
        job = self.run_job("second", [other["id"]])
        self.assertEqual((job["stats"]["verified"], job["stats"]["error"]), (0, 1), job)
        self.assertEqual(self.item_states("second"), {os.path.join(tree, "a.mov"): "error"})
        self.assertEqual(read(os.path.join(tree, "a.mov")), read(a_src))  # left as it was
        _, second = self.record(tree)
        self.assertEqual(second, {"a.mov": (2500, xxh64.hash_file(other_src), "failed")})
        self.assertRegex(self.job_log_of("second"),
                         r"differs from the one %s that an earlier ASC MHL generation recorded "
                         r"for a\.mov" % xxh64.hash_file(a_src))

    def test_a_record_that_cannot_be_written_is_a_notice(self):
        shots = self.emu.folder(self.root, "Shots")
        _, a_src = self.file(shots["id"], "a.mov")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(os.path.join(self.dest, "Shots"))
        os.symlink(elsewhere, os.path.join(self.dest, "Shots", "ascmhl"))
        job = self.run_job("linked", [shots["id"]])
        self.assertEqual(job["stats"]["verified"], 1, job)
        notice = self.seen(lambda e: e["type"] == "message")["data"]
        self.assertEqual((notice["type"], notice["title"]),
                         ("error", "Download record not written"))
        self.assertIn("could not be written", notice["message"])
        self.assertEqual(os.listdir(elsewhere), [])  # never written through the link
        self.assertEqual(read(os.path.join(self.dest, "Shots", "a.mov")), read(a_src))
        self.assertIn(notice["message"], self.job_log_of("linked"))

    def job_log_of(self, job_id):
        with open(os.path.join(self.dest, job_id + ".log"), encoding="utf-8") as f:
            return f.read()


class MhlOffTest(DownloadFixture):
    def test_without_the_preference_nothing_is_recorded(self):
        shots = self.emu.folder(self.root, "Shots")
        self.file(shots["id"], "a.mov")
        loose, _ = self.file(self.root, "loose.mov")
        self.download("off", {"assetIds": [loose["id"], shots["id"]]})
        self.assertEqual(self.wait_job("off")["stats"]["verified"], 2)
        found = [d for d, dirs, _ in os.walk(self.dest) if "ascmhl" in dirs]
        self.assertEqual(found, [])
