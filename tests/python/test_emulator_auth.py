"""When the emulator checks signatures, how faults and signatures combine, and
how tests steer both (command line, admin API, request log)."""

from __future__ import annotations

import json

import pytest
from emulator_wire import call
from test_emulator_signature import AK, REGION, SK, TOKEN, Signer, send

from tests.emulator.control import Emulator

CREDENTIALS = [{"access_key": AK, "secret_key": SK}]


@pytest.mark.parametrize("settings, unsigned, good, bad", [
    # No credentials: nothing is checked.
    ({}, 200, 200, 200),
    ({"credentials": CREDENTIALS}, 403, 200, 403),
    ({"credentials": CREDENTIALS, "verify": False}, 200, 200, 200),
    ({"credentials": CREDENTIALS, "allow_anonymous": True}, 200, 200, 403),
])
def test_checking_modes(emulator, settings, unsigned, good, bad):
    emulator.put_object("bkt", "k", b"data")
    if settings:
        emulator.configure_auth(**settings)
    host = emulator.bucket_host("bkt")
    statuses = (call(emulator, "GET", "/k", bucket="bkt").status,
                send(emulator, Signer().sign("GET", host, "k")).status,
                send(emulator, Signer(secret_key="wrong").sign("GET", host, "k")).status)
    assert statuses == (unsigned, good, bad)
    checked = bool(settings.get("credentials")) and settings.get("verify", True)
    assert [request.auth["kind"] for request in emulator.requests()] == \
        ["anonymous", "header", "header"]
    assert all(request.auth["checked"] == checked for request in emulator.requests())


def test_admin_requests_bypass_signatures(emulator):
    emulator.configure_auth(credentials=CREDENTIALS)
    emulator.put_object("bkt", "k", b"data")
    emulator.create_bucket("other")
    assert emulator.get_object("bkt", "k") == b"data"
    assert emulator.auth_settings()["checking"] is True
    assert call(emulator, "GET", "/k", bucket="bkt").status == 403


def test_auth_settings_round_trip_and_reset(emulator):
    emulator.configure_auth(credentials=CREDENTIALS + [
        {"access_key": "AK2", "secret_key": "SK2", "security_token": "T"}], max_skew=30,
        region=REGION)
    emulator.configure_auth(clock_offset=-5)  # changes only what it names
    settings = emulator.auth_settings()
    assert settings["credentials"][1] == {"access_key": "AK2", "secret_key": "SK2",
                                          "security_token": "T"}
    assert (settings["max_skew"], settings["region"], settings["clock_offset"]) == \
        (30, REGION, -5)
    emulator.reset()
    assert emulator.auth_settings() == {
        "credentials": [], "verify": True, "allow_anonymous": False, "max_skew": 900,
        "region": None, "clock_offset": 0, "checking": False}


@pytest.mark.parametrize("document", [
    [],
    {"colour": "red"},
    {"credentials": {"access_key": AK, "secret_key": SK}},
    {"credentials": [{"access_key": AK}]},
    {"credentials": [{"access_key": "", "secret_key": SK}]},
    {"credentials": [{"access_key": AK, "secret_key": SK, "extra": 1}]},
    {"verify": "yes"},
    {"max_skew": -1},
    {"max_skew": True},
    {"region": ""},
    {"credentials": CREDENTIALS, "clock_offset": "soon"},  # nothing applied
])
def test_malformed_auth_settings_are_refused(emulator, document):
    before = emulator.auth_settings()
    answer = emulator.admin("PUT", "auth", json.dumps(document).encode())
    assert answer.status == 400
    assert emulator.auth_settings() == before


# Faults and signatures.

def test_status_fault_answers_before_the_signature_is_judged(emulator):
    emulator.configure_auth(credentials=CREDENTIALS)
    emulator.put_object("bkt", "k", b"data")
    fault = emulator.inject(method="GET", status=503, retry_after=2)
    reply = send(emulator, Signer(secret_key="wrong").sign("GET", emulator.bucket_host("bkt"),
                                                           "k"))
    assert (reply.status, reply.error()["Code"]) == (503, "ServiceUnavailable")
    logged = emulator.requests()[-1]
    assert (logged.fault, logged.auth["error"]) == (fault, "SignatureDoesNotMatch")
    assert emulator.faults() == []


def test_after_auth_fault_waits_for_a_good_signature(emulator):
    emulator.configure_auth(credentials=CREDENTIALS)
    emulator.put_object("bkt", "k", b"data")
    fault = emulator.inject(method="GET", status=500, after_auth=True)
    host = emulator.bucket_host("bkt")
    bad = send(emulator, Signer(secret_key="wrong").sign("GET", host, "k"))
    assert (bad.status, bad.error()["Code"]) == (403, "SignatureDoesNotMatch")
    assert [f["id"] for f in emulator.faults()] == [fault]
    assert send(emulator, Signer().sign("GET", host, "k")).status == 500
    assert send(emulator, Signer().sign("GET", host, "k")).status == 200
    assert [request.fault for request in emulator.requests()] == [None, fault, None]


def test_retried_attempts_are_logged_with_their_headers_and_signatures(emulator):
    # What a retry test reads back: each attempt's retry header, date and outcome.
    emulator.configure_auth(credentials=CREDENTIALS)
    emulator.put_object("bkt", "k", b"data")
    emulator.inject(method="HEAD", status=500, times=2)
    host = emulator.bucket_host("bkt")
    statuses = []
    for attempt in range(3):
        extra = {"x-sdk-retry-count": f"attempt={attempt}; max=3"} if attempt else {}
        statuses.append(send(emulator, Signer().sign("HEAD", host, "k", headers=extra)).status)
    assert statuses == [500, 500, 200]
    logged = emulator.requests()
    assert [r.header("x-sdk-retry-count") for r in logged] == \
        [None, "attempt=1; max=3", "attempt=2; max=3"]
    assert all(r.header("x-yorv-date") and r.auth["error"] is None for r in logged)
    assert [r.status for r in logged] == statuses


# Command line.

def test_command_line_credentials_region_and_skew():
    with Emulator("--ak", AK, "--sk", SK, "--token", TOKEN, "--region", REGION,
                  "--max-skew", "60", "--seed-object", "bkt/k=10") as emulator:
        host = emulator.bucket_host("bkt")
        assert send(emulator, Signer(token=TOKEN).sign("GET", host, "k")).status == 200
        assert send(emulator, Signer().sign("GET", host, "k")).error()["Code"] == "InvalidToken"
        skewed = Signer(token=TOKEN, age=120).sign("GET", host, "k")
        assert send(emulator, skewed).error()["Code"] == "RequestTimeTooSkewed"
        assert call(emulator, "GET", "/k", bucket="bkt").status == 403
        head = call(emulator, "HEAD", "/", bucket="bkt", headers=Signer(token=TOKEN).sign(
            "HEAD", host).headers)
        assert head.headers["x-yorv-bucket-region"] == REGION
        emulator.configure_auth(credentials=[])
        emulator.reset()  # back to the command line's credentials
        assert emulator.auth_settings()["credentials"] == [
            {"access_key": AK, "secret_key": SK, "security_token": TOKEN}]


@pytest.mark.parametrize("args", [
    ("--ak", AK),
    ("--sk", SK),
    ("--token", TOKEN),
])
def test_incomplete_command_line_credentials_fail_start(args):
    with pytest.raises(RuntimeError, match="emulator failed to start"):
        Emulator(*args)


def test_no_auth_serves_bad_signatures():
    with Emulator("--ak", AK, "--sk", SK, "--no-auth", "--seed-object", "bkt/k=10") as emulator:
        signed = Signer(secret_key="wrong").sign("GET", emulator.bucket_host("bkt"), "k")
        assert send(emulator, signed).status == 200
        assert emulator.requests()[-1].auth["checked"] is False
