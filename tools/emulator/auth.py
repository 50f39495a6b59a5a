"""Access and refresh tokens as the service issues them.

Access tokens are HS256 JWTs carrying `exp` and `iat`; the helper sends them
as "Bearer <jwt>". Refresh tokens are opaque random strings that rotate on
every successful refresh. Token text never goes to a log: callers get a short
fingerprint (`fingerprint`) when they need to tell tokens apart.
"""

import base64
import hashlib
import hmac
import json
import secrets
import time
import uuid


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _unb64(text):
    pad = "=" * (-len(text) % 4)
    return base64.urlsafe_b64decode(text + pad)


def fingerprint(secret_text):
    """A stable, non-reversible tag of a credential for logs and assertions."""
    return "sha256:" + hashlib.sha256(secret_text.encode("utf-8")).hexdigest()[:16]


class TokenError(Exception):
    pass


class Tokens:
    def __init__(self):
        self.key = secrets.token_bytes(32)
        self.access_ttl = 3600.0
        self.revoked_before = 0.0      # access tokens issued before this count as expired
        self.refresh = {}              # refresh token -> user id
        self.issued = 0

    def issue_access(self, user_id, ttl=None, now=None):
        now = time.time() if now is None else now
        ttl = self.access_ttl if ttl is None else ttl
        header = {"alg": "HS256", "typ": "JWT"}
        claims = {
            "sub": user_id,
            "iat": int(now),
            "exp": int(now + ttl),
            "jti": str(uuid.uuid4()),
            # Sub-second issue time, so that expire_all can cut exactly.
            "iat_ms": int(now * 1000),
        }
        signing_input = _b64(json.dumps(header, separators=(",", ":")).encode()) + "." + \
            _b64(json.dumps(claims, separators=(",", ":")).encode())
        sig = hmac.new(self.key, signing_input.encode("ascii"), hashlib.sha256).digest()
        self.issued += 1
        return signing_input + "." + _b64(sig)

    def issue_refresh(self, user_id):
        token = secrets.token_urlsafe(24)
        self.refresh[token] = user_id
        return token

    def issue_pair(self, user_id, ttl=None):
        return "Bearer " + self.issue_access(user_id, ttl), self.issue_refresh(user_id)

    def check_authorization(self, header_value, now=None):
        """Validate an Authorization header value; returns the claims.

        Raises TokenError with a reason that is safe to log.
        """
        now = time.time() if now is None else now
        if not header_value:
            raise TokenError("missing Authorization")
        scheme, _, token = header_value.partition(" ")
        if scheme != "Bearer" or not token:
            raise TokenError("Authorization is not a Bearer token")
        parts = token.split(".")
        if len(parts) != 3:
            raise TokenError("malformed JWT")
        expected = hmac.new(self.key, (parts[0] + "." + parts[1]).encode("ascii"),
                            hashlib.sha256).digest()
        try:
            given = _unb64(parts[2])
            claims = json.loads(_unb64(parts[1]))
        except (ValueError, UnicodeDecodeError):
            raise TokenError("malformed JWT")
        if not hmac.compare_digest(expected, given):
            raise TokenError("bad JWT signature")
        if not isinstance(claims, dict) or not isinstance(claims.get("exp"), int):
            raise TokenError("JWT without exp")
        if claims["exp"] <= now:
            raise TokenError("expired token")
        if claims.get("iat_ms", 0) / 1000.0 < self.revoked_before:
            raise TokenError("expired token (revoked by control)")
        return claims

    def expire_all(self):
        """Make every access token issued so far count as expired."""
        self.revoked_before = time.time()

    def rotate(self, refresh_token, rotate=True):
        """Consume a refresh token; returns (user, new refresh token or None)."""
        user = self.refresh.get(refresh_token)
        if user is None:
            raise TokenError("unknown refresh token")
        if not rotate:
            return user, None
        del self.refresh[refresh_token]
        return user, self.issue_refresh(user)
