"""The single-copy size limit, renames refused by a fault, and batch deletes
that refuse single keys: what a client's copy and folder roads meet."""

from __future__ import annotations

import pytest
from emulator_wire import call, compact, md5_base64

from tests.emulator.config import DEFAULT_SINGLE_COPY_MAX

DATA = bytes(range(256)) * 8  # 2048 bytes


def copy(emulator, key: str, source: str):
    return call(emulator, "PUT", f"/{key}", bucket="b", headers={"x-yorv-copy-source": source})


def test_a_single_copy_takes_sources_up_to_the_limit(emulator):
    emulator.put_object("b", "src", DATA)
    assert emulator.configure_limits() == {"single_copy_max": DEFAULT_SINGLE_COPY_MAX}
    assert emulator.configure_limits(single_copy_max=len(DATA)) == {"single_copy_max": len(DATA)}
    assert copy(emulator, "at-limit", "b/src").status == 200
    emulator.configure_limits(single_copy_max=len(DATA) - 1)
    refused = copy(emulator, "over", "b/src")
    assert (refused.status, refused.error()["Code"]) == (400, "InvalidRequest")
    assert not emulator.has_object("b", "over")
    # Part copies of the same source are not bound by it.
    upload = call(emulator, "POST", "/parts?uploads", bucket="b").json()["UploadId"]
    part = call(emulator, "PUT", f"/parts?partNumber=1&uploadId={upload}", bucket="b",
                headers={"x-yorv-copy-source": "b/src",
                         "x-yorv-copy-source-range": f"bytes=0-{len(DATA) - 1}"})
    assert part.status == 200
    # A reset restores the command line's limit.
    emulator.reset()
    assert emulator.configure_limits() == {"single_copy_max": DEFAULT_SINGLE_COPY_MAX}


@pytest.mark.parametrize("body", [{"single_copy_max": -1}, {"single_copy_max": "5"},
                                  {"single_copy_max": True}, {"other": 1}, [1]])
def test_bad_limits_are_refused(emulator, body):
    answer = emulator.admin("PUT", "limits", compact(body), {"Content-Type": "application/json"})
    assert answer.status == 400


@pytest.mark.parametrize("status", [400, 501])
def test_a_fault_refuses_every_rename(emulator, status):
    emulator.put_object("b", "k", b"x")
    emulator.inject(operation="RenameObject", status=status, times=None)
    for _ in range(2):
        assert call(emulator, "PUT", "/k?rename&name=k2", bucket="b").status == status
    assert emulator.has_object("b", "k") and not emulator.has_object("b", "k2")


def test_a_batch_delete_can_refuse_named_keys(emulator):
    for key in ("a", "b", "c"):
        emulator.put_object("b", key, b"x")
    emulator.inject(operation="DeleteMultiObjects", key_errors=["b", "zz"], code="Denied",
                    message="not this one")
    body = compact({"Objects": [{"Key": "a"}, {"Key": "b"}, {"Key": "c"}]})
    reply = call(emulator, "POST", "/?delete", bucket="b", body=body,
                 headers={"Content-MD5": md5_base64(body)})
    assert reply.status == 200
    assert reply.json() == {"Deleted": [{"Key": "a"}, {"Key": "c"}], "Error": [{
        "Key": "b", "VersionId": "", "Code": "Denied", "Message": "not this one"}]}
    assert emulator.has_object("b", "b") and not emulator.has_object("b", "a")


@pytest.mark.parametrize("fault", [{"key_errors": ["k"]},
                                   {"operation": "DeleteObject", "key_errors": ["k"]},
                                   {"operation": "DeleteMultiObjects", "key_errors": ["k"],
                                    "status": 500},
                                   {"operation": "DeleteMultiObjects", "key_errors": "k"}])
def test_key_errors_belong_to_a_batch_delete(emulator, fault):
    answer = emulator.admin("POST", "faults", compact(fault), {"Content-Type": "application/json"})
    assert answer.status == 400
