"""Bucket operations: create, delete (only when empty), head, and the listing of buckets.

A bucket is created with its type ("x-yorv-bucket-type": "fns", the default,
or "hns"), storage class, AZ redundancy, project ("default" when not given),
ACL and tags; HEAD reports them back with the region in
"x-yorv-bucket-region". A bucket that still holds objects, or versions of
objects, is not deleted (409 BucketNotEmpty).
"""

from __future__ import annotations

import re

from aiohttp import web

from . import errors
from .body import drain_request
from .routing import Operations, Scope, Target
from .state import state_of
from .wire_values import ACLS, AZ_REDUNDANCIES, BUCKET_TYPES, STORAGE_CLASSES, enumerated

_BUCKET_NAME = re.compile(r"[a-z0-9][a-z0-9-]{1,61}[a-z0-9]")
OWNER_ID = "emulator-owner"


def _name(target: Target) -> str:
    assert target.bucket is not None
    return target.bucket


def bucket_attributes(request: web.Request) -> dict[str, str]:
    """Bucket fields from the CreateBucket headers that are present."""
    found = {
        "bucket_type": enumerated(request, "x-yorv-bucket-type", BUCKET_TYPES),
        "storage_class": enumerated(request, "x-yorv-storage-class", STORAGE_CLASSES),
        "az_redundancy": enumerated(request, "x-yorv-az-redundancy", AZ_REDUNDANCIES),
        "acl": enumerated(request, "x-yorv-acl", ACLS),
        "project_name": request.headers.get("x-yorv-project-name"),
        "tagging": request.headers.get("x-yorv-tagging"),
    }
    return {name: value for name, value in found.items() if value is not None}


async def create_bucket(request: web.Request, target: Target) -> web.StreamResponse:
    name = _name(target)
    await drain_request(request)
    if not _BUCKET_NAME.fullmatch(name):
        raise errors.ServiceError(400, "InvalidBucketName",
                                  "The specified bucket is not valid.", resource=name)
    state_of(request).store.create_bucket(name, **bucket_attributes(request))
    return web.Response(status=200, headers={"Location": f"/{name}"})


async def delete_bucket(request: web.Request, target: Target) -> web.StreamResponse:
    state_of(request).store.delete_bucket(_name(target))
    return web.Response(status=204)


async def head_bucket(request: web.Request, target: Target) -> web.StreamResponse:
    state = state_of(request)
    bucket = state.store.bucket(_name(target))
    return web.Response(status=200, headers={
        "x-yorv-bucket-region": state.region,
        "x-yorv-bucket-type": bucket.bucket_type,
        "x-yorv-storage-class": bucket.storage_class,
        "x-yorv-az-redundancy": bucket.az_redundancy,
        "x-yorv-project-name": bucket.project_name,
    })


async def list_buckets(request: web.Request, target: Target) -> web.StreamResponse:
    """The buckets of the account; "x-yorv-project-name" and "x-yorv-bucket-type"
    keep only those of that project or type."""
    project = request.headers.get("x-yorv-project-name")
    kind = enumerated(request, "x-yorv-bucket-type", BUCKET_TYPES)
    chosen = [bucket for bucket in state_of(request).store.buckets()
              if (project is None or bucket.project_name == project)
              and (kind is None or bucket.bucket_type == kind)]
    buckets = [{
        "Name": bucket.name,
        "CreationDate": bucket.created.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
        "Location": state_of(request).region,
        "ExtranetEndpoint": "",
        "IntranetEndpoint": "",
        "ProjectName": bucket.project_name,
        "BucketType": bucket.bucket_type,
    } for bucket in chosen]
    return web.json_response({"Owner": {"ID": OWNER_ID}, "Buckets": buckets})


def register(operations: Operations) -> None:
    operations.add("CreateBucket", Scope.BUCKET, "PUT", create_bucket)
    operations.add("DeleteBucket", Scope.BUCKET, "DELETE", delete_bucket)
    operations.add("HeadBucket", Scope.BUCKET, "HEAD", head_bucket)
    operations.add("ListBuckets", Scope.SERVICE, "GET", list_buckets)
