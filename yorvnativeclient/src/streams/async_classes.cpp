// The asynchronous client and stream classes. They are registered with
// their attributes, text signatures and docs; the client is built exactly
// as YorvClient is, but the awaitable methods are not built yet and each
// fails with a YorvException naming what is missing.
#include <string>

#include "binding/binding.h"
#include "client/client.h"
#include "streams/async_classes.h"
#include "streams/stream_fields.h"
#include "values/errors.h"

namespace yorvnativeclient {

using namespace binding;

// The type cells shared with the rest of the binding. A cell is null until its create function
// below has run; that function fills it, and later calls return the pointer already stored, so
// Python sees one type object per class.
PyTypeObject* yorv_async_client_type = nullptr;
PyTypeObject* async_list_stream_type = nullptr;
PyTypeObject* async_walk_stream_type = nullptr;
PyTypeObject* async_iterator_stream_type = nullptr;
PyTypeObject* async_write_stream_type = nullptr;
PyTypeObject* async_read_stream_type = nullptr;

namespace {

// Payload of an AsyncReadStream box: just the two strings that the bucket and key attributes
// return. It holds no core stream, so destroying the box frees two strings and has nothing to
// close.
struct AsyncReadStreamFields {
  std::string bucket;
  std::string key;
};

// Defines a stub with the METH_FASTCALL | METH_KEYWORDS calling form. YORV_ASYNC(AsyncListStream,
// next) makes the function AsyncListStream_next, whose error names "AsyncListStream.next". The
// arguments are never looked at, so a call with wrong arguments fails the same way as a correct
// one. The error is raised by the call itself, before there is anything to await.
#define YORV_ASYNC(cls, name)                                                        \
  PyObject* cls##_##name(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {       \
    return raise_error(not_available(#cls "." #name));                              \
  }
// One method entry whose doc is its text signature followed by `doc`.
#define YORV_ASYNC_ENTRY(cls, name, signature, doc)                                        \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cls##_##name)),      \
   METH_FASTCALL | METH_KEYWORDS, signature "\n--\n\n" doc}

// A stub made here is reached through the YORV_ASYNC_ENTRY row of the same class and name in the
// table below; a row without its stub does not compile. Pasting the class name in front also lets
// delete, a C++ keyword, serve as a method name, since the function is called
// YorvAsyncClient_delete. The __getnewargs__ row is the one entry that does not come from the
// macros: it points to client_getnewargs and takes no arguments.
YORV_ASYNC(YorvAsyncClient, list_objects)
YORV_ASYNC(YorvAsyncClient, list_objects_from_local_files)
YORV_ASYNC(YorvAsyncClient, lookup)
YORV_ASYNC(YorvAsyncClient, touch)
YORV_ASYNC(YorvAsyncClient, mkdir)
YORV_ASYNC(YorvAsyncClient, delete)
YORV_ASYNC(YorvAsyncClient, copy)
YORV_ASYNC(YorvAsyncClient, rename)
YORV_ASYNC(YorvAsyncClient, walk)
YORV_ASYNC(YorvAsyncClient, head_bucket)
YORV_ASYNC(YorvAsyncClient, create_bucket)
YORV_ASYNC(YorvAsyncClient, delete_bucket)
YORV_ASYNC(YorvAsyncClient, get_bucket_type)
YORV_ASYNC(YorvAsyncClient, list_buckets)
YORV_ASYNC(YorvAsyncClient, head_object)
YORV_ASYNC(YorvAsyncClient, batch_get_objects)
YORV_ASYNC(YorvAsyncClient, get_object)
YORV_ASYNC(YorvAsyncClient, put_object)
YORV_ASYNC(YorvAsyncClient, append_object)
YORV_ASYNC(YorvAsyncClient, put_object_directly)
YORV_ASYNC(YorvAsyncClient, delete_object)
YORV_ASYNC(YorvAsyncClient, delete_folder)
YORV_ASYNC(YorvAsyncClient, close)

PyMethodDef async_client_methods[] = {
    YORV_ASYNC_ENTRY(YorvAsyncClient, list_objects,
                     "list_objects($self, bucket, prefix=..., max_keys=1000, delimiter=..., "
                     "continuation_token=..., start_after=..., list_background_buffer_count=1, "
                     "prefetch_concurrency=0, distributed_info=None, fixed_part_size=False, "
                     "delimiter_recursive=False)",
                     "Return an awaitable that creates an async object listing stream."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, list_objects_from_local_files,
                     "list_objects_from_local_files($self, local_files, max_keys=1000, "
                     "list_background_buffer_count=1, prefetch_concurrency=0, "
                     "distributed_info=None, fixed_part_size=False)",
                     "Return an awaitable that creates an async stream from local file object "
                     "keys."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, lookup, "lookup($self, bucket, key)",
                     "Return an awaitable that looks up object or directory metadata."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, touch, "touch($self, bucket, key, content_type=None)",
                     "Return an awaitable that creates or replaces an empty object."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, mkdir,
                     "mkdir($self, bucket, folder, content_type=None, create_parents=False, "
                     "check_exists=False)",
                     "Return an awaitable that creates a folder marker object."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, delete, "delete($self, bucket, key, recursive=False)",
                     "Return an awaitable that deletes an object or folder."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, copy,
                     "copy($self, bucket, key, src_key, recursive=False, copy_metadata=False, "
                     "src_bucket=None, max_depth=None, with_src_parent=False)",
                     "Return an awaitable that copies an object or folder."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, rename,
                     "rename($self, bucket, key, src_key, recursive=False, copy_metadata=False, "
                     "src_bucket=None)",
                     "Return an awaitable that renames an object or folder."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, walk,
                     "walk($self, bucket, prefix, max_keys=1000, max_depth=None)",
                     "Return an awaitable that creates an async recursive listing stream."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, head_bucket, "head_bucket($self, bucket)",
                     "Return an awaitable that fetches bucket metadata."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, create_bucket,
                     "create_bucket($self, bucket, bucket_type=None)",
                     "Return an awaitable that creates a bucket."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, delete_bucket, "delete_bucket($self, bucket)",
                     "Return an awaitable that deletes a bucket."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, get_bucket_type, "get_bucket_type($self, bucket)",
                     "Return an awaitable that fetches the bucket type."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, list_buckets,
                     "list_buckets($self, project_name=None, bucket_type=None)",
                     "Return an awaitable that lists buckets."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, head_object, "head_object($self, bucket, key)",
                     "Return an awaitable that fetches object metadata."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, batch_get_objects,
                     "batch_get_objects($self, objects, prefetch_concurrency=0, "
                     "fetch_etag_size=False, fixed_part_size=False, read_part_size=None)",
                     "Return an awaitable that creates async read streams for several objects."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, get_object,
                     "get_object($self, bucket, key, etag=None, size=None, crc64=None, "
                     "preload=False, fixed_part_size=False, with_sliding_window=False, "
                     "read_part_size=None)",
                     "Return an awaitable that creates an async read stream for an object."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, put_object,
                     "put_object($self, bucket, key, storage_class=None, write_part_size=None, "
                     "content_type=None, forbid_overwrite=False)",
                     "Return an awaitable that creates an async write stream for an object."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, append_object,
                     "append_object($self, bucket, key, etag, size, crc64, storage_class=None, "
                     "write_part_size=None, content_type=None, forbid_overwrite=False)",
                     "Return an awaitable that creates an async append write stream."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, put_object_directly,
                     "put_object_directly($self, bucket, key, content_type=None, "
                     "storage_class=None, data=None, forbid_overwrite=False)",
                     "Return an awaitable that uploads an in-memory object."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, delete_object, "delete_object($self, bucket, key)",
                     "Return an awaitable that deletes one object."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, delete_folder,
                     "delete_folder($self, bucket, folder, recursive=False)",
                     "Return an awaitable that deletes a folder."),
    YORV_ASYNC_ENTRY(YorvAsyncClient, close, "close($self)",
                     "Return an awaitable that closes the client."),
    {"__getnewargs__", client_getnewargs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Streams ----

#define YORV_NEXT_DOC "Return an awaitable for the next page, or None at end of stream."
// These docs must stay macros for string literals, because YORV_ASYNC_ENTRY joins signature,
// marker and doc by literal concatenation, which a const char* variable would break. For close the
// joined text is "close($self)", then the "--" marker line, then this sentence; CPython cuts it at
// the marker into __text_signature__ and __doc__.
#define YORV_STREAM_CLOSE_DOC "Return an awaitable that closes the stream."

// Stubs for the stream classes. The class prefix keeps equal method names apart: next and close
// occur in several classes but give distinct functions such as AsyncWalkStream_close and
// AsyncReadStream_close.
YORV_ASYNC(AsyncListStream, next)
YORV_ASYNC(AsyncListStream, close)
YORV_ASYNC(AsyncListStream, current_prefix)
YORV_ASYNC(AsyncListStream, current_continuation_token)
YORV_ASYNC(AsyncWalkStream, next)
YORV_ASYNC(AsyncWalkStream, close)
YORV_ASYNC(AsyncIteratorStream, next)
YORV_ASYNC(AsyncIteratorStream, close)
YORV_ASYNC(AsyncWriteStream, write)
YORV_ASYNC(AsyncWriteStream, close)
YORV_ASYNC(AsyncWriteStream, is_closed)
YORV_ASYNC(AsyncWriteStream, flush)
YORV_ASYNC(AsyncWriteStream, abort)
YORV_ASYNC(AsyncReadStream, read)
YORV_ASYNC(AsyncReadStream, close)
YORV_ASYNC(AsyncReadStream, is_closed)
YORV_ASYNC(AsyncReadStream, etag)
YORV_ASYNC(AsyncReadStream, size)
YORV_ASYNC(AsyncReadStream, crc64)
YORV_ASYNC(AsyncReadStream, fetch_etag_size_err)

PyMethodDef async_list_methods[] = {
    YORV_ASYNC_ENTRY(AsyncListStream, next, "next($self)", YORV_NEXT_DOC),
    YORV_ASYNC_ENTRY(AsyncListStream, close, "close($self)", YORV_STREAM_CLOSE_DOC),
    YORV_ASYNC_ENTRY(AsyncListStream, current_prefix, "current_prefix($self)",
                     "Return an awaitable that resolves to the current prefix."),
    YORV_ASYNC_ENTRY(AsyncListStream, current_continuation_token,
                     "current_continuation_token($self)",
                     "Return an awaitable that resolves to the current continuation token."),
    {nullptr, nullptr, 0, nullptr},
};
// The position queries of the list stream have no counterpart here. As in the other tables, the
// all-null row ends the array: CPython reads rows until it meets a null name, so new rows must go
// before it.
PyMethodDef async_walk_methods[] = {
    YORV_ASYNC_ENTRY(AsyncWalkStream, next, "next($self)", YORV_NEXT_DOC),
    YORV_ASYNC_ENTRY(AsyncWalkStream, close, "close($self)", YORV_STREAM_CLOSE_DOC),
    {nullptr, nullptr, 0, nullptr},
};
// The same two methods as the walk table, but bound to the AsyncIteratorStream stubs, so that the
// error names the class the caller used.
PyMethodDef async_iterator_methods[] = {
    YORV_ASYNC_ENTRY(AsyncIteratorStream, next, "next($self)", YORV_NEXT_DOC),
    YORV_ASYNC_ENTRY(AsyncIteratorStream, close, "close($self)", YORV_STREAM_CLOSE_DOC),
    {nullptr, nullptr, 0, nullptr},
};
// The is_closed row documents a direct answer, while its neighbours document awaitables. There is
// no next row, which fits the type: create_async_write_stream_type leaves out the async iteration
// slots.
PyMethodDef async_write_methods[] = {
    YORV_ASYNC_ENTRY(AsyncWriteStream, write, "write($self, data)",
                     "Return an awaitable that writes bytes to the stream."),
    YORV_ASYNC_ENTRY(AsyncWriteStream, close, "close($self)", YORV_STREAM_CLOSE_DOC),
    YORV_ASYNC_ENTRY(AsyncWriteStream, is_closed, "is_closed($self)",
                     "Return whether the stream has been closed."),
    YORV_ASYNC_ENTRY(AsyncWriteStream, flush, "flush($self, flush_to_remote)",
                     "Return an awaitable that flushes buffered bytes."),
    YORV_ASYNC_ENTRY(AsyncWriteStream, abort, "abort($self)",
                     "Return an awaitable that aborts the stream."),
    {nullptr, nullptr, 0, nullptr},
};
// Defaults such as offset=0 and read_once=True exist only in the signature text that help() and
// inspect read. The stubs do not parse arguments, so changing a default here changes the
// documentation and nothing else.
PyMethodDef async_read_methods[] = {
    YORV_ASYNC_ENTRY(AsyncReadStream, read, "read($self, offset=0, length=..., read_once=True)",
                     "Return an awaitable that reads bytes from the stream."),
    YORV_ASYNC_ENTRY(AsyncReadStream, close, "close($self)", YORV_STREAM_CLOSE_DOC),
    YORV_ASYNC_ENTRY(AsyncReadStream, is_closed, "is_closed($self)",
                     "Return whether the stream has been closed."),
    YORV_ASYNC_ENTRY(AsyncReadStream, etag, "etag($self)",
                     "Return an awaitable that resolves to the object etag."),
    YORV_ASYNC_ENTRY(AsyncReadStream, size, "size($self)",
                     "Return an awaitable that resolves to the object size."),
    YORV_ASYNC_ENTRY(AsyncReadStream, crc64, "crc64($self)",
                     "Return an awaitable that resolves to the object crc64."),
    YORV_ASYNC_ENTRY(AsyncReadStream, fetch_etag_size_err, "fetch_etag_size_err($self)",
                     "Return an awaitable that resolves to the etag/size preload error, if any."),
    {nullptr, nullptr, 0, nullptr},
};

// Attributes of AsyncReadStream. The setter column is null, so assigning to bucket or key raises
// AttributeError. The lambdas capture nothing, which is what lets them convert to plain C getter
// pointers. The array has static storage because the type's descriptors keep pointing into it
// after the type is made.
PyGetSetDef async_read_getset[] = {
    {"bucket",
     [](PyObject* self, void*) -> PyObject* {
       // The struct named here has to be the T that create_async_read_stream_type passes to
       // async_stream_type, since that T decides what the box holds. With another struct the
       // getter would read the object's memory with the wrong layout.
       return new_str(payload<AsyncReadStreamFields>(self).bucket);
     },
     nullptr, nullptr, nullptr},
    {"key",
     [](PyObject* self, void*) -> PyObject* {
       // The string is made from the C++ field on each access, so the Python object does not
       // borrow memory from the box and may outlive it.
       return new_str(payload<AsyncReadStreamFields>(self).key);
     },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The stream is its own async iterator. The slot must return an owned reference, hence the new
// one; returning self as it came would let the caller drop a reference it was never given.
PyObject* self_aiter(PyObject* self) { return Py_NewRef(self); }

// A unaryfunc gets the object and no further data, so the name to report is a template argument:
// each instantiation is a separate function with its text fixed at compile time.
template <const char* What>
PyObject* anext_missing(PyObject*) {
  // In an async for loop, __aiter__ succeeds and the error comes out of the first __anext__ call,
  // before an awaitable exists.
  return raise_error(not_available(What));
}

// Named arrays rather than literals in place, because a const char* template argument must point
// to an object with static storage and a string literal is not accepted there.
constexpr char kListAnext[] = "AsyncListStream.__anext__";
constexpr char kWalkAnext[] = "AsyncWalkStream.__anext__";
constexpr char kIteratorAnext[] = "AsyncIteratorStream.__anext__";

// Makes the type of one stream class and stores it in cell, a reference to one of the globals
// above. T fixes both the instance size and the destructor run by box_dealloc, so it must match
// the payload that the getset table reads. A null anext makes a type without async iteration.
template <class T>
PyTypeObject* async_stream_type(PyTypeObject*& cell, const char* name, char* doc,
                                PyGetSetDef* getset, PyMethodDef* methods, unaryfunc anext) {
  // A repeated call gives back the first type. A second one under the same name would be a
  // different class to Python, and isinstance checks between the two would fail.
  if (cell != nullptr) return cell;
  // Py_tp_new is set on purpose: a heap type without it inherits object's __new__, which would let
  // Python create an instance whose C++ payload was never constructed but would still be
  // destroyed. The iteration slots stay last because the line after the array cuts the list by
  // position.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<T>)},
      {Py_tp_getset, getset},
      {Py_tp_methods, methods},
      {Py_tp_doc, doc},
      {Py_am_aiter, reinterpret_cast<void*>(self_aiter)},
      {Py_am_anext, reinterpret_cast<void*>(anext)},
      {0, nullptr},
  };
  // Slot 5 is Py_am_aiter, counting from Py_tp_new at 0. CPython stops at the first zero slot, so
  // ending the list there drops both __aiter__ and __anext__, and async for on such a stream
  // raises TypeError. If slots are added or reordered above, this index has to move with them.
  if (anext == nullptr) slots[5] = {0, nullptr};
  // The instance size covers the Python object header and the payload together. If make_type gives
  // null, the cell stays null and the next call tries again instead of returning a stored failure.
  cell = make_type(name, sizeof(Box<T>), slots);
  return cell;
}

}  // namespace

// Follows the same once-only rule as async_stream_type but does not use it: this class can be
// constructed from Python through client_new, and it has no async iteration slots.
PyTypeObject* create_yorv_async_client_type() {
  if (yorv_async_client_type != nullptr) return yorv_async_client_type;
  // The text is joined at run time because kClientSignature is a separate constant. It must begin
  // with the last part of the type's name, "YorvAsyncClient", or CPython will not split off the
  // signature and leaves it in the doc. Being static, the string is built once and its buffer
  // outlives the call.
  static std::string doc =
      std::string("YorvAsyncClient") + kClientSignature +
      "\n--\n\nPython async-facing YORV client.";
  // Construction, destruction and attributes come from the client's own functions, all of which
  // work on a Box<ClientState>. The method table is what is specific to this class.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(client_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
      {Py_tp_getset, client_getset},
      {Py_tp_methods, async_client_methods},
      {Py_tp_doc, doc.data()},
      {0, nullptr},
  };
  // The size must be that of Box<ClientState>, the box that client_new fills and client_dealloc
  // destroys. A smaller one would have the payload written past the end of the allocation.
  yorv_async_client_type =
      make_type("yorvnativeclient.YorvAsyncClient", sizeof(Box<ClientState>), slots);
  return yorv_async_client_type;
}

PyTypeObject* create_async_list_stream_type() {
  // A writable array, since a slot value is a non-const void* and a literal would need a cast.
  // With no signature marker in it, the whole text becomes __doc__.
  static char doc[] = "Python async wrapper around a YORV list stream.";
  // ListStreamFields appears twice and must agree: once for the box and its destructor, once for
  // the getters that read it.
  return async_stream_type<ListStreamFields>(async_list_stream_type,
                                             "yorvnativeclient.AsyncListStream", doc,
                                             list_stream_getset<ListStreamFields>, async_list_methods,
                                             anext_missing<kListAnext>);
}

// Like the list type, with the walk payload, its getters and an __anext__ that reports the walk
// class by name.
PyTypeObject* create_async_walk_stream_type() {
  static char doc[] = "Python async wrapper around a recursive walk stream.";
  return async_stream_type<WalkStreamFields>(async_walk_stream_type,
                                             "yorvnativeclient.AsyncWalkStream", doc,
                                             walk_stream_getset<WalkStreamFields>, async_walk_methods,
                                             anext_missing<kWalkAnext>);
}

// The payload, getters and method table change together here too; mixing in those of another
// stream would compile in part, since the tables are plain pointers without a payload type.
PyTypeObject* create_async_iterator_stream_type() {
  static char doc[] = "Python async wrapper around a local-file iterator stream.";
  return async_stream_type<IteratorStreamFields>(async_iterator_stream_type,
                                                 "yorvnativeclient.AsyncIteratorStream", doc,
                                                 iterator_stream_getset<IteratorStreamFields>, async_iterator_methods,
                                                 anext_missing<kIteratorAnext>);
}

// The null last argument removes the async iteration slots, as a stream that is written to has no
// pages to loop over.
PyTypeObject* create_async_write_stream_type() {
  static char doc[] = "Python async wrapper around a YORV write stream.";
  return async_stream_type<WriteStreamFields>(async_write_stream_type,
                                              "yorvnativeclient.AsyncWriteStream", doc,
                                              write_stream_getset<WriteStreamFields>, async_write_methods, nullptr);
}

// Uses the getset table of this file, written for AsyncReadStreamFields, where the other stream
// types use getter templates instantiated with their payload. It too passes null for anext, so the
// stream is read by calling read and not by async for.
PyTypeObject* create_async_read_stream_type() {
  static char doc[] = "Python async wrapper around a YORV read stream.";
  return async_stream_type<AsyncReadStreamFields>(async_read_stream_type,
                                                  "yorvnativeclient.AsyncReadStream", doc,
                                                  async_read_getset, async_read_methods, nullptr);
}

}  // namespace yorvnativeclient
