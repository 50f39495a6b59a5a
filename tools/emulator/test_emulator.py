"""End-to-end checks of the emulator over real HTTPS and websockets."""

import http.client
import json
import os
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from client import Emulator, WebSocketClosed, fingerprint  # noqa: E402
import xxh64  # noqa: E402

MIB = 1024 * 1024
CHILDREN = "/v2/assets/%s/children?include_deleted=false&page_size=%d&sort=name,id"


def pattern(size):
    block = bytes((i * 7 + 3) % 251 for i in range(MIB))
    return (block * (size // MIB + 1))[:size]


class EmulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator().start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def setUp(self):
        self.emu.reset()
        self.emu.settings(assembly_delay=0.05)
        self.authz, self.refresh = self.emu.tokens()
        self.api = self.emu.api(self.authz)
        self.project = self.emu.project(name="Demo")
        self.root = self.project["root_asset_id"]

    def create_file(self, name, size, filetype="video/quicktime"):
        r = self.api.post("/v2/assets/%s/children" % self.root, {
            "checksums": {}, "filesize": size, "filetype": filetype, "name": name, "type": "file"})
        self.assertEqual(r.status, 201, r.body)
        return r.json()

    def put_parts(self, record, data, filetype="video/quicktime"):
        urls = record["upload_urls"]
        a = -(-len(data) // len(urls))
        for i, url in enumerate(urls):
            r = self.api.storage("PUT", url, data[i * a:(i + 1) * a],
                                 {"Content-Type": filetype, "x-amz-acl": "private"})
            self.assertEqual(r.status, 200, r.body)

    def test_upload_then_download_round_trip(self):
        data = pattern(23 * MIB + 123)
        record = self.create_file("clip.mov", len(data))
        self.assertEqual(len(record["upload_urls"]), 3)     # 10 MiB target parts, each >= 5 MiB
        self.assertEqual(record["status"], "created")
        self.assertIsNone(record["upload_completed_at"])
        self.put_parts(record, data)
        self.emu.wait_idle()

        got = self.api.get("/v2/assets/%s?include=cover_asset" % record["id"]).json()
        self.assertEqual(got["checksums"]["xx_hash"], xxh64.hash_bytes(data))
        self.assertIsNotNone(got["upload_completed_at"])
        self.assertEqual(got["filesize"], len(data))

        # Ranged GETs as the download parts send them, plus the one-byte size probe.
        url = got["original"]
        pieces = []
        for off in range(0, len(data), 20 * MIB):
            end = min(off + 20 * MIB, len(data)) - 1
            r = self.api.storage("GET", url, headers={"Range": "bytes=%d-%d" % (off, end)})
            self.assertEqual(r.status, 206)
            self.assertEqual(r.headers["Content-Range"], "bytes %d-%d/%d" % (off, end, len(data)))
            self.assertEqual(int(r.headers["Content-Length"]), end - off + 1)
            pieces.append(r.body)
        self.assertEqual(b"".join(pieces), data)

        # The request log shows what the uploader sent, parts and all.
        puts = self.emu.requests(kind="storage_put")
        self.assertEqual(len(puts), 3)
        self.assertEqual(puts[0]["headers"]["x-amz-acl"], "private")
        self.assertEqual(puts[0]["headers"]["content-length"], str(-(-len(data) // 3)))

    def test_bytes_on_another_server(self):
        """Another server keeps the bytes: the records point at it, and parts written into its
        folder are assembled there."""
        import shutil
        import tempfile
        root = tempfile.mkdtemp(prefix="tandrel-external-")
        self.addCleanup(shutil.rmtree, root, True)
        base = "http://127.0.0.1:9"
        inside = os.path.join(root, "seed", "in side.mov")
        os.makedirs(os.path.dirname(inside))
        with open(inside, "wb") as f:
            f.write(b"seeded")
        self.emu.settings(storage_base_url=base, storage_root=root)
        seeded_in = self.emu.file(self.root, "in.mov", source=inside)
        seeded_out = self.emu.file(self.root, "out.mov", content="kept here")
        for a, want in ((seeded_in, base + "/seed/in%20side.mov?X-Amz-"),
                        (seeded_out, self.emu.base + "/storage/")):
            got = self.api.get("/v2/assets/" + a["id"]).json()["original"]
            self.assertTrue(got.startswith(want), got)

        data = pattern(12 * MIB + 5)
        record = self.create_file("clip.mov", len(data))
        urls = record["upload_urls"]
        self.assertEqual([u.split("?")[0] for u in urls],
                         ["%s/uploads/%s/%d" % (base, record["id"], i) for i in range(2)])
        # Parts land as the other server writes them: complete files renamed into place.
        part_dir = os.path.join(root, "uploads", record["id"])
        os.makedirs(part_dir)
        for i, piece in enumerate((data[:6 * MIB], data[6 * MIB:])):
            with open(os.path.join(part_dir, ".tmp"), "wb") as f:
                f.write(piece)
            os.rename(os.path.join(part_dir, ".tmp"), os.path.join(part_dir, str(i)))
        deadline = time.monotonic() + 10
        while not self.api.get("/v2/assets/" + record["id"]).json()["checksums"]:
            self.assertLess(time.monotonic(), deadline, "the parts were not assembled")
            time.sleep(0.05)
        got = self.api.get("/v2/assets/" + record["id"]).json()
        self.assertEqual(got["checksums"]["xx_hash"], xxh64.hash_bytes(data))
        self.assertTrue(got["original"].startswith(
            "%s/objects/%s/original?" % (base, record["id"])), got["original"])
        with open(os.path.join(root, "objects", record["id"], "original"), "rb") as f:
            self.assertEqual(f.read(), data)
        deadline = time.monotonic() + 10
        while os.path.exists(part_dir):
            self.assertLess(time.monotonic(), deadline, "the parts were left behind")
            time.sleep(0.05)

    def test_assembly_refuses_bad_uploads(self):
        cases = [
            ("short body", 12 * MIB, lambda rec: self.put_parts(rec, pattern(12 * MIB - 1))),
            ("tiny first part", 12 * MIB, None),
        ]
        for label, size, upload in cases:
            with self.subTest(label):
                rec = self.create_file(label + ".mov", size)
                if upload:
                    upload(rec)
                else:
                    parts = [pattern(MIB), pattern(size - MIB)]
                    for url, part in zip(rec["upload_urls"], parts):
                        self.api.storage("PUT", url, part, {"Content-Type": "video/quicktime",
                                                            "x-amz-acl": "private"})
                self.emu.wait_idle()
                got = self.api.get("/v2/assets/" + rec["id"]).json()
                self.assertIsNotNone(got["upload_failed_at"])
                self.assertIsNone(got["upload_completed_at"])

    def test_assembly_modes(self):
        data = b"assembled"
        cases = [("normal", True, xxh64.hash_bytes(data), False),
                 ("no_checksum", True, None, False),
                 ("bad_checksum", True, "other", False),
                 ("fail", False, None, True)]
        for mode, completed, xx_hash, failed in cases:
            with self.subTest(mode):
                self.emu.settings(assembly_mode=mode)
                rec = self.create_file(mode + ".txt", len(data), "text/plain")
                self.put_parts(rec, data, "text/plain")
                self.emu.wait_idle()
                got = self.api.get("/v2/assets/" + rec["id"]).json()
                self.assertEqual(got["upload_completed_at"] is not None, completed)
                self.assertEqual(got["upload_failed_at"] is not None, failed)
                got_hash = got["checksums"].get("xx_hash")
                if xx_hash == "other":
                    self.assertNotIn(got_hash, (None, xxh64.hash_bytes(data)))
                else:
                    self.assertEqual(got_hash, xx_hash)

    def test_seeded_media_records(self):
        stack = self.emu.version_stack(self.root, "cut.mov", [
            {"content": "v1"}, {"content": "v2", "proxies": {"h264_540": {"size": 7}}}])
        marked = self.emu.file(self.root, "marked.mov", content="w", watermarked=True)
        shown = self.emu.file(self.root, "shown.mov", content="w", watermarked=True,
                              withhold_original=False)

        plain = self.api.get("/v2/assets/" + stack["id"]).json()
        self.assertNotIn("cover_asset", plain)
        full = self.api.get("/v2/assets/%s?include=cover_asset" % stack["id"]).json()
        cover = full["cover_asset"]
        self.assertEqual((full["type"], cover["type"]), ("version_stack", "file"))
        self.assertEqual(cover["checksums"]["xx_hash"], xxh64.hash_bytes(b"v2"))
        self.assertEqual(cover["transcode_statuses"], {"h264_540": {"filesize": 7}})
        self.assertEqual(len(self.api.storage("GET", cover["downloads"]["h264_540"]).body), 7)
        self.assertEqual(self.api.storage("GET", cover["original"]).body, b"v2")

        listed = {a["name"]: a for a in self.api.get(CHILDREN % (self.root, 500)).json()}
        self.assertEqual(sorted(listed), ["cut.mov", "marked.mov", "shown.mov"])
        self.assertTrue(listed["marked.mov"]["is_session_watermarked"])
        self.assertNotIn("original", listed["marked.mov"])
        self.assertIn("original", listed["shown.mov"])
        self.assertEqual(list(listed["marked.mov"]), sorted(listed["marked.mov"]))
        self.assertEqual((marked["id"], shown["id"]),
                         (listed["marked.mov"]["id"], listed["shown.mov"]["id"]))

    def test_part_put_is_checked_like_a_signed_request(self):
        rec = self.create_file("a.mov", 100)
        url = rec["upload_urls"][0]
        cases = [
            ("wrong content type", {"Content-Type": "video/mp4", "x-amz-acl": "private"},
             403, b"SignatureDoesNotMatch"),
            ("no acl", {"Content-Type": "video/quicktime"}, 403, b"SignatureDoesNotMatch"),
            ("tampered url", None, 403, b"SignatureDoesNotMatch"),
        ]
        for label, headers, status, code in cases:
            with self.subTest(label):
                target = url.replace("X-Amz-Expires=", "X-Amz-Expires=9") if headers is None else url
                r = self.api.storage("PUT", target, b"x" * 100, headers or
                                     {"Content-Type": "video/quicktime", "x-amz-acl": "private"})
                self.assertEqual(r.status, status)
                self.assertIn(code, r.body)
        self.assertEqual(self.emu.asset(rec["id"])["upload"]["parts_received"], [])

    def test_ranged_get_edge_cases(self):
        f = self.emu.file(self.root, "r.bin", size=12345)
        empty = self.emu.file(self.root, "empty.bin", content="")
        cases = [
            (f, "bytes=0-0", 206, "bytes 0-0/12345", 1),
            (f, None, 200, None, 12345),
            (f, "bytes=12000-", 206, "bytes 12000-12344/12345", 345),
            (f, "bytes=-45", 206, "bytes 12300-12344/12345", 45),
            (f, "bytes=12000-99999", 206, "bytes 12000-12344/12345", 345),
            (f, "bytes=5-1", 200, None, 12345),            # malformed: the whole object
            (f, "bytes=0-1,5-6", 200, None, 12345),        # several ranges: the whole object
            (f, "bytes=12345-", 416, "bytes */12345", None),
            (empty, "bytes=0-0", 416, "bytes */0", None),
        ]
        for rec, rng, status, content_range, length in cases:
            with self.subTest(name=rec["name"], range=rng):
                r = self.api.storage("GET", rec["original"], headers={"Range": rng} if rng else {})
                self.assertEqual(r.status, status)
                self.assertEqual(r.headers.get("Content-Range"), content_range)
                if length is not None:
                    self.assertEqual(int(r.headers["Content-Length"]), length)
                    self.assertEqual(len(r.body), length)
                else:
                    self.assertIn(b"<Code>InvalidRange</Code>", r.body)
        missing = self.emu.sign(key="objects/nothing/original")
        r = self.api.storage("GET", missing)
        self.assertEqual((r.status, b"<Code>NoSuchKey</Code>" in r.body), (404, True))

    def test_expired_urls(self):
        f = self.emu.file(self.root, "e.bin", size=10)
        r = self.api.storage("GET", self.emu.sign(asset_id=f["id"], ttl=-1))
        self.assertEqual(r.status, 403)
        self.assertIn(b"<Code>AccessDenied</Code><Message>Request has expired</Message>", r.body)

        self.emu.expire_urls()
        self.assertEqual(self.api.storage("GET", f["original"]).status, 403)
        fresh = self.api.get("/v2/assets/" + f["id"]).json()["original"]
        self.assertEqual(self.api.storage("GET", fresh).status, 200)

    def test_paged_listing_follows_link_headers(self):
        names = ["e.mov", "b.mov", "d.mov", "a.mov", "c.mov"]
        for n in names:
            self.emu.file(self.root, n, content=n)
        self.emu.folder(self.root, "b.mov")         # same name: ordered by id after the name
        url, seen, pages = CHILDREN % (self.root, 2), [], 0
        while url:
            r = self.api.get(url)
            self.assertEqual(r.status, 200)
            for h in ("x-ratelimit-limit", "x-ratelimit-remaining", "x-ratelimit-window"):
                self.assertTrue(r.headers[h].isdigit(), h)
            seen += [a["name"] for a in r.json()]
            pages += 1
            nxt = [p for p in r.headers["Link"].split(", ") if p.endswith('rel="next"')]
            url = nxt[0][1:nxt[0].index(">")] if nxt else None
            if url:
                self.assertIn("sort=name%2Cid", url)
                self.assertNotIn(",", url)
        self.assertEqual(pages, 3)
        self.assertEqual(seen, ["a.mov", "b.mov", "b.mov", "c.mov", "d.mov", "e.mov"])

        self.emu.settings(link_scheme="http", link_raw_commas=True)
        link = self.api.get(CHILDREN % (self.root, 2)).headers["Link"]
        self.assertIn("<http://127.0.0.1:%d/" % self.emu.port, link)
        self.assertIn("sort=name,id", link)

    def test_batch_status_is_paged_over_the_same_body(self):
        ids = [self.emu.file(self.root, "f%d" % i, content="x")["id"] for i in range(3)]
        body = {"asset_ids": ids, "page_size": 2}
        r1 = self.api.post("/v2/batch/assets/upload_status", body)
        nxt = [p for p in r1.headers["Link"].split(", ") if p.endswith('rel="next"')][0]
        r2 = self.api.post(nxt[1:nxt.index(">")], body)
        self.assertEqual([a["id"] for a in r1.json() + r2.json()], ids)
        self.assertNotIn('rel="next"', r2.headers["Link"])

    def test_token_refresh(self):
        self.emu.expire_tokens()
        self.assertEqual(self.api.get("/v2/projects/" + self.project["id"]).status, 401)

        r = self.api.post("/v2/auth/refresh_tokens/%s/apply" % self.refresh)
        self.assertEqual(r.status, 204)
        self.assertEqual(r.body, b"")
        new_authz, new_refresh = r.headers["authorization"], r.headers["x-refresh-token"]
        self.assertTrue(new_authz.startswith("Bearer "))
        self.api.authorization = new_authz
        self.assertEqual(self.api.get("/v2/projects/" + self.project["id"]).status, 200)
        # Refresh tokens rotate: the old one is spent.
        self.assertEqual(self.api.post("/v2/auth/refresh_tokens/%s/apply" % self.refresh).status, 401)

        self.emu.fail_refresh(status=401)
        self.assertEqual(self.api.post("/v2/auth/refresh_tokens/%s/apply" % new_refresh).status, 401)
        self.emu.settings(refresh="keep")
        r = self.api.post("/v2/auth/refresh_tokens/%s/apply" % new_refresh)
        self.assertEqual((r.status, r.headers.get("x-refresh-token")), (204, None))

        # The log holds fingerprints, never the credentials themselves.
        logged = self.emu.requests(kind="api")
        self.assertTrue(any(e["path"] == "/v2/auth/refresh_tokens/<redacted>/apply" for e in logged))
        self.assertIn("Bearer " + fingerprint(new_authz.split(" ", 1)[1]),
                      [e["headers"].get("authorization") for e in logged])
        text = str(logged) + self.emu.stderr_text()
        for secret in (self.authz.split(" ", 1)[1], self.refresh, new_refresh):
            self.assertNotIn(secret, text)

    def test_short_lived_token_expires(self):
        authz, _ = self.emu.tokens(ttl=1)
        api = self.emu.api(authz)
        self.assertEqual(api.get("/v2/projects/" + self.project["id"]).status, 200)
        time.sleep(2.1)
        self.assertEqual(api.get("/v2/projects/" + self.project["id"]).status, 401)

    def test_malformed_requests_are_refused(self):
        pid = "/v2/projects/" + self.project["id"]

        def without(header):
            api = self.emu.api(self.authz)
            api.extra = {header: ""}
            return api

        cases = [
            ("no client header", lambda: without("x-tandrel-client").get(pid), 400),
            ("no connection id", lambda: without("x-connection-id").get(pid), 400),
            ("bad user agent", lambda: self._with(**{"User-Agent": "curl/8"}).get(pid), 400),
            ("no token", lambda: self.emu.api(None).get(pid), 401),
            ("bad token", lambda: self.emu.api("Bearer a.b.c").get(pid), 401),
            ("not json", lambda: self._raw("POST", "/v2/search/library", b"{oops"), 400),
            ("wrong type", lambda: self._raw("POST", "/v2/search/library", b"{}", "text/plain"), 415),
            ("bad create", lambda: self.api.post("/v2/assets/%s/children" % self.root,
                                                 {"name": "", "type": "file"}), 400),
            ("unknown asset", lambda: self.api.get("/v2/assets/nope?include=cover_asset"), 404),
            ("unknown path", lambda: self.api.get("/v3/whatever"), 404),
            ("wrong method", lambda: self.api.request("PUT", pid), 405),
            ("big batch", lambda: self.api.delete("/v2/batch/assets",
                                                  {"batch": [{"id": str(i)} for i in range(51)]}), 400),
        ]
        for label, call, status in cases:
            with self.subTest(label):
                r = call()
                self.assertEqual(r.status, status, r.body)
                self.assertIn("errors", r.json())
        refused = [e for e in self.emu.requests(kind="api") if e["refused"]]
        self.assertEqual(len(refused), len(cases))
        self.assertEqual(self.api.get(pid).status, 200)      # still serving

    def _with(self, **headers):
        api = self.emu.api(self.authz)
        api.extra = headers
        return api

    def _raw(self, method, path, body, ctype="application/json"):
        api = self._with(**{"Content-Type": ctype})
        from client import http
        return http(api.ctx, method, api.base + path, body, api.headers())

    def test_review_link_headers_are_checked(self):
        f = self.emu.file(self.root, "shared.mov", content="x")
        link = self.emu.review_link([f["id"]], password="pw", empty_items=1)
        path = "/v2/review_links/%s/items/shared?page_size=200" % link["id"]
        cases = [({}, 400), ({"x-review-link-id": link["id"]}, 403),
                 ({"x-review-link-id": link["id"], "x-password": "no"}, 403),
                 ({"x-review-link-id": "other", "x-password": "pw"}, 403),
                 ({"x-review-link-id": link["id"], "x-password": "pw"}, 200)]
        for headers, status in cases:
            with self.subTest(headers=headers):
                self.assertEqual(self._with(**headers).get(path).status, status)
        items = self._with(**{"x-review-link-id": link["id"], "x-password": "pw"}).get(path).json()
        self.assertEqual([i["asset"] and i["asset"]["id"] for i in items], [f["id"], None])

    def test_storage_and_api_faults(self):
        f = self.emu.file(self.root, "f.bin", size=2 * MIB)
        self.emu.fail_next(2, 503, target="storage")
        statuses = [self.api.storage("GET", f["original"]).status for _ in range(3)]
        self.assertEqual(statuses, [503, 503, 200])

        self.emu.reset_connections(target="storage", after_bytes=MIB)
        with self.assertRaises((http.client.IncompleteRead, ConnectionError, ssl.SSLError)):
            self.api.storage("GET", f["original"])
        self.assertEqual(self.emu.requests(kind="storage")[-1]["bytes_sent"], MIB)

        self.emu.rate_limited(count=1, window_ms=60000, path="/children")
        r = self.api.get(CHILDREN % (self.root, 500))
        self.assertEqual((r.status, r.headers["x-ratelimit-remaining"]), (429, "0"))
        self.assertEqual(self.api.get(CHILDREN % (self.root, 500)).status, 200)

        self.emu.reset_connections(target="api")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            self.api.get("/v2/projects/" + self.project["id"])

    def test_spoiled_api_answers(self):
        good = self.api.get("/v2/projects/" + self.project["id"]).body
        cases = [  # mode, status, content type, what the body must be
            ("html", 502, "text/html", lambda b: b.startswith(b"<!DOCTYPE html>")),
            ("truncate", 200, "application/json", lambda b: b == good[:len(good) // 2]),
            ("shape", 200, "application/json", lambda b: isinstance(json.loads(b), list)),
            ("large", 200, "application/json",
             lambda b: len(b) > 1000 and json.loads(b)["id"] == self.project["id"]),
        ]
        for mode, status, ctype, check in cases:
            with self.subTest(mode=mode):
                self.emu.spoil(mode, path="/v2/projects/", extra=1000 if mode == "large" else None)
                r = self.api.get("/v2/projects/" + self.project["id"])
                self.assertEqual(r.status, status)
                self.assertEqual(r.headers["Content-Type"].split(";")[0], ctype)
                self.assertTrue(check(r.body), r.body[:200])
        # A list answer turns into an object; an excluded request passes untouched.
        self.emu.fault(target="api", action="spoil", mode="shape", path="/children", count=2,
                       exclude="^POST ")
        created = self.create_file("kept.mov", 10)
        self.assertEqual(created["name"], "kept.mov")
        self.assertIsInstance(self.api.get(CHILDREN % (self.root, 500)).json(), dict)

    def test_probabilistic_faults_repeat_with_their_seed(self):
        def hits(seed):
            self.emu.clear_faults()
            self.emu.seed_random(seed)
            self.emu.fault(target="api", action="status", status=503, probability=0.5, count=-1,
                           path="/v2/projects/")
            return [self.api.get("/v2/projects/" + self.project["id"]).status
                    for _ in range(16)]
        first = hits(7)
        self.assertEqual(hits(7), first)
        self.assertEqual(set(first), {200, 503})
        self.assertNotEqual(hits(8), first)

    def test_refused_joins(self):
        topic = "projects:" + self.project["id"]
        ws = self.emu.websocket(self.authz)
        self.addCleanup(ws.close)
        self.emu.refuse_joins(count=1)
        ws.send([1, 1, topic, "phx_join", {}])
        self.assertEqual(ws.recv()[4], {"status": "error", "response": {"reason": "unauthorized"}})
        ws.send([2, 2, topic, "phx_join", {}])
        self.assertEqual(ws.recv()[4]["status"], "ok")

    def test_asset_listing_names_deleted_and_stored_assets(self):
        f = self.emu.file(self.root, "f.bin", content="abc")
        gone = self.emu.file(self.root, "gone.bin", content="x")
        self.emu.patch_asset(gone["id"], deleted=True)
        other = self.emu.project(name="Other")
        self.emu.file(other["root_asset_id"], "o.bin", content="o")
        listed = {a["name"]: a for a in self.emu.assets(self.project["id"])}
        self.assertEqual(set(listed), {"Demo", "f.bin", "gone.bin"})
        self.assertTrue(listed["gone.bin"]["deleted"])
        self.assertFalse(listed["f.bin"]["deleted"])
        self.assertEqual(listed["f.bin"]["object"]["xx_hash"], xxh64.hash_bytes(b"abc"))
        self.assertEqual(listed["f.bin"]["id"], f["id"])

    def test_corrupt_fault_flips_one_byte_of_what_is_sent(self):
        f = self.emu.file(self.root, "f.bin", size=2 * MIB)
        other = self.emu.file(self.root, "other.bin", size=1000)
        clean = self.api.storage("GET", f["original"]).body
        # Past the first chunk of the body; the rule lets one GET of the file pass, then spoils
        # two, and leaves the other file and a PUT alone.
        self.emu.fault(target="storage", action="corrupt", after_bytes=300000, skip=1, count=2,
                       path=f["id"])
        self.emu.clear_requests()
        self.assertEqual(self.api.storage("GET", other["original"]).status, 200)
        self.assertEqual(self.api.storage("PUT", f["original"], b"x").status, 403)
        cases = [({}, clean),
                 ({}, clean[:300000] + bytes([clean[300000] ^ 0xFF]) + clean[300001:]),
                 ({"Range": "bytes=%d-" % MIB},
                  clean[MIB:MIB + 300000] + bytes([clean[MIB + 300000] ^ 0xFF])
                  + clean[MIB + 300001:]),
                 ({}, clean)]
        for headers, want in cases:
            self.assertTrue(self.api.storage("GET", f["original"], headers=headers).body == want)
        log = self.emu.requests(kind="storage")
        self.assertEqual([(r["fault"], r.get("corrupted")) for r in log],
                         [(None, None)] * 3 + [("corrupt", 300000), ("corrupt", MIB + 300000),
                                               (None, None)])
        self.assertEqual(self.emu.faults(), [])     # used up

    def test_socket_join_heartbeat_and_broadcast(self):
        ws = self.emu.websocket(self.authz)
        self.addCleanup(ws.close)
        topic = "projects:" + self.project["id"]
        ws.send([1, 1, topic, "phx_join", {}])
        self.assertEqual(ws.recv(), [1, 1, topic, "phx_reply", {"status": "ok", "response": {}}])
        ws.send([0, -1, "phoenix", "heartbeat", None])
        self.assertEqual(ws.recv()[1:4], [-1, "phoenix", "phx_reply"])

        # A finished upload is broadcast on the project's topic with its checksum.
        data = b"hello socket"
        rec = self.create_file("s.txt", len(data), "text/plain")
        created = ws.recv()
        self.assertEqual(created[:4], [None, None, topic, "AssetCreated"])
        self.put_parts(rec, data, "text/plain")
        done = ws.recv_until(lambda fr: fr[3] == "AssetUploadCompleted")
        self.assertEqual(done[2], topic)
        self.assertEqual(done[4]["data"]["id"], rec["id"])
        self.assertEqual(done[4]["data"]["checksums"]["xx_hash"], xxh64.hash_bytes(data))

        # Private projects are only joined through their private topic.
        private = self.emu.project(name="Secret", private=True)
        ws.send([2, 2, "projects:" + private["id"], "phx_join", {}])
        self.assertEqual(ws.recv()[4]["status"], "error")
        ws.send([3, 3, "projects.private:" + private["id"], "phx_join", {}])
        self.assertEqual(ws.recv()[4]["status"], "ok")

        self.assertEqual(self.emu.close_sockets(code=4001, reason="bye"), 1)
        with self.assertRaises(WebSocketClosed) as closed:
            ws.recv_until(lambda fr: False)
        self.assertEqual(closed.exception.code, 4001)

    def test_socket_relays_pushes_to_other_subscribers(self):
        topic = "projects:" + self.project["id"]
        sender, listener = self.emu.websocket(self.authz), self.emu.websocket(self.authz)
        for ws in (sender, listener):
            self.addCleanup(ws.close)
            ws.send([1, 1, topic, "phx_join", {}])
            self.assertEqual(ws.recv()[3], "phx_reply")
        payload = {"connection_id": "c", "data": {"asset_id": "a", "sent_bytes": 5,
                                                  "total_bytes": 9}, "type": "UploadProgressClient"}
        sender.send([0, 2, topic, "UploadProgressClient", payload])
        self.assertEqual(listener.recv(), [None, None, topic, "UploadProgressClient", payload])
        # The sender gets no echo: its next frame is the heartbeat reply.
        sender.send([0, -1, "phoenix", "heartbeat", None])
        self.assertEqual(sender.recv()[2:4], ["phoenix", "phx_reply"])
        pushed = [f for f in self.emu.socket_frames() if f["dir"] == "in"
                  and f["frame"][3] == "UploadProgressClient"]
        self.assertEqual(len(pushed), 1)

    def test_socket_handshake_checks(self):
        cases = [("Bearer not.a.jwt", "2.0.0", 403), (self.authz, "1.0.0", 400)]
        for authz, vsn, status in cases:
            with self.subTest(vsn=vsn):
                with self.assertRaises(ConnectionRefusedError) as err:
                    self.emu.websocket(authz, vsn=vsn)
                self.assertIn(str(status), str(err.exception))

    def test_seeded_folder_tree_and_search(self):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "day1", "cam"))
            for rel, text in (("day1/cam/clip.mov", "abc"), ("notes.txt", "n"), (".hidden", "h")):
                with open(os.path.join(d, rel), "w") as fh:
                    fh.write(text)
            proj = self.emu.seed_dir(d, name="Media")
            self.emu.wait_idle()
            tree = self.api.get("/v2/assets/%s/tree?depth=20" % proj["root_asset_id"]).json()
            names = {k: sorted(a["name"] for a in v) for k, v in tree.items()}
            self.assertEqual(names, {"0": ["Media"], "1": ["day1", "notes.txt"], "2": ["cam"],
                                     "3": ["clip.mov"]})
            clip = tree["3"][0]
            self.assertEqual(clip["checksums"]["xx_hash"], xxh64.hash_bytes(b"abc"))
            self.assertEqual(self.api.storage("GET", clip["original"]).body, b"abc")
            found = self.api.post("/v2/search/library", {
                "filter": {"type": "file"}, "page_size": 10, "project_id": proj["id"], "q": "clip"})
            self.assertEqual([a["id"] for a in found.json()], [clip["id"]])


if __name__ == "__main__":
    unittest.main()
