#!/usr/bin/python3
"""A small HTTP CONNECT proxy on 127.0.0.1 for tests.

    connect_proxy.py [--port N] [--auth USER:PASSWORD] [--log FILE] [--exit-on-stdin-eof]

It tunnels CONNECT requests (nothing else: other methods get 405) and, with
--auth, wants "Proxy-Authorization: Basic ..." with those credentials, answering
407 with a Basic challenge otherwise. When ready it prints one JSON line,
{"port": N}, on standard output. Each request it saw is appended to --log as
one JSON line: {"method", "target", "auth", "user", "status"}, where "auth" is
"none", "ok" or "bad" and "user" the user name that came (never the password); a tunnel also
has "upstream_port", its own port towards the target (the emulator logs it as "peer_port").
"""

import argparse
import asyncio
import base64
import json
import os
import sys


class Proxy:
    def __init__(self, auth, log):
        self.auth = auth
        self.log = log

    def record(self, entry):
        if self.log:
            with open(self.log, "a") as f:
                f.write(json.dumps(entry) + "\n")

    async def handle(self, reader, writer):
        entry = {"method": None, "target": None, "auth": "none", "user": None, "status": None}
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        entry["method"] = parts[0] if parts else None
        entry["target"] = parts[1] if len(parts) > 1 else None
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        cred = headers.get("proxy-authorization")
        if cred:
            scheme, _, token = cred.partition(" ")
            try:
                user, _, password = base64.b64decode(token).decode().partition(":")
            except (ValueError, UnicodeDecodeError):
                user, password = None, None
            entry["user"] = user
            entry["auth"] = "ok" if (scheme.lower() == "basic" and self.auth is not None
                                     and (user, password) == self.auth) else "bad"

        async def answer(status, text, extra=""):
            entry["status"] = status
            self.record(entry)
            writer.write(("HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\n\r\n" % (status, text, extra))
                         .encode())
            await writer.drain()
            writer.close()

        if entry["method"] != "CONNECT":
            return await answer(405, "Method Not Allowed")
        if self.auth is not None and entry["auth"] != "ok":
            return await answer(407, "Proxy Authentication Required",
                                'Proxy-Authenticate: Basic realm="test"\r\n')
        host, _, port = entry["target"].rpartition(":")
        try:
            up_reader, up_writer = await asyncio.open_connection(host.strip("[]"), int(port))
        except (OSError, ValueError):
            return await answer(502, "Bad Gateway")
        entry["status"] = 200
        entry["upstream_port"] = up_writer.get_extra_info("sockname")[1]
        self.record(entry)
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()

        async def pipe(src, dst):
            try:
                while True:
                    data = await src.read(256 * 1024)
                    if not data:
                        break
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                try:
                    dst.close()
                except Exception:
                    pass

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--auth")
    ap.add_argument("--log")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    args = ap.parse_args()
    auth = tuple(args.auth.split(":", 1)) if args.auth else None
    proxy = Proxy(auth, args.log)
    server = await asyncio.start_server(proxy.handle, "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port}), flush=True)
    if args.exit_on_stdin_eof:
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.buffer.read)
        os._exit(0)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
