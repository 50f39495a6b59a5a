#!/usr/bin/python3
"""Local stand-in for the Tandrel service: API, object storage and realtime
socket on one HTTPS port of 127.0.0.1, with a certificate made at start.

    python3 tools/emulator/emulator.py [--port N] [--data DIR] [--seed DIR]
                                       [--ready-file F] [--exit-on-stdin-eof]

When it is ready it prints one JSON line on standard output,
{"port", "base", "socket", "cert", "data", "pid", ...}, and writes the same
object to --ready-file. Everything else goes to standard error.
"""

import os
import sys

try:
    import aiohttp  # noqa: F401
except ImportError:
    # A Python without Debian's aiohttp (pyenv, venv) is first on PATH: use the system one.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

import argparse
import asyncio
import json
import logging
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import traceback

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import api  # noqa: E402
import auth  # noqa: E402
from certificate import make_certificate  # noqa: E402
import control  # noqa: E402
import realtime  # noqa: E402
import service  # noqa: E402
import storage  # noqa: E402

REDACT_HEADERS = ("authorization", "x-password", "x-refresh-token")


def kind_of(path, method):
    if path.startswith("/_control/"):
        return "control"
    if path.startswith("/storage/"):
        return "storage_put" if method == "PUT" else "storage_get"
    if path == "/socket/websocket":
        return "socket"
    return "api"


def redacted_headers(headers):
    out = {}
    for k, v in headers.items():
        lk = k.lower()
        if lk in REDACT_HEADERS:
            scheme, _, rest = v.partition(" ")
            v = (scheme + " " + auth.fingerprint(rest)) if lk == "authorization" and rest \
                else auth.fingerprint(v)
        out[lk] = v
    return out


def redacted_path(path):
    if path.startswith("/v2/auth/refresh_tokens/"):
        parts = path.split("/")
        if len(parts) > 4:
            parts[4] = "<redacted>"
        return "/".join(parts)
    return path


def redacted_query(query):
    out = {}
    for k, v in query.items():
        if k == "Authorization":
            scheme, _, rest = v.partition(" ")
            v = (scheme + " " + auth.fingerprint(rest)) if rest else auth.fingerprint(v)
        out[k] = v
    return out


def peer_port(request):
    """The client's TCP port (through a proxy: the proxy's end of its upstream connection)."""
    peer = request.transport.get_extra_info("peername") if request.transport else None
    return peer[1] if peer else None


def make_middleware(svc):
    @web.middleware
    async def middleware(request, handler):
        kind = kind_of(request.path, request.method)
        if kind == "control":
            try:
                return await handler(request)
            except web.HTTPException as e:
                return web.json_response({"error": e.reason}, status=e.status)
        entry = svc.record({
            "kind": kind, "method": request.method, "host": request.host,
            "path": redacted_path(request.path),
            "query": redacted_query(request.query), "headers": redacted_headers(request.headers),
            "status": None, "refused": None, "fault": None, "peer_port": peer_port(request),
        })
        request["log"] = entry
        rule = svc.faults.take(kind, request.method, request.path)
        request["fault"] = rule
        if rule is not None:
            entry["fault"] = rule.action
            if rule.action in ("delay",) or (rule.action == "stall" and kind == "api"):
                await asyncio.sleep(rule.seconds)
            elif kind == "api" and rule.action == "reset":
                entry["status"] = "reset"
                storage.abort(request)
                return web.Response(status=500)
            elif kind == "api" and rule.action == "redirect":
                resp = web.Response(status=rule.status if 300 <= rule.status < 400 else 302,
                                     headers={"Location": elsewhere(svc, request, rule.location)})
                entry["status"] = resp.status
                return resp
            elif kind == "api" and rule.action == "status":
                svc.refuse(entry, rule.status, "fault switched on")
                body = rule.body if rule.body is not None else api.error_body(rule.status, "fault")
                text = body if isinstance(body, str) else json.dumps(body)
                resp = web.Response(status=rule.status, text=text,
                                    content_type=rule.content_type or "application/json",
                                    headers=rule.headers)
                entry["status"] = rule.status
                return resp
        try:
            resp = await handler(request)
        except web.HTTPException as e:
            svc.refuse(entry, e.status, e.reason)
            if kind.startswith("storage"):
                resp = storage.xml_error(e.status, "InvalidRequest", e.reason)
            else:
                resp = api.api_error(e.status, e.reason)
        except (ConnectionError, asyncio.CancelledError):
            entry["status"] = entry["status"] or "disconnected"
            raise
        except Exception:
            service.log("internal error on %s %s:\n%s" % (request.method, redacted_path(request.path),
                                                          traceback.format_exc()))
            resp = api.api_error(500, "internal error")
        if entry["status"] is None:
            entry["status"] = resp.status
        if rule is not None and rule.action == "hold":
            # The request took effect; its answer comes late (or never, to a client that died).
            await asyncio.sleep(rule.seconds)
        if rule is not None and rule.action == "headers" and not resp.prepared:
            resp.headers.update(rule.headers)
        if rule is not None and rule.action == "spoil" and not resp.prepared:
            resp = spoiled(rule, resp)
            entry["status"] = resp.status
        if rule is not None and rule.action == "link" and not resp.prepared:
            target = elsewhere(svc, request, rule.next)
            resp.headers["Link"] = '<%s>; rel="next"' % target
        return resp
    return middleware


HTML_PAGE = ("<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
             "<body><h1>Bad Gateway</h1><p>The upstream server is unavailable.</p></body></html>\n")


def spoiled(rule, resp):
    """The answer `resp` as a spoil fault changes it: an HTML page (with the rule's status when
    one was given, else the answer's), its JSON cut in half, turned into another shape, or grown
    by `extra` bytes (default 16 MiB) of padding that keeps it valid."""
    headers = {k: v for k, v in resp.headers.items()
               if k.lower() not in ("content-length", "content-type")}
    raw = resp.body if isinstance(resp.body, (bytes, bytearray)) else b""
    status = resp.status
    ctype = "application/json"
    if rule.mode == "html":
        status, body, ctype = rule.status if rule.status_given else 502, HTML_PAGE.encode(), "text/html"
    elif rule.mode == "truncate":
        body = bytes(raw[:len(raw) // 2])
    elif rule.mode == "shape":
        try:
            value = json.loads(raw) if raw else None
        except ValueError:
            value = None
        body = b'{"data": "unexpected"}' if isinstance(value, list) else b'[{"unexpected": true}]'
    else:  # large
        size = rule.extra or 16 << 20
        try:
            value = json.loads(raw) if raw else None
        except ValueError:
            value = None
        if isinstance(value, dict):
            body = raw.rstrip()[:-1] + (b', "padding": "' + b"x" * size + b'"}' if value
                                        else b'"padding": "' + b"x" * size + b'"}')
        else:
            body = bytes(raw) + b" " * size
    return web.Response(status=status, body=body, content_type=ctype, headers=headers)


def elsewhere(svc, request, where):
    """The URL a link or redirect fault points to: this very request ("self"), the same path on
    another origin of this server ("foreign": localhost instead of 127.0.0.1), the same path over
    plain http ("http"), or a URL given as it is."""
    path_qs = request.path_qs
    host_port = svc.base.split("://", 1)[1]
    if where == "self":
        return svc.base + path_qs
    if where == "foreign":
        return "https://localhost:%s%s" % (host_port.rsplit(":", 1)[1], path_qs)
    if where == "http":
        return "http://%s%s" % (host_port, path_qs)
    return where


def build_app(svc):
    app = web.Application(middlewares=[make_middleware(svc)], client_max_size=64 * 1024 * 1024)
    hub = realtime.Hub(svc)
    svc.hub = hub
    app.add_routes(control.Control(svc).routes())
    app.add_routes(api.Api(svc).routes())
    app.add_routes(storage.Storage(svc).routes())
    app.add_routes(hub.routes())
    return app


def free_port_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    return sock


async def serve(args):
    own_data = args.data is None
    data_dir = args.data or tempfile.mkdtemp(prefix="tandrel-emulator-")
    os.makedirs(data_dir, exist_ok=True)
    try:
        await run_server(args, data_dir)
    finally:
        if own_data:
            shutil.rmtree(data_dir, ignore_errors=True)


async def run_server(args, data_dir):
    cert, key = make_certificate(data_dir)
    ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ssl_ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ssl_ctx.load_cert_chain(cert, key)

    sock = free_port_socket(args.port)
    port = sock.getsockname()[1]
    base = "https://127.0.0.1:%d" % port
    svc = service.Service(data_dir, base)
    app = build_app(svc)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.SockSite(runner, sock, ssl_context=ssl_ctx, shutdown_timeout=1.0)
    await site.start()

    ready = {"port": port, "base": base, "socket": "wss://127.0.0.1:%d/socket/websocket" % port,
             "cert": cert, "data": data_dir, "pid": os.getpid()}
    if args.seed:
        proj, to_hash = svc.model.seed_dir(args.seed)
        svc.hash_later(to_hash)
        ready["seeded"] = {"project_id": proj["id"], "root_asset_id": proj["root_asset_id"],
                           "team_id": proj["team_id"],
                           "account_id": svc.model.teams[proj["team_id"]]["account_id"]}
    if args.token_file:
        authz, refresh = svc.tokens.issue_pair("user-1")
        fd = os.open(args.token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"authorization": authz, "refresh_token": refresh}, f)
    line = json.dumps(ready)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.replace(tmp, args.ready_file)
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    if args.exit_on_stdin_eof:
        def watch_stdin():
            try:
                while os.read(sys.stdin.fileno(), 4096):
                    pass
            except OSError:
                pass
            loop.call_soon_threadsafe(stop.set)
        threading.Thread(target=watch_stdin, daemon=True).start()
    await stop.wait()
    for conn in list(svc.hub.conns):
        await conn.ws.close(code=1001, message=b"server shutting down")
    await runner.cleanup()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    p.add_argument("--data", help="folder for stored objects and the certificate "
                   "(default: a temporary folder removed at exit)")
    p.add_argument("--seed", help="serve this local folder tree as a project")
    p.add_argument("--ready-file", help="also write the ready JSON line to this file")
    p.add_argument("--token-file", help="write a test access and refresh token (mode 0600)")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (for test harnesses)")
    args = p.parse_args(argv)
    logging.basicConfig(level=logging.CRITICAL)
    try:
        asyncio.run(serve(args))
    except subprocess.CalledProcessError as e:
        service.log("openssl failed: %s" % e.stderr.decode(errors="replace"))
        return 1
    except OSError as e:
        service.log(str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
