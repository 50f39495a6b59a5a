"""The service's REST and GraphQL API.

Every call is checked as the real service checks it: client identification
headers, a valid access token, JSON content type and body. Listings are paged
with `Link` headers and carry the rate-limit headers.
"""

import json
import re
import urllib.parse

from aiohttp import web

import auth
import model

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
MAX_BODY = 8 * 1024 * 1024
REASONS = {400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           405: "Method Not Allowed", 406: "Not Acceptable", 413: "Payload Too Large",
           415: "Unsupported Media Type", 422: "Unprocessable Entity",
           429: "Too Many Requests", 500: "Internal Server Error", 501: "Not Implemented",
           502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}


def error_body(status, detail):
    title = REASONS.get(status, "Error")
    return {"errors": [{"code": status, "title": title, "detail": detail}], "message": detail}


def api_error(status, detail, headers=None):
    return web.json_response(error_body(status, detail), status=status, headers=headers)


class Refused(Exception):
    def __init__(self, status, reason, public=None, headers=None):
        super().__init__(reason)
        self.status = status
        self.reason = reason
        self.public = public or reason
        self.headers = headers


def check_client_headers(headers, need_connection_id):
    """The reason a request lacks the client identification, or None."""
    client = headers.get("x-tandrel-client")
    if not client:
        return "missing x-tandrel-client header"
    ua = headers.get("user-agent")
    if not ua:
        return "missing user-agent header"
    if ua != "tandrel-" + client:
        return "user-agent %r is not \"tandrel-\" + x-tandrel-client %r" % (ua, client)
    if need_connection_id:
        cid = headers.get("x-connection-id")
        if not cid:
            return "missing x-connection-id header"
        if not UUID_RE.match(cid):
            return "x-connection-id %r is not a lower-case UUID" % cid
    return None


class Api:
    def __init__(self, svc):
        self.svc = svc

    def routes(self):
        r = web
        return [
            r.get("/v2/assets/{id}", self.wrap(self.lookup)),
            r.get("/v2/assets/{id}/children", self.wrap(self.children)),
            r.post("/v2/assets/{id}/children", self.wrap(self.create)),
            r.get("/v2/assets/{id}/tree", self.wrap(self.tree)),
            r.delete("/v2/batch/assets", self.wrap(self.batch_delete)),
            r.post("/v2/batch/assets/upload_status", self.wrap(self.upload_status)),
            r.post("/v2/search/library", self.wrap(self.search)),
            r.get("/v2/review_links/{id}/items/shared", self.wrap(self.review_items, auth="optional")),
            r.get("/v2/projects/{id}", self.wrap(self.project)),
            r.get("/v2/teams/{id}", self.wrap(self.team)),
            r.get("/v2/accounts/{id}", self.wrap(self.account)),
            r.post("/v2/auth/refresh_tokens/{token}/apply", self.wrap(self.refresh, auth="none")),
            r.post("/graphql", self.wrap(self.graphql)),
        ]

    # ----- common checks --------------------------------------------------

    def wrap(self, fn, auth="required"):
        async def handler(request):
            entry = request.get("log")
            allowed, rl_headers = self.svc.budget.spend()
            try:
                if not allowed:
                    raise Refused(429, "rate limit exceeded", "Rate limit exceeded")
                body = await self.check(request, auth)
                if entry is not None and self.svc.settings["log_bodies"]:
                    entry["body"] = body
                resp = await fn(request, body)
            except Refused as e:
                self.svc.refuse(entry, e.status, e.reason)
                resp = api_error(e.status, e.public, e.headers)
            except model.ModelError as e:
                self.svc.refuse(entry, e.status, e.message)
                resp = api_error(e.status, e.message)
            for k, v in rl_headers.items():
                resp.headers.setdefault(k, v)
            return resp
        return handler

    async def check(self, request, auth_mode):
        svc = self.svc
        h = request.headers
        if svc.settings["strict"]:
            reason = check_client_headers(h, need_connection_id=True)
            if reason:
                raise Refused(400, reason)
            accept = h.get("accept")
            if accept and "application/json" not in accept and "*/*" not in accept:
                raise Refused(406, "Accept %r does not allow application/json" % accept)
        authz = h.get("authorization")
        if auth_mode == "required" or (auth_mode == "optional" and authz):
            try:
                request["claims"] = svc.tokens.check_authorization(authz)
            except auth.TokenError as e:
                raise Refused(401, str(e), "Invalid or expired token")
        raw = await request.content.read(MAX_BODY + 1)
        if len(raw) > MAX_BODY:
            raise Refused(413, "body larger than %d bytes" % MAX_BODY)
        if request.get("log") is not None:
            request["log"]["body_bytes"] = len(raw)
        if not raw:
            return None
        ctype = h.get("content-type", "")
        if ctype.split(";")[0].strip().lower() != "application/json":
            raise Refused(415, "Content-Type %r is not application/json" % ctype)
        try:
            return json.loads(raw)
        except (ValueError, UnicodeDecodeError) as e:
            raise Refused(400, "body is not JSON: %s" % e, "Malformed JSON body")

    # ----- paging ---------------------------------------------------------

    def page_args(self, request, default_size):
        try:
            page = int(request.query.get("page", "1"))
            size = int(request.query.get("page_size", str(default_size)))
        except ValueError:
            raise Refused(400, "page and page_size must be integers")
        if page < 1 or size < 1:
            raise Refused(400, "page and page_size must be positive")
        return page, min(size, int(self.svc.settings["max_page_size"]))

    def link_url(self, request, page):
        raw_commas = self.svc.settings["link_raw_commas"]
        safe = "," if raw_commas else ""
        items, seen = [], False
        for k, v in request.query.items():
            if k == "page":
                v, seen = str(page), True
            items.append("%s=%s" % (urllib.parse.quote(k, safe=""), urllib.parse.quote(v, safe=safe)))
        if not seen:
            items.append("page=%d" % page)
        base = self.svc.base
        if self.svc.settings["link_scheme"] == "http":
            base = "http://" + base.split("://", 1)[1]
        return "%s%s?%s" % (base, request.path, "&".join(items))

    def paged(self, request, records, page, size):
        total = len(records)
        pages = max(1, -(-total // size))
        chunk = records[(page - 1) * size: page * size]
        links = ['<%s>; rel="first"' % self.link_url(request, 1)]
        if page > 1:
            links.append('<%s>; rel="prev"' % self.link_url(request, min(page - 1, pages)))
        if page < pages:
            links.append('<%s>; rel="next"' % self.link_url(request, page + 1))
        links.append('<%s>; rel="last"' % self.link_url(request, pages))
        headers = {"Link": ", ".join(links), "total": str(total), "total-pages": str(pages),
                   "page-number": str(page), "per-page": str(size)}
        return web.json_response(chunk, headers=headers)

    # ----- endpoints ------------------------------------------------------

    def _asset(self, asset_id):
        a = self.svc.model.live_asset(asset_id)
        if a is None:
            raise Refused(404, "no asset %s" % asset_id, "Not Found")
        return a

    async def lookup(self, request, body):
        a = self._asset(request.match_info["id"])
        include = request.query.get("include", "").split(",")
        return web.json_response(self.svc.asset_json(a, include_cover="cover_asset" in include))

    async def children(self, request, body):
        a = self._asset(request.match_info["id"])
        if a.type not in ("folder", "version_stack"):
            raise Refused(400, "asset %s is not a folder" % a.id)
        inc = request.query.get("include_deleted", "false")
        if inc not in ("true", "false"):
            raise Refused(400, "include_deleted must be true or false")
        sort = request.query.get("sort", "name,id")
        if sort not in ("name,id", "name", "id"):
            raise Refused(400, "unsupported sort %r" % sort)
        page, size = self.page_args(request, 50)
        kids = self.svc.model.children(a.id, include_deleted=(inc == "true"))
        if sort == "id":
            kids.sort(key=lambda k: k.id)
        return self.paged(request, [self.svc.asset_json(k) for k in kids], page, size)

    async def create(self, request, body):
        svc = self.svc
        parent = self._asset(request.match_info["id"])
        if parent.type != "folder":
            raise Refused(400, "parent %s is not a folder" % parent.id)
        if not isinstance(body, dict):
            raise Refused(400, "body must be a JSON object")
        name, kind = body.get("name"), body.get("type")
        if not isinstance(name, str) or not name:
            raise Refused(400, "name must be a non-empty string")
        if kind not in ("file", "folder"):
            raise Refused(400, "type must be \"file\" or \"folder\"")
        if "checksums" in body and not isinstance(body["checksums"], dict):
            raise Refused(400, "checksums must be an object")
        if kind == "file":
            size = body.get("filesize", 0)
            if not isinstance(size, int) or isinstance(size, bool) or size < 0:
                raise Refused(400, "filesize must be a non-negative integer")
            if not isinstance(body.get("filetype", ""), str):
                raise Refused(400, "filetype must be a string")
        proj = svc.model.projects.get(parent.project_id)
        if proj and proj.get("archived_at"):
            raise Refused(403, "project is archived")
        acc = svc.model.account_of_project(parent.project_id)
        if acc and (acc.get("unpaid_at") or acc.get("locked_at")):
            raise Refused(403, "account is unpaid or locked")
        a = svc.model.create_upload(parent.id, body)
        svc.broadcast_asset(svc.settings["created_event"], a)
        return web.json_response(svc.asset_json(a, upload_urls=True), status=201)

    async def tree(self, request, body):
        a = self._asset(request.match_info["id"])
        if a.type != "folder":
            raise Refused(400, "asset %s is not a folder" % a.id)
        try:
            depth = int(request.query.get("depth", "1"))
        except ValueError:
            raise Refused(400, "depth must be an integer")
        if not 1 <= depth <= 20:
            raise Refused(400, "depth must be between 1 and 20")
        levels = self.svc.model.tree(a.id, depth)
        return web.json_response({k: [self.svc.asset_json(x) for x in v] for k, v in levels.items()})

    async def batch_delete(self, request, body):
        if not isinstance(body, dict) or not isinstance(body.get("batch"), list):
            raise Refused(400, "body must be {\"batch\": [{\"id\": ...}, ...]}")
        ids = []
        for item in body["batch"]:
            if not isinstance(item, dict) or not isinstance(item.get("id"), str):
                raise Refused(400, "every batch entry must be {\"id\": string}")
            ids.append(item["id"])
        if not ids or len(ids) > 50:
            raise Refused(400, "a batch holds 1 to 50 ids, got %d" % len(ids))
        for aid in ids:
            self.svc.model.delete(aid)
        return web.Response(status=204)

    async def upload_status(self, request, body):
        if not isinstance(body, dict) or not isinstance(body.get("asset_ids"), list) \
                or not all(isinstance(x, str) for x in body["asset_ids"]):
            raise Refused(400, "body must hold \"asset_ids\": [string, ...]")
        size = body.get("page_size", 50)
        if not isinstance(size, int) or size < 1:
            raise Refused(400, "page_size must be a positive integer")
        page, _ = self.page_args(request, size)
        size = min(size, int(self.svc.settings["max_page_size"]))
        recs = [self.svc.asset_json(self.svc.model.assets[i]) for i in body["asset_ids"]
                if i in self.svc.model.assets]
        return self.paged(request, recs, page, size)

    async def search(self, request, body):
        if not isinstance(body, dict):
            raise Refused(400, "body must be a JSON object")
        q = body.get("q", "")
        if not isinstance(q, str):
            raise Refused(400, "q must be a string")
        flt = body.get("filter", {})
        if not isinstance(flt, dict):
            raise Refused(400, "filter must be an object")
        size = body.get("page_size", 50)
        page = body.get("page", 1)
        if not isinstance(size, int) or size < 1 or not isinstance(page, int) or page < 1:
            raise Refused(400, "page and page_size must be positive integers")
        found = self.svc.model.search(q, body)
        chunk = found[(page - 1) * size: page * size]
        return web.json_response([self.svc.asset_json(a) for a in chunk])

    async def review_items(self, request, body):
        link_id = request.match_info["id"]
        link = self.svc.model.review_links.get(link_id)
        hid = request.headers.get("x-review-link-id")
        if hid is None:
            raise Refused(400, "missing x-review-link-id header")
        if link is None:
            raise Refused(404, "no review link %s" % link_id, "Not Found")
        if hid != link_id:
            raise Refused(403, "x-review-link-id does not name this link", "Forbidden")
        if link["password"] is not None and request.headers.get("x-password") != link["password"]:
            raise Refused(403, "wrong or missing x-password", "Invalid password")
        page, size = self.page_args(request, 50)
        items = []
        for aid in link["asset_ids"]:
            a = self.svc.model.live_asset(aid)
            if a is not None:
                items.append({"id": "item-" + aid, "asset": self.svc.asset_json(a, include_cover=True)})
        items.extend({"id": "item-empty-%d" % i, "asset": None} for i in range(link["empty_items"]))
        return self.paged(request, items, page, size)

    async def project(self, request, body):
        p = self.svc.model.projects.get(request.match_info["id"])
        if p is None:
            raise Refused(404, "no project %s" % request.match_info["id"], "Not Found")
        return web.json_response(p)

    async def team(self, request, body):
        t = self.svc.model.teams.get(request.match_info["id"])
        if t is None:
            raise Refused(404, "no team %s" % request.match_info["id"], "Not Found")
        return web.json_response(t)

    async def account(self, request, body):
        a = self.svc.model.accounts.get(request.match_info["id"])
        if a is None:
            raise Refused(404, "no account %s" % request.match_info["id"], "Not Found")
        return web.json_response(a)

    async def refresh(self, request, body):
        svc = self.svc
        if svc.refresh_failures:
            status, fail_body = svc.refresh_failures.pop(0)
            raise Refused(status, "refresh failure switched on",
                          fail_body if isinstance(fail_body, str) else "refresh refused")
        token = request.match_info["token"]
        mode = svc.settings["refresh"]
        try:
            user, new_refresh = svc.tokens.rotate(token, rotate=(mode == "rotate"))
        except auth.TokenError:
            raise Refused(401, "unknown refresh token", "Invalid refresh token")
        headers = {}
        if mode != "no_authorization":
            headers["authorization"] = "Bearer " + svc.tokens.issue_access(user)
        if new_refresh:
            headers["x-refresh-token"] = new_refresh
        if mode == "json_body":
            return web.json_response({"ok": True}, headers=headers)
        return web.Response(status=204, headers=headers)

    async def graphql(self, request, body):
        if not isinstance(body, dict) or not isinstance(body.get("query"), str):
            raise Refused(400, "body must hold a GraphQL \"query\"")
        if body.get("operationName") != "GetAssets":
            return web.json_response({"data": None, "errors": [
                {"message": "unknown operation %r" % body.get("operationName")}]})
        v = body.get("variables") or {}
        pag = v.get("pagination") or {}
        folder = self.svc.model.live_asset(v.get("folderAssetId") or "")
        number, size = pag.get("pageNumber", 1), pag.get("pageSize", 50)
        if folder is None:
            return web.json_response({"data": None, "errors": [{"message": "asset not found"}]})
        if not isinstance(number, int) or not isinstance(size, int) or number < 1 or size < 1:
            return web.json_response({"data": None, "errors": [{"message": "bad pagination"}]})
        kids = self.svc.model.children(folder.id)
        pages = max(1, -(-len(kids) // size))
        chunk = kids[(number - 1) * size: number * size]
        result = [{"id": k.id, "index": k.index, "name": k.name,
                   "insertedAt": model.rfc3339(k.inserted_at), "creator": {"name": "Emulator"}}
                  for k in chunk]
        return web.json_response({"data": {"assetChildren": {
            "pagination": {"pageNumber": number, "pageSize": size, "totalCount": len(kids),
                           "totalPages": pages},
            "result": result}}})
