"""Shared fixtures: a storage-service emulator process for the whole session."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Iterator

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from tests.emulator.control import Emulator  # noqa: E402
from soak_backends import BACKENDS, Backend  # noqa: E402


@pytest.fixture(scope="session")
def emulator_process() -> Iterator[Emulator]:
    with Emulator() as emulator:
        yield emulator


@pytest.fixture
def emulator(emulator_process: Emulator) -> Iterator[Emulator]:
    """The session's emulator, emptied of objects, faults and logged requests."""
    emulator_process.reset()
    yield emulator_process


# The Python module's tests: a client of the installed module (or of the one
# on PYTHONPATH) pointed at the session's emulator.

REGION = "demo-region"
AK = "AKTESTEXAMPLE"
SK = "SKTESTEXAMPLESECRET"


@pytest.fixture(scope="session")
def yorv():
    import yorvnativeclient
    return yorvnativeclient


@pytest.fixture
def client(yorv, emulator: Emulator):
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK)
    yield made
    made.close()


@pytest.fixture
async def aclient(yorv, emulator: Emulator):
    """An asynchronous client of the session's emulator, closed afterwards."""
    made = yorv.YorvAsyncClient(REGION, emulator.endpoint, AK, SK)
    yield made
    await made.close()


@pytest.fixture
def bucket(emulator: Emulator) -> str:
    emulator.create_bucket("py-bucket")
    return "py-bucket"


# The soaks' backends (tests/python/soak_backends.py): a test that takes
# `backend` runs once on each, against an emulator emptied for it.

@pytest.fixture(scope="module", params=BACKENDS)
def started_backend(request, emulator_process: Emulator) -> Iterator[Backend]:
    """The public backend on the session's emulator; any other on a face of
    its own, started once for the test module."""
    if request.param == "public":
        yield Backend(emulator_process, credentials=(REGION, AK, SK))
        return
    with Backend.start(request.param) as started:
        yield started


@pytest.fixture
def backend(started_backend: Backend) -> Backend:
    started_backend.emulator.reset()
    return started_backend
