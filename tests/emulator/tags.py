"""Object tags: the "x-yorv-tagging" header of uploads and the rules of a tag set."""

from __future__ import annotations

from typing import Iterable, Optional
from urllib.parse import parse_qsl

from . import errors
from .store import Tags

TAGGING_HEADER = "x-yorv-tagging"
MAX_TAGS = 10
MAX_KEY_LENGTH = 128
MAX_VALUE_LENGTH = 256


def invalid_tag(message: str) -> errors.ServiceError:
    return errors.ServiceError(400, "InvalidTag", message)


def check_tags(pairs: Iterable[tuple[str, str]]) -> Tags:
    """The tag set, checked: at most 10 tags, unique non-empty keys, bounded lengths."""
    tags = tuple(pairs)
    if len(tags) > MAX_TAGS:
        raise invalid_tag(f"An object can have at most {MAX_TAGS} tags; {len(tags)} were given.")
    seen = set()
    for key, value in tags:
        if not key or len(key) > MAX_KEY_LENGTH:
            raise invalid_tag(f"The tag key {key!r} must have 1 to {MAX_KEY_LENGTH} characters.")
        if len(value) > MAX_VALUE_LENGTH:
            raise invalid_tag(f"The value of tag {key!r} is longer than {MAX_VALUE_LENGTH} "
                              "characters.")
        if key in seen:
            raise invalid_tag(f"The tag key {key!r} is given twice.")
        seen.add(key)
    return tags


def tags_from_header(value: Optional[str]) -> Tags:
    """The tags of an upload's "x-yorv-tagging" header (a URL-encoded query: a=1&b=2)."""
    if value is None or not value.strip():
        return ()
    try:
        pairs = parse_qsl(value, keep_blank_values=True, strict_parsing=True)
    except ValueError:
        raise invalid_tag(f"The {TAGGING_HEADER} value {value!r} is not of the form "
                          "key=value&key=value.") from None
    return check_tags(pairs)
