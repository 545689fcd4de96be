"""Driving an emulator process from Python tests.

The emulator runs as a child process rather than in a thread of the test
process: the client under test then talks to a separate server exactly as it
would to the real service, blocking test code cannot stall the server's
event loop, and a test that crashes cannot leave it half-stopped (the child
stops when its stdin closes).

    with Emulator() as emulator:
        emulator.put_object("bucket", "key", b"data")
        emulator.inject(method="GET", status=503, retry_after=1)
        emulator.configure_auth(credentials=[{"access_key": "AK", "secret_key": "SK"}])
        ... point the client at emulator.endpoint ...
        assert emulator.requests()[0].header("range") == "bytes=0-3"
        assert emulator.requests()[0].auth["error"] is None  # signature accepted
"""

from __future__ import annotations

import json
import os
import selectors
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

REPO_ROOT = Path(__file__).resolve().parents[2]
START_TIMEOUT = 30.0
# No proxy from the environment may come between the tests and the emulator.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


@dataclass(frozen=True)
class LoggedRequest:
    """One entry of the emulator's request log."""

    raw: dict[str, Any]

    def __getattr__(self, name: str) -> Any:
        try:
            return self.raw[name]
        except KeyError:
            raise AttributeError(name) from None

    def header(self, name: str) -> Optional[str]:
        """The last value of a request header, by case-insensitive name."""
        found = None
        for header_name, value in self.raw["headers"]:
            if header_name.lower() == name.lower():
                found = value
        return found

    def query_value(self, name: str) -> Optional[str]:
        return next((value for key, value in self.raw["query"] if key == name), None)


@dataclass(frozen=True)
class AdminResponse:
    status: int
    headers: dict[str, str]
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)


class Emulator:
    def __init__(self, *args: str) -> None:
        """Starts `python3 -m tests.emulator --port 0 ARGS...` and waits for its port."""
        self._stderr = tempfile.TemporaryFile()
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO_ROOT),
                                                         env.get("PYTHONPATH")]))
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        self._process = subprocess.Popen(
            [sys.executable, "-m", "tests.emulator", "--port", "0", "--exit-on-stdin-eof",
             *args],
            cwd=REPO_ROOT, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self._stderr)
        try:
            self.port = self._read_port()
        except BaseException:
            self.stop()
            raise

    def _read_port(self) -> int:
        assert self._process.stdout is not None
        with selectors.DefaultSelector() as selector:
            selector.register(self._process.stdout, selectors.EVENT_READ)
            if not selector.select(timeout=START_TIMEOUT):
                raise RuntimeError(f"emulator did not report its port:\n{self.stderr_text()}")
        line = self._process.stdout.readline().decode()
        if not line.startswith("PORT "):
            self._process.wait(timeout=5)
            raise RuntimeError(f"emulator failed to start ({line!r}):\n{self.stderr_text()}")
        return int(line.split()[1])

    # Life.

    def stop(self) -> None:
        if self._process.poll() is None:
            if self._process.stdin is not None:
                self._process.stdin.close()
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        for stream in (self._process.stdin, self._process.stdout):
            if stream is not None:
                stream.close()

    @property
    def exit_code(self) -> Optional[int]:
        """None while running; 0 after a clean stop."""
        return self._process.poll()

    def __enter__(self) -> "Emulator":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def stderr_text(self) -> str:
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    # Addresses. Python's resolver does not know "*.localhost", so tests
    # connect to `address` and send `bucket_host(...)` as the Host header.

    @property
    def endpoint(self) -> str:
        return f"http://localhost:{self.port}"

    @property
    def address(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def bucket_host(self, bucket: str) -> str:
        return f"{bucket}.localhost:{self.port}"

    def object_url(self, key: str) -> str:
        """URL path of a key, to be sent with bucket_host() as Host."""
        return f"{self.address}/{urllib.parse.quote(key, safe='/')}"

    # Admin API.

    def admin(self, method: str, path: str, body: bytes | None = None,
              headers: Optional[dict[str, str]] = None) -> AdminResponse:
        request = urllib.request.Request(f"{self.address}/_emulator/{path}", data=body,
                                         method=method, headers=headers or {})
        try:
            with _OPENER.open(request, timeout=30) as answer:
                return AdminResponse(answer.status, dict(answer.headers), answer.read())
        except urllib.error.HTTPError as error:
            return AdminResponse(error.code, dict(error.headers), error.read())

    def _admin_ok(self, method: str, path: str, body: bytes | None = None,
                  headers: Optional[dict[str, str]] = None) -> AdminResponse:
        answer = self.admin(method, path, body, headers)
        if answer.status >= 300:
            raise RuntimeError(f"admin {method} {path}: {answer.status} {answer.body!r}")
        return answer

    def inject(self, **fault: Any) -> int:
        """Adds a fault (see tests/emulator/faults.py for its members); returns its id."""
        answer = self._admin_ok("POST", "faults", json.dumps(fault).encode(),
                                {"Content-Type": "application/json"})
        return int(answer.json()["faults"][0]["id"])

    def faults(self) -> list[dict[str, Any]]:
        return self._admin_ok("GET", "faults").json()["faults"]

    def clear_faults(self) -> None:
        self._admin_ok("DELETE", "faults")

    def start_chaos(self, **settings: Any) -> dict[str, Any]:
        """Faults at random from now on (see tests/emulator/chaos.py for the settings)."""
        return self._admin_ok("POST", "chaos", json.dumps(settings).encode(),
                              {"Content-Type": "application/json"}).json()

    def stop_chaos(self) -> dict[str, Any]:
        """No more random faults; returns their settings and hits by kind up to now."""
        described = self._admin_ok("GET", "chaos").json()
        self._admin_ok("DELETE", "chaos")
        return described

    def uploads(self) -> list[dict[str, Any]]:
        """The multipart uploads in progress (see admin.py)."""
        return self._admin_ok("GET", "uploads").json()["uploads"]

    def requests(self) -> list[LoggedRequest]:
        return [LoggedRequest(raw) for raw in self._admin_ok("GET", "requests").json()["requests"]]

    def clear_requests(self) -> None:
        self._admin_ok("DELETE", "requests")

    def reset(self) -> None:
        self._admin_ok("POST", "reset")

    def create_bucket(self, bucket: str, headers: Optional[dict[str, str]] = None,
                      versioning: bool = False) -> None:
        """Creates a bucket; CreateBucket headers such as x-yorv-bucket-type set its kind,
        and `versioning` makes it keep every version of its keys."""
        sent = dict(headers or {})
        if versioning:
            sent["x-emulator-versioning"] = "true"
        self._admin_ok("PUT", f"buckets/{urllib.parse.quote(bucket, safe='')}", b"", sent)

    def has_bucket(self, bucket: str) -> bool:
        return self.admin("GET", f"buckets/{urllib.parse.quote(bucket, safe='')}").status == 204

    def configure_auth(self, **settings: Any) -> dict[str, Any]:
        """Changes the signing settings named (see tests/emulator/credentials.py)."""
        return self._admin_ok("PUT", "auth", json.dumps(settings).encode(),
                              {"Content-Type": "application/json"}).json()

    def auth_settings(self) -> dict[str, Any]:
        return self._admin_ok("GET", "auth").json()

    def configure_limits(self, **limits: Any) -> dict[str, Any]:
        """Changes the service limits named (single_copy_max; see admin.py)."""
        return self._admin_ok("PUT", "limits", json.dumps(limits).encode(),
                              {"Content-Type": "application/json"}).json()

    def put_object(self, bucket: str, key: str, data: bytes,
                   headers: Optional[dict[str, str]] = None) -> dict[str, Any]:
        """Stores an object directly (creating the bucket); returns etag, crc64, size."""
        return self._admin_ok("PUT", self._object_path(bucket, key), data, headers).json()

    def generate_objects(self, bucket: str, prefix: str, count: int, **plan: Any) -> dict[str, Any]:
        """Stores `count` generated objects PREFIX0..., creating the bucket (see admin.py
        for width, start, size and metadata); returns count, first and last key."""
        body = json.dumps({"prefix": prefix, "count": count, **plan}).encode()
        return self._admin_ok("POST", f"generate/{urllib.parse.quote(bucket, safe='')}", body,
                              {"Content-Type": "application/json"}).json()

    def get_object(self, bucket: str, key: str) -> bytes:
        return self._admin_ok("GET", self._object_path(bucket, key)).body

    def has_object(self, bucket: str, key: str) -> bool:
        return self.admin("GET", self._object_path(bucket, key)).status == 200

    @staticmethod
    def _object_path(bucket: str, key: str) -> str:
        return f"objects/{urllib.parse.quote(bucket, safe='')}/{urllib.parse.quote(key, safe='/')}"
