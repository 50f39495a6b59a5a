"""In-memory records of the emulated service and the objects behind them.

Holds accounts, teams, projects, assets, review links and stored objects. Byte
content always lives in files (in the data folder, or in place for seeded
media); records only name them. Every public record is produced by a `*_json`
method in the member order the service uses.
"""

import datetime
import mimetypes
import os
import random
import threading
import time
import uuid

import xxh64

MIB = 1024 * 1024
MIN_PART = 5 * MIB          # smallest non-last multipart part the store accepts
PART_TARGET = 10 * MIB      # part size the store aims for when cutting a file
MAX_PARTS = 10000
PROXY_RESOLUTIONS = ("h264_360", "h264_540", "h264_720", "h264_1080_best", "h264_2160")


def new_id():
    return str(uuid.uuid4())


def rfc3339(ts):
    if ts is None:
        return None
    dt = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc)
    return dt.strftime("%Y-%m-%dT%H:%M:%S.%f") + "Z"


def part_count(size):
    """Number of upload URLs for a file, as a multipart store would pick it.

    Parts aim at PART_TARGET bytes; with n = ceil(size / PART_TARGET) every
    part but the last is at least PART_TARGET / 2 = 5 MiB, which the store
    requires, and the count never exceeds the store's limit of 10000.
    """
    if size <= PART_TARGET:
        return 1
    n = -(-size // PART_TARGET)
    return min(n, MAX_PARTS)


class ModelError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class StoredObject:
    """One object of the store: a file on disk with its size and type."""

    def __init__(self, path, size, content_type, owned, xx_hash=None):
        self.path = path
        self.size = size
        self.content_type = content_type
        self.owned = owned          # lives in the data folder (removed on reset)
        self.xx_hash = xx_hash
        self.etag = '"%s"' % uuid.uuid4().hex
        self.mtime = time.time()


class Upload:
    """The multipart upload behind a file asset's upload URLs."""

    def __init__(self, parts_total):
        self.parts_total = parts_total
        self.parts = {}             # index -> (path, size)
        self.state = "open"         # open, assembling, done


class Asset:
    def __init__(self, **kw):
        self.id = kw.get("id") or new_id()
        self.type = kw.get("type", "file")
        self.name = kw.get("name", "")
        self.parent_id = kw.get("parent_id", "")
        self.project_id = kw.get("project_id", "")
        self.filesize = int(kw.get("filesize", 0) or 0)
        self.filetype = kw.get("filetype", "")
        self.frames = int(kw.get("frames", 0) or 0)
        self.includes = list(kw.get("includes") or [])
        self.is_session_watermarked = bool(kw.get("is_session_watermarked", False))
        self.withhold_original = bool(kw.get("withhold_original", self.is_session_watermarked))
        self.private = bool(kw.get("private", False))
        self.status = kw.get("status", "")
        self.upload_completed_at = kw.get("upload_completed_at")
        self.upload_failed_at = kw.get("upload_failed_at")
        self.xx_hash = kw.get("xx_hash", "")
        self.object_key = kw.get("object_key", "")
        self.image_full_key = kw.get("image_full_key", "")
        self.proxies = dict(kw.get("proxies") or {})      # resolution -> object key
        self.cover_id = kw.get("cover_id", "")
        self.inserted_at = time.time()
        self.updated_at = self.inserted_at
        self.deleted_at = None
        self.index = 0

    def touch(self):
        self.updated_at = time.time()


class Model:
    def __init__(self, data_dir):
        self.data_dir = data_dir
        self.lock = threading.Lock()    # guards objects written by worker threads
        self.reset()

    def reset(self):
        self.accounts = {}
        self.teams = {}
        self.projects = {}
        self.assets = {}
        self.review_links = {}
        self.objects = {}
        self.uploads = {}
        self.pending = 0                # background jobs (hashing, assembly) in flight
        objdir = os.path.join(self.data_dir, "objects")
        os.makedirs(objdir, exist_ok=True)
        os.makedirs(os.path.join(self.data_dir, "parts"), exist_ok=True)

    # ----- accounts, teams, projects -------------------------------------

    def add_account(self, fields):
        acc = {
            "archived_storage": 0, "deleted_at": None, "delinquent_at": fields.get("delinquent_at"),
            "display_name": fields.get("display_name", "Emulated Account"),
            "id": fields.get("id") or new_id(), "inserted_at": rfc3339(time.time()),
            "lifetime_file_count": int(fields.get("lifetime_file_count", 0)),
            "locked_at": fields.get("locked_at"), "owner_id": fields.get("owner_id", new_id()),
            "plan": {
                "deleted_at": None, "enterprise": bool(fields.get("enterprise", False)),
                "id": new_id(), "inserted_at": rfc3339(time.time()),
                "lifetime_file_limit": int(fields.get("lifetime_file_limit", 0)),
                "updated_at": rfc3339(time.time()),
            },
            "storage": int(fields.get("storage", 0)),
            "subscription": {
                "account_id": "", "cancelled_at": None, "deleted_at": None, "id": new_id(),
                "inserted_at": rfc3339(time.time()), "total_archived_storage_limit": 0,
                "total_lifetime_file_limit": int(fields.get("lifetime_file_limit", 0)),
                "total_storage_limit": int(fields.get("total_storage_limit", 0)),
                "updated_at": rfc3339(time.time()),
            },
            "unpaid_at": fields.get("unpaid_at"), "updated_at": rfc3339(time.time()),
        }
        acc["subscription"]["account_id"] = acc["id"]
        self.accounts[acc["id"]] = acc
        return acc

    def update_account(self, account_id, changes):
        acc = self.accounts.get(account_id)
        if acc is None:
            raise ModelError(404, "no account %s" % account_id)
        for key, value in changes.items():
            if key in ("enterprise", "lifetime_file_limit"):
                acc["plan"][key] = value
            elif key == "total_storage_limit":
                acc["subscription"][key] = value
            elif key != "id":
                acc[key] = value
        return acc

    def add_team(self, fields):
        account_id = fields.get("account_id") or self.add_account({})["id"]
        team = {
            "account_id": account_id, "creator_id": new_id(), "deleted_at": None,
            "id": fields.get("id") or new_id(), "inserted_at": rfc3339(time.time()),
            "name": fields.get("name", "Emulated Team"), "team_image": "",
            "updated_at": rfc3339(time.time()),
        }
        self.teams[team["id"]] = team
        return team

    def add_project(self, fields):
        team_id = fields.get("team_id") or self.add_team({"account_id": fields.get("account_id")})["id"]
        if team_id not in self.teams:
            raise ModelError(400, "unknown team %s" % team_id)
        pid = fields.get("id") or new_id()
        root = Asset(type="folder", name=fields.get("name", "Project"), project_id=pid,
                     parent_id=pid, private=bool(fields.get("private", False)))
        self.assets[root.id] = root
        now = rfc3339(time.time())
        proj = {
            "archive_status": fields.get("archive_status", ""), "archived_at": fields.get("archived_at"),
            "archived_file_count": 0, "archived_storage": int(fields.get("archived_storage", 0)),
            "collaborator_count": 1, "deleted_at": None, "description": "",
            "file_count": 0, "folder_count": 0, "id": pid, "ignore_archive": False,
            "inserted_at": now, "invite_url": "", "name": fields.get("name", "Project"),
            "owner_id": new_id(), "private": bool(fields.get("private", False)),
            "read_only": False, "root_asset_id": root.id, "shared": False,
            "storage": int(fields.get("storage", 0)), "team_id": team_id, "updated_at": now,
        }
        self.projects[pid] = proj
        return proj

    def account_of_project(self, project_id):
        proj = self.projects.get(project_id)
        team = self.teams.get(proj["team_id"]) if proj else None
        return self.accounts.get(team["account_id"]) if team else None

    # ----- assets -----------------------------------------------------------

    def live_asset(self, asset_id):
        a = self.assets.get(asset_id)
        if a is None or a.deleted_at is not None:
            return None
        return a

    def children(self, folder_id, include_deleted=False):
        # A snapshot: seeding runs in worker threads while the loop lists.
        kids = [a for a in list(self.assets.values())
                if a.parent_id == folder_id and a.id != folder_id
                and (include_deleted or a.deleted_at is None)]
        kids.sort(key=lambda a: (a.name, a.id))
        return kids

    def add_folder(self, parent_id, name, **kw):
        parent = self._parent(parent_id)
        f = Asset(type="folder", name=name, parent_id=parent.id, project_id=parent.project_id,
                  private=parent.private, **kw)
        self.assets[f.id] = f
        return f

    def _parent(self, parent_id):
        parent = self.live_asset(parent_id)
        if parent is None:
            raise ModelError(404, "no asset %s" % parent_id)
        if parent.type not in ("folder", "version_stack"):
            raise ModelError(400, "asset %s is not a folder" % parent_id)
        return parent

    def add_object(self, key, obj):
        with self.lock:
            old = self.objects.get(key)
            self.objects[key] = obj
        if old is not None and old.owned and old.path != obj.path:
            _unlink(old.path)

    def object_path(self, key):
        return os.path.join(self.data_dir, "objects", key.replace("/", "_"))

    def write_content(self, key, fields, content_type):
        """Store the bytes that seed fields describe under `key`; returns the object.

        Seed fields: "source" (a local file served in place), "content" (text),
        "content_b64" (bytes), or "size" with an optional "fill_seed"
        (deterministic generated bytes, written in blocks). Runs in a worker
        thread for big sizes.
        """
        if fields.get("source"):
            path = os.path.abspath(fields["source"])
            size = os.path.getsize(path)
            obj = StoredObject(path, size, content_type, owned=False,
                               xx_hash=xxh64.hash_file(path) if fields.get("hash", True) else None)
            self.add_object(key, obj)
            return obj
        path = self.object_path(key)
        hasher = xxh64.Hasher()
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            if "content_b64" in fields or "content" in fields:
                if "content_b64" in fields:
                    import base64
                    data = base64.b64decode(fields["content_b64"])
                else:
                    data = fields["content"].encode("utf-8")
                f.write(data)
                hasher.update(data)
            else:
                remaining = int(fields.get("size", 0))
                rng = random.Random(fields.get("fill_seed", key))
                base = bytearray(rng.randbytes(MIB))
                block_no = 0
                while remaining > 0:
                    base[0:8] = block_no.to_bytes(8, "little")
                    chunk = bytes(base[:min(MIB, remaining)])
                    f.write(chunk)
                    hasher.update(chunk)
                    remaining -= len(chunk)
                    block_no += 1
        os.replace(tmp, path)
        obj = StoredObject(path, os.path.getsize(path), content_type, owned=True,
                           xx_hash=hasher.hexdigest())
        self.add_object(key, obj)
        return obj

    def add_file(self, parent_id, name, fields):
        """A fully uploaded file asset; seed fields as for write_content plus record fields."""
        parent = self._parent(parent_id)
        filetype = fields.get("filetype") or mimetypes.guess_type(name)[0] or "application/octet-stream"
        includes = fields.get("includes")
        if includes is None:
            includes = [k for k in ("video", "image", "audio") if filetype.startswith(k + "/")]
        a = Asset(type="file", name=name, parent_id=parent.id, project_id=parent.project_id,
                  filetype=filetype, includes=includes, private=parent.private,
                  is_session_watermarked=fields.get("watermarked", False),
                  withhold_original=fields.get("withhold_original", fields.get("watermarked", False)),
                  frames=fields.get("frames", 0), id=fields.get("id"))
        a.object_key = "objects/%s/original" % a.id
        obj = self.write_content(a.object_key, fields, filetype)
        a.filesize = obj.size if fields.get("filesize") is None else int(fields["filesize"])
        a.xx_hash = fields.get("xx_hash", obj.xx_hash or "")
        if fields.get("uploaded", True):
            a.upload_completed_at = time.time()
            a.status = fields.get("status", "uploaded")
        else:
            a.status = fields.get("status", "created")
        if fields.get("upload_failed"):
            a.upload_failed_at = time.time()
        for res, pspec in (fields.get("proxies") or {}).items():
            key = "objects/%s/%s" % (a.id, res)
            self.write_content(key, pspec, "video/mp4")
            a.proxies[res] = key
        if fields.get("image_full"):
            a.image_full_key = "objects/%s/image_full" % a.id
            self.write_content(a.image_full_key, fields["image_full"], "image/jpeg")
        self.assets[a.id] = a
        return a

    def add_version_stack(self, parent_id, name, versions):
        """A stack whose last version is the cover; versions are file specs."""
        parent = self._parent(parent_id)
        stack = Asset(type="version_stack", name=name, parent_id=parent.id,
                      project_id=parent.project_id, private=parent.private)
        self.assets[stack.id] = stack
        for i, v in enumerate(versions):
            f = self.add_file(stack.id, v.get("name", name), v)
            f.index = i
            stack.cover_id = f.id
        return stack

    def create_upload(self, parent_id, body):
        parent = self._parent(parent_id)
        name = body["name"]
        if body["type"] == "folder":
            f = Asset(type="folder", name=name, parent_id=parent.id, project_id=parent.project_id,
                      private=parent.private)
            self.assets[f.id] = f
            return f
        size = body.get("filesize") or 0
        filetype = body.get("filetype") or "application/octet-stream"
        a = Asset(type="file", name=name, parent_id=parent.id, project_id=parent.project_id,
                  filesize=size, filetype=filetype, private=parent.private, status="created",
                  includes=[k for k in ("video", "image", "audio") if filetype.startswith(k + "/")])
        a.object_key = "objects/%s/original" % a.id
        self.assets[a.id] = a
        self.uploads[a.id] = Upload(part_count(size))
        acc = self.account_of_project(a.project_id)
        if acc is not None:
            acc["lifetime_file_count"] += 1
        return a

    def tree(self, folder_id, depth):
        """Levels of a folder's tree: "0" holds the folder, "n" the assets n levels down."""
        root = self.live_asset(folder_id)
        levels = {"0": [root]}
        current = [root]
        for level in range(1, depth + 1):
            nxt = []
            for f in current:
                if f.type == "folder":
                    nxt.extend(self.children(f.id))
            if not nxt:
                break
            levels[str(level)] = nxt
            current = nxt
        return levels

    def delete(self, asset_id):
        a = self.assets.get(asset_id)
        if a is None or a.deleted_at is not None:
            return False
        a.deleted_at = time.time()
        a.touch()
        return True

    def search(self, query, options):
        q = (query or "").lower()
        project_id = options.get("project_id")
        flt = options.get("filter") or {}
        out = []
        for a in sorted(list(self.assets.values()), key=lambda a: (a.name, a.id)):
            if a.deleted_at is not None and not options.get("include_deleted"):
                continue
            if project_id and a.project_id != project_id:
                continue
            if a.parent_id == a.project_id:      # project roots are not search results
                continue
            if flt.get("type") and a.type != flt["type"]:
                continue
            if q and q not in a.name.lower():
                continue
            out.append(a)
        return out

    def add_review_link(self, fields):
        link = {
            "id": fields.get("id") or new_id(),
            "password": fields.get("password"),
            "asset_ids": list(fields.get("asset_ids") or []),
            "empty_items": int(fields.get("empty_items", 0)),
        }
        for aid in link["asset_ids"]:
            if aid not in self.assets:
                raise ModelError(400, "unknown asset %s" % aid)
        self.review_links[link["id"]] = link
        return link

    # ----- seeding a local folder tree -------------------------------------

    def seed_dir(self, root, name=None, hash_inline=False):
        """Mirror a local folder as a project; files are served in place.

        Returns (project, list of (asset, path) still to hash).
        """
        root = os.path.abspath(root)
        proj = self.add_project({"name": name or os.path.basename(root.rstrip("/")) or "media"})
        folder_ids = {root: proj["root_asset_id"]}
        to_hash = []
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            parent = folder_ids[dirpath]
            for d in dirnames:
                if d.startswith("."):
                    continue
                folder_ids[os.path.join(dirpath, d)] = self.add_folder(parent, d).id
            dirnames[:] = [d for d in dirnames if not d.startswith(".")]
            for fn in sorted(filenames):
                if fn.startswith("."):
                    continue
                path = os.path.join(dirpath, fn)
                if not os.path.isfile(path):
                    continue
                a = self.add_file(parent, fn, {"source": path, "hash": hash_inline})
                if not hash_inline:
                    to_hash.append((a, path))
        return proj, to_hash


def _unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass
