"""Switchable faults, the shared storage bandwidth and the request budget.

A fault rule names which requests it hits (target, method, path pattern),
what happens to them (an error status, a connection reset part-way through
the body, a stall, a delay, an answer held back after the request was
handled, extra headers, one flipped byte of a download, a download without a
length, a next-page link, a redirect elsewhere, or an API answer spoiled on its
way out) and how often (count, skip, probability). A socket_join rule refuses
websocket channel joins instead (path: the topic). Rules are tried in the order
they were added; the first that matches a request is used and its count goes
down. The random choice of `probability` comes from one generator that tests
can seed, so the same seed gives the same faults for the same order of
requests.
"""

import asyncio
import random
import re
import time

TARGETS = ("api", "storage", "storage_get", "storage_put", "socket", "socket_join", "any")
ACTIONS = ("status", "reset", "stall", "delay", "hold", "headers", "corrupt", "chunked", "link",
           "redirect", "spoil")
# How a spoil fault changes an API answer: an HTML page in its place, the JSON cut short, JSON of
# another shape (an object for a list, a list for an object), or the JSON grown by `extra` bytes.
SPOIL_MODES = ("html", "truncate", "shape", "large")


class FaultError(ValueError):
    pass


class Rule:
    def __init__(self, fields):
        self.target = fields.get("target", "api")
        if self.target not in TARGETS:
            raise FaultError("target must be one of %s" % ", ".join(TARGETS))
        self.action = fields.get("action", "status")
        if self.action not in ACTIONS:
            raise FaultError("action must be one of %s" % ", ".join(ACTIONS))
        self.method = (fields.get("method") or "").upper()
        try:
            self.path = re.compile(fields["path"]) if fields.get("path") else None
        except re.error as e:
            raise FaultError("bad path pattern: %s" % e)
        try:
            # Requests whose "METHOD path" this pattern finds are let through.
            self.exclude = re.compile(fields["exclude"]) if fields.get("exclude") else None
        except re.error as e:
            raise FaultError("bad exclude pattern: %s" % e)
        self.count = int(fields.get("count", 1))          # -1: without end
        self.skip = int(fields.get("skip", 0))
        self.probability = float(fields.get("probability", 1.0))
        self.status = int(fields.get("status", 500))
        self.status_given = fields.get("status") is not None
        self.body = fields.get("body")
        self.content_type = fields.get("content_type")
        self.headers = dict(fields.get("headers") or {})
        self.after_bytes = int(fields.get("after_bytes", 0))
        self.seconds = float(fields.get("seconds", 0))
        self.code = fields.get("code")                     # S3 error code for storage statuses
        self.extra = int(fields.get("extra", 0))           # chunked: bytes sent beyond the object
        self.next = fields.get("next", "self")             # link: "self", "foreign" or a URL
        self.location = fields.get("location", "foreign")  # redirect: "foreign", "http" or a URL
        self.message = fields.get("message")
        self.mode = fields.get("mode", "html")              # spoil: one of SPOIL_MODES
        if self.action == "spoil" and self.mode not in SPOIL_MODES:
            raise FaultError("mode must be one of %s" % ", ".join(SPOIL_MODES))
        self.hits = 0

    def matches(self, kind, method, path):
        # Only a download has a body to spoil: a corrupt rule lets every other request pass.
        if self.action in ("corrupt", "chunked") and (kind != "storage_get" or method == "HEAD"):
            return False
        if self.action in ("link", "redirect", "spoil") and kind != "api":
            return False
        # Joins are not requests: only a rule that names them hits them.
        if (kind == "socket_join") != (self.target == "socket_join"):
            return False
        if self.target != "any":
            if self.target == "storage":
                if kind not in ("storage_get", "storage_put"):
                    return False
            elif self.target != kind:
                return False
        if self.method and self.method != method:
            return False
        if self.path and not self.path.search(path):
            return False
        if self.exclude and self.exclude.search("%s %s" % (method, path)):
            return False
        return True

    def describe(self):
        return {"target": self.target, "action": self.action, "method": self.method,
                "path": self.path.pattern if self.path else None, "count": self.count,
                "skip": self.skip, "hits": self.hits, "status": self.status,
                "probability": self.probability}


class Faults:
    def __init__(self):
        self.rules = []
        self.rng = random.Random()

    def seed(self, value):
        self.rng = random.Random(value)

    def add(self, fields):
        rule = Rule(fields)
        self.rules.append(rule)
        return rule

    def clear(self):
        self.rules = []

    def take(self, kind, method, path):
        """The rule that hits this request, or None; consumes one use."""
        for rule in self.rules:
            if rule.count == 0 or not rule.matches(kind, method, path):
                continue
            if rule.skip > 0:
                rule.skip -= 1
                continue
            if rule.probability < 1.0 and self.rng.random() >= rule.probability:
                continue
            if rule.count > 0:
                rule.count -= 1
            rule.hits += 1
            self.rules = [r for r in self.rules if r.count != 0]
            return rule
        return None


class Bandwidth:
    """A token bucket shared by every storage transfer; 0 means unlimited."""

    def __init__(self):
        self.rate = 0
        self._allowance = 0.0
        self._last = time.monotonic()
        self._lock = asyncio.Lock()

    def set(self, rate):
        self.rate = max(0, int(rate))
        self._allowance = 0.0
        self._last = time.monotonic()

    async def take(self, nbytes):
        if self.rate <= 0:
            return
        async with self._lock:
            now = time.monotonic()
            # Allow at most a quarter second of burst.
            self._allowance = min(self._allowance + (now - self._last) * self.rate,
                                  self.rate / 4.0)
            self._last = now
            self._allowance -= nbytes
            if self._allowance < 0:
                wait = -self._allowance / self.rate
                await asyncio.sleep(wait)


class RateBudget:
    """Requests per window, as reported in the x-ratelimit-* headers."""

    def __init__(self, limit=10000, window_ms=60000):
        self.set(limit, window_ms)

    def set(self, limit, window_ms):
        self.limit = int(limit)
        self.window_ms = int(window_ms)
        self._start = time.monotonic()
        self._used = 0

    def spend(self):
        """Count one request; returns (allowed, headers)."""
        now = time.monotonic()
        if (now - self._start) * 1000 >= self.window_ms:
            self._start = now
            self._used = 0
        self._used += 1
        remaining = self.limit - self._used
        headers = {
            "x-ratelimit-limit": str(self.limit),
            "x-ratelimit-remaining": str(max(0, remaining)),
            "x-ratelimit-window": str(self.window_ms),
        }
        return remaining >= 0, headers
