"""Control endpoints for tests, under /_control/: seed records, read the
request log, switch faults and settings. Never part of the emulated service.
"""

import json
import os

from aiohttp import web

import faults
import model
import service


def bad(message, status=400):
    return web.json_response({"error": message}, status=status)


class Control:
    def __init__(self, svc):
        self.svc = svc

    def routes(self):
        p = "/_control"
        return [
            web.get(p + "/health", self.health),
            web.get(p + "/state", self.state),
            web.get(p + "/idle", self.idle),
            web.post(p + "/reset", self.reset),
            web.post(p + "/settings", self.settings),
            web.post(p + "/accounts", self.seed(lambda b: self.svc.model.add_account(b))),
            web.patch(p + "/accounts/{id}", self.patch_account),
            web.post(p + "/teams", self.seed(lambda b: self.svc.model.add_team(b))),
            web.post(p + "/projects", self.seed(lambda b: self.svc.model.add_project(b))),
            web.post(p + "/folders", self.seed(self._folder)),
            web.post(p + "/files", self.files),
            web.post(p + "/version_stacks", self.stacks),
            web.post(p + "/review_links", self.seed(self._review_link)),
            web.post(p + "/seed_dir", self.seed_dir),
            web.get(p + "/assets", self.list_assets),
            web.get(p + "/assets/{id}", self.asset),
            web.patch(p + "/assets/{id}", self.patch_asset),
            web.post(p + "/sign", self.sign),
            web.post(p + "/tokens", self.tokens),
            web.post(p + "/expire_tokens", self.expire_tokens),
            web.post(p + "/expire_urls", self.expire_urls),
            web.post(p + "/refresh_failures", self.refresh_failures),
            web.get(p + "/faults", self.list_faults),
            web.post(p + "/faults", self.add_fault),
            web.delete(p + "/faults", self.clear_faults),
            web.get(p + "/requests", self.requests),
            web.delete(p + "/requests", self.clear_requests),
            web.get(p + "/socket/frames", self.frames),
            web.delete(p + "/socket/frames", self.clear_frames),
            web.get(p + "/socket/connections", self.connections),
            web.post(p + "/socket/close", self.socket_close),
            web.post(p + "/socket/drop", self.socket_drop),
            web.post(p + "/broadcast", self.broadcast),
        ]

    async def body(self, request):
        raw = await request.read()
        if not raw:
            return {}
        data = json.loads(raw)
        if not isinstance(data, dict):
            raise ValueError("body must be a JSON object")
        return data

    def seed(self, fn):
        async def handler(request):
            try:
                return web.json_response(fn(await self.body(request)))
            except model.ModelError as e:
                return bad(e.message, e.status)
            except (ValueError, KeyError, TypeError) as e:
                return bad("bad seed: %s" % e)
        return handler

    def _folder(self, b):
        f = self.svc.model.add_folder(b["parent_id"], b["name"])
        return self.svc.asset_json(f)

    def _review_link(self, b):
        link = self.svc.model.add_review_link(b)
        return {"id": link["id"], "asset_ids": link["asset_ids"]}

    async def health(self, request):
        return web.json_response({"ok": True})

    async def idle(self, request):
        return web.json_response({"pending": self.svc.model.pending})

    async def state(self, request):
        svc = self.svc
        m = svc.model
        return web.json_response({
            "counts": {"accounts": len(m.accounts), "teams": len(m.teams),
                       "projects": len(m.projects), "assets": len(m.assets),
                       "objects": len(m.objects), "uploads": len(m.uploads)},
            "pending": m.pending, "settings": svc.settings,
            "faults": [r.describe() for r in svc.faults.rules],
            "sockets": svc.hub.describe(), "data_dir": m.data_dir,
        })

    async def reset(self, request):
        svc = self.svc
        for obj in svc.model.objects.values():
            if obj.owned:
                model._unlink(obj.path)
        parts = os.path.join(svc.model.data_dir, "parts")
        for name in os.listdir(parts):
            model._unlink(os.path.join(parts, name))
        svc.model.reset()
        svc.faults.clear()
        svc.requests.clear()
        svc.hub.frames.clear()
        svc.refresh_failures.clear()
        svc.settings.clear()
        svc.update_settings(dict(service.DEFAULT_SETTINGS))
        return web.json_response({"ok": True})

    async def settings(self, request):
        try:
            return web.json_response(self.svc.update_settings(await self.body(request)))
        except (ValueError, TypeError) as e:
            return bad(str(e))

    async def patch_account(self, request):
        try:
            return web.json_response(self.svc.model.update_account(
                request.match_info["id"], await self.body(request)))
        except model.ModelError as e:
            return bad(e.message, e.status)

    async def files(self, request):
        try:
            b = await self.body(request)
            parent, name = b.pop("parent_id"), b.pop("name")
            a = await self.svc.run_blocking(self.svc.model.add_file, parent, name, b)
            return web.json_response(self.svc.asset_json(a))
        except model.ModelError as e:
            return bad(e.message, e.status)
        except (ValueError, KeyError, TypeError, OSError) as e:
            return bad("bad file seed: %s" % e)

    async def stacks(self, request):
        try:
            b = await self.body(request)
            s = await self.svc.run_blocking(self.svc.model.add_version_stack,
                                            b["parent_id"], b["name"], b.get("versions") or [])
            return web.json_response(self.svc.asset_json(s, include_cover=True))
        except model.ModelError as e:
            return bad(e.message, e.status)
        except (ValueError, KeyError, TypeError, OSError) as e:
            return bad("bad version stack seed: %s" % e)

    async def seed_dir(self, request):
        try:
            b = await self.body(request)
            if not os.path.isdir(b["path"]):
                return bad("not a directory: %s" % b["path"])
            proj, to_hash = self.svc.model.seed_dir(b["path"], b.get("name"))
        except (ValueError, KeyError, TypeError) as e:
            return bad("bad seed_dir: %s" % e)
        self.svc.hash_later(to_hash)
        return web.json_response(proj)

    def _asset(self, request):
        a = self.svc.model.assets.get(request.match_info["id"])
        if a is None:
            raise model.ModelError(404, "no asset %s" % request.match_info["id"])
        return a

    async def asset(self, request):
        try:
            a = self._asset(request)
        except model.ModelError as e:
            return bad(e.message, e.status)
        m = self.svc.model
        out = {"record": self.svc.asset_json(a, include_cover=True),
               "deleted": a.deleted_at is not None}
        up = m.uploads.get(a.id)
        if up is not None:
            out["upload"] = {"parts_total": up.parts_total, "parts_received": sorted(up.parts),
                             "state": up.state}
        obj = m.objects.get(a.object_key)
        if obj is not None:
            out["object"] = {"key": a.object_key, "path": obj.path, "size": obj.size,
                             "xx_hash": obj.xx_hash}
        return web.json_response(out)

    async def list_assets(self, request):
        """Every asset of a project (all projects without `project_id`), deleted ones included:
        what a test checks after the helper ran, without going through the API and its faults."""
        pid = request.query.get("project_id")
        m = self.svc.model
        out = []
        for a in list(m.assets.values()):
            if pid and a.project_id != pid:
                continue
            obj = m.objects.get(a.object_key) if a.object_key else None
            out.append({"id": a.id, "type": a.type, "name": a.name, "parent_id": a.parent_id,
                        "deleted": a.deleted_at is not None, "status": a.status,
                        "filesize": a.filesize, "xx_hash": a.xx_hash,
                        "completed": a.upload_completed_at is not None,
                        "failed": a.upload_failed_at is not None,
                        "object": None if obj is None else {
                            "path": obj.path, "size": obj.size, "xx_hash": obj.xx_hash}})
        return web.json_response(out)

    async def patch_asset(self, request):
        """Change an asset's upload state as the service's back end would."""
        import time
        try:
            a = self._asset(request)
            b = await self.body(request)
        except model.ModelError as e:
            return bad(e.message, e.status)
        except ValueError as e:
            return bad(str(e))
        for key, value in b.items():
            if key == "upload_failed":
                a.upload_failed_at = time.time() if value else None
            elif key == "upload_completed":
                a.upload_completed_at = time.time() if value else None
            elif key == "deleted":
                a.deleted_at = time.time() if value else None
            elif key in ("status", "xx_hash", "name", "is_session_watermarked",
                         "withhold_original", "filesize", "filetype"):
                setattr(a, key, value)
            else:
                return bad("cannot change %r" % key)
        a.touch()
        if b.get("broadcast"):
            self.svc.broadcast_asset(b["broadcast"], a)
        return web.json_response(self.svc.asset_json(a, include_cover=True))

    async def sign(self, request):
        b = await self.body(request)
        key = b.get("key")
        if not key and b.get("asset_id"):
            a = self.svc.model.assets.get(b["asset_id"])
            if a is None:
                return bad("no asset %s" % b["asset_id"], 404)
            key = a.object_key
        if not key:
            return bad("give key or asset_id")
        return web.json_response({"url": self.svc.url(b.get("method", "GET"), key, b.get("ttl"))})

    async def tokens(self, request):
        b = await self.body(request)
        user = b.get("user", "user-1")
        access, refresh = self.svc.tokens.issue_pair(user, b.get("ttl"))
        return web.json_response({"authorization": access, "refresh_token": refresh})

    async def expire_tokens(self, request):
        self.svc.tokens.expire_all()
        return web.json_response({"ok": True})

    async def expire_urls(self, request):
        self.svc.signer.expire_all()
        return web.json_response({"ok": True})

    async def refresh_failures(self, request):
        b = await self.body(request)
        for _ in range(int(b.get("count", 1))):
            self.svc.refresh_failures.append((int(b.get("status", 401)), b.get("body")))
        return web.json_response({"queued": len(self.svc.refresh_failures)})

    async def list_faults(self, request):
        return web.json_response([r.describe() for r in self.svc.faults.rules])

    async def add_fault(self, request):
        try:
            rule = self.svc.faults.add(await self.body(request))
        except (faults.FaultError, ValueError, TypeError) as e:
            return bad(str(e))
        return web.json_response(rule.describe())

    async def clear_faults(self, request):
        self.svc.faults.clear()
        return web.json_response({"ok": True})

    async def requests(self, request):
        try:
            since = int(request.query.get("since", "0"))
        except ValueError:
            return bad("since must be an integer")
        kind = request.query.get("kind")
        out = [e for e in self.svc.requests if e["seq"] > since
               and (not kind or e["kind"] == kind or e["kind"].startswith(kind + "_"))]
        return web.json_response(out)

    async def clear_requests(self, request):
        self.svc.requests.clear()
        return web.json_response({"ok": True})

    async def frames(self, request):
        return web.json_response(self.svc.hub.frames)

    async def clear_frames(self, request):
        self.svc.hub.frames.clear()
        return web.json_response({"ok": True})

    async def connections(self, request):
        return web.json_response(self.svc.hub.describe())

    async def socket_close(self, request):
        b = await self.body(request)
        n = await self.svc.hub.close(int(b.get("code", 1000)), b.get("reason", ""),
                                     b.get("connection_id"))
        return web.json_response({"closed": n})

    async def socket_drop(self, request):
        b = await self.body(request)
        return web.json_response({"dropped": self.svc.hub.drop(b.get("connection_id"))})

    async def broadcast(self, request):
        b = await self.body(request)
        if b.get("asset_id"):
            a = self.svc.model.assets.get(b["asset_id"])
            if a is None:
                return bad("no asset %s" % b["asset_id"], 404)
            topic = self.svc.topic_of(a.project_id)
            payload = {"data": self.svc.asset_json(a), "type": b.get("event", "AssetUpdated")}
        else:
            topic, payload = b.get("topic"), b.get("payload")
        if not topic or not b.get("event"):
            return bad("give event and topic (or asset_id)")
        return web.json_response({"sent": self.svc.hub.broadcast(topic, b["event"], payload)})
