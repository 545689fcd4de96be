"""The texts the service accepts in its enumerated headers, matched exactly."""

from __future__ import annotations

from typing import Optional

from aiohttp import web

from . import errors

STORAGE_CLASSES = frozenset({"STANDARD", "IA", "ARCHIVE_FR", "INTELLIGENT_TIERING",
                             "COLD_ARCHIVE", "ARCHIVE", "DEEP_COLD_ARCHIVE"})
ACLS = frozenset({"private", "public-read", "public-read-write", "authenticated-read",
                  "bucket-owner-read", "bucket-owner-full-control", "bucket-owner-entrusted"})
BUCKET_TYPES = frozenset({"fns", "hns"})
AZ_REDUNDANCIES = frozenset({"single-az", "multi-az"})
SERVER_SIDE_ENCRYPTIONS = frozenset({"kms", "AES256"})
CUSTOMER_KEY_ALGORITHMS = frozenset({"AES256"})


def enumerated(request: web.Request, header: str, allowed: frozenset[str]) -> Optional[str]:
    """The header's value when present; InvalidArgument when it is not an allowed text."""
    value = request.headers.get(header)
    if value is not None and value not in allowed:
        raise errors.invalid_argument(f"The value {value!r} of {header} is not valid; "
                                      f"expected one of {', '.join(sorted(allowed))}.")
    return value
