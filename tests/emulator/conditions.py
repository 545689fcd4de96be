"""Conditions: of reads (If-Match, If-Unmodified-Since, If-None-Match,
If-Modified-Since), of writes, and of copy sources (x-yorv-copy-source-if-*).

Evaluated in the order of RFC 9110 (section 13.2.2): If-Match, or
If-Unmodified-Since when If-Match is absent, decides 412; then If-None-Match,
or If-Modified-Since when If-None-Match is absent, decides 304 for GET and
HEAD. A date that does not parse is ignored, as the RFC asks.
"""

from __future__ import annotations

import email.utils
from datetime import datetime
from typing import Mapping, Optional

from . import errors
from .store import StoredObject


def _etags(header: str) -> list[str]:
    """The entity tags of a list, without weakness marks and quotes."""
    tags = []
    for item in header.split(","):
        tag = item.strip()
        if tag.startswith("W/"):
            tag = tag[2:]
        tags.append(tag.strip('"'))
    return tags


def etag_matches(header: str, stored: StoredObject) -> bool:
    tags = _etags(header)
    return "*" in tags or stored.etag.strip('"') in tags


def _date(header: Optional[str]) -> Optional[datetime]:
    if header is None:
        return None
    try:
        moment = email.utils.parsedate_to_datetime(header)
    except (TypeError, ValueError):
        return None
    return moment if moment.tzinfo is not None else None


def check_read(headers: Mapping[str, str], stored: StoredObject) -> Optional[int]:
    """None to serve the object, 304 for "not modified"; raises PreconditionFailed."""
    if_match = headers.get("If-Match")
    if if_match is not None:
        if not etag_matches(if_match, stored):
            raise errors.precondition_failed("If-Match")
    else:
        since = _date(headers.get("If-Unmodified-Since"))
        if since is not None and stored.last_modified > since:
            raise errors.precondition_failed("If-Unmodified-Since")
    if_none_match = headers.get("If-None-Match")
    if if_none_match is not None:
        return 304 if etag_matches(if_none_match, stored) else None
    since = _date(headers.get("If-Modified-Since"))
    if since is not None and stored.last_modified <= since:
        return 304
    return None


def check_write(headers: Mapping[str, str], existing: Optional[StoredObject]) -> None:
    """The conditions of an upload against the object it would replace."""
    if headers.get("x-yorv-forbid-overwrite") == "true" and existing is not None:
        raise errors.ServiceError(409, "FileAlreadyExists",
                                  "The object exists and overwriting was forbidden.")
    if_none_match = headers.get("If-None-Match")
    if if_none_match is not None and existing is not None and etag_matches(if_none_match,
                                                                         existing):
        raise errors.precondition_failed("If-None-Match")
    if_match = headers.get("x-yorv-if-match")
    if if_match is not None and (existing is None or not etag_matches(if_match, existing)):
        raise errors.precondition_failed("x-yorv-if-match")


COPY_SOURCE_CONDITIONS = "x-yorv-copy-source-if-"


def check_copy_source(headers: Mapping[str, str], source: StoredObject) -> None:
    """The "x-yorv-copy-source-if-*" conditions of a copy; any that fails is 412."""
    if_match = headers.get(COPY_SOURCE_CONDITIONS + "match")
    if if_match is not None and not etag_matches(if_match, source):
        raise errors.precondition_failed(COPY_SOURCE_CONDITIONS + "match")
    if_none_match = headers.get(COPY_SOURCE_CONDITIONS + "none-match")
    if if_none_match is not None and etag_matches(if_none_match, source):
        raise errors.precondition_failed(COPY_SOURCE_CONDITIONS + "none-match")
    since = _date(headers.get(COPY_SOURCE_CONDITIONS + "unmodified-since"))
    if since is not None and source.last_modified > since:
        raise errors.precondition_failed(COPY_SOURCE_CONDITIONS + "unmodified-since")
    since = _date(headers.get(COPY_SOURCE_CONDITIONS + "modified-since"))
    if since is not None and source.last_modified <= since:
        raise errors.precondition_failed(COPY_SOURCE_CONDITIONS + "modified-since")
