"""The emulated service as one object: records, credentials, signed URLs,
faults, settings, the request log and the realtime hub, plus the record
forms that the API and the socket send.
"""

import asyncio
import calendar
import hashlib
import hmac
import os
import secrets
import sys
import time
import traceback

import auth
import external_storage
import faults
import model
import xxh64

DEFAULT_SETTINGS = {
    "strict": True,                    # refuse API calls without the client headers
    "storage_client_headers": True,    # storage also wants x-tandrel-client and user-agent
    "assembly_delay": 0.2,             # seconds between the last part and assembly
    "assembly_mode": "normal",         # normal, no_checksum, bad_checksum, fail, never
    "broadcast": True,
    "broadcast_event": "AssetUploadCompleted",
    "created_event": "AssetCreated",
    "url_ttl": 3600,                   # download URLs
    "upload_url_ttl": 86400,           # part upload URLs
    "bandwidth": 0,                    # storage bytes per second, 0 = unlimited
    "rate_limit": 10000,
    "rate_window_ms": 60000,
    "refresh": "rotate",               # rotate, keep, no_authorization, json_body
    "link_scheme": "https",            # scheme written into Link headers
    "link_raw_commas": False,          # write "," unescaped inside Link URLs
    "max_page_size": 1000,
    "socket_idle_timeout": 60,
    "heartbeat_replies": True,
    "log_bodies": True,
    "storage_base_url": "",            # bytes on another server (see external_storage.py)
    "storage_root": "",                # the folder that server serves at storage_base_url
}

ASSEMBLY_MODES = ("normal", "no_checksum", "bad_checksum", "fail", "never")
REFRESH_MODES = ("rotate", "keep", "no_authorization", "json_body")


def log(msg):
    """One line on standard error; callers never pass credentials."""
    sys.stderr.write("emulator: %s\n" % msg)
    sys.stderr.flush()


class Signer:
    """Pre-signed storage URLs: HMAC over method, key, issue time and lifetime."""

    def __init__(self):
        self.key = secrets.token_bytes(32)
        self.generation = 1
        self.min_generation = 1

    def _sig(self, method, key, date, expires, cred):
        msg = "\n".join((method, key, date, str(expires), cred)).encode()
        return hmac.new(self.key, msg, hashlib.sha256).hexdigest()

    def sign(self, base, method, key, ttl, path=None):
        """A URL for `key` at `base` + `path` (default /storage/<key>)."""
        date = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        cred = "tandrel-emulator-g%d" % self.generation
        expires = int(ttl)
        sig = self._sig(method, key, date, expires, cred)
        return ("%s%s?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=%s"
                "&X-Amz-Date=%s&X-Amz-Expires=%d&X-Amz-SignedHeaders=host&X-Amz-Signature=%s"
                % (base, path or "/storage/" + key, cred, date, expires, sig))

    def check(self, method, key, query):
        """None when valid, else (code, message) of the storage error."""
        try:
            date = query["X-Amz-Date"]
            expires = int(query["X-Amz-Expires"])
            cred = query["X-Amz-Credential"]
            sig = query["X-Amz-Signature"]
        except (KeyError, ValueError):
            return ("AccessDenied", "Query-string authentication requires the Signature, "
                    "Expires and AWSAccessKeyId parameters")
        if query.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256":
            return ("AuthorizationQueryParametersError", "X-Amz-Algorithm only supports "
                    "\"AWS4-HMAC-SHA256\"")
        if not hmac.compare_digest(self._sig(method, key, date, expires, cred), sig):
            return ("SignatureDoesNotMatch", "The request signature we calculated does not "
                    "match the signature you provided. Check your key and signing method.")
        try:
            issued = calendar.timegm(time.strptime(date, "%Y%m%dT%H%M%SZ"))
        except ValueError:
            return ("AuthorizationQueryParametersError", "Invalid X-Amz-Date")
        gen = int(cred.rsplit("g", 1)[-1]) if cred.rsplit("g", 1)[-1].isdigit() else 0
        if issued + expires < time.time() or gen < self.min_generation:
            return ("AccessDenied", "Request has expired")
        return None

    def expire_all(self):
        """Every URL signed so far counts as expired from now on."""
        self.generation += 1
        self.min_generation = self.generation


class Service:
    def __init__(self, data_dir, base_url):
        self.base = base_url
        self.model = model.Model(data_dir)
        self.tokens = auth.Tokens()
        self.signer = Signer()
        self.faults = faults.Faults()
        self.bandwidth = faults.Bandwidth()
        self.budget = faults.RateBudget()
        self.settings = dict(DEFAULT_SETTINGS)
        self.requests = []
        self.seq = 0
        self.hub = None                 # the realtime hub, set by the socket module
        self.refresh_failures = []      # queued (status, body) answers for refresh calls
        self.tasks = set()
        self.external = external_storage.ExternalStorage(self)

    # ----- settings -------------------------------------------------------

    def update_settings(self, changes):
        for key, value in changes.items():
            if key == "random_seed":
                self.faults.seed(value)
                continue
            if key not in DEFAULT_SETTINGS:
                raise ValueError("unknown setting %r" % key)
            if key == "assembly_mode" and value not in ASSEMBLY_MODES:
                raise ValueError("assembly_mode must be one of %s" % ", ".join(ASSEMBLY_MODES))
            if key == "refresh" and value not in REFRESH_MODES:
                raise ValueError("refresh must be one of %s" % ", ".join(REFRESH_MODES))
            self.settings[key] = value
        self.bandwidth.set(self.settings["bandwidth"])
        if "rate_limit" in changes or "rate_window_ms" in changes:
            self.budget.set(self.settings["rate_limit"], self.settings["rate_window_ms"])
        self.external.start()
        return self.settings

    # ----- request log ----------------------------------------------------

    def record(self, entry):
        self.seq += 1
        entry["seq"] = self.seq
        entry["time"] = time.time()
        self.requests.append(entry)
        if len(self.requests) > 100000:
            del self.requests[:10000]
        return entry

    def refuse(self, entry, status, reason):
        """Note a refused request in the log and on standard error."""
        if entry is not None:
            entry["refused"] = reason
        log("refused %d %s %s: %s" % (status, entry.get("method", "?") if entry else "?",
                                      entry.get("path", "?") if entry else "?", reason))

    # ----- record forms ---------------------------------------------------

    def url(self, method, key, ttl=None):
        ttl = self.settings["url_ttl"] if ttl is None else ttl
        if self.external.active():
            url = self.external.url(method, key, ttl)
            if url is not None:
                return url
        return self.signer.sign(self.base, method, key, ttl)

    def asset_json(self, a, include_cover=False, upload_urls=False):
        m = self.model
        media = a
        if a.type == "version_stack":
            media = m.assets.get(a.cover_id) or a
        out = {"checksums": {}}
        if media.xx_hash and media.type == "file":
            out["checksums"]["xx_hash"] = media.xx_hash
        if include_cover and a.type == "version_stack" and a.cover_id in m.assets:
            out["cover_asset"] = self.asset_json(m.assets[a.cover_id])
        if a.deleted_at is not None:
            out["deleted_at"] = model.rfc3339(a.deleted_at)
        if media.proxies:
            out["downloads"] = {res: self.url("GET", key) for res, key in media.proxies.items()}
        if media.filesize:
            out["filesize"] = media.filesize
        if media.filetype:
            out["filetype"] = media.filetype
        if media.frames:
            out["frames"] = media.frames
        out["id"] = a.id
        if media.image_full_key:
            out["image_full"] = self.url("GET", media.image_full_key)
        if media.includes:
            out["includes"] = media.includes
        out["index"] = a.index
        out["inserted_at"] = model.rfc3339(a.inserted_at)
        if media.is_session_watermarked:
            out["is_session_watermarked"] = True
        out["name"] = a.name
        if (media.type == "file" and media.upload_completed_at and not media.withhold_original
                and media.object_key in m.objects):
            out["original"] = self.url("GET", media.object_key)
        out["parent_id"] = a.parent_id
        if a.private:
            out["private"] = True
        out["project_id"] = a.project_id
        if media.status:
            out["status"] = media.status
        if media.proxies:
            ts = {}
            for res, key in media.proxies.items():
                obj = m.objects.get(key)
                ts[res] = {"filesize": obj.size if obj else 0}
            out["transcode_statuses"] = ts
        out["type"] = a.type
        out["updated_at"] = model.rfc3339(a.updated_at)
        out["upload_completed_at"] = model.rfc3339(media.upload_completed_at)
        out["upload_failed_at"] = model.rfc3339(media.upload_failed_at)
        if upload_urls and a.id in m.uploads:
            ttl = self.settings["upload_url_ttl"]
            out["upload_urls"] = [self.url("PUT", "uploads/%s/%d" % (a.id, i), ttl)
                                  for i in range(m.uploads[a.id].parts_total)]
        return out

    def topic_of(self, project_id):
        proj = self.model.projects.get(project_id)
        if proj is None:
            return None
        return ("projects.private:%s" if proj["private"] else "projects:%s") % project_id

    def broadcast_asset(self, event, a):
        if not self.settings["broadcast"] or self.hub is None or not event:
            return
        topic = self.topic_of(a.project_id)
        if topic:
            self.hub.broadcast(topic, event, {"data": self.asset_json(a), "type": event})

    # ----- background work ------------------------------------------------

    def spawn(self, coro):
        task = asyncio.get_running_loop().create_task(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    async def run_blocking(self, fn, *args):
        self.model.pending += 1
        try:
            return await asyncio.get_running_loop().run_in_executor(None, fn, *args)
        finally:
            self.model.pending -= 1

    def hash_later(self, items):
        async def work():
            for asset, path in items:
                try:
                    asset.xx_hash = await self.run_blocking(xxh64.hash_file, path)
                    obj = self.model.objects.get(asset.object_key)
                    if obj is not None:
                        obj.xx_hash = asset.xx_hash
                except OSError as e:
                    log("could not hash a seeded file: %s" % e)
        self.model.pending += 1
        task = self.spawn(work())
        task.add_done_callback(lambda _t: setattr(self.model, "pending", self.model.pending - 1))

    def part_arrived(self, asset_id):
        up = self.model.uploads.get(asset_id)
        if up is None or up.state != "open" or len(up.parts) < up.parts_total:
            return
        if self.settings["assembly_mode"] == "never":
            return
        up.state = "assembling"
        self.model.pending += 1
        task = self.spawn(self._assemble(asset_id))
        task.add_done_callback(lambda _t: setattr(self.model, "pending", self.model.pending - 1))

    async def _assemble(self, asset_id):
        await asyncio.sleep(float(self.settings["assembly_delay"]))
        m = self.model
        a = m.assets.get(asset_id)
        up = m.uploads.get(asset_id)
        if a is None or up is None:
            return
        mode = self.settings["assembly_mode"]
        try:
            size, digest, problem = await self.run_blocking(self._concatenate, a, up)
        except Exception:
            log("assembly crashed:\n" + traceback.format_exc())
            size, digest, problem = 0, "", "InternalError"
        up.state = "done"
        for path, _ in up.parts.values():
            model._unlink(path)
        now = time.time()
        a.touch()
        if problem or mode == "fail":
            a.upload_failed_at = now
            a.status = "upload_failed"
            log("upload of asset %s failed: %s" % (a.id, problem or "failure switched on"))
        else:
            a.upload_completed_at = now
            a.status = "uploaded"
            if mode == "normal":
                a.xx_hash = digest
            elif mode == "bad_checksum":
                a.xx_hash = "%016x" % (int(digest, 16) ^ 0xFFFF)
            acc = m.account_of_project(a.project_id)
            if acc is not None:
                acc["storage"] += size
        self.broadcast_asset(self.settings["broadcast_event"], a)

    def _concatenate(self, a, up):
        """Join the parts in order into the object; returns (size, hash, problem)."""
        sizes = [up.parts[i][1] for i in range(up.parts_total)]
        for s in sizes[:-1]:
            if s < model.MIN_PART:
                return 0, "", "EntityTooSmall"
        total = sum(sizes)
        if total != a.filesize:
            return 0, "", "size %d differs from the declared %d" % (total, a.filesize)
        path = (self.external.object_path(a.object_key) if self.external.active()
                else self.model.object_path(a.object_key))
        hasher = xxh64.Hasher()
        with open(path + ".tmp", "wb") as out:
            for i in range(up.parts_total):
                with open(up.parts[i][0], "rb") as f:
                    while True:
                        block = f.read(4 * 1024 * 1024)
                        if not block:
                            break
                        out.write(block)
                        hasher.update(block)
        os.replace(path + ".tmp", path)
        digest = hasher.hexdigest()
        self.model.add_object(a.object_key, model.StoredObject(
            path, total, a.filetype or "application/octet-stream", owned=True, xx_hash=digest))
        return total, digest, None
