"""Bucket operations: create, delete, head, and the listing of buckets."""

from __future__ import annotations

import re

from aiohttp import web

from . import errors
from .body import drain_request
from .routing import Operations, Scope, Target
from .state import state_of

_BUCKET_NAME = re.compile(r"[a-z0-9][a-z0-9-]{1,61}[a-z0-9]")
OWNER_ID = "emulator-owner"


def _name(target: Target) -> str:
    assert target.bucket is not None
    return target.bucket


async def create_bucket(request: web.Request, target: Target) -> web.StreamResponse:
    name = _name(target)
    await drain_request(request)
    if not _BUCKET_NAME.fullmatch(name):
        raise errors.ServiceError(400, "InvalidBucketName",
                                  "The specified bucket is not valid.", resource=name)
    state_of(request).store.create_bucket(name)
    return web.Response(status=200, headers={"Location": f"/{name}"})


async def delete_bucket(request: web.Request, target: Target) -> web.StreamResponse:
    state_of(request).store.delete_bucket(_name(target))
    return web.Response(status=204)


async def head_bucket(request: web.Request, target: Target) -> web.StreamResponse:
    state_of(request).store.bucket(_name(target))
    return web.Response(status=200, headers={"x-yorv-bucket-type": "fns",
                                             "x-yorv-storage-class": "STANDARD"})


async def list_buckets(request: web.Request, target: Target) -> web.StreamResponse:
    buckets = [{
        "Name": bucket.name,
        "CreationDate": bucket.created.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
        "Location": "local",
        "ExtranetEndpoint": "",
        "IntranetEndpoint": "",
        "ProjectName": "default",
        "BucketType": "fns",
    } for bucket in state_of(request).store.buckets()]
    return web.json_response({"Owner": {"ID": OWNER_ID}, "Buckets": buckets})


def register(operations: Operations) -> None:
    operations.add("CreateBucket", Scope.BUCKET, "PUT", create_bucket)
    operations.add("DeleteBucket", Scope.BUCKET, "DELETE", delete_bucket)
    operations.add("HeadBucket", Scope.BUCKET, "HEAD", head_bucket)
    operations.add("ListBuckets", Scope.SERVICE, "GET", list_buckets)
