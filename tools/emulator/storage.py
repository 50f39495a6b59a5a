"""Object storage behind pre-signed URLs, answering as S3 does.

GET serves whole objects or one byte range (206 with Content-Range); PUT
stores one part of a multipart upload. Bodies stream in chunks between the
socket and files on disk, through the shared bandwidth limit and any fault
switched on for the request (a corrupt fault flips one byte of what is sent;
the stored object stays intact). Errors are S3 XML documents.
"""

import asyncio
import os
import re
import time
import uuid
from email.utils import formatdate
from xml.sax.saxutils import escape

from aiohttp import web

import api
import model

CHUNK = 256 * 1024
MAX_PART = 5 * 1024 * 1024 * 1024
RANGE_RE = re.compile(r"^bytes=(\d*)-(\d*)$")
STATUS_CODES = {400: ("InvalidRequest", "Bad Request"),
                403: ("AccessDenied", "Access Denied"),
                404: ("NoSuchKey", "The specified key does not exist."),
                409: ("OperationAborted", "A conflicting conditional operation is currently in progress"),
                500: ("InternalError", "We encountered an internal error. Please try again."),
                503: ("SlowDown", "Please reduce your request rate.")}


def xml_error(status, code, message, extra=None, head=False):
    rid = uuid.uuid4().hex[:16].upper()
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
             % (escape(code), escape(message))]
    for k, v in (extra or {}).items():
        parts.append("<%s>%s</%s>" % (k, escape(str(v)), k))
    parts.append("<RequestId>%s</RequestId><HostId>%s</HostId></Error>" % (rid, uuid.uuid4().hex))
    body = "".join(parts).encode()
    headers = {"x-amz-request-id": rid}
    if head:
        return web.Response(status=status, headers=headers)
    return web.Response(status=status, body=body, content_type="application/xml", headers=headers)


def fault_response(rule, head=False):
    """The answer of a storage request hit by a status fault."""
    if rule.body is not None:
        body = rule.body if isinstance(rule.body, str) else str(rule.body)
        return web.Response(status=rule.status, text=body,
                            content_type=rule.content_type or "application/xml",
                            headers=rule.headers)
    code, msg = STATUS_CODES.get(rule.status, ("InternalError", "Error"))
    resp = xml_error(rule.status, rule.code or code, rule.message or msg, head=head)
    resp.headers.update(rule.headers)
    return resp


def parse_range(header, size):
    """(start, length) of a single byte range, "unsatisfiable", or None.

    None means the header is ignored and the whole object is sent, which is
    what S3 does with malformed and multi-range headers.
    """
    m = RANGE_RE.match(header.strip())
    if not m or not (m.group(1) or m.group(2)):
        return None
    first, last = m.group(1), m.group(2)
    if first:
        start = int(first)
        if last and int(last) < start:
            return None
        end = min(int(last), size - 1) if last else size - 1
    else:
        suffix = int(last)
        if suffix == 0:
            return "unsatisfiable"
        start, end = max(0, size - suffix), size - 1
    if start >= size:
        return "unsatisfiable"
    return start, end - start + 1


def flipped(block, i):
    """`block` with every bit of its byte `i` inverted."""
    return block[:i] + bytes([block[i] ^ 0xFF]) + block[i + 1:]


def abort(request):
    """Reset the connection at once, without a response or TLS close."""
    transport = request.transport
    if transport is not None:
        transport.abort()


class Storage:
    def __init__(self, svc):
        self.svc = svc

    def routes(self):
        return [web.route("*", "/storage/{key:.+}", self.handle)]

    async def handle(self, request):
        svc = self.svc
        entry = request.get("log")
        key = request.match_info["key"]
        head = request.method == "HEAD"
        if request.method not in ("GET", "HEAD", "PUT"):
            svc.refuse(entry, 405, "storage method %s" % request.method)
            return xml_error(405, "MethodNotAllowed",
                             "The specified method is not allowed against this resource.")
        sign_method = "PUT" if request.method == "PUT" else request.method
        problem = svc.signer.check(sign_method, key, request.query)
        if problem:
            svc.refuse(entry, 403, "%s: %s" % problem)
            extra = {"ServerTime": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
            return xml_error(403, problem[0], problem[1], extra, head=head)
        if svc.settings["storage_client_headers"]:
            reason = api.check_client_headers(request.headers, need_connection_id=False)
            if reason:
                svc.refuse(entry, 400, reason)
                return xml_error(400, "InvalidRequest", reason, head=head)
        rule = request.get("fault")
        if rule is not None and rule.action == "status":
            svc.refuse(entry, rule.status, "fault switched on")
            return fault_response(rule, head)
        if request.method == "PUT":
            return await self.put(request, key, rule)
        return await self.get(request, key, rule, head)

    # ----- GET ---------------------------------------------------------------

    async def get(self, request, key, rule, head):
        svc = self.svc
        entry = request.get("log")
        obj = svc.model.objects.get(key)
        if obj is None or not os.path.exists(obj.path):
            svc.refuse(entry, 404, "no object %s" % key)
            return xml_error(404, "NoSuchKey", "The specified key does not exist.",
                             {"Key": key}, head=head)
        size = obj.size
        start, length, status = 0, size, 200
        rng = request.headers.get("range")
        wanted = parse_range(rng, size) if rng is not None else None
        if wanted == "unsatisfiable":
            svc.refuse(entry, 416, "range %s outside %d bytes" % (rng, size))
            resp = xml_error(416, "InvalidRange", "The requested range is not satisfiable",
                             {"ActualObjectSize": size, "RangeRequested": rng}, head=head)
            resp.headers["Content-Range"] = "bytes */%d" % size
            return resp
        chunked = rule is not None and rule.action == "chunked"
        if wanted is not None and not chunked:
            start, length, status = wanted[0], wanted[1], 206
        headers = {
            "Accept-Ranges": "bytes",
            "Content-Type": obj.content_type,
            "ETag": obj.etag,
            "Last-Modified": formatdate(obj.mtime, usegmt=True),
            "x-amz-request-id": uuid.uuid4().hex[:16].upper(),
        }
        if rule is not None and rule.action == "headers":
            headers.update(rule.headers)
        if status == 206:
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, start + length - 1, size)
        resp = web.StreamResponse(status=status, headers=headers)
        if chunked:
            # The whole object and `extra` bytes more, in chunks, with no length announced.
            resp.enable_chunked_encoding()
        else:
            resp.content_length = length
        if entry is not None:
            entry["range"] = rng
            entry["status"] = status
        await resp.prepare(request)
        if head or (length == 0 and not chunked):
            await resp.write_eof()
            return resp
        sent = 0
        fault_at = rule.after_bytes if rule is not None and rule.action in ("reset", "stall") else -1
        flip_at = rule.after_bytes if rule is not None and rule.action == "corrupt" else -1
        with open(obj.path, "rb") as f:
            f.seek(start)
            while sent < length:
                n = min(CHUNK, length - sent)
                if 0 <= fault_at - sent < n:
                    n = fault_at - sent
                if n > 0:
                    block = f.read(n)
                    if not block:
                        break            # the file shrank under us: the client sees a short body
                    if 0 <= flip_at - sent < len(block):
                        block = flipped(block, flip_at - sent)
                        if entry is not None:
                            entry["corrupted"] = start + flip_at
                    await svc.bandwidth.take(len(block))
                    await resp.write(block)
                    sent += len(block)
                if sent == fault_at:
                    fault_at = -1
                    if rule.action == "reset":
                        if entry is not None:
                            entry["status"] = "reset"
                            entry["bytes_sent"] = sent
                        abort(request)
                        return resp
                    await asyncio.sleep(rule.seconds)
        if chunked and rule.extra > 0 and not head:
            extra = b"\0" * rule.extra
            await resp.write(extra)
            sent += len(extra)
        if entry is not None:
            entry["bytes_sent"] = sent
        await resp.write_eof()
        return resp

    # ----- PUT ---------------------------------------------------------------

    async def put(self, request, key, rule):
        svc = self.svc
        entry = request.get("log")
        m = re.match(r"^uploads/([^/]+)/(\d+)$", key)
        asset = svc.model.assets.get(m.group(1)) if m else None
        upload = svc.model.uploads.get(m.group(1)) if m else None
        if asset is None or upload is None or int(m.group(2)) >= upload.parts_total \
                or upload.state != "open" or asset.deleted_at is not None:
            svc.refuse(entry, 404, "no open upload for %s" % key)
            await request.release()
            return xml_error(404, "NoSuchUpload", "The specified upload does not exist. The upload "
                             "ID may be invalid, or the upload may have been aborted or completed.")
        index = int(m.group(2))
        declared = request.headers.get("content-length")
        if declared is None or not declared.isdigit():
            svc.refuse(entry, 411, "no Content-Length (chunked body?)")
            return xml_error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
        declared = int(declared)
        if declared > MAX_PART:
            svc.refuse(entry, 400, "part larger than 5 GiB")
            return xml_error(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size")
        acl = request.headers.get("x-amz-acl")
        ctype = request.headers.get("content-type", "")
        if acl != "private" or ctype != asset.filetype:
            why = "x-amz-acl %r, Content-Type %r (signed for %r)" % (acl, ctype, asset.filetype)
            svc.refuse(entry, 403, why)
            return xml_error(403, "SignatureDoesNotMatch", "The request signature we calculated does "
                             "not match the signature you provided. Check your key and signing method.")
        final = os.path.join(svc.model.data_dir, "parts", "%s_%d" % (asset.id, index))
        tmp = "%s.%s.tmp" % (final, uuid.uuid4().hex[:8])
        received = 0
        fault_at = rule.after_bytes if rule is not None and rule.action in ("reset", "stall") else -1
        try:
            with open(tmp, "wb") as f:
                while True:
                    if received == fault_at:
                        fault_at = -1
                        if rule.action == "reset":
                            if entry is not None:
                                entry["status"] = "reset"
                                entry["bytes_received"] = received
                            abort(request)
                            return web.Response(status=400)
                        await asyncio.sleep(rule.seconds)
                    want = CHUNK if fault_at < 0 else max(1, min(CHUNK, fault_at - received))
                    block = await request.content.read(want)
                    if not block:
                        break
                    await svc.bandwidth.take(len(block))
                    f.write(block)
                    received += len(block)
            if received != declared:
                svc.refuse(entry, 400, "body of %d bytes, Content-Length %d" % (received, declared))
                return xml_error(400, "IncompleteBody", "You did not provide the number of bytes "
                                 "specified by the Content-Length HTTP header.")
            os.replace(tmp, final)
            tmp = None
        finally:
            if tmp is not None:
                model._unlink(tmp)
        if upload.state != "open":
            model._unlink(final)
            return xml_error(404, "NoSuchUpload", "The specified upload does not exist.")
        upload.parts[index] = (final, received)
        if entry is not None:
            entry["bytes_received"] = received
        svc.part_arrived(asset.id)
        return web.Response(status=200, headers={"ETag": '"%s"' % uuid.uuid4().hex,
                                                 "x-amz-request-id": uuid.uuid4().hex[:16].upper()})
