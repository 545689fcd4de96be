"""Listings whose pages lead back to where they were, on each backend: a
truncated page whose continuation token the listing already followed would
bring the same pages round for ever. The listing fails instead (here at the
page that leads back), rather than hand the same entries out again as if it
had simply gone on."""

from __future__ import annotations

import asyncio

import pytest

KEYS = [f"round/{n}" for n in range(6)]
PAGE = 2


def way_back(backend, token: str) -> tuple[str, dict]:
    """The operation that lists on the backend's wire, and the members of an
    empty truncated page that names `token` as its way on."""
    if backend.name == "public":
        return "ListObjectsType2", {"IsTruncated": True, "NextContinuationToken": token,
                                    "Contents": [], "CommonPrefixes": [], "KeyCount": 0}
    if backend.name == "inhouse":
        return "ListObjectsType2", {"success": 0, "payload": {
            "isTruncated": True, "nextContinuationToken": token, "startAfter": "",
            "keyCount": 0, "commonPrefix": [], "objects": []}}
    return "ListFiles", {"IsTruncated": True, "NextMarker": token, "Files": [], "Folders": []}


def stored_pages(backend, client) -> list[tuple[list[str], str]]:
    """Each page of a clean listing with the token it was asked with."""
    stream = client.list_objects(backend.list_bucket, "round/", max_keys=PAGE)
    pages = []
    for page, _ in stream:
        pages.append(([entry.key for entry in page.contents],
                      stream.current_continuation_token() or ""))
    return pages


@pytest.mark.parametrize("asynchronous", [False, True])
def test_a_page_that_leads_back_to_a_token_already_followed_fails_the_listing(
        yorv, backend, asynchronous):
    backend.prepare()
    for key in KEYS:
        backend.put_stored(key, b"v", backend.list_bucket)
    client = backend.client(yorv)
    try:
        pages = stored_pages(backend, client)
    finally:
        client.close()
    assert [keys for keys, _ in pages] == [KEYS[0:2], KEYS[2:4], KEYS[4:6]]
    # The third page names the second page's token again: from there the
    # listing would go round the second and third pages for ever.
    operation, members = way_back(backend, pages[1][1])
    inject = (backend.emulator.inject_inhouse if backend.name == "inhouse"
              else backend.emulator.inject)
    inject(operation=operation, skip=2, json_set=members)

    async def listed() -> tuple[list[str], BaseException | None]:
        made = backend.async_client(yorv) if asynchronous else backend.client(yorv)
        keys: list[str] = []
        try:
            if asynchronous:
                stream = await made.list_objects(backend.list_bucket, "round/", max_keys=PAGE)
                async for page, _ in stream:
                    keys += [entry.key for entry in page.contents]
            else:
                for page, _ in made.list_objects(backend.list_bucket, "round/", max_keys=PAGE):
                    keys += [entry.key for entry in page.contents]
                    assert len(keys) < 100, "the listing goes round"
        except yorv.YorvException as error:
            return keys, error
        finally:
            if asynchronous:
                await made.close()
            else:
                made.close()
        return keys, None

    keys, error = asyncio.run(listed())
    assert keys == KEYS[0:4]
    assert error is not None
    assert "already followed" in str(error)
