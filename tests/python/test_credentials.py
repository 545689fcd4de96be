"""Credentials on the wire, on every backend: which requests are signed and
with which keys, what a caller's text may never carry into a header, and how
calls and streams fail when the service's clock is off or it stops taking
the keys.

Each test runs once per backend (the `backend` fixture), against the
emulator's face for it; the service's keys and clock are set through its
admin interface.
"""

from __future__ import annotations

import json
import os
import re
from typing import Any, Optional

import pytest

from soak_backends import AK, REGION, SK, Backend

TOKEN = "t0ken-value"


def serve_keys(backend: Backend, secret: str = SK, token: str = "") -> None:
    """The one key set the service takes from now on."""
    if backend.name == "drell":
        answer = backend.emulator.admin(
            "PUT", "auth", json.dumps({"access_key": AK, "secret_key": secret,
                                       "security_token": token or None}).encode(),
            {"Content-Type": "application/json"})
        assert answer.status == 200, answer.body
    else:
        backend.emulator.configure_auth(credentials=[{"access_key": AK, "secret_key": secret,
                                                      "security_token": token}])


def move_service_clock(backend: Backend, seconds: float) -> None:
    if backend.name == "drell":
        answer = backend.emulator.admin("PUT", "auth",
                                        json.dumps({"clock_offset": seconds}).encode(),
                                        {"Content-Type": "application/json"})
        assert answer.status == 200, answer.body
    else:
        backend.emulator.configure_auth(clock_offset=seconds)


def logged(backend: Backend) -> list[Any]:
    if backend.name == "inhouse":
        return backend.emulator.inhouse_requests()
    return backend.emulator.requests()


def clear_log(backend: Backend) -> None:
    if backend.name == "inhouse":
        backend.emulator.clear_inhouse_requests()
    else:
        backend.emulator.clear_requests()


def make_client(yorv, backend: Backend, ak: str = AK, sk: str = SK,
                security_token: Optional[str] = None, **options: Any):
    return yorv.YorvClient(REGION, backend.endpoint, ak, sk, security_token=security_token,
                           **backend.options(), **options)


# ---- which keys sign a request ----------------------------------------------

_NAMED_KEY = {
    "public": ("authorization", re.compile(r"YORV4-HMAC-SHA256 Credential=([^/]*)/")),
    "drell": ("authorization", re.compile(r"HMAC-SHA256 Credential=([^/]*)/")),
    "inhouse": ("x-yorv-signature", re.compile(r"YORV-HMAC-SHA256 expiration=-?\d+,signame=,"
                                               r"signature=[\w-]{30}(?:,credentials=([^/]*)/)?")),
}
_TOKEN_HEADER = {"public": "x-yorv-security-token", "drell": "x-security-token",
                 "inhouse": "x-yorv-security-token"}


def signer_and_token(backend: Backend, request) -> tuple[Optional[str], Optional[str]]:
    """The access key a request's signature names (None: not signed; the
    empty text: signed without naming one) and its security-token header."""
    header, pattern = _NAMED_KEY[backend.name]
    value = request.header(header)
    signer = None
    if value is not None:
        match = pattern.fullmatch(value) or pattern.match(value)
        assert match is not None, value
        signer = match.group(1) or ""
    return signer, request.header(_TOKEN_HEADER[backend.name])


# (ak, sk, security_token) -> (the key the signature names, the token header).
# The public service signs only with both keys and sends the token only
# beside them; Drell signs with whatever static keys it is given and sends a
# token whenever one is given, even an empty one; the in-house service takes
# no token, and a client without a secret key signs as the bucket with its
# access key for secret.
PARTIAL_SETS = {
    "public": [
        ((AK, SK, TOKEN), (AK, TOKEN)),
        ((AK, SK, ""), (AK, None)),
        ((AK, SK, None), (AK, None)),
        ((AK, "", TOKEN), (None, None)),
        (("", SK, TOKEN), (None, None)),
        (("", "", TOKEN), (None, None)),
    ],
    "drell": [
        ((AK, SK, TOKEN), (AK, TOKEN)),
        ((AK, SK, ""), (AK, "")),
        ((AK, SK, None), (AK, None)),
        ((AK, "", None), (AK, None)),
        (("", SK, None), ("", None)),
    ],
    "inhouse": [
        ((AK, SK, TOKEN), (AK, None)),
        ((AK, SK, None), (AK, None)),
        ((AK, "", TOKEN), (Backend.bucket, None)),
        (("", SK, None), ("", None)),
        (("", "", None), (Backend.bucket, None)),
    ],
}


def test_partial_credentials_sign_as_each_backend_says(yorv, backend):
    backend.put_stored("k", b"x")
    for (ak, sk, token), expected in PARTIAL_SETS[backend.name]:
        clear_log(backend)
        client = make_client(yorv, backend, ak, sk, token, max_retry_count=0)
        try:
            client.head_object(backend.bucket, "k")
        except yorv.YorvException as failure:
            assert failure.args[0].status_code in (401, 403), failure
        finally:
            client.close()
        requests = logged(backend)
        assert len(requests) == 1, (ak, sk, token)
        assert signer_and_token(backend, requests[0]) == expected, (ak, sk, token)


# ---- texts no header may carry ------------------------------------------------

def _has_control(value: str) -> bool:
    return any((ord(c) < 0x20 and c != "\t") or ord(c) == 0x7F for c in value)


# (option, value) -> how the call ends: the message of its failure, or None
# when it goes out without the text. Neither the public client nor Drell
# sends a field value with a control character; the in-house client leaves
# such a header out (its token is never sent at all).
_BUILD_ERROR = ("build request error, cause: invalid value of header {}: it holds a control "
                "character")
CONTROL_TEXTS = {
    "public": [
        ("security_token", "t0ken\x01value", _BUILD_ERROR.format("x-yorv-security-token")),
        ("security_token", "t0ken\x7fvalue", _BUILD_ERROR.format("x-yorv-security-token")),
        ("security_token", "t0ken\nvalue",
         "invalid header value of x-yorv-security-token, it contains cr, lf or nul"),
        ("ak", AK + "\x1b[31m", _BUILD_ERROR.format("Authorization")),
        ("content_type", "text/plain\x1f", _BUILD_ERROR.format("Content-Type")),
    ],
    "drell": [
        ("security_token", "t0ken\x01value",
         "client error: invalid security token: failed to parse header value"),
        ("security_token", "t0ken\x7fvalue",
         "client error: invalid security token: failed to parse header value"),
        ("ak", AK + "\x1b[31m", "client error: invalid authorization: failed to parse header value"),
        ("content_type", "text/plain\x1f",
         "client error: invalid content-type: failed to parse header value"),
    ],
    "inhouse": [
        ("security_token", "t0ken\x01value", None),
        ("content_type", "text/plain\x1f", None),
    ],
}


def test_a_control_character_never_reaches_a_header(yorv, backend):
    backend.put_stored("k", b"x")
    for option, value, message in CONTROL_TEXTS[backend.name]:
        clear_log(backend)
        client = make_client(yorv, backend, **({} if option == "content_type" else {option: value}))
        try:
            if option == "content_type":
                call = lambda: client.put_object_directly(backend.bucket, "k", value, data=b"x")
            else:
                call = lambda: client.head_object(backend.bucket, "k")
            if message is None:
                call()
                continue
            with pytest.raises(yorv.YorvException) as caught:
                call()
            record = caught.value.args[0]
            assert (record.message, record.status_code) == (message, None), (option, value)
            assert "t0ken" not in str(caught.value)
            # Refused before anything went out.
            assert logged(backend) == [], (option, value)
        finally:
            client.close()
            for request in logged(backend):
                assert not any(_has_control(v) for _, v in request.raw["headers"]), request.raw


# A blank text is signed as the empty value it reads as; the header must then
# go out, empty, or the signature no longer matches what arrives.
@pytest.mark.parametrize("blank", [" ", "\t", "  \t "], ids=["space", "tab", "mixed"])
def test_a_blank_content_type_goes_out_signed(yorv, backend, blank):
    serve_keys(backend)
    backend.put_stored("k", b"x")
    client = make_client(yorv, backend)
    try:
        client.put_object_directly(backend.bucket, "k", blank, data=b"blank")
        client.touch(backend.bucket, "t", content_type=blank)
    finally:
        client.close()
    assert (backend.stored("k"), backend.stored("t")) == (b"blank", b"")


@pytest.mark.parametrize("pair", [("app\x01", "1.0"), ("app", "1.0\x7f"), ("app\n", "1.0")],
                         ids=["control", "delete", "line-feed"])
def test_a_user_agent_with_a_control_character_never_goes_out(yorv, backend, pair):
    """Every request carries the user agent: a pair no header may carry
    fails the client (the in-house one at its first bucket) before any
    request."""
    backend.put_stored("k", b"x")
    clear_log(backend)
    with pytest.raises(yorv.YorvException) as caught:
        client = make_client(yorv, backend, user_agent_conf=pair)
        try:
            client.head_object(backend.bucket, "k")
        finally:
            client.close()
    assert "user agent holds a" in str(caught.value)
    assert caught.value.args[0].status_code is None
    assert logged(backend) == []


# ---- the service's clock --------------------------------------------------------

SKEW_REFUSED = {
    "public": "The difference between the request time and the server's time is too large.",
    "drell": "x-date is too far from the time.",
}

# (seconds the service's clock is ahead, the refusal or None when served).
# The in-house signature names its expiry, an hour on, so the service may
# run ahead by up to that hour and behind by up to the allowed skew.
CLOCKS = {
    "public": [(600, None), (-600, None), (2000, SKEW_REFUSED["public"]),
               (-2000, SKEW_REFUSED["public"])],
    "drell": [(600, None), (-600, None), (2000, SKEW_REFUSED["drell"]),
              (-2000, SKEW_REFUSED["drell"])],
    "inhouse": [(3000, None), (-600, None), (5000, "The signature has expired."),
                (-2000, "The signature expires too far in the future.")],
}


def test_a_service_clock_off_by_more_than_the_skew_fails_the_call_at_once(yorv, backend):
    serve_keys(backend)
    backend.put_stored("k", b"x")
    client = make_client(yorv, backend)
    try:
        for offset, refusal in CLOCKS[backend.name]:
            move_service_clock(backend, offset)
            clear_log(backend)
            if refusal is None:
                assert client.get_object(backend.bucket, "k").read(0, 1, False) == b"x"
                continue
            with pytest.raises(yorv.YorvException) as caught:
                client.get_object(backend.bucket, "k").read(0, 1, False)
            record = caught.value.args[0]
            assert (record.status_code, record.message) == (403, refusal), offset
            # A refusal of the time is not sent again: the next attempt
            # would carry the same clock.
            assert len(logged(backend)) == 1, offset
    finally:
        client.close()


# ---- keys refused while streams run ---------------------------------------------

def test_streams_whose_keys_are_refused_fail_and_never_end_short(yorv, backend):
    """The service stops taking the client's keys while a read, a write and
    a listing are under way: each fails with the refusal; a read never ends
    as if the object were shorter, and the write stores nothing."""
    serve_keys(backend)
    backend.prepare()
    data = os.urandom(8 << 20)
    backend.put_stored("big", data)
    for i in range(30):
        backend.put_stored(f"l/{i:02d}", b"x")
    client = make_client(yorv, backend, part_size=1 << 20, max_prefetch_tasks=1)
    try:
        reader = client.get_object(backend.bucket, "big")
        got = bytearray(reader.read(0, 1 << 20, False))
        serve_keys(backend, secret="another-secret")
        with pytest.raises(yorv.YorvException) as caught:
            while (piece := reader.read(len(got), 1 << 20, False)) is not None:
                got += piece
        assert caught.value.args[0].status_code == 403
        assert bytes(got) == data[:len(got)] and len(got) < len(data)
        reader.close()

        serve_keys(backend)
        writer = client.put_object(backend.bucket, "w")
        writer.write(data[:3 << 20])
        serve_keys(backend, secret="another-secret")
        with pytest.raises(yorv.YorvException):
            writer.write(data[3 << 20:])
            writer.close()
        serve_keys(backend)
        assert backend.stored("w") is None

        seen = 0
        with pytest.raises(yorv.YorvException) as caught:
            for page, _ in client.list_objects(backend.bucket, "l/", max_keys=3):
                seen += len(page.contents)
                serve_keys(backend, secret="another-secret")
        assert caught.value.args[0].status_code == 403
        assert 3 <= seen < 30
    finally:
        client.close()
