"""Shared pieces of the whole-job benchmarks: a temporary nginx on 127.0.0.1, measurement of a
command (wall time, CPU of its process tree, peak memory), medians of interleaved rounds, and
checks that every copy equals its source.

    with Nginx(root) as web:            # root is served over http and https, PUT allowed
        web.http, web.https, web.cert   # base URLs and the self-signed certificate (PEM)
        m = measure(["curl", "-T", path, web.http + "/up/x"])
        m.seconds, m.cpu, m.rss_mib

nginx runs from its own prefix in a temporary directory (configuration, logs, pid, temporary
bodies); nothing outside it or `root` is written. PUT (WebDAV) writes the body to a temporary file
on the same file system as `root` and renames it into place, so a file under `root` is complete
once it exists.
"""

import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "emulator"))
from certificate import make_certificate  # noqa: E402

MiB = 1024 * 1024
GiB = 1024 * MiB
TIME_FORMAT = "%e %U %S %M"  # wall, user, system seconds, peak RSS in KiB


def make_sources(root, big_size, tree_count, seed, folders=0, small_count=0, small_folders=100):
    """One big file under root/big, tree_count files of 64 KiB to 1 MiB under root/tree (spread
    over `folders` sub-folders when given), and small_count files of 4 to 8 KiB under root/small
    in `small_folders` sub-folders; the sizes follow `seed`, the bytes are random."""
    rng = random.Random(seed)
    write_random(os.path.join(root, "big", "camera-original.bin"), big_size)
    for i in range(tree_count):
        parts = ["reel-%02d" % (i % folders)] if folders else []
        write_random(os.path.join(root, "tree", *parts, "clip-%04d.bin" % i),
                     rng.randint(64 * 1024, MiB))
    for i in range(small_count):
        write_random(os.path.join(root, "small", "card-%03d" % (i % small_folders),
                                  "frame-%05d.bin" % i), rng.randint(4 * 1024, 8 * 1024))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ca_bundle(path, *certs):
    """Writes the PEM certificates into one file (for SSL_CERT_FILE, which names one file)."""
    with open(path, "w") as out:
        for cert in certs:
            with open(cert) as f:
                out.write(f.read().rstrip("\n") + "\n")
    return path


# PROPFIND (rclone lists with it) comes from Debian's dav-ext module.
DAV_EXT_MODULE = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"

CONFIG = """\
load_module {dav_ext};
daemon off;
{user_line}
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path {body_temp};
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  ssl_certificate {cert};
  ssl_certificate_key {key};
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:bench:10m;
  server {{
    listen 127.0.0.1:{http_port};
    listen 127.0.0.1:{https_port} ssl;
    root {root};
    log_not_found off;
    location / {{
      autoindex on;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      create_full_put_path on;
      client_max_body_size 0;
      client_body_buffer_size 1m;
    }}
  }}
}}
"""


class Nginx:
    """nginx serving `root` on two ports of 127.0.0.1: plain HTTP (`http`) and HTTPS (`https`,
    certificate `cert`). GET serves files (sendfile), PUT stores the body at the path, making the
    folders it needs; WebDAV's PROPFIND, MKCOL, DELETE, COPY and MOVE work too."""

    def __init__(self, root, workers="auto"):
        self.root = os.path.abspath(root)
        self.workers = workers
        self.proc = None

    def start(self, timeout=10):
        self.prefix = tempfile.mkdtemp(prefix="tandrel-nginx-")
        self.cert, key = make_certificate(self.prefix, "nginx-", days=2)
        # Request bodies are renamed into place, so they are written on root's file system.
        body_temp = os.path.join(self.root, ".nginx-body")
        os.makedirs(body_temp, exist_ok=True)
        self.http_port, self.https_port = free_port(), free_port()
        # As root the workers would switch to "nobody", who cannot write the temporary folders.
        user_line = ""
        if os.getuid() == 0:
            import grp
            import pwd
            user_line = "user %s %s;" % (pwd.getpwuid(os.getuid()).pw_name,
                                         grp.getgrgid(os.getgid()).gr_name)
        if not os.path.exists(DAV_EXT_MODULE):
            raise RuntimeError("missing %s (scripts/setup installs libnginx-mod-http-dav-ext)"
                               % DAV_EXT_MODULE)
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(CONFIG.format(dav_ext=DAV_EXT_MODULE, user_line=user_line, workers=self.workers, prefix=self.prefix,
                                  body_temp=body_temp, cert=self.cert, key=key,
                                  http_port=self.http_port, https_port=self.https_port,
                                  root=self.root))
        self.error_log = os.path.join(self.prefix, "error.log")
        self.proc = subprocess.Popen(["nginx", "-p", self.prefix, "-c", conf, "-e", self.error_log],
                                     stdin=subprocess.DEVNULL)
        self.http = "http://127.0.0.1:%d" % self.http_port
        self.https = "https://127.0.0.1:%d" % self.https_port
        deadline = time.monotonic() + timeout
        while True:
            try:
                urllib.request.urlopen(self.http + "/.nginx-ready", timeout=1)
            except urllib.error.HTTPError:
                break  # 404: it answers
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("nginx did not start: %s" % self.errors())
                time.sleep(0.05)
        return self

    def base(self, scheme):
        """The base URL for "http" or "https"."""
        return self.https if scheme == "https" else self.http

    def errors(self):
        try:
            with open(self.error_log) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        shutil.rmtree(getattr(self, "prefix", ""), ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ----- measuring -----------------------------------------------------------------------------

class Measurement:
    """Wall seconds, CPU seconds (user + system of the whole process tree) and peak resident
    memory of its largest process, in MiB."""

    def __init__(self, seconds, cpu, rss_mib):
        self.seconds = seconds
        self.cpu = cpu
        self.rss_mib = rss_mib

    def __repr__(self):
        return "Measurement(%.2f s, %.2f CPU s, %.1f MiB)" % (self.seconds, self.cpu, self.rss_mib)


def process_cpu(pid):
    """User and system CPU seconds a running process (its own threads) has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def time_prefix(time_file):
    """Runs a command under GNU time writing to `time_file` (see read_time)."""
    return ["/usr/bin/time", "-f", TIME_FORMAT, "-o", time_file]


def read_time(time_file):
    """(CPU seconds, peak RSS MiB) from a file written under time_prefix. GNU time reports the
    rusage of the waited-for child, which includes every descendant it waited for."""
    with open(time_file) as f:
        _, user, system, rss_kib = f.read().split()[-4:]
    return float(user) + float(system), int(rss_kib) / 1024


def measure(argv, env=None, time_file=None, quiet=True, sync=True):
    """Runs argv to its end and measures it; a failing command raises with its output.

    `sync` writes back dirty pages first, so that no command pays for the previous one's writes.
    """
    own = time_file is None
    if own:
        fd, time_file = tempfile.mkstemp(prefix="tandrel-time-")
        os.close(fd)
    try:
        if sync:
            subprocess.run(["sync"], check=True)
        start = time.monotonic()
        r = subprocess.run(time_prefix(time_file) + list(argv), env=env,
                           stdout=subprocess.PIPE if quiet else None,
                           stderr=subprocess.PIPE if quiet else None)
        seconds = time.monotonic() - start
        if r.returncode != 0:
            out = (r.stdout or b"")[-2000:] + (r.stderr or b"")[-2000:]
            raise RuntimeError("%s failed (%d): %s" % (argv[0], r.returncode,
                                                       out.decode(errors="replace")))
        cpu, rss = read_time(time_file)
        return Measurement(seconds, cpu, rss)
    finally:
        if own:
            os.unlink(time_file)


class Rows:
    """Results of interleaved rounds: one row per (case, client) and round, with named values.
    `median(case, client, key)` is the median over the rounds."""

    def __init__(self):
        self.rows = []  # (case, client, values)

    def add(self, case, client, **values):
        values["load"] = os.getloadavg()[0]
        self.rows.append((case, client, values))

    def select(self, case, client):
        return [v for c, w, v in self.rows if c == case and w == client]

    def median(self, case, client, key):
        vals = [v[key] for v in self.select(case, client) if v.get(key) is not None]
        return statistics.median(vals) if vals else None

    def clients(self, case):
        seen = []
        for c, w, _ in self.rows:
            if c == case and w not in seen:
                seen.append(w)
        return seen

    def cases(self):
        seen = []
        for c, _, _ in self.rows:
            if c not in seen:
                seen.append(c)
        return seen

    def raw(self):
        """The rows as text lines, for the record."""
        out = []
        for case, client, values in self.rows:
            out.append("  %s %s %s" % (case, client, " ".join(
                "%s=%s" % (k, ("%.3f" % v) if isinstance(v, float) else v)
                for k, v in values.items())))
        return "\n".join(out)


def load_line():
    return "load average %.2f %.2f %.2f; %d cores" % (os.getloadavg() + (os.cpu_count(),))


# ----- files -------------------------------------------------------------------------------

def write_random(path, size):
    """A file of `size` random bytes (random, so that nothing compresses or deduplicates)."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = os.urandom(min(left, 64 * MiB))
            f.write(chunk)
            left -= len(chunk)


def files_under(root):
    """Relative path -> absolute path of every regular file below root (hidden entries too)."""
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            out[os.path.relpath(path, root)] = path
    return out


def same_file(a, b):
    """Byte for byte equal. Large files go through cmp (it reads in large blocks, several times
    faster than filecmp); small ones are compared here, as a process per file would cost more
    than the comparison."""
    if not os.path.isfile(b) or os.path.getsize(a) != os.path.getsize(b):
        return False
    if os.path.getsize(a) < 4 * MiB:
        with open(a, "rb") as fa, open(b, "rb") as fb:
            return fa.read() == fb.read()
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def check_same(source, copy):
    """Raises unless `copy` holds exactly the files of `source` (a file or a tree), byte for
    byte."""
    if os.path.isfile(source):
        if not same_file(source, copy):
            raise RuntimeError("%s differs from its source %s" % (copy, source))
        return
    want, got = files_under(source), files_under(copy)
    if sorted(want) != sorted(got):
        missing = sorted(set(want) - set(got))[:5]
        extra = sorted(set(got) - set(want))[:5]
        raise RuntimeError("%s: missing %s, unexpected %s" % (copy, missing, extra))
    for rel, path in want.items():
        if not same_file(path, got[rel]):
            raise RuntimeError("%s differs from its source %s" % (got[rel], path))


# ----- the helper -------------------------------------------------------------------------

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def require(*tools):
    """Exits with a message when a tool the benchmark runs is missing."""
    for tool in tools:
        if not shutil.which(tool):
            sys.exit("missing %s (scripts/setup installs it)" % tool)


def build_helper(tree=None):
    """Builds the helper binary in the Release tree `tree` (default $TANDREL_BENCH_BUILD, else
    build-bench); returns its path. $TANDREL_BENCH_BIN names a binary built already instead."""
    if os.environ.get("TANDREL_BENCH_BIN"):
        return os.environ["TANDREL_BENCH_BIN"]
    tree = tree or os.environ.get("TANDREL_BENCH_BUILD", os.path.join(ROOT, "build-bench"))
    subprocess.run(["cmake", "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                    "-DTANDREL_BENCH=ON", "-DTANDREL_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tree, "-j%d" % os.cpu_count(), "--target",
                    "tandrel-transfer"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(tree, "src", "tandrel-transfer")


class JobRun:
    """What the host saw of one job: `seconds` from the command to the job's final progress,
    its final `stats`, and per file state the `first` and `last` time (time.monotonic()) the host
    saw a file reach it."""

    def __init__(self, start, seconds, stats, first, last):
        self.start = start
        self.seconds = seconds
        self.stats = stats
        self.first = first
        self.last = last

    def until_last(self, state):
        """Seconds from the command to the last file reaching `state`."""
        return self.last[state] - self.start

    def failed(self):
        return bool(self.stats.get("error") or self.stats.get("canceled"))


def run_job(h, command, job_id, data, timeout=3600):
    """Sends `command` (a job command of the protocol, `data` without its jobId) to the Helper
    `h` and reads events until the job's final progress; a refused command raises."""
    start = time.monotonic()
    h.send(command, {"responseEvent": "bench-answer", "data": dict(data, jobId=job_id)})
    first, last = {}, {}
    while True:
        event = h.next_event(timeout=timeout)
        data = event.get("data") or {}
        if event["type"] == "bench-answer" and data.get("error"):
            raise RuntimeError("%s refused: %s" % (command, data["error"]))
        if event["type"] == "track-file-progress":
            now = time.monotonic()
            first.setdefault(data.get("state"), now)
            last[data.get("state")] = now
        if event["type"] == "job-progress" and data.get("jobId") == job_id and \
                data.get("isComplete"):
            return JobRun(start, time.monotonic() - start, data.get("stats") or {}, first, last)


# ----- the emulator with its bytes on nginx --------------------------------------------------

def emulator_on_nginx(emu, web, scheme, bundle):
    """Points a running emulator's storage at `web` over `scheme` ("http" or "https"): records
    carry URLs on nginx for every object under web.root, and part uploads land there. Returns the
    helper's environment, whose SSL_CERT_FILE (`bundle`, written here) trusts both servers."""
    emu.settings(storage_base_url=web.base(scheme), storage_root=web.root)
    env = dict(emu.env())
    env["SSL_CERT_FILE"] = ca_bundle(bundle, emu.cert, web.cert)
    return env


def run_bench(bench_class, args, prefix, build=True):
    """Builds the helper (unless `build` is false: the benchmark brings its own binaries), then starts, runs, reports and stops one benchmark in a temporary
    folder that is removed however the run ends."""
    binary = build_helper() if build else None
    tmp = tempfile.mkdtemp(prefix=prefix)
    bench = bench_class(args, binary, tmp)
    try:
        bench.start()
        bench.run()
        bench.report()
    finally:
        bench.stop()
        shutil.rmtree(tmp, ignore_errors=True)
