"""Queue-control commands and preferences through the real binary."""

import queue
import unittest

from helper import Helper

PROXY_PREFS = {"proxy-setting": "static", "proxy-server": "http://127.0.0.1:3128",
               "proxy-username": "ann", "proxy-password": "p@ss:w0rd"}


class QueueControlTest(unittest.TestCase):
    def setUp(self):
        self.h = Helper()

    def tearDown(self):
        self.h.close()

    def wait_stderr(self, text, count=1, timeout=10):
        import time
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if sum(text in line for line in self.h.stderr) >= count:
                return
            time.sleep(0.05)
        self.fail("%r not logged %d times in %s" % (text, count, self.h.stderr))

    def test_wakeup_applies_the_proxy_preference_without_showing_the_password(self):
        self.h.wakeup({"throttle-download": True, "download-bandwidth": 8, **PROXY_PREFS})
        # Start-up applies the proxy preference three times: once, then once per manager.
        self.wait_stderr("Using proxy server: http://ann:*********@127.0.0.1:3128", count=3)
        self.h.send("update-proxy-settings", {"proxy-setting": "static", "proxy-server": ""})
        self.wait_stderr("No proxy server")
        self.h.close()
        log = "\n".join(self.h.stderr)
        for secret in ("p@ss", "w0rd", "p%40ss"):
            self.assertNotIn(secret, log)

    def test_unreadable_payloads_write_diagnostic_lines(self):
        self.h.wakeup()
        cases = [
            ("cancel-download-jobs", {"jobId": "a"}, "OnCancelJobs "),
            ("cancel-upload-jobs", "a", "OnCancelJobs "),
            ("job-reorder", {"jobId": 5}, "OnJobReorder "),
            ("job-reorder", {"nextJobId": "b"}, "Missing jobID, can not reorder job priority"),
            ("update-proxy-settings", [1], "OnProxyChange "),
        ]
        for type_, data, expected in cases:
            self.h.send(type_, data)
            self.assertTrue(self.h.next_line().startswith(expected), (type_, data))
        # These are dropped without output, as are commands on jobs that do not exist.
        for type_, data in [("set-transfer-bandwidth", 5), ("update-conflict-setting", 5),
                            ("cancel-download-jobs", ["nobody"]),
                            ("job-reorder", {"jobId": "x", "nextJobId": "y"})]:
            self.h.send(type_, data)
        with self.assertRaises(queue.Empty):
            self.h.next_line(timeout=0.3)


if __name__ == "__main__":
    unittest.main()
