"""The helper's host link through the real binary: start-up, credentials, bad input, exit."""

import queue
import time
import unittest

from helper import Helper


class HostLinkTest(unittest.TestCase):
    def test_wakeup_credentials_and_exit_status(self):
        h = Helper()
        # Commands before "wakeup" are dropped without a trace.
        h.send("credentials", 5)
        self.assertEqual(h.wakeup(), {"type": "awake", "data": ""})
        h.send("credentials", {"token": "Bearer tok-SECRET", "refreshToken": "ref-SECRET"})
        h.send("credentials", 5)
        self.assertTrue(h.next_line().startswith("credentials "))
        self.assertEqual(h.close(), 3)
        self.assertNotIn("SECRET", "\n".join(h.stderr))

    def test_bad_lines_are_dropped_and_the_helper_goes_on(self):
        h = Helper()
        bad = ['', 'not json', '{"type":""}', '{"data":{}}', '{"type":"wakeup"} {"type":"wakeup"}',
               '\x00\x01\x02', '{"type":"Wakeup"}', '[' * 100000, '"' + 'x' * 1000000]
        for line in bad:
            h.send(None, raw=line)
        h.proc.stdin.write(b'\xff\xfe{"type":"nothing"}\n')
        self.assertEqual(h.wakeup(), {"type": "awake", "data": ""})
        with self.assertRaises(queue.Empty):
            h.next_line(timeout=0.2)
        self.assertEqual(h.close(), 3)

    def test_end_of_input_exits_at_once_with_status_3(self):
        h = Helper()
        h.wakeup()
        # A last piece without a line feed is dispatched; the process does not wait for it.
        h.proc.stdin.write(b'{"type":"wakeup"}')
        started = time.monotonic()
        self.assertEqual(h.close(), 3)
        self.assertLess(time.monotonic() - started, 5)


if __name__ == "__main__":
    unittest.main()
