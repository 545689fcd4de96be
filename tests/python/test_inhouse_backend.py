"""The Python client on the in-house backend, against the emulator's in-house
faces: reached through a fixed endpoint, through the static address list of
TEST_YORVAPI_ADDR, and through discovery (the naming service, then the
agent), with byte-exact round trips on each road."""

from __future__ import annotations

import multiprocessing
import os
import uuid
from collections import Counter
from typing import Callable, Iterator

import pytest

import process_workers

from tests.emulator.crc64 import crc64_python
from tests.emulator.inhouse_control import InhouseEmulator

AK, SK = "INHOUSEAK", "INHOUSESK"
BUCKET = "inhouse-bkt"
IDC = "dc1"
MIB = 1 << 20


@pytest.fixture(scope="module")
def inhouse_process() -> Iterator[InhouseEmulator]:
    with InhouseEmulator("--ak", AK, "--sk", SK, faces=3) as emulator:
        # The agent's address is read once per process, at the first lookup:
        # set before any in-house client of this process discovers.
        saved = {name: os.environ.get(name) for name in
                 ("CONSUL_HTTP_HOST", "CONSUL_HTTP_PORT", "TEST_YORVAPI_ADDR")}
        os.environ["CONSUL_HTTP_HOST"] = "127.0.0.1"
        os.environ["CONSUL_HTTP_PORT"] = str(emulator.agent_port)
        os.environ.pop("TEST_YORVAPI_ADDR", None)
        try:
            yield emulator
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value


@pytest.fixture
def inhouse(inhouse_process: InhouseEmulator) -> InhouseEmulator:
    inhouse_process.reset()
    inhouse_process.create_bucket(BUCKET)
    return inhouse_process


@pytest.fixture
def static_addresses() -> Iterator[Callable[[str], None]]:
    """Sets TEST_YORVAPI_ADDR for the clients built while it is set."""
    def put(value: str) -> None:
        os.environ["TEST_YORVAPI_ADDR"] = value
    yield put
    os.environ.pop("TEST_YORVAPI_ADDR", None)


def discovered_service(inhouse: InhouseEmulator, ports: list[int], weights=None) -> str:
    """A service of its own name (the agent's answers are cached by name),
    found for the bucket through the naming service."""
    name = f"svc-{uuid.uuid4().hex[:12]}"
    inhouse.register_service(name, ports, weights)
    inhouse.set_naming(BUCKET, quib=name)
    return name


def build(yorv, inhouse: InhouseEmulator, road: str, static_addresses, **options):
    if road == "fixed":
        return yorv.YorvClient("north-1", inhouse.face_endpoint(0), AK, SK,
                               cloud_type="qorvel_yorv", **options)
    if road == "static":
        static_addresses(f"{inhouse.face_address(0)};{inhouse.face_address(1)}")
        return yorv.YorvClient("", "", AK, SK, cloud_type="qorvel_yorv",
                               service_name="never-looked-up", **options)
    discovered_service(inhouse, inhouse.faces)
    return yorv.YorvClient("", "", AK, SK, cloud_type="qorvel_yorv",
                           service_name="configured", idc=IDC, **options)


ROADS = ["fixed", "static", "discovered"]


@pytest.fixture(params=ROADS)
def road_client(request, yorv, inhouse, static_addresses):
    made = build(yorv, inhouse, request.param, static_addresses)
    yield made
    made.close()


def read_all(stream) -> bytes:
    data = b""
    while True:
        chunk = stream.read(len(data), MIB)
        if not chunk:
            return data
        data += chunk


def test_write_streams_and_reads_are_byte_exact(road_client, inhouse):
    # Three parts and a tail: the multipart road of the service.
    data = bytes(range(251)) * ((3 * 5 * MIB) // 251 + 4099)
    stream = road_client.put_object(BUCKET, "w/big", write_part_size=5 * MIB,
                                    content_type="application/x-test")
    for start in range(0, len(data), 3 * MIB + 17):
        stream.write(data[start:start + 3 * MIB + 17])
    stream.close()
    assert inhouse.get_object(BUCKET, "w/big") == data
    head = road_client.head_object(BUCKET, "w/big")
    assert (head.size, head.crc64) == (len(data), crc64_python(data))
    reader = road_client.get_object(BUCKET, "w/big")
    assert read_all(reader) == data
    assert reader.read(len(data) - 10, 100) == data[-10:]
    assert reader.read(7 * MIB + 3, 11) == data[7 * MIB + 3:7 * MIB + 14]
    # A small object goes in one request.
    road_client.put_object_directly(BUCKET, "w/small", data=b"small body")
    assert read_all(road_client.get_object(BUCKET, "w/small")) == b"small body"


def test_keys_reach_exactly_the_object_they_name(road_client, inhouse):
    keys = ["../other/x", "a?b", "a#b", "%41", "A", "sp ace/ü", "a/./b"]
    for index, key in enumerate(keys):
        road_client.put_object_directly(BUCKET, key, data=f"body {index}".encode())
    for index, key in enumerate(keys):
        assert inhouse.get_object(BUCKET, key) == f"body {index}".encode(), key
        assert read_all(road_client.get_object(BUCKET, key)) == f"body {index}".encode(), key
    listed = [obj.key for page, _ in road_client.list_objects(BUCKET) for obj in page.contents]
    assert sorted(listed) == sorted(keys)


def test_appends_continue_an_object(road_client, inhouse):
    first = road_client.append_object(BUCKET, "log", "", 0, 0)
    first.write(b"one,")
    first.close()
    head = road_client.head_object(BUCKET, "log")
    assert (head.size, head.crc64) == (4, crc64_python(b"one,"))
    tail = bytes(range(256)) * 4096
    second = road_client.append_object(BUCKET, "log", head.etag, head.size, head.crc64)
    second.write(tail)
    second.close()
    assert inhouse.get_object(BUCKET, "log") == b"one," + tail
    assert road_client.head_object(BUCKET, "log").crc64 == crc64_python(b"one," + tail)


def test_listings_page_and_group(road_client, inhouse):
    keys = ["a/1", "a/2", "a/b/3", "c/4", "top"]
    for key in keys:
        inhouse.put_object(BUCKET, key, key.encode())
    pages = list(road_client.list_objects(BUCKET, max_keys=2))
    assert [len(page.contents) for page, _ in pages] == [2, 2, 1]
    assert [(obj.key, obj.size) for page, _ in pages for obj in page.contents] == [
        (key, len(key)) for key in keys]
    page, _ = next(road_client.list_objects(BUCKET, delimiter="/"))
    assert ([obj.key for obj in page.contents], page.common_prefixes) == (["top"], ["a/", "c/"])
    walked = dict(road_client.walk(BUCKET, ""))
    assert [obj.key for obj in walked["a/b/"].contents] == ["a/b/3"]


def test_file_system_calls(yorv, road_client, inhouse):
    for key in ["a/1", "a/b/2", "top"]:
        inhouse.put_object(BUCKET, key, key.encode())
    assert road_client.lookup(BUCKET, "missing") is None
    inode = road_client.lookup(BUCKET, "a/b/2")
    assert (inode.key, inode.size, inode.is_file) == ("a/b/2", 5, True)
    assert road_client.touch(BUCKET, "empty")
    assert inhouse.get_object(BUCKET, "empty") == b""
    road_client.mkdir(BUCKET, "x/y")
    assert inhouse.has_object(BUCKET, "x/y/")
    assert road_client.lookup(BUCKET, "x/y").is_file is False
    road_client.copy(BUCKET, "copied", "top")
    road_client.rename(BUCKET, "renamed", "copied")
    assert inhouse.get_object(BUCKET, "renamed") == b"top"
    assert not inhouse.has_object(BUCKET, "copied")
    road_client.delete(BUCKET, "a", recursive=True)
    assert not inhouse.has_object(BUCKET, "a/b/2") and not inhouse.has_object(BUCKET, "a/1")
    with pytest.raises(yorv.YorvException) as caught:
        road_client.head_object(BUCKET, "a/1")
    assert caught.value.args[0].status_code == 404


def test_the_static_list_replaces_discovery(yorv, inhouse, static_addresses):
    name = discovered_service(inhouse, [inhouse.faces[2]])
    static_addresses(f"{inhouse.face_address(0)};;not-an-address;{inhouse.face_address(1)}")
    made = yorv.YorvClient("", "", AK, SK, cloud_type="qorvel_yorv", service_name=name)
    inhouse.put_object(BUCKET, "k", b"v")
    for _ in range(40):
        assert made.head_object(BUCKET, "k").size == 1
    assert set(r.port for r in inhouse.inhouse_requests()) == set(inhouse.faces[:2])
    assert inhouse.agent_requests() == [] and inhouse.naming_requests() == []
    made.close()
    # A configured endpoint wins over the list.
    inhouse.clear_inhouse_requests()
    fixed = yorv.YorvClient("north-1", inhouse.face_endpoint(2), AK, SK, cloud_type="qorvel_yorv")
    assert fixed.head_object(BUCKET, "k").size == 1
    assert [r.port for r in inhouse.inhouse_requests()] == [inhouse.faces[2]]
    fixed.close()


def test_discovery_asks_the_naming_service_then_the_agent_and_honours_weights(yorv, inhouse):
    name = discovered_service(inhouse, inhouse.faces, weights=[100, 100, 0])
    made = yorv.YorvClient("", "", AK, SK, cloud_type="qorvel_yorv", service_name="configured",
                           idc=IDC, cluster="blue", addr_family="v4")
    inhouse.put_object(BUCKET, "k", b"value")
    for _ in range(60):
        assert made.head_object(BUCKET, "k").size == 5
    used = Counter(r.port for r in inhouse.inhouse_requests())
    assert set(used) == set(inhouse.faces[:2]), used
    assert [dict(r["query"]) for r in inhouse.naming_requests()] == [{"bucket": BUCKET, "idc": IDC}]
    # The service the naming service gave is looked up with the configured
    # idc, cluster and address family (the naming answer left its own idc
    # and cluster blank). The naming service was itself found through the
    # agent (by a lookup the process may have cached from an earlier test).
    lookups = [dict(r["query"]) for r in inhouse.agent_requests()]
    [service] = [q for q in lookups if q["name"].startswith(name)]
    assert {"name": f"{name}.service.{IDC}", "cluster": "blue",
            "addr-family": "v4"}.items() <= service.items()
    assert all(q["name"] in (service["name"], f"yorv.access.vexo.service.{IDC}") for q in lookups)
    made.close()


def test_a_forked_child_discovers_services_anew(yorv, inhouse):
    # The parent looks a service up, so that the process's discovery client
    # exists (on runtime threads only the parent has) before the fork.
    discovered_service(inhouse, inhouse.faces)
    options = dict(region="", endpoint="", ak=AK, sk=SK, cloud_type="qorvel_yorv",
                   service_name="configured", idc=IDC)
    inhouse.put_object(BUCKET, "k", b"value")
    assert process_workers.discovered_head(options, BUCKET, "k") == 5
    # A service the parent never looked up: the child must ask the agent.
    discovered_service(inhouse, inhouse.faces)
    with multiprocessing.get_context("fork").Pool(1) as pool:
        size = pool.apply_async(process_workers.discovered_head, (options, BUCKET, "k")).get(60)
    assert size == 5


def test_an_address_taken_away_and_brought_back(yorv, inhouse):
    name = discovered_service(inhouse, inhouse.faces)
    data = bytes(range(256)) * 1024
    inhouse.put_object(BUCKET, "k", data)
    made = yorv.YorvClient("", "", AK, SK, cloud_type="qorvel_yorv", service_name=name)
    for _ in range(20):
        assert read_all(made.get_object(BUCKET, "k")) == data
    away = inhouse.faces[2]
    inhouse.set_face(away, up=False)
    try:
        # Reads and heads move to the addresses left; none fails.
        for _ in range(30):
            assert read_all(made.get_object(BUCKET, "k")) == data
            assert made.head_object(BUCKET, "k").size == len(data)
    finally:
        inhouse.set_face(away, up=True)
    inhouse.clear_inhouse_requests()
    # A client built now finds the address again.
    again = yorv.YorvClient("", "", AK, SK, cloud_type="qorvel_yorv", service_name=name)
    for _ in range(60):
        assert again.head_object(BUCKET, "k").size == len(data)
    assert away in {r.port for r in inhouse.inhouse_requests()}
    made.close()
    again.close()


def test_an_address_nothing_can_be_sent_to_costs_no_request(yorv, inhouse):
    # The agent lists port 0 beside a good address: every call succeeds
    # through the good one.
    name = f"svc-{uuid.uuid4().hex[:12]}"
    inhouse.register_service(name, [inhouse.faces[0], 0])
    made = yorv.YorvClient("", "", AK, SK, cloud_type="qorvel_yorv", service_name=name)
    inhouse.put_object(BUCKET, "k", b"value")
    for _ in range(40):
        assert made.head_object(BUCKET, "k").size == 5
    assert {r.port for r in inhouse.inhouse_requests()} == {inhouse.faces[0]}
    made.close()


# An answer lost after the object was stored (the connection closed, or
# an error that may follow the work) does not send again a put that
# forbids overwriting, neither the SDK nor libcurl over a pooled
# connection (an empty body can always start over): the client looks at
# the object, which holds its bytes, and succeeds.
@pytest.mark.parametrize("fault", [{"status": 500, "after_commit": True},
                                   {"status": 502, "after_commit": True},
                                   {"status": 504, "after_commit": True},
                                   {"drop_answer": True}])
@pytest.mark.parametrize("data", [b"only once", b""])
def test_a_put_that_forbids_overwriting_is_looked_into_not_sent_again(yorv, inhouse, fault, data):
    made = yorv.YorvClient("north-1", inhouse.face_endpoint(0), AK, SK, cloud_type="qorvel_yorv")
    made.put_object_directly(BUCKET, "pooled", data=b"")  # leaves a connection in the pool
    inhouse.clear_inhouse_requests()
    inhouse.inject_inhouse(operation="PutObject", **fault)
    made.put_object_directly(BUCKET, "once", data=data, forbid_overwrite=True)
    assert inhouse.get_object(BUCKET, "once") == data
    assert [r.operation for r in inhouse.inhouse_requests()] == ["PutObject", "HeadObject"]
    made.close()


# A part answered with a CRC-64 other than its bytes' is sent again, and
# the object is whole.
def test_a_part_answered_with_another_crc64_is_sent_again(yorv, inhouse):
    made = yorv.YorvClient("north-1", inhouse.face_endpoint(0), AK, SK, cloud_type="qorvel_yorv")
    inhouse.inject_inhouse(operation="UploadPart", set_headers={"x-yorv-hash-crc64ecma": "1"})
    data = bytes(range(256)) * (9 * 1024)
    stream = made.put_object(BUCKET, "parts", write_part_size=MIB)
    stream.write(data)
    stream.close()
    assert inhouse.get_object(BUCKET, "parts") == data
    assert [r.operation for r in inhouse.inhouse_requests()].count("UploadPart") == 4
    made.close()


# An etag that cannot go out as a header value fails the call: left out,
# the append would rewrite whatever the object holds, and the read would
# hand it out.
@pytest.mark.parametrize("etag", ['"x"\r\nx-yorv-meta-a: b', "a\x01b"])
def test_an_etag_that_cannot_be_sent_is_refused(yorv, inhouse, etag):
    made = yorv.YorvClient("north-1", inhouse.face_endpoint(0), AK, SK, cloud_type="qorvel_yorv")
    inhouse.put_object(BUCKET, "k", b"0123456789")
    with pytest.raises(yorv.YorvException, match="invalid value of header x-yorv-if-match"):
        stream = made.append_object(BUCKET, "k", etag, 10, crc64_python(b"0123456789"))
        stream.write(b"X")
        stream.close()
    with pytest.raises(yorv.YorvException, match="invalid value of header x-yorv-if-match"):
        made.get_object(BUCKET, "k", etag=etag, size=10).read(0, 100)
    assert inhouse.get_object(BUCKET, "k") == b"0123456789"
    made.close()


def test_refusals_of_the_backend(yorv, inhouse):
    made = yorv.YorvClient("north-1", inhouse.face_endpoint(0), AK, SK, cloud_type="qorvel_yorv")
    with pytest.raises(yorv.YorvException, match="create_bucket not supported for qorvel_yorv client"):
        made.create_bucket("another")
    # Nothing refused was sent.
    assert inhouse.inhouse_requests() == []
    wrong = yorv.YorvClient("north-1", inhouse.face_endpoint(0), AK, "WRONG",
                            cloud_type="qorvel_yorv")
    with pytest.raises(yorv.YorvException) as caught:
        wrong.head_object(BUCKET, "k")
    assert caught.value.args[0].status_code == 403
    assert "WRONG" not in str(caught.value)
    made.close()
    wrong.close()


# A copy part by part creates its upload with the source's content headers
# and metadata, as the single copy request keeps them on the service.
def test_a_copy_part_by_part_keeps_the_content_headers(yorv, inhouse, static_addresses):
    part = 4096
    headers = {"Content-Type": "text/plain", "Cache-Control": "max-age=60",
               "Content-Disposition": 'attachment; filename="a.txt"',
               "Content-Language": "de", "Expires": "Wed, 21 Oct 2037 07:28:00 GMT",
               "x-yorv-meta-kept": "yes"}
    data = os.urandom(3 * part + 5)
    inhouse.put_object(BUCKET, "big", data, headers)
    client = build(yorv, inhouse, "fixed", static_addresses, part_size=part)
    try:
        for target in ("by-parts", "small-copy"):
            source = "big" if target == "by-parts" else "small"
            if source == "small":
                inhouse.put_object(BUCKET, "small", b"tiny", headers)
            client.copy(BUCKET, target, source)
            copied = inhouse.admin("GET", f"objects/{BUCKET}/{target}")
            assert {name: copied.headers.get(name) for name in headers} == headers, target
    finally:
        client.close()
