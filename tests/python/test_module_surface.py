"""What importing the module shows: classes, exception, functions, their
signatures, docs and the rules every class follows."""

from __future__ import annotations

import importlib
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

CLASSES = [
    "YorvClient", "YorvAsyncClient", "ListStream", "AsyncListStream", "WalkStream",
    "AsyncWalkStream", "IteratorStream", "AsyncIteratorStream", "ListObjectsResult",
    "YorvObject", "YorvBucket", "YorvInode", "WriteStream", "AsyncWriteStream", "ReadStream",
    "AsyncReadStream", "YorvError",
]
FUNCTIONS = ["async_write_profile", "init_tracing_log", "init_tracing_logs"]
NOT_CONSTRUCTIBLE = [
    "ListStream", "AsyncListStream", "WalkStream", "AsyncWalkStream", "IteratorStream",
    "AsyncIteratorStream", "ListObjectsResult", "WriteStream", "AsyncWriteStream",
    "ReadStream", "AsyncReadStream",
]
CLASS_DOCS = {
    "YorvAsyncClient": "Python async-facing YORV client.",
    "AsyncListStream": "Python async wrapper around a YORV list stream.",
    "AsyncWalkStream": "Python async wrapper around a recursive walk stream.",
    "AsyncIteratorStream": "Python async wrapper around a local-file iterator stream.",
    "AsyncWriteStream": "Python async wrapper around a YORV write stream.",
    "AsyncReadStream": "Python async wrapper around a YORV read stream.",
}
CLIENT_SIGNATURE = (
    "(region=..., endpoint=..., ak=..., sk=..., part_size=8388608, max_retry_count=3, "
    "max_prefetch_tasks=3, shared_prefetch_tasks=32, enable_crc=True, max_upload_part_tasks=3, "
    "shared_upload_part_tasks=32, dns_cache_async_refresh=False, use_global_runtime=False, "
    "max_upload_part_copy_tasks=3, shared_upload_part_copy_tasks=32, connection_timeout=10000, "
    "request_timeout=120000, user_agent_conf=None, security_token=None, cloud_type=None, "
    "service_name=None, idc=None, cluster=None, addr_family=None)")
CONSTRUCTOR_SIGNATURES = {
    "YorvClient": CLIENT_SIGNATURE,
    "YorvAsyncClient": CLIENT_SIGNATURE,
    "YorvObject": "(bucket, key, size, etag, crc64, last_modified=None, object_type=..., "
                  "storage_class=None)",
    "YorvBucket": "(name, bucket_type, az_redundancy, project_name)",
    "YorvInode": "(bucket, key, size, etag, crc64, is_file, last_modified=None)",
    "YorvError": "(message, status_code=None, ec=..., request_id=...)",
}
CLIENT_METHODS = {
    "list_objects": "($self, bucket, prefix=..., max_keys=1000, delimiter=..., "
                    "continuation_token=..., start_after=..., list_background_buffer_count=1, "
                    "prefetch_concurrency=0, distributed_info=None, fixed_part_size=False, "
                    "delimiter_recursive=False)",
    "list_objects_from_local_files": "($self, local_files, max_keys=1000, "
                                     "list_background_buffer_count=1, prefetch_concurrency=0, "
                                     "distributed_info=None, fixed_part_size=False)",
    "lookup": "($self, bucket, key)",
    "touch": "($self, bucket, key, content_type=None)",
    "mkdir": "($self, bucket, folder, content_type=None, create_parents=False, "
             "check_exists=False)",
    "delete": "($self, bucket, key, recursive=False)",
    "copy": "($self, bucket, key, src_key, recursive=False, copy_metadata=False, "
            "src_bucket=None, max_depth=None, with_src_parent=False)",
    "rename": "($self, bucket, key, src_key, recursive=False, copy_metadata=False, "
              "src_bucket=None)",
    "walk": "($self, bucket, prefix, max_keys=1000, max_depth=None)",
    "head_bucket": "($self, bucket)",
    "create_bucket": "($self, bucket, bucket_type=None)",
    "delete_bucket": "($self, bucket)",
    "get_bucket_type": "($self, bucket)",
    "list_buckets": "($self, project_name=None, bucket_type=None)",
    "head_object": "($self, bucket, key)",
    "batch_get_objects": "($self, objects, prefetch_concurrency=0, fetch_etag_size=False, "
                         "fixed_part_size=False, read_part_size=None)",
    "get_object": "($self, bucket, key, etag=None, size=None, crc64=None, preload=False, "
                  "fixed_part_size=False, with_sliding_window=False, read_part_size=None)",
    "put_object": "($self, bucket, key, storage_class=None, write_part_size=None, "
                  "content_type=None, forbid_overwrite=False)",
    "append_object": "($self, bucket, key, etag, size, crc64, storage_class=None, "
                     "write_part_size=None, content_type=None, forbid_overwrite=False)",
    "put_object_directly": "($self, bucket, key, content_type=None, storage_class=None, "
                           "data=None, forbid_overwrite=False)",
    "delete_object": "($self, bucket, key)",
    "delete_folder": "($self, bucket, folder, recursive=False)",
    "close": "($self)",
}
STREAM_METHODS = {
    "ReadStream": {"read": "($self, offset=0, length=..., read_once=True)", "close": "($self)",
                   "is_closed": "($self)", "etag": "($self)", "size": "($self)",
                   "crc64": "($self)", "fetch_etag_size_err": "($self)"},
    "WriteStream": {"write": "($self, data)", "close": "($self)", "is_closed": "($self)",
                    "flush": "($self, flush_to_remote)", "abort": "($self)"},
    "ListStream": {"close": "($self)", "current_prefix": "($self)",
                   "current_continuation_token": "($self)"},
    "WalkStream": {"close": "($self)"},
    "IteratorStream": {"close": "($self)"},
}
ATTRIBUTES = {
    "ListStream": ["bucket", "prefix", "delimiter", "delimiter_recursive", "max_keys",
                   "continuation_token", "start_after", "list_background_buffer_count",
                   "prefetch_concurrency"],
    "WalkStream": ["bucket", "prefix", "max_keys", "max_depth"],
    "IteratorStream": ["local_files", "max_keys", "list_background_buffer_count",
                       "prefetch_concurrency"],
    "ListObjectsResult": ["contents", "common_prefixes"],
    "YorvObject": ["bucket", "key", "size", "etag", "crc64", "last_modified", "object_type",
                   "storage_class"],
    "YorvBucket": ["name", "bucket_type", "az_redundancy", "project_name"],
    "YorvInode": ["bucket", "key", "size", "etag", "crc64", "is_file", "last_modified"],
    "WriteStream": ["bucket", "key", "storage_class", "content_type", "forbid_overwrite"],
    "ReadStream": ["bucket", "key"],
    "YorvError": ["message", "status_code", "ec", "request_id"],
}
for sync_name in ["ListStream", "WalkStream", "IteratorStream", "WriteStream", "ReadStream"]:
    ATTRIBUTES["Async" + sync_name] = ATTRIBUTES[sync_name]


def declared_attributes(cls) -> list[str]:
    return [name for name, value in vars(cls).items() if inspect.isgetsetdescriptor(value)]


def test_public_names_in_registration_order(yorv):
    public = [name for name in vars(yorv) if not name.startswith("_")]
    assert public == CLASSES + ["YorvException"] + FUNCTIONS


def test_import_twice_gives_the_same_module(yorv):
    assert importlib.import_module("yorvnativeclient") is yorv


def test_module_has_no_doc_text(yorv):
    assert not yorv.__doc__


def test_exception_type(yorv):
    exc = yorv.YorvException
    assert issubclass(exc, Exception)
    assert (exc.__module__, exc.__name__, exc.__doc__) == ("yorvnativeclient", "YorvException",
                                                           None)


@pytest.mark.parametrize("name", CLASSES)
def test_class_identity_and_doc(yorv, name):
    cls = getattr(yorv, name)
    assert cls.__module__ == "yorvnativeclient"
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert (cls.__doc__ or None) == CLASS_DOCS.get(name)
    assert cls.__text_signature__ == CONSTRUCTOR_SIGNATURES.get(name)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_and_have_no_dict(yorv, name):
    cls = getattr(yorv, name)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


@pytest.mark.parametrize("name", NOT_CONSTRUCTIBLE)
def test_not_constructible(yorv, name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(yorv, name)()


@pytest.mark.parametrize("name", sorted(ATTRIBUTES))
def test_read_only_attributes_in_declaration_order(yorv, name):
    assert declared_attributes(getattr(yorv, name)) == ATTRIBUTES[name]


@pytest.mark.parametrize("name", ["YorvClient", "YorvAsyncClient"])
def test_client_attributes_are_the_options(yorv, name):
    options = [p for p in inspect.signature(getattr(yorv, name)).parameters]
    assert declared_attributes(getattr(yorv, name)) == options
    assert len(options) == 24


def test_client_method_signatures_and_docs(yorv):
    methods = {name: value for name, value in vars(yorv.YorvClient).items()
               if callable(value) and not name.startswith("__")}
    assert list(methods) == list(CLIENT_METHODS)
    for name, signature in CLIENT_METHODS.items():
        assert methods[name].__text_signature__ == signature, name
        assert methods[name].__doc__ is None, name


def test_async_client_methods_share_signatures_and_carry_docs(yorv):
    for name, signature in CLIENT_METHODS.items():
        method = getattr(yorv.YorvAsyncClient, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.startswith("Return an awaitable that "), name
    assert yorv.YorvAsyncClient.close.__doc__ == "Return an awaitable that closes the client."


@pytest.mark.parametrize("cls_name", sorted(STREAM_METHODS))
def test_stream_method_signatures(yorv, cls_name):
    cls = getattr(yorv, cls_name)
    methods = [name for name, value in vars(cls).items()
               if callable(value) and not name.startswith("__")]
    assert methods == list(STREAM_METHODS[cls_name])
    for name, signature in STREAM_METHODS[cls_name].items():
        assert getattr(cls, name).__text_signature__ == signature
        assert getattr(cls, name).__doc__ is None
        async_method = getattr(getattr(yorv, "Async" + cls_name), name)
        assert async_method.__text_signature__ == signature


@pytest.mark.parametrize("name", ["YorvClient", "YorvAsyncClient", "YorvObject", "YorvBucket",
                                  "YorvInode", "YorvError"])
def test_getnewargs_shows_its_signature_and_no_doc(yorv, name):
    method = getattr(yorv, name).__getnewargs__
    assert method.__text_signature__ == "($self)"
    assert method.__doc__ is None
    assert list(inspect.signature(method).parameters) == ["self"]


def test_async_stream_docs(yorv):
    assert yorv.AsyncReadStream.fetch_etag_size_err.__doc__ == (
        "Return an awaitable that resolves to the etag/size preload error, if any.")
    assert yorv.AsyncListStream.next.__doc__ == (
        "Return an awaitable for the next page, or None at end of stream.")
    assert yorv.AsyncWriteStream.is_closed.__doc__ == "Return whether the stream has been closed."


def test_iterator_protocols(yorv):
    for name in ["ListStream", "WalkStream", "IteratorStream"]:
        cls = getattr(yorv, name)
        assert hasattr(cls, "__iter__") and hasattr(cls, "__next__")
    for name in ["AsyncListStream", "AsyncWalkStream", "AsyncIteratorStream"]:
        cls = getattr(yorv, name)
        assert hasattr(cls, "__aiter__") and hasattr(cls, "__anext__")


@pytest.mark.parametrize("name, signature", [
    ("async_write_profile", "(seconds, file_path, image_width=1200)"),
    ("init_tracing_log", "(directives, directory, file_name_prefix)"),
    ("init_tracing_logs", "(directory, common_log, common_level, audit_log, audit_level)"),
])
def test_function_signatures(yorv, name, signature):
    function = getattr(yorv, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ is None
    assert function.__module__ == "yorvnativeclient"


def test_assigning_an_attribute_fails_and_keeps_the_value(yorv):
    obj = yorv.YorvObject("b", "k", 1, "e", 2)
    with pytest.raises(AttributeError):
        obj.bucket = "other"
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert obj.bucket == "b"


def test_typing_stub_matches_the_module(yorv):
    """The shipped stub names every class, method, attribute and function."""
    import ast
    from pathlib import Path
    folder = Path(yorv.__file__).parent
    assert (folder / "py.typed").exists()
    tree = ast.parse((folder / "__init__.pyi").read_text())
    stub_classes = {node.name: {item.name for item in node.body
                                if isinstance(item, ast.FunctionDef)}
                    for node in tree.body if isinstance(node, ast.ClassDef)}
    stub_functions = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert set(FUNCTIONS) <= stub_functions
    assert "YorvException" in stub_classes
    for name in CLASSES:
        cls = getattr(yorv, name)
        members = {member for member, value in vars(cls).items()
                   if (callable(value) or inspect.isgetsetdescriptor(value))
                   and (not member.startswith("__") or member in (
                       "__getnewargs__", "__iter__", "__next__", "__aiter__", "__anext__"))}
        missing = members - stub_classes[name] - {"__new__"}
        assert not missing, (name, missing)


def test_a_sub_interpreter_cannot_import_it(yorv):
    # In a process of its own: a sub-interpreter changes the interpreter's
    # state for good, and the tests after this one would run with it.
    pytest.importorskip("_xxsubinterpreters")
    script = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import yorvnativeclient
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import yorvnativeclient")
        except interpreters.RunFailedError as error:
            print(error)
        finally:
            interpreters.destroy(interpreter)
        """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    # The ImportError's own message says why, not only a chained cause.
    assert "ImportError" in done.stdout
    assert "does not support sub-interpreters" in done.stdout, done.stdout
