"""Python side of the emulator for tests: start and stop it, seed records,
switch faults, read what the helper sent, and talk to the API, storage and
socket with plain requests. Needs only the standard library.

    with Emulator() as emu:
        proj = emu.project(name="Demo")
        f = emu.file(proj["root_asset_id"], "clip.mov", size=30 << 20)
        authz, refresh = emu.tokens()
        api = emu.api(authz)
        status, headers, body = api.get("/v2/assets/%s?include=cover_asset" % f["id"])
"""

import base64
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from auth import fingerprint  # noqa: E402,F401  (tests compare logged credentials with it)

CLIENT_ID = "transfer/0.0.0-test"


def ssl_context(cert):
    ctx = ssl.create_default_context(cafile=cert)
    return ctx


class HTTPResult:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body) if self.body else None

    def __iter__(self):
        # Lets callers write: status, headers, body = api.get(...)
        return iter((self.status, self.headers, self.json_or_raw()))

    def json_or_raw(self):
        try:
            return self.json()
        except ValueError:
            return self.body


def http(ctx, method, url, body=None, headers=None, timeout=30):
    """One HTTPS request; returns HTTPResult for every status."""
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    handler = urllib.request.HTTPSHandler(context=ctx)
    opener = urllib.request.build_opener(handler, _NoRedirect)
    try:
        with opener.open(req, timeout=timeout) as resp:
            return HTTPResult(resp.status, resp.headers, resp.read())
    except urllib.error.HTTPError as e:
        return HTTPResult(e.code, e.headers, e.read())


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class ApiClient:
    """Sends requests the way the helper does: client headers, token, JSON body."""

    def __init__(self, base, ctx, authorization=None, client_id=CLIENT_ID):
        self.base = base
        self.ctx = ctx
        self.authorization = authorization
        self.client_id = client_id
        self.connection_id = str(uuid.uuid4())
        self.extra = {}

    def headers(self):
        h = {"Accept": "application/json", "Content-Type": "application/json;charset=UTF-8",
             "User-Agent": "tandrel-" + self.client_id, "x-connection-id": self.connection_id,
             "x-tandrel-client": self.client_id}
        if self.authorization:
            h["Authorization"] = self.authorization
        h.update(self.extra)
        return h

    def request(self, method, endpoint, params=None):
        url = endpoint if endpoint.startswith("https://") else self.base + endpoint
        return http(self.ctx, method, url, json.dumps(params).encode(), self.headers())

    def get(self, endpoint):
        return self.request("GET", endpoint)

    def post(self, endpoint, params=None):
        return self.request("POST", endpoint, params)

    def delete(self, endpoint, params=None):
        return self.request("DELETE", endpoint, params)

    def storage(self, method, url, body=None, headers=None):
        h = {"User-Agent": "tandrel-" + self.client_id, "x-tandrel-client": self.client_id}
        h.update(headers or {})
        return http(self.ctx, method, url, body, h)


class Control:
    """The emulator's control interface."""

    def __init__(self, base, cert):
        self.base = base
        self.cert = cert
        self.ctx = ssl_context(cert)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        r = http(self.ctx, method, self.base + "/_control" + path, data,
                 {"Content-Type": "application/json"})
        if r.status >= 400:
            raise RuntimeError("control %s %s: %d %s" % (method, path, r.status, r.body[:500]))
        return r.json()

    def api(self, authorization=None, client_id=CLIENT_ID):
        return ApiClient(self.base, self.ctx, authorization, client_id)

    # ----- state ------------------------------------------------------------
    def reset(self):
        return self.call("POST", "/reset")

    def state(self):
        return self.call("GET", "/state")

    def wait_idle(self, timeout=30.0):
        """Wait until no assembly or hashing is pending."""
        end = time.time() + timeout
        while self.call("GET", "/idle")["pending"] > 0:
            if time.time() > end:
                raise TimeoutError("emulator still busy")
            time.sleep(0.05)

    def settings(self, **changes):
        return self.call("POST", "/settings", changes)

    def bandwidth(self, bytes_per_second):
        return self.settings(bandwidth=bytes_per_second)

    def seed_random(self, value):
        return self.settings(random_seed=value)

    # ----- seeding ----------------------------------------------------------
    def account(self, **fields):
        return self.call("POST", "/accounts", fields)

    def update_account(self, account_id, **changes):
        return self.call("PATCH", "/accounts/" + account_id, changes)

    def team(self, **fields):
        return self.call("POST", "/teams", fields)

    def project(self, **fields):
        return self.call("POST", "/projects", fields)

    def folder(self, parent_id, name):
        return self.call("POST", "/folders", {"parent_id": parent_id, "name": name})

    def file(self, parent_id, name, **fields):
        """Seed fields: content / content_b64 / size (+fill_seed) / source, filetype, proxies,
        watermarked, withhold_original, uploaded, upload_failed, image_full, ..."""
        fields.update(parent_id=parent_id, name=name)
        return self.call("POST", "/files", fields)

    def version_stack(self, parent_id, name, versions):
        return self.call("POST", "/version_stacks",
                         {"parent_id": parent_id, "name": name, "versions": versions})

    def review_link(self, asset_ids, password=None, empty_items=0, id=None):
        return self.call("POST", "/review_links", {"asset_ids": asset_ids, "password": password,
                                                   "empty_items": empty_items, "id": id})

    def seed_dir(self, path, name=None):
        return self.call("POST", "/seed_dir", {"path": path, "name": name})

    def asset(self, asset_id):
        return self.call("GET", "/assets/" + asset_id)

    def assets(self, project_id=None):
        return self.call("GET", "/assets" + ("?project_id=" + project_id if project_id else ""))

    def patch_asset(self, asset_id, **changes):
        return self.call("PATCH", "/assets/" + asset_id, changes)

    def sign(self, key=None, asset_id=None, method="GET", ttl=None):
        return self.call("POST", "/sign", {"key": key, "asset_id": asset_id, "method": method,
                                           "ttl": ttl})["url"]

    # ----- credentials ------------------------------------------------------
    def tokens(self, ttl=None, user=None):
        """A fresh (authorization header value, refresh token) pair."""
        body = {"ttl": ttl}
        if user:
            body["user"] = user
        t = self.call("POST", "/tokens", body)
        return t["authorization"], t["refresh_token"]

    def expire_tokens(self):
        return self.call("POST", "/expire_tokens")

    def expire_urls(self):
        return self.call("POST", "/expire_urls")

    def fail_refresh(self, count=1, status=401, body=None):
        return self.call("POST", "/refresh_failures", {"count": count, "status": status, "body": body})

    # ----- faults -----------------------------------------------------------
    def fault(self, **rule):
        return self.call("POST", "/faults", rule)

    def fail_next(self, count, status, body=None, target="api", path=None, method=None,
                  code=None, message=None, headers=None):
        return self.fault(target=target, action="status", count=count, status=status, body=body,
                          path=path, method=method, code=code, message=message, headers=headers)

    def reset_connections(self, target="storage", after_bytes=0, count=1, path=None, method=None):
        return self.fault(target=target, action="reset", after_bytes=after_bytes, count=count,
                          path=path, method=method)

    def stall(self, seconds, target="storage", after_bytes=0, count=1, path=None, method=None):
        return self.fault(target=target, action="stall", seconds=seconds, after_bytes=after_bytes,
                          count=count, path=path, method=method)

    def rate_limited(self, count=1, limit=10, remaining=0, window_ms=60000, path=None):
        return self.fail_next(count, 429, path=path, headers={
            "x-ratelimit-limit": str(limit), "x-ratelimit-remaining": str(remaining),
            "x-ratelimit-window": str(window_ms)})

    def spoil(self, mode, count=1, path=None, method=None, status=None, extra=None):
        rule = {"target": "api", "action": "spoil", "mode": mode, "count": count, "path": path,
                "method": method}
        if status is not None:
            rule["status"] = status
        if extra is not None:
            rule["extra"] = extra
        return self.fault(**rule)

    def refuse_joins(self, count=1, reason="unauthorized"):
        return self.fault(target="socket_join", action="status", count=count, message=reason)

    def clear_faults(self):
        return self.call("DELETE", "/faults")

    def faults(self):
        return self.call("GET", "/faults")

    # ----- what the helper sent ----------------------------------------------
    def requests(self, kind=None, since=0):
        q = "?since=%d" % since + ("&kind=" + kind if kind else "")
        return self.call("GET", "/requests" + q)

    def clear_requests(self):
        return self.call("DELETE", "/requests")

    # ----- socket -----------------------------------------------------------
    def socket_frames(self):
        return self.call("GET", "/socket/frames")

    def clear_socket_frames(self):
        return self.call("DELETE", "/socket/frames")

    def socket_connections(self):
        return self.call("GET", "/socket/connections")

    def close_sockets(self, code=1000, reason="", connection_id=None):
        return self.call("POST", "/socket/close", {"code": code, "reason": reason,
                                                   "connection_id": connection_id})["closed"]

    def drop_sockets(self, connection_id=None):
        return self.call("POST", "/socket/drop", {"connection_id": connection_id})["dropped"]

    def broadcast(self, event, topic=None, payload=None, asset_id=None):
        return self.call("POST", "/broadcast", {"event": event, "topic": topic,
                                                "payload": payload, "asset_id": asset_id})["sent"]

    def websocket(self, authorization, connection_id=None, client_id=CLIENT_ID, vsn="2.0.0"):
        query = urllib.parse.urlencode(sorted({
            "Authorization": authorization, "connection_id": connection_id or str(uuid.uuid4()),
            "tandrel_client": client_id, "vsn": vsn}.items()))
        query = query.replace("Bearer+", "Bearer%20", 1)
        return WebSocket(self.base, "/socket/websocket?" + query, self.ctx)


class Emulator(Control):
    """Runs the emulator as a child process; stops it on exit or on stop()."""

    def __init__(self, seed=None, data=None, extra_args=(), verbose=None):
        self.seed = seed
        self.data = data
        self.extra_args = list(extra_args)
        self.verbose = os.environ.get("TANDREL_EMULATOR_VERBOSE") if verbose is None else verbose
        self.proc = None
        self.info = None

    def start(self, timeout=10.0):
        cmd = [sys.executable, os.path.join(HERE, "emulator.py"), "--exit-on-stdin-eof"]
        if self.seed:
            cmd += ["--seed", self.seed]
        if self.data:
            cmd += ["--data", self.data]
        cmd += self.extra_args
        self.log_file = None if self.verbose else tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log_file, text=True)
        deadline = time.time() + timeout
        line = ""
        while not line:
            line = self.proc.stdout.readline()
            if not line and (self.proc.poll() is not None or time.time() > deadline):
                raise RuntimeError("emulator did not start:\n" + self.stderr_text())
        self.info = json.loads(line)
        self.port = self.info["port"]
        self.socket_url = self.info["socket"]
        super().__init__(self.info["base"], self.info["cert"])
        return self

    def stderr_text(self):
        if self.log_file is None:
            return ""
        self.log_file.seek(0)
        return self.log_file.read()

    def env(self):
        """The environment the helper needs to reach this emulator."""
        return {"TANDREL_API_URL": self.base, "SSL_CERT_FILE": self.cert}

    def stop(self):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc = None
        if self.log_file is not None:
            self.log_file.close()
            self.log_file = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class WebSocketClosed(Exception):
    def __init__(self, code, reason):
        super().__init__("closed with %s %s" % (code, reason))
        self.code = code
        self.reason = reason


class WebSocket:
    """A minimal blocking websocket client (text frames, close codes)."""

    def __init__(self, base, target, ctx, timeout=10.0):
        host, port = urllib.parse.urlsplit(base).hostname, urllib.parse.urlsplit(base).port
        raw = socket.create_connection((host, port), timeout=timeout)
        self.sock = ctx.wrap_socket(raw, server_hostname=host)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (target, host, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("connection closed during the handshake")
            head += chunk
        head, self.buf = head.split(b"\r\n\r\n", 1)
        self.status = int(head.split(b" ", 2)[1])
        if self.status != 101:
            self.sock.close()
            raise ConnectionRefusedError("handshake answered %d" % self.status)

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send_frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send(self, frame):
        """Send one Phoenix frame (a list) as a text message."""
        self._send_frame(0x1, json.dumps(frame).encode())

    def recv(self, timeout=5.0):
        """The next text message decoded as JSON; raises WebSocketClosed on close."""
        self.sock.settimeout(timeout)
        parts = []
        while True:
            b1, b2 = self._read(2)
            opcode, n = b1 & 0x0F, b2 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            payload = self._read(n)
            if opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                raise WebSocketClosed(code, payload[2:].decode(errors="replace"))
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            parts.append(payload)
            if b1 & 0x80:
                return json.loads(b"".join(parts))

    def recv_until(self, pred, timeout=5.0):
        end = time.time() + timeout
        while True:
            frame = self.recv(max(0.05, end - time.time()))
            if pred(frame):
                return frame

    def close(self):
        try:
            self._send_frame(0x8, struct.pack("!H", 1000))
        except OSError:
            pass
        self.sock.close()
