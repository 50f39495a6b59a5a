"""The faults of one soak run, drawn from its seed.

Each fault kind gets a rate for the run (a probability per matching request, or a period for the
events the runner causes itself: URLs and tokens that expire, sockets that drop). The rules go
to the emulator, whose fault generator is seeded with the same seed, so the same seed gives the
same faults for the same order of requests. `counts` reads back how often each kind hit.
"""

import random

# Kinds the emulator's rules inject: name -> (the rule's fields, the highest rate a run draws).
# Spoil rules change an answer after the service acted on the request. They leave alone the
# token refresh: a spoiled answer spends the refresh token and the helper never learns its
# successor, which no client can survive. Statuses and resets come before the service acts, and
# hit every request.
SPOIL_SPARES = r"^POST /v2/auth/"
RULE_KINDS = {
    "storage_slowdown": ({"target": "storage", "action": "status", "status": 503,
                          "code": "SlowDown", "message": "Please reduce your request rate."}, 0.04),
    "storage_xml_error": ({"target": "storage", "action": "status", "status": 500,
                           "code": "InternalError",
                           "message": "We encountered an internal error. Please try again."},
                          0.02),
    "storage_request_timeout": ({"target": "storage_put", "action": "status", "status": 400,
                                 "code": "RequestTimeout",
                                 "message": "Your socket connection to the server was not read "
                                            "from or written to within the timeout period."},
                                0.02),
    "reset_download_body": ({"target": "storage_get", "action": "reset"}, 0.04),
    "reset_upload_body": ({"target": "storage_put", "action": "reset"}, 0.04),
    "stall_download_body": ({"target": "storage_get", "action": "stall"}, 0.01),
    "stall_upload_body": ({"target": "storage_put", "action": "stall"}, 0.01),
    "api_429": ({"target": "api", "action": "status", "status": 429,
                 "headers": {"x-ratelimit-limit": "100", "x-ratelimit-remaining": "0",
                             "x-ratelimit-window": "1000"}}, 0.03),
    "api_5xx": ({"target": "api", "action": "status", "status": 503}, 0.03),
    "api_reset": ({"target": "api", "action": "reset"}, 0.02),
    "api_html": ({"target": "api", "action": "spoil", "mode": "html"}, 0.02),
    "api_truncated_json": ({"target": "api", "action": "spoil", "mode": "truncate"}, 0.02),
    "api_wrong_shape": ({"target": "api", "action": "spoil", "mode": "shape"}, 0.02),
    "api_large_json": ({"target": "api", "action": "spoil", "mode": "large",
                        "extra": 8 << 20}, 0.005),
    "socket_refused": ({"target": "socket", "action": "status", "status": 503}, 0.3),
    "socket_join_refused": ({"target": "socket_join", "action": "status"}, 0.3),
}

# Kinds the runner causes at seeded moments: name -> the longest mean period in seconds.
EVENT_KINDS = {
    "urls_expired": 20.0,
    "token_expired": 20.0,
    "socket_dropped": 10.0,
}


class FaultPlan:
    """The rates of one run. `scale` multiplies every rate (0 switches faults off)."""

    def __init__(self, seed, scale=1.0, stall_seconds=2, open_findings=False):
        rng = random.Random("faults-%d" % seed)
        self.seed = seed
        self.stall_seconds = stall_seconds
        self.rates = {kind: round(rng.uniform(0.25, 1.0) * top * scale, 4)
                      for kind, (_, top) in sorted(RULE_KINDS.items())}
        self.periods = {kind: round(rng.uniform(0.5, 1.0) * longest, 1)
                        for kind, longest in sorted(EVENT_KINDS.items())}
        self.enabled_events = scale > 0
        self.open_findings = open_findings
        self.spoil_spares = SPOIL_SPARES
        # Where a body breaks off: bytes into it, drawn per rule.
        self.cut_at = {kind: rng.choice([0, 1, 4096, 65536, 1 << 20, 5 << 20])
                       for kind in ("reset_download_body", "reset_upload_body",
                                    "stall_download_body", "stall_upload_body")}

    def rules(self):
        """The emulator rules of this plan, in the order they are tried."""
        out = []
        for kind, (fields, _) in sorted(RULE_KINDS.items()):
            rate = self.rates[kind]
            if rate <= 0:
                continue
            rule = dict(fields, probability=rate, count=-1)
            if kind in self.cut_at:
                rule["after_bytes"] = self.cut_at[kind]
            if rule["action"] == "spoil":
                rule["exclude"] = self.spoil_spares
            if rule["action"] == "stall":
                # Past the helper's stall timer, which the run shortens to stall_seconds.
                rule["seconds"] = self.stall_seconds * 2 + 1
            out.append((kind, rule))
        return out

    def install(self, emu):
        emu.clear_faults()
        emu.seed_random(self.seed)
        self.kinds = []
        for kind, rule in self.rules():
            emu.fault(**rule)
            self.kinds.append(kind)

    @staticmethod
    def counts(emu, kinds):
        """How often each installed rule hit, by kind (the rules listed in install order)."""
        hits = {}
        for kind, rule in zip(kinds, emu.faults()):
            hits[kind] = hits.get(kind, 0) + rule["hits"]
        return hits

    def describe(self):
        return {"rates": self.rates, "periods": self.periods, "cut_at": self.cut_at,
                "stall_seconds": self.stall_seconds, "spoil_spares": self.spoil_spares}
