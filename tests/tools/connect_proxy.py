#!/usr/bin/python3
"""A small tunnelling proxy on 127.0.0.1 for tests: HTTP CONNECT, over TLS or not, or SOCKS.

    connect_proxy.py [--port N] [--auth USER:PASSWORD] [--log FILE] [--exit-on-stdin-eof]
                     [--tls-dir DIR | --socks]

By default it tunnels CONNECT requests (nothing else: other methods get 405) and, with
--auth, wants "Proxy-Authorization: Basic ..." with those credentials, answering
407 with a Basic challenge otherwise. With --tls-dir it is an https proxy: clients
speak TLS to it, with a self-signed certificate for 127.0.0.1 and localhost that it
makes in DIR. With --socks it is a SOCKS proxy instead, of version 4, 4a and 5: with
--auth, SOCKS5 clients must log in with user name and password (RFC 1929) and SOCKS4
clients must send the user name as their user ID.

When ready it prints one JSON line, {"port": N} (with --tls-dir also "cert", the
certificate's path), on standard output. Each request it saw is appended to --log as
one JSON line: {"method", "target", "auth", "user", "status"}, where "method" is the
HTTP method, "SOCKS4" or "SOCKS5", "auth" is "none", "ok" or "bad" and "user" the user
name that came (never the password); SOCKS requests also have "atyp" ("ipv4", "ipv6" or
"name": how the target was given) and their reply code as "status". A tunnel also has
"upstream_port", its own port towards the target (the emulator logs it as "peer_port").
"""

import argparse
import asyncio
import base64
import json
import os
import socket
import ssl
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "emulator"))
from certificate import make_certificate  # noqa: E402

SOCKS5_REPLY_REFUSED = 5
SOCKS4_GRANTED, SOCKS4_REJECTED = 90, 91


class Proxy:
    def __init__(self, auth, log):
        self.auth = auth
        self.log = log

    def record(self, entry):
        if self.log:
            with open(self.log, "a") as f:
                f.write(json.dumps(entry) + "\n")

    async def open_upstream(self, entry, host, port):
        """The connection to the target, or None; notes its local port in the entry."""
        try:
            up_reader, up_writer = await asyncio.open_connection(host, port)
        except (OSError, ValueError):
            return None
        entry["upstream_port"] = up_writer.get_extra_info("sockname")[1]
        return up_reader, up_writer

    async def relay(self, reader, writer, upstream):
        up_reader, up_writer = upstream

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
            port = int(port)
        except ValueError:
            return await answer(400, "Bad Request")
        upstream = await self.open_upstream(entry, host.strip("[]"), port)
        if upstream is None:
            return await answer(502, "Bad Gateway")
        entry["status"] = 200
        self.record(entry)
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await self.relay(reader, writer, upstream)

    async def handle_socks(self, reader, writer):
        entry = {"method": None, "target": None, "auth": "none", "user": None, "status": None}
        try:
            version = (await reader.readexactly(1))[0]
            if version == 5:
                done = await self.socks5(reader, writer, entry)
            elif version == 4:
                done = await self.socks4(reader, writer, entry)
            else:
                done = None
        except (asyncio.IncompleteReadError, ConnectionError):
            done = None
        if entry["method"]:
            self.record(entry)
        if done is None:
            writer.close()
            return
        await self.relay(reader, writer, done)

    async def socks5(self, reader, writer, entry):
        entry["method"] = "SOCKS5"
        methods = await reader.readexactly((await reader.readexactly(1))[0])
        if self.auth is not None:
            if 2 not in methods:
                writer.write(b"\x05\xff")
                return None
            writer.write(b"\x05\x02")
            await reader.readexactly(1)
            user = (await reader.readexactly((await reader.readexactly(1))[0])).decode()
            password = (await reader.readexactly((await reader.readexactly(1))[0])).decode()
            entry["user"] = user
            entry["auth"] = "ok" if (user, password) == self.auth else "bad"
            writer.write(b"\x01\x00" if entry["auth"] == "ok" else b"\x01\x01")
            if entry["auth"] != "ok":
                return None
        elif 0 in methods:
            writer.write(b"\x05\x00")
        else:
            writer.write(b"\x05\xff")
            return None
        _, command, _, atyp = await reader.readexactly(4)
        if atyp in (1, 4):
            family, size = (socket.AF_INET, 4) if atyp == 1 else (socket.AF_INET6, 16)
            entry["atyp"] = "ipv4" if atyp == 1 else "ipv6"
            host = socket.inet_ntop(family, await reader.readexactly(size))
        else:
            entry["atyp"] = "name"
            host = (await reader.readexactly((await reader.readexactly(1))[0])).decode()
        port = struct.unpack(">H", await reader.readexactly(2))[0]
        entry["target"] = ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
        upstream = await self.open_upstream(entry, host, port) if command == 1 else None
        entry["status"] = 0 if upstream else SOCKS5_REPLY_REFUSED
        writer.write(bytes([5, entry["status"], 0, 1, 0, 0, 0, 0, 0, 0]))
        await writer.drain()
        return upstream

    async def socks4(self, reader, writer, entry):
        entry["method"] = "SOCKS4"
        command, = await reader.readexactly(1)
        port = struct.unpack(">H", await reader.readexactly(2))[0]
        address = await reader.readexactly(4)
        user = (await reader.readuntil(b"\0"))[:-1].decode()
        entry["user"] = user or None
        if address[:3] == b"\0\0\0" and address[3]:
            entry["atyp"], host = "name", (await reader.readuntil(b"\0"))[:-1].decode()
        else:
            entry["atyp"], host = "ipv4", socket.inet_ntop(socket.AF_INET, address)
        entry["target"] = "%s:%d" % (host, port)
        if self.auth is not None:
            entry["auth"] = "ok" if user == self.auth[0] else "bad"
        upstream = None
        if command == 1 and entry["auth"] != "bad":
            upstream = await self.open_upstream(entry, host, port)
        entry["status"] = SOCKS4_GRANTED if upstream else SOCKS4_REJECTED
        writer.write(bytes([0, entry["status"], 0, 0, 0, 0, 0, 0]))
        await writer.drain()
        return upstream


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--auth")
    ap.add_argument("--log")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    kind = ap.add_mutually_exclusive_group()
    kind.add_argument("--tls-dir")
    kind.add_argument("--socks", action="store_true")
    args = ap.parse_args()
    auth = tuple(args.auth.split(":", 1)) if args.auth else None
    proxy = Proxy(auth, args.log)
    ready = {}
    tls = None
    if args.tls_dir:
        cert, key = make_certificate(args.tls_dir, prefix="proxy-")
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(cert, key)
        ready["cert"] = cert
    handler = proxy.handle_socks if args.socks else proxy.handle
    server = await asyncio.start_server(handler, "127.0.0.1", args.port, ssl=tls)
    ready["port"] = server.sockets[0].getsockname()[1]
    print(json.dumps(ready), flush=True)
    if args.exit_on_stdin_eof:
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.buffer.read)
        os._exit(0)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
