"""YorvClient against the emulator: construction rules, attributes,
pickling, close, and every method that has its core."""

from __future__ import annotations

import pickle
import threading
import time

import pytest

from conftest import AK, REGION, SK
from tests.emulator.crc64 import crc64_python

OPTION_DEFAULTS = {
    "part_size": 8388608, "max_retry_count": 3, "max_prefetch_tasks": 3,
    "shared_prefetch_tasks": 32, "enable_crc": True, "max_upload_part_tasks": 3,
    "shared_upload_part_tasks": 32, "dns_cache_async_refresh": False,
    "use_global_runtime": False, "max_upload_part_copy_tasks": 3,
    "shared_upload_part_copy_tasks": 32, "connection_timeout": 10000, "request_timeout": 120000,
    "user_agent_conf": ("yorvnativeclient", "1.0.0"), "security_token": None, "cloud_type": None,
    "service_name": None, "idc": None, "cluster": None, "addr_family": None,
}


# ---- Construction ----

@pytest.mark.parametrize("cls", ["YorvClient", "YorvAsyncClient"])
def test_defaults_of_a_client_built_from_four_options(yorv, emulator, cls):
    made = getattr(yorv, cls)(REGION, emulator.endpoint, AK, SK)
    assert (made.region, made.endpoint, made.ak, made.sk) == (REGION, emulator.endpoint, AK, SK)
    for name, default in OPTION_DEFAULTS.items():
        assert getattr(made, name) == default, name
    assert type(made.enable_crc) is bool


def test_options_are_kept_as_given(yorv, emulator):
    made = yorv.YorvClient(region=REGION, endpoint=emulator.endpoint, ak=AK, sk=SK,
                           part_size=1 << 20, connection_timeout=0, request_timeout=-5,
                           user_agent_conf=("app", "2.1"), security_token="token",
                           max_prefetch_tasks=-1, enable_crc=False)
    assert made.connection_timeout == 0 and made.request_timeout == -5
    assert made.user_agent_conf == ("app", "2.1")
    assert made.security_token == "token" and made.max_prefetch_tasks == -1
    assert made.enable_crc is False and made.part_size == 1 << 20


@pytest.mark.parametrize("kwargs, error", [
    (dict(enable_crc=1), TypeError),
    (dict(enable_crc=None), TypeError),
    (dict(part_size=None), TypeError),
    (dict(part_size="8"), TypeError),
    (dict(part_size=2**63), OverflowError),
    (dict(region=None), TypeError),
    (dict(sk=b"secret"), TypeError),
    (dict(user_agent_conf=["a", "b"]), TypeError),
    (dict(user_agent_conf=("a",)), TypeError),
    (dict(user_agent_conf=("a", 1)), TypeError),
    (dict(cloud_type=5), TypeError),
    (dict(colour="red"), TypeError),
])
def test_argument_errors(yorv, kwargs, error):
    with pytest.raises(error):
        yorv.YorvClient(**kwargs)


def test_argument_errors_come_before_the_endpoint_rule(yorv):
    with pytest.raises(TypeError, match="enable_crc"):
        yorv.YorvClient(endpoint="http://x", service_name="s", enable_crc=None)


@pytest.mark.parametrize("kwargs, message", [
    (dict(endpoint="http://localhost:1", service_name="svc"),
     "both endpoint and service_name are set"),
    (dict(endpoint="http://localhost:1", service_name=""), "both endpoint and service_name are set"),
    # An empty endpoint passes the rule; the public backend then refuses the service name.
    (dict(service_name="svc"), "quib service_domain_type is not supported for OstrelYorv"),
    # Backend words match exactly: anything else is the public service.
    (dict(service_name="svc", cloud_type="Drell"),
     "quib service_domain_type is not supported for OstrelYorv"),
    (dict(service_name="svc", cloud_type=" drell"),
     "quib service_domain_type is not supported for OstrelYorv"),
    (dict(service_name="svc", cloud_type="drell"),
     "quib service_domain_type is not supported for OstrelDrell"),
    (dict(dns_cache_async_refresh=True, cloud_type="drell"),
     "dns_cache_async_refresh is not supported for OstrelDrell"),
    (dict(cloud_type="qorvel_yorv", dns_cache_async_refresh=True),
     "dns_cache_async_refresh is not supported for QorvelYorv"),
])
def test_construction_refusals(yorv, kwargs, message):
    with pytest.raises(yorv.YorvException) as caught:
        yorv.YorvClient(sk="very-secret-key", **kwargs)
    record = caught.value.args[0]
    assert isinstance(record, yorv.YorvError)
    assert (record.message, record.status_code) == (message, None)
    assert "very-secret-key" not in str(caught.value)


def test_secrets_stay_out_of_repr_and_errors(yorv, emulator):
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, "s3cr3t-value",
                           security_token="t0ken-value")
    assert made.sk == "s3cr3t-value" and made.security_token == "t0ken-value"
    for text in (repr(made), str(made)):
        assert "s3cr3t" not in text and "t0ken" not in text
    with pytest.raises(yorv.YorvException) as caught:
        made.head_object("no-such-bucket", "k")
    assert "s3cr3t" not in str(caught.value) and "t0ken" not in str(caught.value)


@pytest.mark.parametrize("cls", ["YorvClient", "YorvAsyncClient"])
@pytest.mark.parametrize("option", ["sk", "security_token"])
@pytest.mark.parametrize("value", ["s3cr3t\udc80value", "\ud800s3cr3t-value", "s3cr3t-value\udfff"])
def test_a_secret_that_is_not_text_stays_out_of_its_error(yorv, option, value, cls):
    """A lone surrogate cannot be encoded: the error names where, yet none
    of its texts (str, repr, `object`, a pickle) holds the secret."""
    with pytest.raises(UnicodeEncodeError) as caught:
        getattr(yorv, cls)(**{"region": REGION, "endpoint": "http://localhost:1", "ak": AK,
                              "sk": SK, option: value})
    failure = caught.value
    bad = next(i for i, c in enumerate(value) if "\ud800" <= c <= "\udfff")
    assert (failure.encoding, failure.start, failure.end) == ("utf-8", bad, bad + 1)
    assert failure.reason == "surrogates not allowed"
    assert failure.object == "".join(c if i == bad else "*" for i, c in enumerate(value))
    assert f"'{value[bad]}'".encode("unicode_escape").decode() in str(failure)
    for text in (str(failure), repr(failure), failure.object, repr(pickle.dumps(failure))):
        assert "s3cr3t" not in text and "value" not in text


def test_a_text_that_is_no_secret_keeps_it_in_its_error(yorv):
    with pytest.raises(UnicodeEncodeError) as caught:
        yorv.YorvClient(REGION, "http://localhost:1", "ak\udc80id", "SK")
    assert caught.value.object == "ak\udc80id"


def test_pickled_client_has_equal_options_and_its_own_core(yorv, emulator, bucket):
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, part_size=1 << 20,
                           security_token="tok", cloud_type="public")
    copy = pickle.loads(pickle.dumps(made))
    assert type(copy) is yorv.YorvClient
    assert copy.__getnewargs__() == made.__getnewargs__()
    assert copy.__getnewargs__()[17] == ("yorvnativeclient", "1.0.0")
    made.close()
    # The copy's core is not the closed one.
    assert copy.get_bucket_type(bucket) == "fns"
    copy.close()


def test_close_twice_and_use_after_close(yorv, emulator, bucket):
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK)
    assert made.close() is None
    assert made.close() is None
    assert made.sk == SK
    with pytest.raises(yorv.YorvException, match="client is closed"):
        made.head_bucket(bucket)


def test_global_runtime_clients(yorv, emulator, bucket):
    first = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, use_global_runtime=True)
    second = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, use_global_runtime=True)
    assert first.get_bucket_type(bucket) == second.get_bucket_type(bucket) == "fns"
    first.close()
    second.close()


# ---- Buckets ----

def test_bucket_life(yorv, client):
    assert client.create_bucket("py-flat") is None
    assert client.create_bucket("py-tree", "hns") is None
    assert client.create_bucket("py-none", None) is None
    assert client.get_bucket_type("py-flat") == "fns"
    assert client.get_bucket_type("py-tree") == "hns"
    head = client.head_bucket("py-flat")
    assert isinstance(head, yorv.YorvBucket)
    assert (head.name, head.bucket_type) == ("py-flat", "fns")
    assert head.az_redundancy != ""
    listed = {b.name: b for b in client.list_buckets()}
    assert set(listed) == {"py-flat", "py-tree", "py-none"}
    assert all(b.az_redundancy == "" for b in listed.values())
    assert listed["py-tree"].bucket_type == "hns"
    assert [b.name for b in client.list_buckets(bucket_type="hns")] == ["py-tree"]
    assert client.delete_bucket("py-none") is None
    assert "py-none" not in {b.name for b in client.list_buckets()}


def test_bucket_errors_carry_the_service_record(yorv, client):
    with pytest.raises(yorv.YorvException) as caught:
        client.head_bucket("py-missing")
    record = caught.value.args[0]
    assert record.status_code == 404 and record.request_id != ""
    assert str(caught.value).startswith("status_code: 404, request_id: ")
    with pytest.raises(TypeError):
        client.head_bucket(None)
    with pytest.raises(TypeError):
        client.create_bucket("py-x", bucket_type=1)


def test_client_side_failure_maps_its_cause(yorv):
    # Nothing listens on port 9: the transport fails before any answer.
    made = yorv.YorvClient(REGION, "http://localhost:9", AK, SK, max_retry_count=0,
                           connection_timeout=2000)
    with pytest.raises(yorv.YorvException) as caught:
        made.head_bucket("py-bucket")
    record = caught.value.args[0]
    assert record.status_code is None and record.ec == "" and record.request_id == ""
    assert ", cause: " in record.message
    assert str(caught.value) == "message: " + record.message
    made.close()


# ---- Endpoint forms ----

@pytest.mark.parametrize("host", ["127.0.0.1", "[::1]", "0x7f.1"])
def test_bucket_calls_at_an_ip_address_endpoint_are_refused_unsent(yorv, emulator, bucket, host):
    made = yorv.YorvClient(REGION, f"http://{host}:{emulator.port}", AK, SK, max_retry_count=0)
    shown = "127.0.0.1" if host == "0x7f.1" else host
    expected = (f"invalid endpoint for bucket requests: the host of {shown}:{emulator.port} "
                "is an IP address, and the bucket cannot be put in front of it")
    calls = [lambda: made.head_bucket(bucket), lambda: made.create_bucket("py-other"),
             lambda: made.head_object(bucket, "k"),
             lambda: made.put_object_directly(bucket, "k", data=b"x"),
             lambda: made.get_object(bucket, "k").read(0, 1, False)]
    for call in calls:
        with pytest.raises(yorv.YorvException) as caught:
            call()
        assert caught.value.args[0].message == expected
    assert emulator.requests() == []
    made.close()


def test_an_ip_address_endpoint_serves_calls_without_a_bucket(yorv, emulator, bucket):
    made = yorv.YorvClient(REGION, f"http://127.0.0.1:{emulator.port}", AK, SK)
    assert [listed.name for listed in made.list_buckets()] == [bucket]
    assert emulator.requests()[0].header("host") == f"127.0.0.1:{emulator.port}"
    made.close()


# Host names are lower-cased, and user information, path and query are left
# out: the request goes to the bucket's host on the emulator all the same.
@pytest.mark.parametrize("endpoint", [
    "http://LocalHost:{port}",
    "http://localhost.:{port}",
    "http://user:pa55word@localhost:{port}",
    "http://localhost:{port}/some/path?query=1",
    "  http://localhost:{port}//  ",
])
def test_endpoint_forms_that_reach_the_buckets_host(yorv, emulator, bucket, endpoint):
    emulator.put_object(bucket, "k", b"hello")
    made = yorv.YorvClient(REGION, endpoint.format(port=emulator.port), AK, SK)
    assert made.head_object(bucket, "k").size == 5
    [request] = emulator.requests()
    host = "py-bucket.localhost." if "localhost." in endpoint else "py-bucket.localhost"
    assert request.header("host") == f"{host}:{emulator.port}"
    assert request.path == "/k" and request.query == []
    assert not any("pa55word" in value for _, value in request.headers)
    made.close()


# ---- Objects ----

def test_put_head_delete(yorv, client, emulator, bucket):
    assert client.put_object_directly(bucket, "dir/a.txt", "text/plain", None, b"hello") is None
    assert emulator.get_object(bucket, "dir/a.txt") == b"hello"
    head = client.head_object(bucket, "dir/a.txt")
    assert isinstance(head, yorv.YorvObject)
    assert (head.bucket, head.key, head.size) == (bucket, "dir/a.txt", 5)
    assert head.crc64 == crc64_python(b"hello")
    assert head.last_modified.endswith(" GMT") and len(head.last_modified) == 29
    assert head.storage_class == "STANDARD"
    assert client.delete_object(bucket, "dir/a.txt") is None
    assert not emulator.has_object(bucket, "dir/a.txt")
    with pytest.raises(yorv.YorvException) as caught:
        client.head_object(bucket, "dir/a.txt")
    assert caught.value.args[0].status_code == 404


@pytest.mark.parametrize("key", [
    "line\nbreak", "tab\tand\rreturn", "space and %20", "plus+question?hash#",
    "a//b/../c", "/leading", "caf\u00e9 cafe\u0301 \U0001f600", "\x7f",
])
def test_keys_with_unusual_characters_round_trip(client, emulator, bucket, key):
    data = key.encode() * 3
    client.put_object_directly(bucket, key, data=data)
    assert emulator.get_object(bucket, key) == data
    assert client.head_object(bucket, key).size == len(data)
    assert client.get_object(bucket, key).read(0) == data
    assert [entry.key for page, _ in client.list_objects(bucket) for entry in page.contents] == [key]


def test_put_without_data_stores_an_empty_object(client, emulator, bucket):
    client.put_object_directly(bucket, "empty")
    client.put_object_directly(bucket, "empty2", data=None)
    assert emulator.get_object(bucket, "empty") == b"" == emulator.get_object(bucket, "empty2")


def test_put_refuses_other_buffers(yorv, client, emulator, bucket):
    for data in (bytearray(b"x"), memoryview(b"x"), "x"):
        with pytest.raises(TypeError, match="data"):
            client.put_object_directly(bucket, "k", data=data)
    assert not emulator.has_object(bucket, "k")


def test_put_with_forbid_overwrite(yorv, client, emulator, bucket):
    client.put_object_directly(bucket, "k", data=b"first")
    with pytest.raises(yorv.YorvException) as caught:
        client.put_object_directly(bucket, "k", data=b"second", forbid_overwrite=True)
    assert caught.value.args[0].status_code is not None
    assert emulator.get_object(bucket, "k") == b"first"


def test_a_large_put_keeps_every_byte(client, emulator, bucket):
    data = bytes(range(256)) * (4 * 4096 + 3)
    client.put_object_directly(bucket, "big", data=data)
    assert emulator.get_object(bucket, "big") == data


# ---- Batch get ----

def test_batch_get_builds_one_stream_per_item(yorv, client, emulator, bucket):
    emulator.put_object(bucket, "a", b"aaaa")
    emulator.put_object(bucket, "b", b"bb")
    items = [(bucket, "a", None, None, None), (bucket, "b", "etag", 2, 7)]
    streams = client.batch_get_objects(items, fetch_etag_size=True)
    assert [type(s) for s in streams] == [yorv.ReadStream] * 2
    assert [(s.bucket, s.key) for s in streams] == [(bucket, "a"), (bucket, "b")]
    assert client.batch_get_objects(tuple(items)) != []
    assert client.batch_get_objects([]) == []


@pytest.mark.parametrize("objects", [
    "bucket", [["b", "k", None, None, None]], [("b", "k", None, None)],
    [("b", "k", None, None, -1)], [("b", 1, None, None, None)],
])
def test_batch_get_argument_errors(yorv, client, objects):
    with pytest.raises((TypeError, OverflowError)):
        client.batch_get_objects(objects)


def test_batch_get_fails_whole_on_a_missing_object(yorv, client, emulator, bucket):
    emulator.put_object(bucket, "a", b"aaaa")
    with pytest.raises(yorv.YorvException) as caught:
        client.batch_get_objects([(bucket, "a", None, None, None),
                                  (bucket, "missing", None, None, None)], fetch_etag_size=True)
    assert caught.value.args[0].status_code == 404


# A head answered 404 has no body to tell what is missing: the error names
# the object and says that it does not exist, after the backend's own text.
MISSING_PREFIX = {"public": "unexpected status code: 404: ",
                  "inhouse": "unexpected status code: 404: ", "drell": ""}


@pytest.mark.parametrize("call", [
    lambda client, bucket: client.head_object(bucket, "w/missing"),
    lambda client, bucket: client.batch_get_objects(
        [(bucket, "w/a", None, None, None), (bucket, "w/missing", None, None, None)],
        fetch_etag_size=True),
], ids=["head", "batch-get"])
def test_a_missing_object_is_named_in_the_error(yorv, backend, call):
    backend.prepare()
    backend.put_stored("w/a", b"aaaa")
    made = backend.client(yorv)
    try:
        with pytest.raises(yorv.YorvException) as caught:
            call(made, backend.bucket)
    finally:
        made.close()
    record = caught.value.args[0]
    assert record.status_code == 404
    assert record.message == (MISSING_PREFIX[backend.name] + "the specified key does not exist: "
                              f'key "w/missing" in bucket "{backend.bucket}"')


# ---- Waiting ----

def test_waiting_releases_the_interpreter_lock(yorv, client, emulator, bucket):
    emulator.put_object(bucket, "slow", b"x")
    emulator.inject(operation="HeadObject", head_delay=3)
    outcome = {}

    def head():
        outcome["size"] = client.head_object(bucket, "slow").size

    worker = threading.Thread(target=head)
    worker.start()
    # This loop needs the lock while the other thread waits on the network.
    deadline = time.monotonic() + 60
    while not any(r.operation == "HeadObject" for r in emulator.requests()):
        assert time.monotonic() < deadline
    assert worker.is_alive()
    worker.join(60)
    assert outcome == {"size": 1}


def test_one_client_serves_many_threads(client, emulator, bucket):
    for i in range(8):
        emulator.put_object(bucket, f"k{i}", bytes([i]) * (i + 1))
    sizes = {}

    def head(i):
        sizes[i] = client.head_object(bucket, f"k{i}").size

    threads = [threading.Thread(target=head, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert sizes == {i: i + 1 for i in range(8)}


# ---- Argument errors ----

@pytest.mark.parametrize("method, args, kwargs", [
    ("get_object", ("b", "k"), dict(preload=None)),
    ("get_object", ("b", "k"), dict(crc64=-1)),
    ("append_object", ("b", "k", None, 1, 2), {}),
    ("append_object", ("b", "k", "e", 1), {}),
    ("list_objects", ("b",), dict(distributed_info=[1, 0, 1, 0])),
    ("list_objects", ("b",), dict(distributed_info=(1, 0, 1))),
    ("list_objects", ("b",), dict(max_keys=None)),
    ("list_objects_from_local_files", ("/tmp/list",), {}),
    ("delete", ("b", "k"), dict(recursive=1)),
    ("walk", ("b",), {}),
])
def test_argument_errors_stay_type_errors(yorv, client, method, args, kwargs):
    with pytest.raises((TypeError, OverflowError)):
        getattr(client, method)(*args, **kwargs)
