"""Uploads and the realtime link through the real binary against the emulator's socket: the
project channel joined and a broadcast asset record verifying a file before any status check,
two jobs of one project sharing one join, progress events with their payloads and pacing, a
normal server closure renewing an expiring token before the reconnect, a dropped connection
whose messages go out once and in order afterwards, an unusable link leaving the status check to
verify, and the link through http, https and SOCKS proxies on 127.0.0.1 with and without
authentication."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from helper import EmulatorTestCase, Helper, read

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "emulator"))
from client import fingerprint  # noqa: E402

PROXY = os.path.join(os.path.dirname(__file__), "..", "tools", "connect_proxy.py")
PLAN_B = "Failed to connect to the realtime server. Don't worry we got a plan B"


def eventually(pred, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


class RealtimeTest(EmulatorTestCase):
    def setUp(self):
        self.emu.reset()
        self.tmp = tempfile.mkdtemp(prefix="tandrel-rt-")
        self.logs = os.path.join(self.tmp, "logs")
        os.makedirs(self.logs)
        self.h = None
        self.events = []

    def tearDown(self):
        if self.h:
            self.h.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ----- set-up ---------------------------------------------------------------------------
    def next_case(self):
        """Ends the helper of one case of a table; the next case starts afresh."""
        self.h.close()
        self.h = None
        self.events = []
        shutil.rmtree(self.logs)
        os.makedirs(self.logs)

    def start(self, scale, token_ttl=None, preferences=None, private=False, mbps=None, env=None):
        """A helper whose upload waits are scaled by `scale` (and uploads throttled to `mbps`
        megabits per second), and a project to upload into. The throttle is the helper's own:
        the local socket buffers would take a small upload at once from the helper's view."""
        preferences = dict(preferences or {})
        if mbps:
            preferences.update({"throttle-upload": True, "upload-bandwidth": mbps})
        self.project = self.emu.project(name="Realtime", private=private)
        self.root = self.project["root_asset_id"]
        self.authorization, refresh = self.emu.tokens(ttl=token_ttl)
        full_env = dict(self.emu.env())
        full_env["TANDREL_TEST_UPLOAD_TIME_SCALE"] = str(scale)
        full_env.update(env or {})
        self.h = Helper(full_env)
        self.h.wakeup(preferences)
        self.h.send("credentials", {"token": self.authorization, "refreshToken": refresh})
        kind = "projects.private:" if private else "projects:"
        self.topic = kind + self.project["id"]

    def make(self, name, size):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def upload(self, job_id, paths):
        self.h.send("upload-paths", {"responseEvent": "done-" + job_id, "data": {
            "jobId": job_id, "folderAssetId": self.root, "paths": paths,
            "logFolderPath": self.logs, "logFileName": job_id + ".log"}})
        answer = self.collect(lambda e: e["type"] == "done-" + job_id)
        self.assertEqual(answer["data"], {"error": None})

    def wait_job(self, job_id, timeout=60):
        job = self.seen(lambda e: e["type"] == "job-progress" and e["data"]["jobId"] == job_id
                        and e["data"]["isComplete"], timeout)["data"]
        self.assertEqual(job["stats"]["verified"], job["stats"]["total"], job)
        return job

    def job_log(self, job_id):
        with open(os.path.join(self.logs, job_id + ".log"), encoding="utf-8") as f:
            return f.read()

    # ----- the wire -------------------------------------------------------------------------
    def frames_in(self, event=None):
        """Frames the helper sent (no heartbeats), in arrival order, as stored by the emulator."""
        return [f for f in self.emu.socket_frames()
                if f["dir"] == "in" and f["frame"][3] != "heartbeat"
                and (event is None or f["frame"][3] == event)]

    def status_checks(self):
        return [r for r in self.emu.requests(kind="api")
                if r["path"] == "/v2/batch/assets/upload_status"]

    def joined(self):
        return any(self.topic in c["topics"] for c in self.emu.socket_connections())

    def assertLinkClosed(self):
        self.assertTrue(eventually(lambda: not self.emu.socket_connections()),
                        "the link stays open after the last job")

    # ----- tests ----------------------------------------------------------------------------
    def test_broadcast_record_verifies_before_the_status_check(self):
        for private in (False, True):
            with self.subTest(private=private):
                self.emu.reset()
                # Status check every 10 s: only the realtime record can verify in time.
                self.start(1.0, private=private)
                src = self.make("clip.mov", 3000)
                self.upload("job", [src])
                self.wait_job("job", timeout=8)
                self.assertEqual(self.status_checks(), [])
                log = self.job_log("job")
                self.assertIn("✅ Completed & verified  | xxHash: ", log)
                self.assertNotIn(PLAN_B, log)
                joins = self.frames_in("phx_join")
                self.assertEqual([f["frame"][2] for f in joins], [self.topic])
                # The forced event once all parts are up.
                progress = [f["frame"] for f in self.frames_in("UploadProgressClient")]
                self.assertTrue(progress)
                last = progress[-1]
                self.assertEqual(last[0], 0)
                self.assertEqual(last[2], self.topic)
                payload = last[4]
                self.assertEqual(sorted(payload), ["connection_id", "data", "type"])
                self.assertEqual(payload["type"], "UploadProgressClient")
                self.assertEqual(payload["connection_id"], joins[0]["connection_id"])
                self.assertEqual(payload["data"]["sent_bytes"], 3000)
                self.assertEqual(payload["data"]["total_bytes"], 3000)
                self.assertTrue(payload["data"]["asset_id"])
                # The job left its channel and the idle link closed.
                self.assertTrue(eventually(lambda: self.frames_in("phx_leave")))
                self.assertLinkClosed()
                self.next_case()

    def test_two_jobs_of_one_project_share_one_join(self):
        self.start(1.0, mbps=2)  # both jobs are still running when the second joins
        self.upload("one", [self.make("a.mov", 400000)])
        self.upload("two", [self.make("b.mov", 400000)])
        self.wait_job("one")
        self.wait_job("two")
        self.assertEqual(len(self.frames_in("phx_join")), 1)
        self.assertTrue(eventually(lambda: len(self.frames_in("phx_leave")) == 1))
        self.assertLinkClosed()
        self.assertEqual(len(self.frames_in("phx_leave")), 1)
        self.assertEqual(self.status_checks(), [])

    def test_progress_events_carry_the_file_and_are_paced(self):
        self.start(1.0, mbps=2)  # one event a second per file at most
        size = 750000  # about three seconds
        src = self.make("long.mov", size)
        self.upload("job", [src])
        self.wait_job("job")
        frames = self.frames_in("UploadProgressClient")
        asset_ids = {f["frame"][4]["data"]["asset_id"] for f in frames}
        self.assertEqual(len(asset_ids), 1)
        sent = [f["frame"][4]["data"]["sent_bytes"] for f in frames]
        self.assertEqual(sent, sorted(sent))
        self.assertEqual(sent[-1], size)
        self.assertTrue(all(f["frame"][4]["data"]["total_bytes"] == size for f in frames))
        self.assertGreaterEqual(len(frames), 2, sent)
        # Paced events are over a second apart (a little less on arrival); the forced last one
        # may follow at once.
        times = [f["time"] for f in frames]
        gaps = [b - a for a, b in zip(times, times[1:-1])]
        self.assertTrue(all(g > 0.8 for g in gaps), gaps)
        duration = times[-1] - times[0]
        self.assertLessEqual(len(frames), duration + 2)

    def test_normal_closure_renews_an_expiring_token_once_before_the_reconnect(self):
        for ttl, renewals in ((120, 1), (None, 0)):  # 2 minutes is due for renewal
            with self.subTest(ttl=ttl):
                self.emu.reset()
                self.start(1.0, token_ttl=ttl, mbps=2)
                self.upload("job", [self.make("a.mov", 750000)])
                self.assertTrue(eventually(self.joined))
                first = self.emu.socket_connections()[0]["connection_id"]
                self.emu.close_sockets(code=1000, reason="session expired")
                self.assertTrue(eventually(lambda: len(self.socket_dials()) == 2 and self.joined()))
                dials = self.socket_dials()
                refreshes = [r for r in self.emu.requests(kind="api")
                             if "/v2/auth/refresh_tokens/" in r["path"]]
                self.assertEqual(len(refreshes), renewals)
                old = "Bearer " + fingerprint(self.authorization.split(" ", 1)[1])
                self.assertEqual(dials[0]["query"]["Authorization"], old)
                if renewals:
                    self.assertLess(refreshes[0]["time"], dials[1]["time"])
                    self.assertNotEqual(dials[1]["query"]["Authorization"], old)
                else:
                    self.assertEqual(dials[1]["query"]["Authorization"], old)
                # The same link, joined again.
                self.assertEqual(self.emu.socket_connections()[0]["connection_id"], first)
                self.wait_job("job")
                self.assertNotIn(self.authorization.split(" ", 1)[1], "\n".join(self.h.stderr))
                self.next_case()

    def socket_dials(self):
        """Accepted socket handshakes (an open one is logged without its status yet)."""
        return [r for r in self.emu.requests(kind="socket") if r["refused"] is None]

    def test_dropped_link_sends_buffered_messages_once_in_order(self):
        self.start(1.0, mbps=2)
        size = 1250000  # five seconds
        self.upload("job", [self.make("a.mov", size)])
        self.assertTrue(eventually(lambda: self.frames_in("UploadProgressClient")))
        # The first redial is refused: the link stays down for the back-off of 2 s.
        self.emu.fault(target="socket", action="status", status=503, count=1)
        self.emu.drop_sockets()
        self.wait_job("job")
        frames = [f["frame"] for f in self.frames_in()]
        events = [f[3] for f in frames]
        self.assertEqual(events.count("phx_join"), 2, events)
        rejoin = events.index("phx_join", 1)
        self.assertEqual(events[rejoin - 1], "phx_leave")
        pushes = [f for f in frames if f[3] == "UploadProgressClient"]
        refs = [f[1] for f in pushes]
        self.assertEqual(refs, sorted(set(refs)), "progress sent twice or out of order")
        # Every reference the link handed out arrived: nothing was lost.
        all_refs = sorted(f[1] for f in frames)
        self.assertEqual(all_refs, list(range(all_refs[0], all_refs[0] + len(all_refs))))
        # Some progress was pushed while the link was down and went out after the rejoin.
        rejoin_ref = frames[rejoin][1]
        self.assertTrue(any(f[1] < rejoin_ref for f in frames[rejoin + 1:]), events)
        sent = [f[4]["data"]["sent_bytes"] for f in pushes]
        self.assertEqual(sent, sorted(sent))
        self.assertEqual(sent[-1], size)

    def test_without_a_link_the_status_check_verifies(self):
        cases = (
            ("socket refused", dict(target="socket", action="status", status=503, count=-1)),
            # The upload's permission check reads the project first; the link's look-up fails.
            ("project unreadable", dict(target="api", action="status", status=404, count=-1,
                                        path="^/v2/projects/", skip=1)),
        )
        for name, fault in cases:
            with self.subTest(name):
                self.emu.reset()
                self.start(0.05)  # status check every 0.5 s
                self.emu.fault(**fault)
                self.upload("job", [self.make("a.mov", 3000)])
                self.wait_job("job", timeout=30)
                self.assertTrue(self.status_checks())
                self.assertEqual(self.frames_in(), [])
                log = self.job_log("job")
                if name == "project unreadable":
                    self.assertIn(PLAN_B, log)
                else:
                    self.assertNotIn(PLAN_B, log)
                    stderr = "\n".join(self.h.stderr)
                    self.assertIn("Unable to connect to socket", stderr)
                    self.assertNotIn(self.authorization.split(" ", 1)[1], stderr)
                self.next_case()

    def test_link_through_every_kind_of_proxy(self):
        login = ("uploader", "pa:ss w")
        for scheme, auth in (("http", None), ("http", login), ("https", login),
                             ("socks5h", login), ("socks5", None), ("socks4a", None)):
            with self.subTest(scheme=scheme, auth=auth):
                self.emu.reset()
                proxy_log = os.path.join(self.tmp, "proxy.log")
                if os.path.exists(proxy_log):
                    os.remove(proxy_log)
                args = [sys.executable, PROXY, "--log", proxy_log, "--exit-on-stdin-eof"]
                if auth:
                    args += ["--auth", "%s:%s" % auth]
                if scheme == "https":
                    args += ["--tls-dir", self.tmp]
                elif scheme.startswith("socks"):
                    args.append("--socks")
                proxy = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                try:
                    ready = json.loads(proxy.stdout.readline())
                    env = {}
                    if scheme == "https":
                        # The helper trusts the emulator and the proxy, each by its own certificate.
                        env["SSL_CERT_FILE"] = os.path.join(self.tmp, "trusted.pem")
                        with open(env["SSL_CERT_FILE"], "w") as out:
                            for cert in (self.emu.env()["SSL_CERT_FILE"], ready["cert"]):
                                with open(cert) as f:
                                    out.write(f.read())
                    prefs = {"proxy-setting": "manual",
                             "proxy-server": "%s://127.0.0.1:%d" % (scheme, ready["port"])}
                    if auth:
                        prefs.update({"proxy-username": auth[0], "proxy-password": auth[1]})
                    self.start(1.0, preferences=prefs, env=env)
                    self.upload("job", [self.make("a.mov", 3000)])
                    self.wait_job("job", timeout=10)
                    self.assertEqual(self.status_checks(), [])
                    dials = self.socket_dials()
                    self.assertEqual(len(dials), 1)
                    with open(proxy_log) as f:
                        tunnels = [json.loads(line) for line in f]
                    by_port = {t.get("upstream_port"): t for t in tunnels}
                    tunnel = by_port.get(dials[0]["peer_port"])
                    self.assertIsNotNone(tunnel, "the socket did not come through the proxy")
                    self.assertEqual(tunnel["auth"], "ok" if auth else "none")
                    self.assertEqual(tunnel["target"], "127.0.0.1:%d" % self.emu.port)
                    if auth:
                        self.assertNotIn(auth[1], "\n".join(self.h.stderr))
                    self.next_case()
                finally:
                    proxy.stdin.close()
                    proxy.wait(timeout=10)
                    proxy.stdout.close()


if __name__ == "__main__":
    unittest.main()
