"""JSON request bodies (tagging, multi-object delete, multipart completion), read strictly.

A body must be one JSON value in UTF-8; a member given twice, a member of
the wrong JSON type, or a missing required member is refused with 400
MalformedJSON, naming what is wrong. Unknown members are ignored.
"""

from __future__ import annotations

import json
from typing import Any, Optional

from . import errors

# Large enough for 1000 keys of 1 KiB each, or 10000 completed parts.
MAX_DOCUMENT = 2 << 20


def _refuse_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    document: dict[str, Any] = {}
    for name, value in pairs:
        if name in document:
            raise errors.malformed_json(f"member {name!r} is given twice")
        document[name] = value
    return document


def load(body: bytes) -> dict[str, Any]:
    """The body's JSON object."""
    try:
        document = json.loads(body.decode("utf-8"), object_pairs_hook=_refuse_duplicates)
    except UnicodeDecodeError:
        raise errors.malformed_json("the body is not UTF-8") from None
    except json.JSONDecodeError as error:
        raise errors.malformed_json(str(error)) from None
    if not isinstance(document, dict):
        raise errors.malformed_json("the body is not a JSON object")
    return document


_TYPES = {str: "a string", int: "an integer", bool: "true or false", list: "an array",
          dict: "an object"}


def member(document: dict[str, Any], name: str, kind: type, required: bool = False,
           where: str = "the body") -> Optional[Any]:
    """The member `name` of `document`, which must be of `kind` (None when absent)."""
    value = document.get(name)
    if value is None:
        if required or name in document:
            raise errors.malformed_json(f"{where} needs {name!r} as {_TYPES[kind]}")
        return None
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise errors.malformed_json(f"{name!r} in {where} must be {_TYPES[kind]}")
    return value


def objects(document: dict[str, Any], name: str, required: bool = False) -> list[dict[str, Any]]:
    """The array member `name`, every element an object (empty when absent)."""
    items = member(document, name, list, required) or []
    for item in items:
        if not isinstance(item, dict):
            raise errors.malformed_json(f"every element of {name!r} must be an object")
    return items


def dumps(document: Any) -> bytes:
    """A compact JSON answer."""
    return json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode()
