"""Who may call the emulator: credential sets and the rules of request signing.

Signatures are checked when at least one credential set is configured and
checking has not been switched off (`--no-auth`, or "verify": false through
the admin API); with no credentials every request is served, signed or not.
While checking, an unsigned request is refused unless anonymous requests are
allowed; a signed one is always verified.

The admin form (GET/PUT /_emulator/auth) is a JSON object; a PUT changes only
the members it names:

    {"credentials": [{"access_key": "AK", "secret_key": "SK", "security_token": ""}],
     "verify": true, "allow_anonymous": false, "max_skew": 900,
     "region": null, "clock_offset": 0}

"region" null accepts any region in the credential scope; "clock_offset"
moves the emulator's clock for signature checks only (seconds, may be
negative), so that expiry and skew can be tested without waiting.
"""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass, field
from typing import Any, Optional

DEFAULT_MAX_SKEW = 15 * 60


@dataclass(frozen=True)
class Credentials:
    access_key: str
    secret_key: str
    security_token: str = ""

    def describe(self) -> dict[str, str]:
        return {"access_key": self.access_key, "secret_key": self.secret_key,
                "security_token": self.security_token}


@dataclass
class AuthSettings:
    credentials: dict[str, Credentials] = field(default_factory=dict)
    verify: bool = True
    allow_anonymous: bool = False
    max_skew: float = DEFAULT_MAX_SKEW
    region: Optional[str] = None
    clock_offset: float = 0.0

    @property
    def checking(self) -> bool:
        return self.verify and bool(self.credentials)

    def now(self) -> float:
        return time.time() + self.clock_offset

    def lookup(self, access_key: str) -> Optional[Credentials]:
        return self.credentials.get(access_key)

    def copy(self) -> "AuthSettings":
        return copy.deepcopy(self)

    def describe(self) -> dict[str, Any]:
        return {"credentials": [c.describe() for c in self.credentials.values()],
                "verify": self.verify, "allow_anonymous": self.allow_anonymous,
                "max_skew": self.max_skew, "region": self.region,
                "clock_offset": self.clock_offset, "checking": self.checking}

    def update(self, document: Any) -> None:
        """Applies an admin document; raises ValueError without changing anything."""
        if not isinstance(document, dict):
            raise ValueError("auth settings are a JSON object")
        unknown = set(document) - {"credentials", "verify", "allow_anonymous", "max_skew",
                                   "region", "clock_offset"}
        if unknown:
            raise ValueError(f"unknown auth members: {sorted(unknown)}")
        changed = self.copy()
        if "credentials" in document:
            changed.credentials = _parse_credentials(document["credentials"])
        for name in ("verify", "allow_anonymous"):
            if name in document:
                if not isinstance(document[name], bool):
                    raise ValueError(f"{name} must be true or false")
                setattr(changed, name, document[name])
        for name in ("max_skew", "clock_offset"):
            if name in document:
                value = document[name]
                if isinstance(value, bool) or not isinstance(value, (int, float)):
                    raise ValueError(f"{name} must be a number of seconds")
                setattr(changed, name, float(value))
        if changed.max_skew < 0:
            raise ValueError("max_skew must not be negative")
        if "region" in document:
            region = document["region"]
            if region is not None and (not isinstance(region, str) or not region):
                raise ValueError("region must be a non-empty text or null")
            changed.region = region
        self.__dict__.update(changed.__dict__)


def _parse_credentials(items: Any) -> dict[str, Credentials]:
    if not isinstance(items, list):
        raise ValueError("credentials must be a list")
    parsed: dict[str, Credentials] = {}
    for item in items:
        if not isinstance(item, dict) or set(item) - {"access_key", "secret_key",
                                                     "security_token"}:
            raise ValueError(f"bad credential set {item!r}")
        values = [item.get(name, "") for name in ("access_key", "secret_key", "security_token")]
        if not all(isinstance(value, str) for value in values) or not values[0] or not values[1]:
            raise ValueError("a credential set needs a non-empty access_key and secret_key")
        parsed[values[0]] = Credentials(*values)
    return parsed
