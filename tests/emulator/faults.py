"""Fault injection: misbehave on the next N requests that match a pattern.

A fault is posted as JSON to the admin API. Match members (all optional;
none given matches any request): "method", "bucket", "key", "key_prefix",
"path" (the decoded request path), "query" (a query parameter that must be
present), "query_values" (query parameters that must carry these values,
such as {"partNumber": "3"} for one part of a multipart upload),
"operation" (such as "GetObject").

Effect members (at least one):
- "status": answer with this status and the service's JSON error body
  ("code", "message", "ec" override the body; "retry_after" adds a
  Retry-After header; "headers" adds any other headers). The request is not
  carried out, but its body is read first so the client sees the answer.
- "head_delay": seconds to wait before the response head is sent; clearing
  the faults ends the waits in progress (the answers then go out).
- "body_cut_after": close the connection after this many body bytes (no cut
  when the body is not longer than that).
- "body_cut_share": a number from 0 to 1 (below 1): close the connection
  after that share of the body's bytes, whatever its length (none for an
  empty body).
- "body_short_share": a number from 0 to 1 (below 1): an answer whose body
  is made whole before it goes out (a listing, an error; not a streamed
  read) ends early, at that share of its bytes, with a Content-Length to
  match and a clean end: well framed over HTTP, not the whole document.
  With "body_short_before" (a list of texts), it ends just before one of
  the places where any of these texts begins, the share picking which (as
  a share of those places); at a share of the bytes when none occurs.
- "json_set": members set on an answer whose body is a whole JSON object
  (a listing page, a multipart creation; not a streamed read), replacing
  those of the same names, with a Content-Length to match: a well framed
  answer that says something else, such as {"UploadId": ""}.
- "body_chunk_delay": seconds to wait between body chunks of
  "body_chunk_size" bytes (default 16 KiB when slowed, else 1 MiB).
- "body_corrupt_at": flip the bits of the body byte at this offset (the
  answer keeps its length and headers: a checksum mismatch for the client).
- "drop_headers": names of headers to remove from the operation's answer
  (such as ["x-yorv-hash-crc64ecma"]); "set_headers": headers to set on it
  (such as a wrong checksum). The request is carried out as usual.
- "after_commit": true with a "status": the request is carried out first,
  then its answer is replaced by that error, as when an answer is lost after
  the service committed the request (a retry then finds, say, the multipart
  upload gone).
- "range_ignored": true: a GET that asks for a range gets 200 with the whole
  object, as a server that ignores Range does.
- "range_shift": serve the range asked moved by this many bytes (negative
  for earlier), with a Content-Range that says so: the answer starts at
  another offset than the one asked.
- "body_short_after": answer a ranged GET with only its first N bytes, a
  Content-Range and Content-Length to match and a clean end: a short body.
- "drop_answer": true: carry the request out as usual, then close the
  connection instead of answering, as a balancer that loses an answer does.
  The client sees its connection die before any byte of an answer; the
  request log keeps the status the answer would have had, and
  "answer_dropped". A retry that reaches the emulator finds the work done.
- "key_errors": a list of keys that a DeleteMultiObjects (the fault's
  "operation" must name it) reports under "Error" with the fault's "code"
  (default "AccessDenied") and "message" instead of deleting them, in an
  answer that is otherwise a success, as the service does for keys it
  refuses one by one.
- "embedded_error": true with a 2xx "status" (such as 200 or 203): answer
  that success status with the JSON error body, as the service does when a
  copy or a callback fails after the request was accepted. The request is
  not carried out. A 2xx status needs this member.

Counting: "skip" lets that many matching requests through first, then the
fault applies to the next "times" matching requests (default 1; null means
every one until the faults are cleared).

Signatures: a fault stands for a failure in front of the service (a
balancer, an overloaded front end), so by default it applies whatever the
request's signature, and its status answer replaces the 403 that a bad
signature would get. With "after_auth": true it matches only requests whose
signature was accepted (or not checked): a badly signed request then gets its
403 and does not use the fault up. Either way the request log records the
signature outcome of every request, so a test can check that retries were
signed correctly while faults answered them.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass, field, fields
from typing import Any, Optional

from . import errors

SLOW_BODY_CHUNK = 16 * 1024


@dataclass(frozen=True)
class RequestFacts:
    method: str
    path: str
    bucket: Optional[str]
    key: Optional[str]
    # The query as sent, in order: a fault may name its parameters or their values.
    query: tuple[tuple[str, str], ...]
    operation: str
    authorized: bool = True

    @property
    def query_names(self) -> frozenset[str]:
        return frozenset(name for name, _ in self.query)


@dataclass
class Fault:
    id: int = 0
    # Match.
    method: Optional[str] = None
    bucket: Optional[str] = None
    key: Optional[str] = None
    key_prefix: Optional[str] = None
    path: Optional[str] = None
    query: Optional[str] = None
    query_values: dict[str, str] = field(default_factory=dict)
    operation: Optional[str] = None
    after_auth: bool = False
    # Effects.
    status: Optional[int] = None
    code: Optional[str] = None
    message: Optional[str] = None
    ec: str = ""
    retry_after: Optional[int] = None
    headers: dict[str, str] = field(default_factory=dict)
    head_delay: float = 0.0
    body_cut_after: Optional[int] = None
    body_cut_share: Optional[float] = None
    body_short_share: Optional[float] = None
    body_short_before: list[str] = field(default_factory=list)
    json_set: dict[str, Any] = field(default_factory=dict)
    body_chunk_delay: float = 0.0
    body_chunk_size: Optional[int] = None
    body_corrupt_at: Optional[int] = None
    range_ignored: bool = False
    range_shift: Optional[int] = None
    body_short_after: Optional[int] = None
    drop_headers: list[str] = field(default_factory=list)
    set_headers: dict[str, str] = field(default_factory=dict)
    drop_answer: bool = False
    embedded_error: bool = False
    after_commit: bool = False
    key_errors: list[str] = field(default_factory=list)
    # Counting.
    skip: int = 0
    times: Optional[int] = 1
    skipped: int = 0
    hits: int = 0

    def matches(self, facts: RequestFacts) -> bool:
        if self.after_auth and not facts.authorized:
            return False
        if self.method is not None and self.method.upper() != facts.method:
            return False
        if self.bucket is not None and self.bucket != facts.bucket:
            return False
        if self.key is not None and self.key != facts.key:
            return False
        if self.key_prefix is not None and not (facts.key or "").startswith(self.key_prefix):
            return False
        if self.path is not None and self.path != facts.path:
            return False
        if self.query is not None and self.query not in facts.query_names:
            return False
        if self.query_values and not self.query_values.items() <= set(facts.query):
            return False
        return self.operation is None or self.operation == facts.operation

    @property
    def exhausted(self) -> bool:
        return self.times is not None and self.hits >= self.times

    @property
    def changes_body(self) -> bool:
        return (self.body_cut_after is not None or self.body_chunk_delay > 0
                or self.body_corrupt_at is not None or self.body_cut_share is not None
                or self.body_short_share is not None or bool(self.json_set))

    def short_end(self, body: bytes) -> int:
        """Where the body ends under "body_short_share"."""
        assert self.body_short_share is not None
        places = sorted({at for mark in self.body_short_before
                         for at in _occurrences(body, mark.encode())})
        if places:
            return places[int(self.body_short_share * len(places))]
        return int(self.body_short_share * len(body))

    @property
    def changes_range(self) -> bool:
        return self.range_ignored or self.range_shift is not None or (
            self.body_short_after is not None)

    @property
    def changes_headers(self) -> bool:
        return bool(self.drop_headers or self.set_headers)

    def chunk_size(self, default: int) -> int:
        if self.body_chunk_size is not None:
            return self.body_chunk_size
        return SLOW_BODY_CHUNK if self.body_chunk_delay > 0 else default

    def service_error(self) -> errors.ServiceError:
        assert self.status is not None
        headers = dict(self.headers)
        if self.retry_after is not None:
            headers["Retry-After"] = str(self.retry_after)
        return errors.ServiceError(
            status=self.status,
            code=(self.code if self.code is not None else
                  "InternalError" if self.embedded_error else errors.default_code(self.status)),
            message=self.message if self.message is not None else "Injected fault.",
            ec=self.ec, headers=headers)

    def describe(self) -> dict[str, Any]:
        described = asdict(self)
        described["remaining"] = None if self.times is None else max(self.times - self.hits, 0)
        return described


def _occurrences(body: bytes, mark: bytes) -> list[int]:
    found, at = [], body.find(mark)
    while mark and at >= 0:
        found.append(at)
        at = body.find(mark, at + 1)
    return found


_CLIENT_FIELDS = {f.name for f in fields(Fault)} - {"id", "skipped", "hits"}
_EFFECTS = ("status", "head_delay", "body_cut_after", "body_chunk_delay", "body_corrupt_at",
            "body_cut_share", "body_short_share",
            "drop_headers", "set_headers", "range_ignored", "range_shift", "body_short_after",
            "drop_answer", "key_errors", "json_set")
_NUMBERS = ("head_delay", "body_chunk_delay")
_SHARES = ("body_cut_share", "body_short_share")
_INTEGERS = ("status", "retry_after", "body_cut_after", "body_chunk_size", "body_corrupt_at",
             "skip", "times", "range_shift", "body_short_after")
_FLAGS = ("after_auth", "embedded_error", "after_commit", "range_ignored", "drop_answer")
_TEXTS = ("method", "bucket", "key", "key_prefix", "path", "query", "operation", "code",
          "message", "ec")


def _check_types(document: dict[str, Any]) -> None:
    for name, value in document.items():
        if value is None and name not in ("ec", "skip", "headers", "set_headers",
                                          "drop_headers", "key_errors", "body_short_before",
                                          "query_values", *_FLAGS, *_NUMBERS):
            continue
        if name in _FLAGS:
            ok = isinstance(value, bool)
        elif name in ("drop_headers", "key_errors", "body_short_before"):
            ok = isinstance(value, list) and all(isinstance(item, str) for item in value)
        elif name in _SHARES:
            ok = (isinstance(value, (int, float)) and not isinstance(value, bool)
                  and 0 <= value < 1)
        elif name in _NUMBERS:
            ok = isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0
        elif name in _INTEGERS:
            ok = isinstance(value, int) and not isinstance(value, bool)
        elif name in _TEXTS:
            ok = isinstance(value, str)
        elif name == "json_set":
            ok = isinstance(value, dict) and bool(value) and all(isinstance(k, str) for k in value)
        else:
            ok = isinstance(value, dict) and all(
                isinstance(k, str) and isinstance(v, str) for k, v in value.items())
        if not ok:
            raise ValueError(f"bad value for {name}: {value!r}")


def parse_fault(document: Any) -> Fault:
    """Builds a fault from its JSON form; raises ValueError on a bad one."""
    if not isinstance(document, dict):
        raise ValueError("a fault is a JSON object")
    unknown = set(document) - _CLIENT_FIELDS
    if unknown:
        raise ValueError(f"unknown fault members: {sorted(unknown)}")
    _check_types(document)
    fault = Fault(**document)
    if (fault.status is None and fault.head_delay == 0 and not fault.changes_body
            and not fault.changes_headers and not fault.changes_range and not fault.drop_answer
            and not fault.key_errors):
        raise ValueError(f"a fault needs one of {list(_EFFECTS)}")
    if fault.key_errors and (fault.operation != "DeleteMultiObjects" or fault.status is not None):
        raise ValueError("key_errors goes with the operation DeleteMultiObjects and no status")
    if fault.embedded_error and (fault.status is None or not 200 <= fault.status <= 299):
        raise ValueError("embedded_error goes with a 2xx status")
    if (fault.status is not None and not fault.embedded_error
            and not 300 <= fault.status <= 599):
        raise ValueError("status must be between 300 and 599 (a 2xx one needs embedded_error)")
    if fault.after_commit and (fault.status is None or fault.embedded_error):
        raise ValueError("after_commit goes with an error status")
    if fault.times is not None and fault.times < 1:
        raise ValueError("times must be at least 1, or null")
    if any(value is not None and value < 0
           for value in (fault.skip, fault.body_cut_after, fault.body_corrupt_at,
                         fault.body_short_after)):
        raise ValueError("skip, body_cut_after, body_corrupt_at and body_short_after must not "
                         "be negative")
    if fault.body_short_before and fault.body_short_share is None:
        raise ValueError("body_short_before goes with body_short_share")
    if fault.body_chunk_size is not None and fault.body_chunk_size < 1:
        raise ValueError("body_chunk_size must be at least 1")
    return fault


class FaultBook:
    def __init__(self) -> None:
        self._faults: list[Fault] = []
        self._next_id = 1
        # Counts the clears, so that a wait can tell it was called off.
        self.clears = 0

    def add(self, fault: Fault) -> Fault:
        fault.id = self._next_id
        self._next_id += 1
        self._faults.append(fault)
        return fault

    def clear(self) -> None:
        self._faults.clear()
        self.clears += 1

    def active(self) -> list[Fault]:
        return list(self._faults)

    def take(self, facts: RequestFacts) -> Optional[Fault]:
        """The first live fault matching the request, counted as used by it."""
        for fault in self._faults:
            if not fault.matches(facts):
                continue
            if fault.skipped < fault.skip:
                fault.skipped += 1
                continue
            fault.hits += 1
            if fault.exhausted:
                self._faults.remove(fault)
            return fault
        return None
