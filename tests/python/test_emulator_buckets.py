"""Bucket operations beyond HEAD: listing with filters, creation and deletion rules."""

from __future__ import annotations

import re

import pytest
from emulator_wire import call

BUCKETS = {
    "flat-a": {"x-yorv-project-name": "alpha"},
    "tree-a": {"x-yorv-project-name": "alpha", "x-yorv-bucket-type": "hns"},
    "tree-b": {"x-yorv-project-name": "beta", "x-yorv-bucket-type": "hns",
               "x-yorv-storage-class": "IA", "x-yorv-az-redundancy": "multi-az",
               "x-yorv-acl": "public-read", "x-yorv-tagging": "team=storage"},
    "plain": {},
}


@pytest.fixture
def several(emulator):
    for name, headers in BUCKETS.items():
        assert call(emulator, "PUT", "/", bucket=name, headers=headers).status == 200
    return emulator


def names(emulator, headers: dict | None = None) -> list[str]:
    listing = call(emulator, "GET", "/", headers=headers).json()
    return [bucket["Name"] for bucket in listing["Buckets"]]


@pytest.mark.parametrize("headers, expected", [
    ({}, ["flat-a", "plain", "tree-a", "tree-b"]),
    ({"x-yorv-project-name": "alpha"}, ["flat-a", "tree-a"]),
    ({"x-yorv-bucket-type": "hns"}, ["tree-a", "tree-b"]),
    ({"x-yorv-bucket-type": "fns"}, ["flat-a", "plain"]),
    ({"x-yorv-project-name": "alpha", "x-yorv-bucket-type": "hns"}, ["tree-a"]),
    ({"x-yorv-project-name": "default"}, ["plain"]),
    ({"x-yorv-project-name": "nobody"}, []),
])
def test_list_buckets_filters(several, headers, expected):
    assert names(several, headers) == expected


def test_list_buckets_refuses_an_unknown_type(several):
    reply = call(several, "GET", "/", headers={"x-yorv-bucket-type": "HNS"})
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidArgument")


def test_listed_buckets_describe_themselves(several):
    listing = call(several, "GET", "/").json()
    assert listing["Owner"] == {"ID": "emulator-owner"}
    entry = next(bucket for bucket in listing["Buckets"] if bucket["Name"] == "tree-b")
    assert set(entry) == {"Name", "CreationDate", "Location", "ExtranetEndpoint",
                          "IntranetEndpoint", "ProjectName", "BucketType"}
    assert (entry["ProjectName"], entry["BucketType"], entry["Location"]) == \
        ("beta", "hns", "local")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", entry["CreationDate"])


def test_created_bucket_answers_its_location(emulator):
    reply = call(emulator, "PUT", "/", bucket="fresh")
    assert (reply.status, reply.headers["Location"]) == (200, "/fresh")


@pytest.mark.parametrize("content", ["object", "old version", "delete marker"])
def test_a_bucket_is_deleted_only_when_empty(emulator, content):
    emulator.create_bucket("v", versioning=True)
    emulator.put_object("v", "k", b"x")
    if content != "object":
        call(emulator, "DELETE", "/k", bucket="v")  # a delete marker hides the object
    if content == "delete marker":
        versions = call(emulator, "GET", "/?versions", bucket="v").json()["Versions"]
        call(emulator, "DELETE", f"/k?versionId={versions[0]['VersionId']}", bucket="v")
    reply = call(emulator, "DELETE", "/", bucket="v")
    assert (reply.status, reply.error()["Code"]) == (409, "BucketNotEmpty")
    assert call(emulator, "HEAD", "/", bucket="v").status == 200


def test_deleting_a_missing_bucket(emulator):
    reply = call(emulator, "DELETE", "/", bucket="nothing")
    assert (reply.status, reply.error()["Code"]) == (404, "NoSuchBucket")


@pytest.mark.parametrize("name", ["ab", "a" * 64, "-ab", "ab-", "a_b", "Abc"])
def test_bucket_names_are_checked(emulator, name):
    reply = call(emulator, "PUT", f"/{name}")
    assert (reply.status, reply.error()["Code"]) == (400, "InvalidBucketName")
