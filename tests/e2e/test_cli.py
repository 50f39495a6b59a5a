"""The `tandrel` command-line host end to end: the real host and helper binaries against the
emulator. Downloads in plain and JSON output, the exit statuses, Ctrl-C, and (once the helper
has them) uploads and conform downloads. The live terminal view is tested in test_cli_terminal."""

import fcntl
import glob
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from cli import CLI, cli_args, cli_env, helper_supports, run_cli
from helper import EmulatorTestCase, read




class CliTest(EmulatorTestCase):
    def setUp(self):
        self.emu.reset()
        self.tmp = tempfile.mkdtemp(prefix="tandrel-cli-")
        self.dest = os.path.join(self.tmp, "dest")
        self.account = self.emu.account()
        team = self.emu.team(account_id=self.account["id"])
        self.project = self.emu.project(name="Feature", team_id=team["id"])
        self.root = self.project["root_asset_id"]
        authorization, refresh = self.emu.tokens()
        self.env = cli_env(self.emu, authorization, refresh)
        self.sources = {}

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def file(self, parent, name, size=3000, **fields):
        src = os.path.join(self.tmp, "src-%d" % len(self.sources))
        with open(src, "wb") as f:
            f.write(os.urandom(size))
        asset = self.emu.file(parent, name, source=src, **fields)
        self.sources[asset["id"]] = src
        return asset, src

    def reel(self):
        """A folder tree: Reel/a.mov, Reel/Day 1/b.mov, Reel/Day 1/c.wav."""
        reel = self.emu.folder(self.root, "Reel")
        day = self.emu.folder(reel["id"], "Day 1")
        expected = {}
        for parent, rel, name, size in [(reel, "Reel", "a.mov", 300000),
                                        (day, "Reel/Day 1", "b.mov", 2000),
                                        (day, "Reel/Day 1", "c.wav", 70000)]:
            _, src = self.file(parent["id"], name, size)
            expected[os.path.join(rel, name)] = src
        return reel, expected

    def assertArrived(self, expected, dest=None):
        for rel, src in expected.items():
            self.assertEqual(read(os.path.join(dest or self.dest, rel)), read(src), rel)

    # ----- downloads ------------------------------------------------------------------------
    def test_download_in_plain_lines(self):
        reel, expected = self.reel()
        status, out, err = run_cli(self.env, "download", reel["id"], "--to", self.dest)
        self.assertEqual(status, 0, out + err)
        self.assertArrived(expected)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith('Downloading "Download" to %s (job tandrel-download-'
                                            % self.dest), lines[0])
        # One stable line per file, then the report; no escape sequences when piped.
        self.assertEqual(sorted(l for l in lines if l.startswith("verified")), sorted(
            "verified  %s  %s" % (rel, size) for rel, size in
            [("Reel/a.mov", "293.0 KiB"), ("Reel/Day 1/b.mov", "2.0 KiB"),
             ("Reel/Day 1/c.wav", "68.4 KiB")]))
        self.assertIn('Download "Download": done', lines)
        self.assertIn("  3 verified, 0 completed unverified, 0 failed, 0 canceled"
                      " (3 files)", lines)
        log = [l for l in lines if l.startswith("  job log: ")]
        self.assertEqual(len(log), 1)
        self.assertTrue(os.path.isfile(log[0][len("  job log: "):]), log)
        self.assertNotIn("\x1b", out)
        self.assertEqual(err, "")
        # The tokens never reach the helper's environment or any output.
        self.assertNotIn(self.env["TANDREL_TOKEN"].split()[-1], out + err)

    def test_json_passes_the_events_through(self):
        reel, expected = self.reel()
        status, out, err = run_cli(self.env, "download", reel["id"], "-t", self.dest, "--json",
                                   "--proxy", "original", "--job-name", "Reel copy", "--mhl")
        self.assertEqual(status, 0, err)
        self.assertArrived(expected)
        # --mhl: the tree carries its ASC MHL record (test_mhl checks what is in it).
        records = glob.glob(os.path.join(self.dest, "Reel", "ascmhl", "0001_Reel_*.mhl"))
        self.assertEqual(len(records), 1)
        events = [json.loads(line) for line in out.splitlines()]  # nothing but JSON lines
        self.assertEqual(events[0], {"type": "awake", "data": ""})
        [response] = [e["data"] for e in events if e["type"] == "tandrel-response"]
        log_path = response.pop("logPath")
        self.assertEqual(response, {"error": None, "paths": [os.path.join(self.dest, "Reel")]})
        self.assertEqual(os.path.dirname(log_path), self.dest)
        self.assertTrue(os.path.isfile(log_path), log_path)
        last = [e["data"] for e in events if e["type"] == "job-progress"][-1]
        self.assertTrue(last["isComplete"])
        self.assertEqual(last["jobName"], "Reel copy")
        self.assertEqual(last["stats"]["verified"], 3)

    def test_review_link_with_its_password_from_the_environment(self):
        reel, expected = self.reel()
        link = self.emu.review_link([reel["id"]], password="s3cret")
        env = dict(self.env, TANDREL_REVIEW_LINK_PASSWORD="s3cret")
        proc = subprocess.run(cli_args("download", "--review-link", link["id"], "--to",
                                       self.dest), env=env, capture_output=True, timeout=120)
        out = proc.stdout.decode()
        self.assertEqual(proc.returncode, 0, out + proc.stderr.decode())
        self.assertArrived(expected)
        self.assertNotIn("s3cret", out + proc.stderr.decode())
        # The password went to the service with the link's requests.
        shared = [r for r in self.emu.requests(kind="api") if "/review_links/" in r["path"]]
        self.assertTrue(shared)

    def test_exit_statuses(self):
        reel, _ = self.reel()
        marked, _ = self.file(self.root, "marked.mov", watermarked=True)
        # A local file of the same size under the rule "skip" is left alone: a failed file.
        os.makedirs(os.path.join(self.tmp, "partial", "Reel"))
        with open(os.path.join(self.tmp, "partial", "Reel", "a.mov"), "wb") as f:
            f.write(b"x" * 300000)
        cases = [
            ("partial failure",
             ["download", reel["id"], "--to", os.path.join(self.tmp, "partial"),
              "--on-conflict", "skip"], 1,
             lambda out, err: self.assertRegex(
                 out, r"(?m)^  failed     a\.mov: Skipping download because the file already "
                      r"exists: .*/partial/Reel/a\.mov$")),
            ("refused",
             ["download", marked["id"], "--to", os.path.join(self.tmp, "refused")], 3,
             lambda out, err: self.assertIn("Download failed: [400] This asset is watermarked",
                                            err)),
            ("usage", ["download"], 2,
             lambda out, err: self.assertIn("needs at least one asset ID", err)),
            ("no helper", ["download", reel["id"], "--helper", "/nonexistent/tandrel-transfer"],
             3, lambda out, err: self.assertIn("cannot run the helper", err)),
            ("help", ["conform", "--help"], 0,
             lambda out, err: self.assertIn("Usage: tandrel conform", out)),
        ]
        for name, args, want, check in cases:
            with self.subTest(name):
                status, out, err = run_cli(self.env, *args)
                self.assertEqual(status, want, out + err)
                check(out, err)

    def test_the_same_download_again_resumes_it(self):
        # The first run's host dies mid-transfer (SIGKILL); its helper sees its input end and
        # stops, leaving the journal and the partial file. Running the command again resumes.
        state = os.path.join(self.tmp, "state")
        env = dict(self.env, TANDREL_STATE_DIR=state)
        reel, expected = self.reel()
        _, big_src = self.file(reel["id"], "big.mov", size=21 * 1024 * 1024)  # 20 MiB + 1 MiB
        expected["Reel/big.mov"] = big_src
        total = sum(os.path.getsize(src) for src in expected.values())
        self.emu.bandwidth(2 * 1024 * 1024)
        proc = subprocess.Popen(cli_args("download", reel["id"], "--to", self.dest), env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

        def journal():
            for path in glob.glob(os.path.join(state, "resume", "*.journal")):
                with open(path, encoding="utf-8") as f:
                    return f.read()
            return ""
        try:
            deadline = time.monotonic() + 60
            while journal().count('"kind":"done"') < 3 or '"kind":"part"' not in journal():
                self.assertLess(time.monotonic(), deadline, journal())
                time.sleep(0.02)
        finally:
            proc.kill()
            proc.wait()
        self.emu.bandwidth(0)
        # The orphaned helper lets go of the journal when it exits.
        [lock] = glob.glob(os.path.join(state, "resume", "*.lock"))
        with open(lock) as f:
            deadline = time.monotonic() + 60
            while True:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    self.assertLess(time.monotonic(), deadline, "the first helper never stopped")
                    time.sleep(0.05)

        status, out, err = run_cli(env, "download", reel["id"], "--to", self.dest)
        self.assertEqual(status, 0, out + err)
        self.assertArrived(expected)
        self.assertEqual(sorted(os.listdir(os.path.join(self.dest, "Reel"))),
                         ["Day 1", "a.mov", "big.mov"])  # nothing numbered, nothing hidden
        self.assertRegex(out, r"(?m)^  Resuming: 3 files already here, \d+ of %d bytes$" % total)

    def test_the_report_reads_the_log_its_own_job_wrote(self):
        # Another run's logs under every name this run could compute (the same job name, any
        # second of the next minute), each with a failure of the same file. The helper numbers
        # its own log past them and says where it is: the report must come from that one.
        asset, _ = self.file(self.root, "a.mov", size=3000)
        dest = os.path.join(self.tmp, "mine")
        logs = os.path.join(self.tmp, "logs")
        os.makedirs(dest)
        os.makedirs(logs)
        with open(os.path.join(dest, "a.mov"), "wb") as f:
            f.write(b"x" * 3000)   # same size, rule "skip": a failed file with a reason
        now = time.time()
        for second in range(-2, 60):
            stamp = time.strftime("%Y-%m-%d_%H-%M-%S", time.localtime(now + second))
            with open(os.path.join(logs, "Same %s.log" % stamp), "w") as f:
                f.write("2026/12/16 05:00:00 \u274c Error                | ID: %s | %s\n"
                        "[ERROR] the other run's failure\n" % (asset["id"],
                                                              os.path.join(dest, "a.mov")))
        status, out, err = run_cli(self.env, "download", asset["id"], "--to", dest,
                                   "--on-conflict", "skip", "--job-name", "Same",
                                   "--log-dir", logs)
        self.assertEqual(status, 1, out + err)
        self.assertNotIn("the other run's failure", out)
        self.assertRegex(out, r"(?m)^  failed     a\.mov: Skipping download because the file "
                              r"already exists: ")
        [shown] = [l[len("  job log: "):] for l in out.splitlines()
                   if l.startswith("  job log: ")]
        self.assertRegex(os.path.basename(shown), r"^Same \S+ 1\.log$")
        with open(shown, encoding="utf-8") as f:
            self.assertIn("Skipping download because the file already exists", f.read())

    def test_a_command_the_helper_does_not_know(self):
        # A stand-in helper that wakes up and drops every other command, as the helper does with
        # commands it does not know.
        fake = os.path.join(self.tmp, "old-helper")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nwhile read line; do case \"$line\" in *wakeup*) "
                    "echo '{\"type\":\"awake\",\"data\":\"\"}';; esac; done\n")
        os.chmod(fake, 0o755)
        for args in (["upload", self.tmp, "-f", self.root],
                     ["conform", "cut.edl", "-f", self.root, "-a", "acc", "-t", self.dest]):
            with self.subTest(args[0]):
                status, out, err = run_cli(self.env, "--probe-timeout", "0.5", *args,
                                           helper=fake)
                self.assertEqual(status, 4, out + err)
                self.assertIn("does not support %s yet" % args[0], err)

    def test_ctrl_c_cancels_through_the_helper(self):
        self.emu.bandwidth(200 * 1024)
        big, _ = self.file(self.root, "big.mov", size=8 * 1024 * 1024)
        proc = subprocess.Popen(cli_args("download", big["id"], "--to", self.dest, "--json"),
                                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        events = []
        try:
            for raw in iter(proc.stdout.readline, b""):
                events.append(json.loads(raw))
                e = events[-1]
                if e["type"] == "track-file-progress" and e["data"]["bytes"] > 0:
                    proc.send_signal(signal.SIGINT)
                    break
            rest, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
        events += [json.loads(line) for line in rest.decode().splitlines()]
        self.assertEqual(proc.returncode, 130, err)
        last = [e["data"] for e in events if e["type"] == "job-progress"][-1]
        self.assertTrue(last["isCanceled"])
        self.assertEqual(last["stats"]["canceled"], 1)
        self.assertLess(last["bytes"], big["filesize"])
        # The cancel went through the helper: its job log says so.
        logs = [n for n in os.listdir(self.dest) if n.endswith(".log")]
        self.assertEqual(len(logs), 1)
        with open(os.path.join(self.dest, logs[0]), encoding="utf-8") as f:
            self.assertIn("Job canceled", f.read())

    # ----- uploads and conform downloads (once the helper has them) --------------------------
    def require(self, command):
        if not helper_supports(self.emu, command):
            self.skipTest("this helper does not support %s yet" % command)

    def test_upload_a_folder(self):
        self.require("upload-paths")
        local = os.path.join(self.tmp, "Shoot")
        os.makedirs(os.path.join(local, "Day 1"))
        files = {"a.mov": 300000, os.path.join("Day 1", "b.mov"): 12 * 1024 * 1024}
        for rel, size in files.items():
            with open(os.path.join(local, rel), "wb") as f:
                f.write(os.urandom(size))
        status, out, err = run_cli(self.env, "upload", local, "--folder", self.root,
                                   "--log-dir", os.path.join(self.tmp, "logs"))
        self.assertEqual(status, 0, out + err)
        self.assertIn('Upload "Shoot": done', out)
        self.assertIn("  2 verified", out)
        self.assertEqual(len(os.listdir(os.path.join(self.tmp, "logs"))), 1)
        # The service holds the tree with every byte.
        api = self.emu.api(self.env["TANDREL_TOKEN"])
        shoot = [a for a in api.get("/v2/assets/%s/children" % self.root).json()
                 if a["name"] == "Shoot"][0]
        self.emu.wait_idle()
        names = {a["name"]: a for a in api.get("/v2/assets/%s/children" % shoot["id"]).json()}
        self.assertEqual(names["a.mov"]["filesize"], 300000)

    def test_conform_an_edit_list(self):
        self.require("conform-download")
        reel, expected = self.reel()
        edl = os.path.join(self.tmp, "cut.edl")
        with open(edl, "w") as f:
            f.write("TITLE: Cut\nFCM: NON-DROP FRAME\n\n"
                    "001  AX  V  C  00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00\n"
                    "* FROM CLIP NAME: a.mov\n"
                    "002  AX  V  C  00:00:00:00 00:00:01:00 01:00:01:00 01:00:02:00\n"
                    "* FROM CLIP NAME: missing.mov\n")
        status, out, err = run_cli(self.env, "conform", edl, "--folder", reel["id"],
                                   "--account", self.account["id"], "--to", self.dest)
        self.assertEqual(status, 1, out + err)  # one name is not at the service
        self.assertEqual(read(os.path.join(self.dest, "a.mov")), read(expected["Reel/a.mov"]))
        self.assertRegex(out, r"(?m)^  failed     missing\.mov: Could not find the file on "
                              r"Tandrel$")

    def test_names_from_outside_never_reach_the_terminal_raw(self):
        self.require("conform-download")
        reel, _ = self.reel()
        # An OSC sequence that sets the terminal's title and clears the screen, a C1 CSI and a
        # right-to-left override, all in clip names the service does not have.
        osc, c1, rlo = "\x1b]0;owned\x07\x1b[2J.mov", "\u009b2J.mov", "evil\u202evom.exe"
        edl = os.path.join(self.tmp, "cut.edl")
        with open(edl, "w", encoding="utf-8") as f:
            f.write("TITLE: Cut\n")
            for name in ("a.mov", osc, c1, rlo):
                f.write("001  AX  V  C  00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00\n"
                        "* FROM CLIP NAME: %s\n" % name)
        logs = os.path.join(self.tmp, "logs")
        for mode in ([], ["--json"], ["-v"]):
            with self.subTest(mode):
                dest = os.path.join(self.tmp, "dest-%s" % "".join(mode))
                status, out, err = run_cli(self.env, "conform", edl, "--folder", reel["id"],
                                           "--account", self.account["id"], "--to", dest,
                                           "--log-dir", logs, *mode)
                self.assertEqual(status, 1, out + err)
                for raw in ("\x1b]", "\x07", "\u009b", "\u202e"):
                    self.assertNotIn(raw, out + err)
                if not mode or mode == ["-v"]:
                    self.assertIn("  failed     \\x1b]0;owned\\x07\\x1b[2J.mov: Could not find "
                                  "the file on Tandrel", out)
                    self.assertIn("  failed     \\u009b2J.mov", out)
                    self.assertIn("  failed     evil\\u202evom.exe", out)
        # The job logs name the missing clips escaped too.
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), encoding="utf-8") as f:
                text = f.read()
            for raw in ("\x1b", "\x07", "\u009b", "\u202e"):
                self.assertNotIn(raw, text)
            self.assertIn("\\x1b]0;owned\\x07\\x1b[2J.mov", text)


if __name__ == "__main__":
    unittest.main()
