"""What must hold after every soak run, whatever faults it met.

The promise checked: every file asked for is either byte-identical where it went and reported
"verified" or "complete", or reported failed (state "error", its reason in the job log) or
canceled; every job ends with a final job-progress; no asset stays at the service for a file
that failed or was canceled before all its bytes were up; no hidden partial download, stray
file, process, thread or descriptor is left behind; the helper's memory stays under a fixed
bound.

API (every check adds what it finds to a `Violations`, so one run reports all it broke):

    v = Violations()
    out = JobOutcome.from_events(job_id, events, log_path)   # what the host saw of one job
    check_final_progress(v, out)
    check_refused(v, out, messages)                          # a job that did not start
    check_upload(v, out, sources, assets, folder_id)         # sources: {path: Digest}
    check_download(v, out, expected, before, dest)           # expected: {asset_id: Digest}
    check_no_partials(v, root)
    check_resources(v, samples, rss_bound)                   # samples: [Sample]
    check_process_gone(v, pid, binary, state_dir)
    v.raise_if_any()                                         # AssertionError listing them all
"""

import collections
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "emulator"))
import xxh64  # noqa: E402

DONE_STATES = ("verified", "complete")
ENDED_STATES = DONE_STATES + ("error", "canceled")

Digest = collections.namedtuple("Digest", "size xx_hash")
# One look at the helper process: open descriptors, threads, resident and peak memory (bytes).
Sample = collections.namedtuple("Sample", "label fds threads rss peak_rss fd_kinds")


def digest_of(path):
    """The size and xxHash64 of a local file, or None when there is no regular file there."""
    try:
        if not os.path.isfile(path) or os.path.islink(path):
            return None
        return Digest(os.path.getsize(path), xxh64.hash_file(path))
    except OSError:
        return None


def snapshot(root):
    """{path: Digest} of every regular file under root (empty when root does not exist)."""
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            out[path] = digest_of(path)
    return out


class Violations:
    def __init__(self):
        self.items = []

    def add(self, text):
        self.items.append(text)

    def raise_if_any(self, limit=40):
        if self.items:
            shown = self.items[:limit]
            more = len(self.items) - len(shown)
            raise AssertionError("%d broken invariant(s):\n  %s%s" % (
                len(self.items), "\n  ".join(shown), "\n  ... %d more" % more if more else ""))


class JobOutcome:
    """A job as its progress events and its log tell it."""

    def __init__(self, job_id, finals, items, log_text):
        self.job_id = job_id
        self.finals = finals       # every job-progress with isComplete or isCanceled, in order
        self.items = items         # {key: the last track-file-progress of the item}
        self.log_text = log_text
        self.by_path = {d["path"]: d for d in items.values()}
        self.by_asset = {d["assetId"]: d for d in items.values() if d.get("assetId")}
        self.refused = False  # set by whoever saw the job's response carry an error

    @classmethod
    def from_events(cls, job_id, events, log_path=None):
        finals, items, last, failed_folders = [], {}, None, {}
        for e in events:
            data = e.get("data")
            if not isinstance(data, dict) or data.get("jobId") != job_id:
                continue
            if e["type"] == "job-progress":
                last = data
                if data.get("isComplete") or data.get("isCanceled"):
                    finals.append(data)
            elif e["type"] == "track-file-progress" and data.get("isFolder"):
                if data.get("state") == "error":
                    failed_folders[data.get("assetId")] = data
            elif e["type"] == "track-file-progress":
                if data.get("state") == "error" and data.get("assetId"):
                    failed_folders[data["assetId"]] = data  # a folder may be reported as a file
                # Uploads name items by local path (an asset comes later), downloads by asset.
                key = data.get("assetId") or data.get("path")
                if data.get("transferType") == "upload":
                    key = data.get("path")
                items[key] = data
        log_text = ""
        if log_path:
            try:
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    log_text = f.read()
            except OSError:
                log_text = None
        out = cls(job_id, finals, items, log_text)
        out.last_progress = last
        out.failed_folders = failed_folders  # {folder asset ID: its progress}
        return out

    @property
    def final(self):
        return self.finals[-1] if self.finals else None

    @property
    def canceled(self):
        return bool(self.final and self.final.get("isCanceled"))

    def logged_failure(self, path):
        """Whether the job log names the item's failure with a reason."""
        if not self.log_text:
            return False
        lines = self.log_text.splitlines()
        for i, line in enumerate(lines):
            if "Failed" in line and line.rstrip().endswith("| " + path) and i + 1 < len(lines) \
                    and lines[i + 1].startswith("[ERROR] ") and lines[i + 1][8:].strip():
                return True
        return False


def check_final_progress(v, out):
    """The job ended with a final job-progress whose counts add up."""
    if out.final is None:
        v.add("job %s: no final job-progress (last: %s)" % (out.job_id, out.last_progress))
        return
    if out.last_progress is not out.final:
        v.add("job %s: a job-progress came after its final one: %s" % (
            out.job_id, out.last_progress))
    stats = out.final.get("stats", {})
    if out.final.get("isComplete") and not out.canceled:
        ended = sum(stats.get(k, 0) for k in ("complete", "verified", "error", "canceled"))
        if ended != stats.get("total"):
            v.add("job %s: complete with %d of %d items ended: %s" % (
                out.job_id, ended, stats.get("total", -1), stats))
    if out.log_text is None:
        v.add("job %s: the job log cannot be read" % out.job_id)


def check_refused(v, out, messages):
    """A job whose response carried an error (it could not start: its items are not reported
    one by one): the host got a failure notice whose reason the job log holds too. What it
    left behind is checked as for any job (no asset, no file: nothing arrived)."""
    texts = [m.get("message", "") for m in messages
             if m.get("type") == "error" and m.get("title", "").endswith("failed")]
    logged = [t for t in texts for line in t.splitlines()
              if len(line) > 12 and out.log_text and
              line.removeprefix("Aborting download. ") in out.log_text]
    if not logged:
        v.add("job %s did not start, and no failure notice gives the reason its log holds" %
              out.job_id)


def _check_not_done(v, out, key, item):
    """An item that did not arrive: failed with its reason, or canceled."""
    state = item["state"] if item else None
    if state == "error":
        if not out.logged_failure(item["path"]):
            v.add("job %s: %s failed without its reason in the job log" % (out.job_id, key))
    elif state == "canceled" or (state is None and (out.canceled or out.refused)):
        pass
    else:
        v.add("job %s: %s ended %s" % (out.job_id, key, "unreported" if state is None
                                       else "in state %r" % state))


def check_upload(v, out, sources, assets, folder_id):
    """Every source file is at the service byte for byte (and reported so), or failed or
    canceled with no asset of it left; the destination folder holds no other file asset."""
    by_id = {a["id"]: a for a in assets}
    kept = set()
    for path, want in sorted(sources.items()):
        item = out.by_path.get(path)
        asset = by_id.get(item.get("assetId")) if item else None
        live = asset is not None and not asset["deleted"]
        arrived = live and asset["object"] is not None and \
            Digest(asset["object"]["size"], asset["object"]["xx_hash"]) == want
        if item and item["state"] in DONE_STATES:
            if not arrived:
                v.add("job %s: %s reported %s, but the service has %s" % (
                    out.job_id, path, item["state"], asset and asset["object"]))
            kept.add(item["assetId"])
            continue
        _check_not_done(v, out, path, item)
        if live and item and item["state"] == "canceled" and arrived:
            kept.add(asset["id"])  # canceled with every byte up: the asset may stay
        elif live:
            v.add("job %s: %s %s, but its asset %s was left at the service" % (
                out.job_id, path, item["state"] if item else "unreported", asset["id"]))
    for a in files_under(assets, folder_id):
        if a["id"] not in kept:
            v.add("job %s: the service keeps the asset %s (%s) that no arrived file has" % (
                out.job_id, a["id"], a["name"]))


def ancestors_of(assets):
    """{asset ID: the IDs of the folders above it}, from a project's asset listing."""
    parent = {a["id"]: a["parent_id"] for a in assets}
    out = {}
    for a in assets:
        chain, p = [], parent.get(a["id"])
        while p in parent and len(chain) < 64:
            chain.append(p)
            p = parent[p]
        out[a["id"]] = chain
    return out


def files_under(assets, folder_id):
    children = collections.defaultdict(list)
    for a in assets:
        if not a["deleted"]:
            children[a["parent_id"]].append(a)
    stack, out = [folder_id], []
    while stack:
        for a in children.get(stack.pop(), []):
            if a["type"] == "folder":
                stack.append(a["id"])
            else:
                out.append(a)
    return out


def check_download(v, out, expected, before, dest, removed_ok=False, ancestors=None):
    """Every asset asked for is at its reported path byte for byte, or failed or canceled with
    nothing at the destination changed for it; no other file appeared there (logs aside). A
    file inside a folder whose listing failed (a failed folder item, its reason in the job log:
    `ancestors` gives each asset's folder IDs) is reported by that failure.
    `removed_ok`: an "overwrite" of a folder removes the old folder first, by design, so a file
    of it that then does not arrive may be gone (but never changed)."""
    reported = set()
    for asset_id, want in sorted(expected.items()):
        item = out.by_asset.get(asset_id)
        if item and item["state"] in DONE_STATES:
            got = digest_of(item["path"])
            reported.add(item["path"])
            if got != want:
                v.add("job %s: %s reported %s at %s, which holds %s, not %s" % (
                    out.job_id, asset_id, item["state"], item["path"], got, want))
            continue
        folder = next((out.failed_folders[f] for f in (ancestors or {}).get(asset_id, ())
                       if f in out.failed_folders), None)
        if item is None and folder is not None:
            item = folder  # the folder's failure is the file's
        _check_not_done(v, out, asset_id, item)
        if item is not folder and item and item.get("path") and os.path.isabs(item["path"]):
            now = digest_of(item["path"])
            if now != before.get(item["path"]) and not (removed_ok and now is None):
                v.add("job %s: %s %s, but %s changed" % (out.job_id, asset_id, item["state"],
                                                        item["path"]))
    now = snapshot(dest)
    if not removed_ok:
        for path, was in before.items():
            if path not in now and path not in reported:
                v.add("job %s: %s was removed" % (out.job_id, path))
    for path, got in now.items():
        if path in reported or path.endswith(".log") or "/ascmhl/" in path:
            continue
        if before.get(path) != got:
            v.add("job %s: %s appeared or changed without a file reported there" % (
                out.job_id, path))


def check_no_partials(v, root):
    for folder, _, files in os.walk(root):
        for name in files:
            if name.startswith(".tandrel-") and name.endswith(".download"):
                v.add("a hidden partial file was left: %s" % os.path.join(folder, name))


def check_resources(v, samples, rss_bound, fd_slack=24, thread_slack=4):
    """`samples`: the helper at work and at rest (idle task threads ended: labels with "at
    rest"). Peak memory stays under the bound; no descriptor of a deleted file (a removed
    journal, lock or partial file that something still holds) is open; at rest at the end the
    threads and descriptors have not grown beyond a slack since the first rest (long-lived
    threads start and the HTTP connection cache fills up during the first round; a leak grows
    them with every round)."""
    for s in samples:
        if s.peak_rss > rss_bound:
            v.add("peak RSS %d MiB at %s exceeds %d MiB" % (s.peak_rss >> 20, s.label,
                                                             rss_bound >> 20))
        for kind in s.fd_kinds:
            if kind.endswith(" (deleted)"):
                v.add("%s: a descriptor of a deleted file is open: %s" % (s.label, kind[5:]))
    rests = [s for s in samples if "at rest" in s.label]
    if len(rests) < 2:
        return
    first, last = rests[0], rests[-1]
    if last.threads > first.threads + thread_slack:
        v.add("threads at rest grew from %d (%s) to %d (%s)" % (
            first.threads, first.label, last.threads, last.label))
    if last.fds > first.fds + fd_slack:
        v.add("open descriptors at rest grew from %d (%s) to %d (%s)" % (
            first.fds, first.label, last.fds, last.label))


# Task threads idle this long end (the pool's idle lifetime, 30 s, and a margin).
REST_SECONDS = 33


def sample_at_rest(pid, label):
    """A Sample after the helper had no work for long enough that its idle task threads ended."""
    time.sleep(REST_SECONDS)
    return sample_process(pid, label)


def sample_process(pid, label):
    """A Sample of a running process, from /proc."""
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    kib = lambda key: int(status.get(key, "0 kB").split()[0]) * 1024  # noqa: E731
    kinds = collections.Counter()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        kinds[target.split(":")[0] if ":" in target else "file " + target] += 1
    return Sample(label, sum(kinds.values()), int(status["Threads"]), kib("VmRSS"),
                  kib("VmHWM"), dict(sorted(kinds.items())))


def check_process_gone(v, pid, binary, state_dir):
    """No process of this run's helper binary and state folder is left."""
    if os.path.exists("/proc/%d" % pid):
        v.add("the helper (pid %d) is still running after it exited" % pid)
    real = os.path.realpath(binary)
    marker = ("TANDREL_STATE_DIR=%s" % state_dir).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) != real:
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker in f.read().split(b"\0"):
                    v.add("a helper process of this run is left: pid %s" % entry)
        except OSError:
            continue
