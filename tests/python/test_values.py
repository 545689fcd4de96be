"""Value classes and the error record: construction rules, attributes,
pickles and texts."""

from __future__ import annotations

import copy
import pickle

import pytest


@pytest.mark.parametrize("make, args", [
    ("YorvObject", ("b", "k", -5, "e", 2**64 - 1, "not a date", "Appendable", "IA")),
    ("YorvObject", ("b", "k", 0, "e", 0)),
    ("YorvBucket", ("n", "hns", "multi-az", "p")),
    ("YorvInode", ("b", "dir/", 0, "", 7, False, "Tue, 05 Mar 2024 07:08:09 GMT")),
    ("YorvInode", ("b", "k", 3, "e", 7, True)),
    ("YorvError", ("boom", 503, "0001-00000001", "rid")),
    ("YorvError", ("boom",)),
])
def test_pickle_and_copy_rebuild_equal_values(yorv, make, args):
    value = getattr(yorv, make)(*args)
    for rebuilt in (pickle.loads(pickle.dumps(value)), copy.copy(value), copy.deepcopy(value)):
        assert type(rebuilt) is type(value)
        assert rebuilt.__getnewargs__() == value.__getnewargs__()
    assert value.__getnewargs__()[:len(args)] == args


def test_object_defaults_and_keywords(yorv):
    obj = yorv.YorvObject(bucket="b", key="k", size=1, etag="e", crc64=2)
    assert (obj.last_modified, obj.object_type, obj.storage_class) == (None, "", None)
    explicit = yorv.YorvObject("b", "k", 1, "e", 2, None, "Normal", None)
    assert explicit.__getnewargs__() == ("b", "k", 1, "e", 2, None, "Normal", None)


@pytest.mark.parametrize("make, kwargs, error", [
    ("YorvObject", dict(bucket="b", key="k", size=1, etag="e", crc64=-1), OverflowError),
    ("YorvObject", dict(bucket="b", key="k", size=2**63, etag="e", crc64=0), OverflowError),
    ("YorvObject", dict(bucket="b", key="k", size=1, etag="e", crc64=0, object_type=None),
     TypeError),
    ("YorvObject", dict(bucket=b"b", key="k", size=1, etag="e", crc64=0), TypeError),
    ("YorvObject", dict(bucket="b", key="k", size=1.0, etag="e", crc64=0), TypeError),
    ("YorvObject", dict(bucket="b", key="k", size=1, etag="e"), TypeError),
    ("YorvObject", dict(bucket="b", key="k", size=1, etag="e", crc64=0, colour=1), TypeError),
    ("YorvInode", dict(bucket="b", key="k", size=1, etag="e", crc64=0, is_file=1), TypeError),
    ("YorvBucket", dict(name="n", bucket_type="fns", az_redundancy="a", project_name=None),
     TypeError),
    ("YorvError", dict(message="m", ec=None), TypeError),
    ("YorvError", dict(message="m", request_id=None), TypeError),
    ("YorvError", dict(status_code=1), TypeError),
])
def test_constructor_refusals(yorv, make, kwargs, error):
    with pytest.raises(error):
        getattr(yorv, make)(**kwargs)


def test_refusal_names_the_argument(yorv):
    with pytest.raises(TypeError, match="is_file"):
        yorv.YorvInode("b", "k", 1, "e", 0, 1)
    with pytest.raises(TypeError, match="multiple values for argument 'key'"):
        yorv.YorvObject("b", "k", 1, "e", 2, key="x")


def test_last_modified_is_stored_byte_for_byte(yorv):
    assert yorv.YorvObject("b", "k", 1, "e", 2, "whenever\u00e9").last_modified == "whenever\u00e9"


def test_attribute_reads_return_new_values(yorv):
    obj = yorv.YorvObject("b", "k", 1, "e", 2)
    assert obj.bucket == obj.bucket and obj.size == 1 and obj.crc64 == 2


@pytest.mark.parametrize("args, text", [
    (("m",), "message: m"),
    (("m", 500), "status_code: 500, request_id: , ec: , message: m"),
    (("m", 0), "status_code: 0, request_id: , ec: , message: m"),
    (("m", None, "ec1", "rid"), "message: m"),
    (("m", 404, "0017-00000003", "rid9"), "status_code: 404, request_id: rid9, "
                                          "ec: 0017-00000003, message: m"),
])
def test_error_text(yorv, args, text):
    record = yorv.YorvError(*args)
    assert str(record) == text
    assert str(yorv.YorvException(record)) == text


def test_error_record_fields(yorv):
    record = yorv.YorvError("m")
    assert (record.message, record.status_code, record.ec, record.request_id) == ("m", None, "",
                                                                                  "")
    with pytest.raises(AttributeError):
        record.message = "other"
