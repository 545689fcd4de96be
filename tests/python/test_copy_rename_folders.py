"""copy, rename and delete_folder of YorvClient on folders and large
objects, on flat and hierarchical buckets, against the emulator.

The client's part size (which is also its copy part size) and the
emulator's single-copy limit are both PART, so every object above PART
must be copied part by part: a single copy of it would be refused."""

from __future__ import annotations

from collections import Counter

import pytest
from conftest import AK, REGION, SK

from tests.emulator.config import pattern_bytes

PART = 4096
COUNT = 2500
# The few objects above the part size in the big folder, and their sizes.
LARGE = {"dir/big-0": 3 * PART + 17, "dir/sub/big-1": 2 * PART + 1,
         "dir/sub/deeper/big-2": 4 * PART}
SMALL = 16


@pytest.fixture
def client(yorv, emulator):
    emulator.configure_limits(single_copy_max=PART)
    emulator.create_bucket("flat")
    emulator.create_bucket("tree", headers={"x-yorv-bucket-type": "hns"})
    made = yorv.YorvClient(REGION, emulator.endpoint, AK, SK, part_size=PART)
    yield made
    made.close()


def objects_below(client, bucket: str, prefix: str) -> dict[str, tuple[int, int]]:
    """Key below the prefix -> (size, CRC-64), as the service lists them."""
    return {obj.key[len(prefix):]: (obj.size, obj.crc64)
            for page, _ in client.list_objects(bucket, prefix) for obj in page.contents}


def operations(emulator) -> Counter:
    return Counter(request.operation for request in emulator.requests())


def put_large(emulator, bucket: str, prefix: str) -> None:
    for key, size in LARGE.items():
        emulator.put_object(bucket, prefix + key, pattern_bytes(size, offset=size))


def assert_large_intact(emulator, bucket: str, prefix: str) -> None:
    for key, size in LARGE.items():
        assert emulator.get_object(bucket, prefix + key) == pattern_bytes(size, offset=size), key


def test_a_folder_of_2500_objects_is_copied_then_renamed_byte_for_byte(client, emulator):
    emulator.generate_objects("flat", "src/f-", COUNT - len(LARGE), size=SMALL)
    put_large(emulator, "flat", "src/")
    source = objects_below(client, "flat", "src/")
    assert len(source) == COUNT
    parts = sum(-(-size // PART) for size in LARGE.values())

    emulator.clear_requests()
    assert client.copy("flat", "dst", "src", recursive=True) is None
    copied = operations(emulator)
    assert objects_below(client, "flat", "dst/") == source
    assert_large_intact(emulator, "flat", "dst/")
    # Pages of 1000 keys; one copy per small object; the large ones part by
    # part, each part one ranged copy.
    assert copied["ListObjectsType2"] == 3
    assert copied["CopyObject"] == COUNT - len(LARGE)
    assert copied["CreateMultipartUpload"] == copied["CompleteMultipartUpload"] == len(LARGE)
    assert copied["UploadPartCopy"] == parts
    assert copied["AbortMultipartUpload"] == copied["DeleteMultiObjects"] == 0
    assert all(request.status == 200 for request in emulator.requests()
               if request.operation in ("CopyObject", "UploadPartCopy"))

    emulator.clear_requests()
    assert client.rename("flat", "moved", "dst", recursive=True) is None
    renamed = operations(emulator)
    assert objects_below(client, "flat", "moved/") == source
    assert objects_below(client, "flat", "dst/") == {}
    assert_large_intact(emulator, "flat", "moved/")
    # A flat bucket renames by copy, then batch deletes of 100 copied keys.
    assert renamed["RenameObject"] == 0
    assert renamed["ListObjectsType2"] == 3
    assert renamed["CopyObject"] == COUNT - len(LARGE)
    assert renamed["UploadPartCopy"] == parts
    assert renamed["DeleteMultiObjects"] == COUNT // 100
    assert objects_below(client, "flat", "src/") == source


def test_folders_on_a_hierarchical_bucket(client, emulator):
    for i in range(20):
        emulator.put_object("tree", f"src/f-{i:02d}", bytes([i]) * SMALL)
    put_large(emulator, "tree", "src/")
    source = objects_below(client, "tree", "src/")

    assert client.copy("tree", "dst", "src", recursive=True) is None
    assert objects_below(client, "tree", "dst/") == source
    assert_large_intact(emulator, "tree", "dst/")

    # One request of the service renames the whole folder.
    emulator.clear_requests()
    assert client.rename("tree", "moved", "dst", recursive=True) is None
    assert [(r.operation, r.key) for r in emulator.requests()
            if r.operation in ("RenameObject", "CopyObject", "DeleteMultiObjects")] == [
        ("RenameObject", "dst/")]
    assert objects_below(client, "tree", "moved/") == source
    assert objects_below(client, "tree", "dst/") == {}

    # Across buckets: copied to a flat one, then what was copied is deleted.
    assert client.rename("flat", "landed", "moved", recursive=True, src_bucket="tree") is None
    landed = objects_below(client, "flat", "landed/")
    assert {key: value for key, value in source.items() if not key.endswith("/")} == {
        key: value for key, value in landed.items() if not key.endswith("/")}
    assert objects_below(client, "tree", "moved/") == {}


def test_copy_walks_to_a_depth(client, emulator):
    for key in ("src/a", "src/b/c", "src/b/d/e"):
        emulator.put_object("flat", key, key.encode())
    assert client.copy("flat", "one", "src", recursive=True, max_depth=1) is None
    assert sorted(objects_below(client, "flat", "one/")) == ["a", "b/"]
    assert client.copy("flat", "two", "src", recursive=True, max_depth=2) is None
    assert sorted(objects_below(client, "flat", "two/")) == ["a", "b/", "b/c", "b/d/"]


def test_a_folder_copied_into_itself_is_refused(yorv, client, emulator):
    emulator.put_object("flat", "src/a", b"a")
    emulator.clear_requests()
    with pytest.raises(yorv.YorvException, match="lies inside it"):
        client.copy("flat", "src/inner", "src", recursive=True)
    with pytest.raises(yorv.YorvException, match="lies inside it"):
        client.rename("flat", "src/inner", "src", recursive=True)
    assert not {"ListObjectsType2", "CopyObject", "DeleteMultiObjects"} & set(operations(emulator))
    assert list(objects_below(client, "flat", "src/")) == ["a"]


@pytest.mark.parametrize("sibling", ["logs-old/y", "logs.d/y", "logs a/y", "logs-old", "logs.csv"])
def test_a_folder_whose_sibling_sorts_before_its_slash(client, emulator, sibling):
    # The file status of "logs" answers with the first key that begins with
    # it: the sibling, not a key below "logs/".
    for key in ("logs/x", "logs/sub/z", sibling):
        emulator.put_object("flat", key, key.encode())
    assert client.lookup("flat", "logs").is_file is False

    assert client.copy("flat", "copied", "logs", recursive=True) is None
    assert objects_below(client, "flat", "copied/") == objects_below(client, "flat", "logs/")
    assert client.rename("flat", "moved", "copied", recursive=True) is None
    assert sorted(objects_below(client, "flat", "moved/")) == ["sub/z", "x"]
    assert client.delete("flat", "logs", recursive=True) is None
    assert objects_below(client, "flat", "logs/") == {}
    assert emulator.get_object("flat", sibling) == sibling.encode()


@pytest.mark.parametrize("sibling", ["logs-old/y", "logs.d/y"])
def test_a_missing_name_that_only_a_sibling_begins_with_is_not_copied(yorv, client, emulator,
                                                                      sibling):
    # "logs" is answered with the sibling and taken for a folder, but
    # nothing lies below "logs/": neither call may report success.
    emulator.put_object("flat", sibling, b"s")
    for call in (lambda: client.copy("flat", "copied", "logs", recursive=True),
                 lambda: client.rename("flat", "moved", "logs", recursive=True)):
        with pytest.raises(yorv.YorvException) as raised:
            call()
        assert raised.value.args[0].status_code == 404
        # The answer to the head of the source had no body: the error names it.
        assert raised.value.args[0].message == (
            'unexpected status code: 404: the specified key does not exist: key "logs" in bucket '
            '"flat"')
    assert list(objects_below(client, "flat", "")) == [sibling]


def test_a_missing_name_is_no_file_for_a_sibling_without_a_slash(yorv, client, emulator):
    # "logs" is answered with "logs.csv", an object of another name.
    emulator.put_object("flat", "logs.csv", b"s")
    assert client.lookup("flat", "logs") is None
    for call in (lambda: client.copy("flat", "copied", "logs"),
                 lambda: client.rename("flat", "moved", "logs")):
        with pytest.raises(yorv.YorvException) as raised:
            call()
        assert raised.value.args[0].status_code == 404
    assert client.delete("flat", "logs") is None
    assert list(objects_below(client, "flat", "")) == ["logs.csv"]


def test_a_large_object_is_copied_and_renamed_part_by_part(client, emulator):
    data = pattern_bytes(5 * PART + 3)
    emulator.put_object("flat", "big", data)
    emulator.clear_requests()
    assert client.copy("flat", "big-copy", "big") is None
    assert emulator.get_object("flat", "big-copy") == data
    assert operations(emulator)["UploadPartCopy"] == 6
    # A flat bucket that refuses renames: the rename copies, then deletes.
    emulator.inject(operation="RenameObject", status=400, times=None)
    assert client.rename("tree", "moved", "big-copy", src_bucket="flat") is None
    assert client.rename("flat", "big-moved", "big") is None
    assert emulator.get_object("tree", "moved") == data
    assert emulator.get_object("flat", "big-moved") == data
    assert not emulator.has_object("flat", "big") and not emulator.has_object("flat", "big-copy")


def test_delete_folder_on_both_bucket_types(yorv, client, emulator):
    for bucket in ("flat", "tree"):
        for key in ("d/a", "d/e/f", "top"):
            emulator.put_object(bucket, key, b"x")
        with pytest.raises(yorv.YorvException, match="cannot delete not empty folder"):
            client.delete_folder(bucket, "d")
        # Nothing listed below it: its marker is deleted, if there is one.
        emulator.clear_requests()
        assert client.delete_folder(bucket, "nothing") is None
        assert [(r.operation, r.key) for r in emulator.requests()] == [
            ("ListObjectsType2", None), ("DeleteObject", "nothing/")]
        emulator.clear_requests()
        assert client.delete_folder(bucket, "d", recursive=True) is None
        assert not emulator.has_object(bucket, "d/e/f") and emulator.has_object(bucket, "top")
        sent = operations(emulator)
        if bucket == "tree":
            deletes = [r for r in emulator.requests() if r.operation == "DeleteObject"]
            assert [(r.key, r.query_value("recursive")) for r in deletes] == [("d/", "true")]
        else:
            assert sent["DeleteMultiObjects"] == 1 and sent["DeleteObject"] == 0


# A folder made by mkdir holds its own marker, which lists under its
# prefix: alone it leaves the folder empty, and the folder goes without
# recursive; anything beside it keeps the folder and the marker.
@pytest.mark.parametrize("bucket", ["flat", "tree"])
@pytest.mark.parametrize("call", ["delete", "delete_folder"])
@pytest.mark.parametrize("inside, deleted", [
    ((), True),
    (("e/x",), False),
    (("e/f/",), False),
    (("e/f/x",), False),
], ids=["marker alone", "an object", "a sub-folder marker", "an object deeper"])
def test_a_folder_marker_alone_is_an_empty_folder(yorv, client, emulator, bucket, call, inside,
                                                  deleted):
    client.mkdir(bucket, "e")
    for key in inside:
        emulator.put_object(bucket, key, b"" if key.endswith("/") else b"x")
    emulator.put_object(bucket, "e_sibling", b"s")
    if deleted:
        assert getattr(client, call)(bucket, "e") is None
        assert objects_below(client, bucket, "e/") == {}
    else:
        with pytest.raises(yorv.YorvException, match="cannot delete not empty folder"):
            getattr(client, call)(bucket, "e")
        assert emulator.has_object(bucket, "e/")
        assert all(emulator.has_object(bucket, key) for key in inside)
    assert emulator.has_object(bucket, "e_sibling")


@pytest.mark.parametrize("name", ["", "/"])
def test_the_empty_name_deletes_a_whole_hierarchical_bucket_entry_by_entry(yorv, client,
                                                                          emulator, name):
    for key in ("top", "a/b", "a/c/d", "e/"):
        emulator.put_object("tree", key, b"")
    with pytest.raises(yorv.YorvException, match="cannot delete root folder"):
        client.delete_folder("tree", name)
    emulator.clear_requests()
    assert client.delete_folder("tree", name, recursive=True) is None
    assert objects_below(client, "tree", "") == {}
    assert client.head_bucket("tree").name == "tree"  # the bucket itself stays
    sent = emulator.requests()
    assert "DeleteBucket" not in {request.operation for request in sent}
    assert all(request.key for request in sent if request.operation == "DeleteObject")


def test_keys_a_batch_delete_refuses_make_delete_folder_fail(yorv, client, emulator):
    for i in range(5):
        emulator.put_object("flat", f"d/k{i}", b"x")
    emulator.inject(operation="DeleteMultiObjects", key_errors=["d/k1", "d/k3"], code="Denied")
    with pytest.raises(yorv.YorvException, match=r"2 of 5 keys: d/k1 \(Denied\), d/k3"):
        client.delete_folder("flat", "d", recursive=True)
    assert sorted(objects_below(client, "flat", "d/")) == ["k1", "k3"]


# Answers that went wrong on their way back: lost after the service did the
# work, told with another CRC-64, or an error before it did anything. The
# call looks at storage and reports what it shows.
ANSWERS = {"lost": {"drop_answer": True},
           "lost_after_commit": {"status": 502, "after_commit": True},
           "wrong_checksum": {"set_headers": {"x-yorv-hash-crc64ecma": "12345"}},
           "not_done": {"status": 500}}


@pytest.mark.parametrize("answer", ANSWERS.values(), ids=ANSWERS)
def test_a_copy_part_by_part_whose_completion_answer_went_wrong(client, emulator, answer):
    data = pattern_bytes(3 * PART + 5)
    headers = {"Content-Type": "text/plain", "x-yorv-meta-kept": "yes"}
    emulator.put_object("flat", "big", data, headers)
    emulator.inject(operation="CompleteMultipartUpload", **answer)
    assert client.copy("flat", "big-copy", "big") is None
    copied = emulator.admin("GET", "objects/flat/big-copy")
    assert copied.body == data
    assert {name: copied.headers.get(name) for name in headers} == headers
    assert emulator.uploads() == []


@pytest.mark.parametrize("answer", [ANSWERS[name] for name in ("lost", "lost_after_commit",
                                                              "not_done")],
                         ids=["lost", "lost_after_commit", "not_done"])
def test_a_folder_rename_on_a_hierarchical_bucket_whose_answer_went_wrong(client, emulator,
                                                                           answer):
    for key in ("src/a", "src/b/c"):
        emulator.put_object("tree", key, key.encode())
    source = objects_below(client, "tree", "src/")
    emulator.inject(operation="RenameObject", **answer)
    assert client.rename("tree", "moved", "src", recursive=True) is None
    assert objects_below(client, "tree", "moved/") == source
    assert objects_below(client, "tree", "src/") == {}


def continue_a_flushed_stream(client, emulator):
    stream = client.put_object("flat", "w", write_part_size=PART)
    stream.write(b"A" * (2 * PART + 5))
    stream.flush(True)
    # The rest of the stream copies what the flush committed, part by part.
    emulator.inject(operation="UploadPartCopy", query_values={"partNumber": "1"},
                    json_set={"ETag": ""})
    stream.write(b"B" * 100)
    stream.close()


# A copy answered with a success status whose body names no etag (and no
# failure): the error says so, for which call and object.
@pytest.mark.parametrize("run, text", [
    (lambda client, emulator: (emulator.inject(operation="CopyObject", json_set={"ETag": ""}),
                               client.copy("flat", "small-copy", "small")),
     'CopyObject of key "small-copy" in bucket "flat": the answer (status 200) named no etag'),
    (lambda client, emulator: (emulator.inject(operation="UploadPartCopy", json_set={"ETag": ""},
                                               query_values={"partNumber": "1"}),
                               client.copy("flat", "big-copy", "big")),
     'UploadPartCopy of key "big-copy" in bucket "flat" (part 1): the answer (status 200) named '
     'no etag'),
    (continue_a_flushed_stream,
     'UploadPartCopy of key "w" in bucket "flat" (part 1): the answer (status 200) named no etag'),
], ids=["single-copy", "part-copy", "flushed-write-stream"])
def test_a_copy_answered_without_an_etag_says_so(yorv, client, emulator, run, text):
    emulator.put_object("flat", "small", b"s" * SMALL)
    emulator.put_object("flat", "big", pattern_bytes(3 * PART + 5))
    with pytest.raises(yorv.YorvException) as raised:
        run(client, emulator)
    assert raised.value.args[0].message.endswith(text)
    assert emulator.uploads() == []


# An abort whose answer failed is sent again: no failed copy leaves its
# upload open.
ABORT_ANSWERS = {"error": {"status": 500}, "lost": {"drop_answer": True},
                 "busy": {"status": 503, "times": 5}}


@pytest.mark.parametrize("answer", ABORT_ANSWERS.values(), ids=ABORT_ANSWERS)
def test_a_failed_copy_part_by_part_leaves_no_upload_open(yorv, client, emulator, answer):
    emulator.put_object("flat", "big", pattern_bytes(3 * PART + 5))
    emulator.inject(operation="UploadPartCopy", status=400, times=None)
    emulator.inject(operation="AbortMultipartUpload", **answer)
    with pytest.raises(yorv.YorvException, match="Injected fault"):
        client.copy("flat", "big-copy", "big")
    assert emulator.uploads() == []
    assert not emulator.has_object("flat", "big-copy")
