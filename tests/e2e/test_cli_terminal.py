"""`tandrel` in a real terminal (tmux): the live progress block renders and updates in place,
the keys change the bandwidth limit and cancel, and colors follow NO_COLOR."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

from cli import cli_args, cli_env
from helper import EmulatorTestCase


TMUX = shutil.which("tmux")


@unittest.skipUnless(TMUX, "tmux is not installed (scripts/setup installs it)")
class TerminalTest(EmulatorTestCase):
    def setUp(self):
        self.emu.reset()
        self.tmp = tempfile.mkdtemp(prefix="tandrel-tty-")
        self.socket = os.path.join(self.tmp, "tmux.sock")
        self.dest = os.path.join(self.tmp, "dest")
        self.root = self.emu.project(name="Feature")["root_asset_id"]

    def tearDown(self):
        subprocess.run([TMUX, "-S", self.socket, "kill-server"], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def tmux(self, *args):
        return subprocess.run([TMUX, "-S", self.socket] + list(args), capture_output=True,
                              check=True).stdout.decode("utf-8", "replace")

    def start(self, args, **extra_env):
        """Runs tandrel in a 100x30 pane; its exit status lands in the file `status`."""
        authorization, refresh = self.emu.tokens()
        env = cli_env(self.emu, authorization, refresh, **extra_env)
        script = os.path.join(self.tmp, "run.sh")
        with open(script, "w") as f:
            for key in ("TANDREL_API_URL", "SSL_CERT_FILE", "TANDREL_TOKEN",
                        "TANDREL_REFRESH_TOKEN", "NO_COLOR"):
                if key in env:
                    f.write("export %s=%s\n" % (key, shlex.quote(env[key])))
            f.write("%s\necho $? > %s\nsleep 60\n" % (
                " ".join(shlex.quote(a) for a in cli_args(*args)),
                shlex.quote(os.path.join(self.tmp, "status"))))
        os.chmod(script, 0o700)
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", "-s", "t",
                  "sh " + shlex.quote(script))

    def screen(self, escapes=False):
        return self.tmux("capture-pane", "-p", "-t", "t", *(["-e"] if escapes else []))

    def wait_screen(self, pred, timeout=30, what=""):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.screen()
            if pred(text):
                return text
            time.sleep(0.1)
        self.fail("the screen never showed %s:\n%s" % (what, self.screen()))

    def status(self, timeout=30):
        path = os.path.join(self.tmp, "status")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.1)
        self.fail("tandrel did not end:\n" + self.screen())

    def seed(self, names, size):
        return [self.emu.file(self.root, name, size=size, fill_seed=i + 1)["id"]
                for i, name in enumerate(names)]

    def test_live_progress_updates_and_keys_act(self):
        self.emu.bandwidth(256 * 1024)
        ids = self.seed(["first.mov", "second.mov"], 4 * 1024 * 1024)
        self.start(["download"] + ids + ["--to", self.dest])
        job_line = re.compile(r"Downloading Download Batch \[[ =>]{20}\]\s+(\d+)%")
        file_line = re.compile(r"^  (first|second)\.mov\s+\[[ =>]{10}\]\s+\d+%\s+[\d.]+ \w?i?B / "
                               r"4\.0 MiB\s+[\d.]+ \w?i?B/s\s+ETA ", re.M)
        first = self.wait_screen(lambda s: job_line.search(s) and file_line.search(s), what="the "
                                 "job line and a file line")
        start = int(job_line.search(first).group(1))
        # The block is redrawn in place: one job line on the screen, with a growing figure.
        later = self.wait_screen(lambda s: job_line.search(s) and int(
            job_line.search(s).group(1)) > start, what="the percentage growing")
        self.assertEqual(len(job_line.findall(later)), 1, later)
        self.assertIn("limit unlimited", later)
        self.assertIn("(+/- limit, u unlimited, c cancel)", later)

        self.tmux("send-keys", "-t", "t", "-l", "-")
        limited = self.wait_screen(lambda s: re.search(r"limit \d+ Mbit/s", s),
                                   what="a bandwidth limit")
        limit = int(re.search(r"limit (\d+) Mbit/s", limited).group(1))
        self.tmux("send-keys", "-t", "t", "-l", "+")
        self.wait_screen(lambda s: "limit %d Mbit/s" % (limit * 2) in s, what="the limit doubled")

        self.tmux("send-keys", "-t", "t", "-l", "c")
        self.assertEqual(self.status(), 130)
        final = self.screen(escapes=True)
        self.assertIn('Download "Download Batch": \x1b[33mcanceled', final)
        self.assertRegex(final, r"\d canceled \(2 files\)")
        self.assertNotIn("canceling...", final)  # the last drawing of the block is the outcome

    def test_no_color(self):
        ids = self.seed(["clip.mov"], 1000)
        self.start(["download"] + ids + ["--to", self.dest], NO_COLOR="1")
        self.assertEqual(self.status(), 0)
        final = self.screen(escapes=True)
        self.assertIn('Download "Download": done', final)
        self.assertNotRegex(final, r"\x1b\[3\dm")


if __name__ == "__main__":
    unittest.main()
