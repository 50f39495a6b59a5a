"""Object bytes kept by another web server (nginx in the benchmarks) instead of this process.

With the settings `storage_base_url` (for example http://127.0.0.1:8080) and `storage_root` (the
folder that server serves at that URL, accepting PUT), the records hand out URLs on that server:
  - download URLs for every stored object whose file lies under `storage_root` (seed a folder
    inside it, or let uploads assemble there); other objects keep this server's URLs;
  - part upload URLs <base>/uploads/<asset id>/<part index>, so that each part lands as the file
    <root>/uploads/<asset id>/<part index>.
The other server writes a part under a temporary name and renames it into place, so a part file
that exists is complete. A poll of the uploads folder notices the parts and hands each finished
upload to the usual assembly, which writes the object to <root>/<key>. Query strings carry the
usual signature members, which the other server ignores.
"""

import asyncio
import os
import shutil
import urllib.parse

import service  # noqa: F401  (only service.log, at run time: service imports this module)

POLL_SECONDS = 0.01


class ExternalStorage:
    def __init__(self, svc):
        self.svc = svc
        self.task = None

    @property
    def base(self):
        return self.svc.settings.get("storage_base_url", "").rstrip("/")

    @property
    def root(self):
        return os.path.abspath(self.svc.settings.get("storage_root") or "/nonexistent")

    def active(self):
        return bool(self.svc.settings.get("storage_base_url")) and \
            bool(self.svc.settings.get("storage_root"))

    def url(self, method, key, ttl):
        """The URL on the other server for `key`, or None where this server keeps serving it."""
        if method == "PUT" and key.startswith("uploads/"):
            rel = key
        else:
            obj = self.svc.model.objects.get(key)
            if obj is None:
                return None
            rel = os.path.relpath(os.path.abspath(obj.path), self.root)
            if rel.startswith(".."):
                return None
        path = "/" + urllib.parse.quote(rel)
        return self.svc.signer.sign(self.base, method, key, ttl, path=path)

    def object_path(self, key):
        path = os.path.join(self.root, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    def start(self):
        """Starts the poll for parts when the settings name another server (needs the loop)."""
        if not self.active() or (self.task is not None and not self.task.done()):
            return
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return
        self.task = self.svc.spawn(self._poll())

    async def _poll(self):
        while self.active():
            try:
                self._scan()
            except OSError as e:
                service.log("polling the uploads folder: %s" % e)
            await asyncio.sleep(POLL_SECONDS)

    def _scan(self):
        m = self.svc.model
        uploads = os.path.join(self.root, "uploads")
        if not os.path.isdir(uploads):
            return
        for entry in os.scandir(uploads):
            up = m.uploads.get(entry.name)
            if up is None or up.state != "open":
                # Parts of a finished upload (or sent after it): the store has dropped them.
                if up is not None and up.state == "done":
                    shutil.rmtree(entry.path, ignore_errors=True)
                continue
            # Only new parts are looked at: a part sent again has the same range, so the same size.
            new = False
            for part in os.scandir(entry.path):
                if part.name.isdigit() and int(part.name) < up.parts_total and \
                        int(part.name) not in up.parts:
                    up.parts[int(part.name)] = (part.path, part.stat().st_size)
                    new = True
            if new:
                self.svc.part_arrived(entry.name)
