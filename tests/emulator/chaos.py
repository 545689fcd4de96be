"""Faults at random: each request that matches meets, at a given rate, one
fault of a kind drawn at random. A soak runs its traffic through it.

Posted as JSON to /_emulator/chaos: "rate" (0 to 1, the share of matching
requests that meet a fault), "seed" (an integer: the same seed and the same
requests in the same order draw the same faults), "kinds" (a list of
KINDS and LISTING_KINDS, default all of KINDS), and the optional match
members "bucket" and "key_prefix".
GET answers the settings with the hits of each kind; DELETE stops it.
A fault posted to /_emulator/faults is taken before a random one. The
in-house face draws its own at /_emulator/inhouse/chaos, the Drell face at
its /_emulator/chaos, each in its own wire (Wire): its body-carrying
operation, its checksum header, its listings, its error bodies.

Kinds, each as the members of faults.py that make it:
- "error": 500, 502, 503 or 429 ("status"); the request is not carried out;
- "cut": a GetObject (Drell: GetFile) body cut after a random number of bytes
  ("body_cut_after"; no cut when the body is shorter);
- "corrupt": a GetObject (GetFile) body byte at a random offset flipped
  ("body_corrupt_at"; none when the body is shorter);
- "wrong_checksum": the answer's CRC-64 header set to another number
  ("set_headers"; the Drell face also states that number in the JSON of
  an upload's answer); the request is carried out;
- "slow": the answer's head delayed by up to 0.2 s ("head_delay"), or a
  GetObject (GetFile) body slowed ("body_chunk_delay");
- "lost": carried out, then the connection closed instead of the answer
  ("drop_answer");
- "lost_after_commit": carried out, then answered with 500, 502 or 504
  ("after_commit").

Kinds drawn only when asked for (LISTING_KINDS), for a listing's answer
alone (Wire.list_operations), so that the seeds of soaks that do not ask
draw what they drew before:
- "list_cut": the connection closed after a random share of the body
  ("body_cut_share");
- "list_short": the body ended early with a Content-Length to match and a
  clean end ("body_short_share"): anywhere, or just before an entry (after
  the one before it, or after its comma), or just before a member that
  says whether the listing goes on and where ("body_short_before": the
  face's marks of those places).
"""

from __future__ import annotations

import random
from dataclasses import dataclass, field
from typing import Any, Optional, Protocol

from aiohttp import web

from .faults import Fault, RequestFacts

KINDS = ("error", "cut", "corrupt", "wrong_checksum", "slow", "lost", "lost_after_commit")
# Kinds that shape a body: only a read's answer has one worth shaping.
BODY_KINDS = ("cut", "corrupt")
# Kinds that shape a listing's answer, drawn only when asked for.
LISTING_KINDS = ("list_cut", "list_short")
# Offsets drawn for cuts and flipped bytes fall below this.
BODY_SPAN = 1 << 20


@dataclass(frozen=True)
class Wire:
    """What a face's random faults are made of: the operation whose answer
    carries the object's bytes and the header that states their CRC-64;
    the operations that list, and in their answers the texts that begin an
    entry and those that begin a member saying whether the listing goes on
    (each also with the comma before it, which a short body may keep or
    lose)."""
    read_operation: str = "GetObject"
    checksum_header: str = "x-yorv-hash-crc64ecma"
    list_operations: tuple[str, ...] = ("ListObjectsType2", "ListObjectVersions",
                                        "ListMultipartUploads")
    entry_marks: tuple[str, ...] = ()
    going_on_marks: tuple[str, ...] = ()


def _with_commas(separator: str, *names: str) -> tuple[str, ...]:
    """Each name's text, alone and after a comma and `separator`."""
    return tuple(text for name in names for text in (name, "," + separator + name))


PUBLIC = Wire(
    entry_marks=_with_commas("", '{"Key"', '{"Prefix"'),
    going_on_marks=_with_commas("", '"IsTruncated"', '"NextContinuationToken"',
                                '"NextKeyMarker"', '"NextVersionIdMarker"'))
IN_HOUSE = Wire(
    entry_marks=_with_commas(" ", '{"key"', '{"Key"'),
    going_on_marks=_with_commas(" ", '"isTruncated"', '"nextContinuationToken"',
                                '"nextKeyMarker"', '"IsTruncated"', '"NextKeyMarker"'))
DRELL = Wire("GetFile", "x-drell-file-hash-crc64-ecma", ("ListFiles", "ListSpaces"),
             entry_marks=_with_commas(" ", '{"InstanceID"', '{"Folder"'),
             going_on_marks=_with_commas(" ", '"NextMarker"', '"IsTruncated"'))


@dataclass
class Chaos:
    rate: float = 0.0
    seed: int = 0
    kinds: tuple[str, ...] = KINDS
    bucket: Optional[str] = None
    key_prefix: Optional[str] = None
    hits: dict[str, int] = field(default_factory=dict)
    wire: Wire = PUBLIC
    _random: random.Random = field(default_factory=random.Random)

    @property
    def active(self) -> bool:
        return self.rate > 0

    def draw(self, facts: RequestFacts) -> Optional[tuple[str, Fault]]:
        """A fault for this request, with its kind, or nothing."""
        if not self.active:
            return None
        if self.bucket is not None and facts.bucket != self.bucket:
            return None
        if self.key_prefix is not None and not (facts.key or "").startswith(self.key_prefix):
            return None
        if self._random.random() >= self.rate:
            return None
        get = facts.operation == self.wire.read_operation
        listing = facts.operation in self.wire.list_operations
        kinds = [kind for kind in self.kinds if (get or kind not in BODY_KINDS)
                 and (listing or kind not in LISTING_KINDS)]
        if not kinds:
            return None
        kind = self._random.choice(kinds)
        self.hits[kind] = self.hits.get(kind, 0) + 1
        return kind, self._fault(kind, get)

    def _fault(self, kind: str, get: bool) -> Fault:
        pick = self._random
        if kind == "list_cut":
            return Fault(body_cut_share=pick.random())
        if kind == "list_short":
            marks = pick.choice(((), self.wire.entry_marks, self.wire.going_on_marks))
            return Fault(body_short_share=pick.random(), body_short_before=list(marks))
        if kind == "error":
            return Fault(status=pick.choice((500, 502, 503, 429)))
        if kind == "cut":
            return Fault(body_cut_after=pick.randrange(BODY_SPAN))
        if kind == "corrupt":
            return Fault(body_corrupt_at=pick.randrange(BODY_SPAN))
        if kind == "wrong_checksum":
            return Fault(set_headers={self.wire.checksum_header: str(pick.getrandbits(64))})
        if kind == "slow":
            if get and pick.random() < 0.5:
                return Fault(body_chunk_delay=0.005, body_chunk_size=64 * 1024)
            return Fault(head_delay=pick.uniform(0.01, 0.2))
        if kind == "lost":
            return Fault(drop_answer=True)
        return Fault(status=pick.choice((500, 502, 504)), after_commit=True)

    def describe(self) -> dict[str, Any]:
        return {"rate": self.rate, "seed": self.seed, "kinds": list(self.kinds),
                "bucket": self.bucket, "key_prefix": self.key_prefix, "hits": dict(self.hits)}


def parse_chaos(document: Any, wire: Wire = PUBLIC) -> Chaos:
    """Builds the settings from their JSON form; raises ValueError on bad ones."""
    if not isinstance(document, dict):
        raise ValueError("chaos settings are a JSON object")
    unknown = set(document) - {"rate", "seed", "kinds", "bucket", "key_prefix"}
    if unknown:
        raise ValueError(f"unknown chaos members: {sorted(unknown)}")
    rate = document.get("rate", 0.0)
    if (not isinstance(rate, (int, float)) or isinstance(rate, bool)
            or not 0 <= rate <= 1):
        raise ValueError("rate is a number from 0 to 1")
    seed = document.get("seed", 0)
    if not isinstance(seed, int) or isinstance(seed, bool):
        raise ValueError("seed is an integer")
    kinds = document.get("kinds", list(KINDS))
    if (not isinstance(kinds, list) or not kinds
            or any(kind not in KINDS + LISTING_KINDS for kind in kinds)):
        raise ValueError(f"kinds is a list of some of {list(KINDS + LISTING_KINDS)}")
    texts = {name: document.get(name) for name in ("bucket", "key_prefix")}
    if any(value is not None and not isinstance(value, str) for value in texts.values()):
        raise ValueError("bucket and key_prefix are texts")
    return Chaos(rate=float(rate), seed=seed, kinds=tuple(kinds), wire=wire,
                 _random=random.Random(seed), **texts)


class HasChaos(Protocol):
    chaos: Chaos


async def chaos_admin(request: web.Request, holder: HasChaos,
                      wire: Wire = PUBLIC) -> web.StreamResponse:
    """POST, GET or DELETE of a face's random faults, kept in `holder.chaos`."""
    if request.method == "POST":
        try:
            holder.chaos = parse_chaos(await request.json(), wire)
        except (ValueError, TypeError) as error:
            return web.json_response({"error": str(error)}, status=400)
    elif request.method == "DELETE":
        holder.chaos = Chaos(wire=wire)
        return web.Response(status=204)
    elif request.method != "GET":
        return web.Response(status=405)
    return web.json_response(holder.chaos.describe())
