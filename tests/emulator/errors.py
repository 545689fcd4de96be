"""Failure answers in the service's format: a JSON body plus identifying headers.

Body members: "Code", "Message", "HostId", "Resource", "EC", "Key" (and a
"RequestId" that clients must ignore), plus whatever an error adds (a
signature mismatch adds "canonical_request", "StringToSign" and
"SignatureProvided"). Headers: "x-yorv-ec" when an EC is known;
"x-yorv-request-id" and "x-yorv-id-2" are added to every answer by the
dispatcher.

Clients tell a missing key from a missing bucket by the EC of a 404 (a HEAD
answer has no body, so they read it from "x-yorv-ec"): the two are the
service's own codes.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Optional

from aiohttp import web

HOST_ID = "yorv-emulator"
NO_SUCH_KEY_EC = "0017-00000003"
NO_SUCH_BUCKET_EC = "0006-00000001"


@dataclass
class ServiceError(Exception):
    status: int
    code: str
    message: str
    resource: str = ""
    key: str = ""
    ec: str = ""
    headers: dict[str, str] = field(default_factory=dict)
    extra: dict[str, str] = field(default_factory=dict)  # more body members

    def __str__(self) -> str:
        return f"{self.status} {self.code}: {self.message}"


def no_such_bucket(bucket: str) -> ServiceError:
    return ServiceError(404, "NoSuchBucket", "The specified bucket does not exist.",
                        resource=bucket, ec=NO_SUCH_BUCKET_EC)


def no_such_key(bucket: str, key: str) -> ServiceError:
    return ServiceError(404, "NoSuchKey", "The specified key does not exist.",
                        resource=f"{bucket}/{key}", key=key, ec=NO_SUCH_KEY_EC)


def no_such_version(bucket: str, key: str, version_id: str) -> ServiceError:
    return ServiceError(404, "NoSuchVersion", "The specified version does not exist.",
                        resource=f"{bucket}/{key}", key=key, extra={"VersionId": version_id})


def no_such_upload(upload_id: str) -> ServiceError:
    return ServiceError(404, "NoSuchUpload",
                        "The specified multipart upload does not exist. The upload ID may be "
                        "invalid, or the upload may have been aborted or completed.",
                        extra={"UploadId": upload_id})


def invalid_part_number(number: int, count: int) -> ServiceError:
    return ServiceError(416, "InvalidPartNumber",
                        f"The requested part number {number} is not satisfiable: the object "
                        f"has {count} part(s).")


def bucket_not_empty(bucket: str) -> ServiceError:
    return ServiceError(409, "BucketNotEmpty", "The bucket you tried to delete is not empty.",
                        resource=bucket)


def bucket_already_exists(bucket: str) -> ServiceError:
    return ServiceError(409, "BucketAlreadyOwnedByYou",
                        "Your previous request to create the named bucket succeeded.",
                        resource=bucket)


def invalid_range(size: int) -> ServiceError:
    return ServiceError(416, "InvalidRange", "The requested range is not satisfiable.",
                        headers={"Content-Range": f"bytes */{size}"})


def invalid_argument(message: str) -> ServiceError:
    return ServiceError(400, "InvalidArgument", message)


def precondition_failed(condition: str) -> ServiceError:
    return ServiceError(412, "PreconditionFailed",
                        "At least one of the pre-conditions you specified did not hold.",
                        extra={"Condition": condition})


def bad_digest(header: str) -> ServiceError:
    return ServiceError(400, "BadDigest",
                        f"The {header} you specified did not match what we received.")


def invalid_digest(header: str) -> ServiceError:
    return ServiceError(400, "InvalidDigest", f"The {header} you specified is not valid.")


def malformed_json(reason: str) -> ServiceError:
    return ServiceError(400, "MalformedJSON",
                        f"The JSON you provided was not well-formed: {reason}.")


def missing_header(header: str) -> ServiceError:
    return ServiceError(400, "InvalidRequest",
                        f"Missing required header for this request: {header}.")


def invalid_request(message: str) -> ServiceError:
    return ServiceError(400, "InvalidRequest", message)


def conflict(code: str, message: str, **details: str) -> ServiceError:
    return ServiceError(409, code, message, **details)


def not_implemented(operation: str) -> ServiceError:
    return ServiceError(501, "NotImplemented",
                        f"The emulator does not implement {operation}.")


def internal_error() -> ServiceError:
    return ServiceError(500, "InternalError", "We encountered an internal error. Please try again.")


DEFAULT_CODES = {
    400: "BadRequest",
    403: "AccessDenied",
    404: "NotFound",
    408: "RequestTimeout",
    409: "Conflict",
    429: "TooManyRequests",
    500: "InternalError",
    501: "NotImplemented",
    502: "BadGateway",
    503: "ServiceUnavailable",
    504: "GatewayTimeout",
}


def default_code(status: int) -> str:
    return DEFAULT_CODES.get(status, f"Status{status}")


def error_body(error: ServiceError, request_id: Optional[str]) -> bytes:
    document = {
        "Code": error.code,
        "Message": error.message,
        "HostId": HOST_ID,
        "Resource": error.resource,
        "EC": error.ec,
        "Key": error.key,
        "RequestId": request_id or "",
    }
    document.update(error.extra)
    return json.dumps(document).encode()


def error_response(error: ServiceError, request_id: Optional[str]) -> web.Response:
    response = web.Response(status=error.status, body=error_body(error, request_id),
                            content_type="application/json")
    if error.ec:
        response.headers["x-yorv-ec"] = error.ec
    for name, value in error.headers.items():
        response.headers[name] = value
    return response
