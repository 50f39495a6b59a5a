"""The realtime socket: Phoenix channels over a websocket, serializer 2.0.0.

Frames are JSON arrays [join_ref, ref, topic, event, payload]. Clients join
project topics ("projects:<id>", or "projects.private:<id>" for private
projects), send heartbeats on "phoenix" and may push events, which go to the
other subscribers of the topic. The service broadcasts asset records on the
project topics with both references null.
"""

import asyncio
import json
import time

from aiohttp import WSMsgType, web

import api
import auth


class Conn:
    def __init__(self, ws, connection_id, client):
        self.ws = ws
        self.connection_id = connection_id
        self.client = client
        self.topics = {}                # topic -> join_ref as the client sent it
        self.lock = asyncio.Lock()
        self.request = None
        self.closed = asyncio.Event()   # set once a close started elsewhere has been sent
        # What refusals on this connection are logged as (never the token-bearing URL).
        self.where = {"method": "WS", "path": "/socket/websocket connection %s" % connection_id}


class Hub:
    def __init__(self, svc):
        self.svc = svc
        self.conns = set()
        self.frames = []                # socket log: frames both ways

    def routes(self):
        return [web.get("/socket/websocket", self.handle)]

    def note(self, direction, conn, frame):
        self.frames.append({"time": time.time(), "dir": direction,
                            "connection_id": conn.connection_id if conn else None, "frame": frame})
        if len(self.frames) > 100000:
            del self.frames[:10000]

    async def send(self, conn, frame):
        self.note("out", conn, frame)
        try:
            async with conn.lock:
                await conn.ws.send_str(json.dumps(frame))
        except (ConnectionError, RuntimeError):
            pass

    def broadcast(self, topic, event, payload, exclude=None):
        frame = [None, None, topic, event, payload]
        sent = 0
        for conn in list(self.conns):
            if conn is not exclude and topic in conn.topics:
                self.svc.spawn(self.send(conn, frame))
                sent += 1
        if exclude is None:
            self.note("broadcast", None, frame)
        return sent

    async def close(self, code, message="", connection_id=None):
        n = 0
        for conn in list(self.conns):
            if connection_id and conn.connection_id != connection_id:
                continue
            n += 1
            try:
                await conn.ws.close(code=code, message=message.encode())
            finally:
                conn.closed.set()
        return n

    def drop(self, connection_id=None):
        """Cut connections without a close frame, as a network failure would."""
        n = 0
        for conn in list(self.conns):
            if connection_id and conn.connection_id != connection_id:
                continue
            n += 1
            if conn.request is not None and conn.request.transport is not None:
                conn.request.transport.abort()
        return n

    def describe(self):
        return [{"connection_id": c.connection_id, "client": c.client, "topics": sorted(c.topics)}
                for c in self.conns]

    # ----- the connection ---------------------------------------------------

    async def handle(self, request):
        svc = self.svc
        entry = request.get("log")
        q = request.query
        rule = request.get("fault")
        if rule is not None and rule.action == "status":
            svc.refuse(entry, rule.status, "fault switched on")
            return web.Response(status=rule.status, text=rule.body or "")
        if q.get("vsn") != "2.0.0":
            svc.refuse(entry, 400, "vsn %r is not 2.0.0" % q.get("vsn"))
            return web.Response(status=400, text="unsupported serializer version")
        cid = q.get("connection_id", "")
        if not api.UUID_RE.match(cid):
            svc.refuse(entry, 400, "connection_id %r is not a UUID" % cid)
            return web.Response(status=400, text="bad connection_id")
        if not q.get("tandrel_client"):
            svc.refuse(entry, 400, "missing tandrel_client")
            return web.Response(status=400, text="missing tandrel_client")
        try:
            svc.tokens.check_authorization(q.get("Authorization"))
        except auth.TokenError as e:
            svc.refuse(entry, 403, "socket: %s" % e)
            return web.Response(status=403, text="Forbidden")
        ws = web.WebSocketResponse(autoping=True, max_msg_size=1 << 20)
        await ws.prepare(request)
        conn = Conn(ws, cid, q.get("tandrel_client"))
        conn.request = request
        self.conns.add(conn)
        try:
            while True:
                timeout = float(svc.settings["socket_idle_timeout"]) or None
                try:
                    msg = await ws.receive(timeout=timeout)
                except asyncio.TimeoutError:
                    svc.refuse(entry, 1000, "socket idle for %ss without a heartbeat" % timeout)
                    await ws.close(code=1000, message=b"heartbeat timeout")
                    break
                if msg.type == WSMsgType.TEXT:
                    await self.on_text(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    svc.refuse(entry, 1003, "binary socket frame")
                elif msg.type == WSMsgType.CLOSING:
                    # Closed by the control interface: let that close frame go out
                    # before the handler returns (which would close with 1000).
                    try:
                        await asyncio.wait_for(conn.closed.wait(), 5)
                    except asyncio.TimeoutError:
                        pass
                    break
                else:
                    break
        finally:
            self.conns.discard(conn)
        return ws

    async def on_text(self, conn, text):
        svc = self.svc
        try:
            frame = json.loads(text)
        except ValueError:
            svc.refuse(conn.where, 400, "socket frame is not JSON")
            return
        self.note("in", conn, frame)
        if not (isinstance(frame, list) and len(frame) == 5 and isinstance(frame[2], str)
                and isinstance(frame[3], str)):
            svc.refuse(conn.where, 400, "socket frame is not [join_ref, ref, topic, event, payload]")
            return
        join_ref, ref, topic, event, payload = frame
        if topic == "phoenix" and event == "heartbeat":
            if svc.settings["heartbeat_replies"]:
                await self.send(conn, [None, ref, "phoenix", "phx_reply",
                                       {"status": "ok", "response": {}}])
            return
        if event == "phx_join":
            reason = self.may_join(topic)
            rule = None if reason else svc.faults.take("socket_join", "JOIN", topic)
            if rule is not None:
                reason = rule.message or "unauthorized"
            if reason:
                svc.refuse(conn.where, 403, "join %s: %s" % (topic, reason))
                await self.send(conn, [join_ref, ref, topic, "phx_reply",
                                       {"status": "error", "response": {"reason": reason}}])
                return
            conn.topics[topic] = join_ref
            if svc.settings["join_replies"]:
                await self.send(conn, [join_ref, ref, topic, "phx_reply",
                                       {"status": "ok", "response": {}}])
            return
        if topic not in conn.topics:
            await self.send(conn, [join_ref, ref, topic, "phx_reply",
                                   {"status": "error", "response": {"reason": "unmatched topic"}}])
            return
        if event == "phx_leave":
            jr = conn.topics.pop(topic)
            await self.send(conn, [jr, ref, topic, "phx_reply", {"status": "ok", "response": {}}])
            await self.send(conn, [jr, jr, topic, "phx_close", {}])
            return
        # Any other event is relayed to the topic's other subscribers.
        self.broadcast(topic, event, payload, exclude=conn)

    def may_join(self, topic):
        kind, _, pid = topic.partition(":")
        proj = self.svc.model.projects.get(pid)
        if kind not in ("projects", "projects.private") or proj is None:
            return "unmatched topic"
        if proj["private"] != (kind == "projects.private"):
            return "unauthorized"
        return None
