// The methods of YorvClient: each converts its arguments, runs one core
// operation with the interpreter lock released, and converts the result.
#include <span>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "call/client_call.h"
#include "call/wait.h"
#include "client/client.h"
#include "streams/read_stream.h"
#include "values/errors.h"
#include "values/models.h"
#include "yorv_sdk/records/enumeration.h"

namespace yorvnativeclient {

using namespace binding;
using yorvnativeclient_core::WriteParameters;
using yorvnativeclient_core::yorv_client::BatchGetItem;

namespace {

// Turns a core bucket into the value behind a Python YorvBucket, moving the strings because the
// bucket is a by-value copy. The flag decides whether the redundancy text is carried over: true
// from head_bucket, false from list_buckets, where the field stays empty.
BucketValue bucket_value(yorvnativeclient_core::YorvBucket bucket, bool with_az_redundancy) {
  return BucketValue{std::move(bucket.name), std::move(bucket.bucket_type),
                     with_az_redundancy ? std::move(bucket.az_redundancy) : std::string(),
                     std::move(bucket.project_name)};
}

// Ignores the reply and returns a new reference to None. It is a template through its auto
// parameter, so it cannot be handed to run_core by name; callers wrap it in a small lambda.
PyObject* none_result(const auto&) { Py_RETURN_NONE; }

// ---- Buckets ----

PyObject* head_bucket(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The number is how many of the named arguments are required, and in holds the arguments in the
  // order of the names, whether passed by position or by keyword. The same pattern opens the
  // methods below.
  YORV_PARSE("head_bucket", 1, "bucket");
  std::string bucket;
  // A failed conversion has already set the Python exception, so nullptr is all that is left to
  // return.
  if (!get_str(in[0], "bucket", bucket)) return nullptr;
  // The first lambda starts the core operation and the second converts its reply. The first
  // captures the locals by reference, which works because run_core has finished with them by the
  // time this method returns.
  return run_core(
      self, [&](CoreClient& core) { return core.async_head_bucket(std::move(bucket)); },
      [](auto reply) { return new_yorv_bucket(bucket_value(std::move(reply.first), true)); });
}

PyObject* create_bucket(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  // One required name out of two: bucket_type may be left out.
  YORV_PARSE("create_bucket", 1, "bucket", "bucket_type");
  std::string bucket;
  std::optional<std::string> bucket_type;
  // The checks stop at the first argument that fails, so the exception is about that one and later
  // arguments are not looked at.
  if (!get_str(in[0], "bucket", bucket) || !get_opt_str(in[1], "bucket_type", bucket_type)) {
    return nullptr;
  }
  return run_core(
      self,
      [&](CoreClient& core) {
        // The default is applied here, so leaving out bucket_type and passing None both give
        // "fns".
        return core.async_create_bucket(std::move(bucket), bucket_type.value_or("fns"));
      },
      [](const auto& reply) { return none_result(reply); });
}

// The core's reply holds nothing for the caller, so success is reported as None and failure as an
// exception.
PyObject* delete_bucket(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  YORV_PARSE("delete_bucket", 1, "bucket");
  std::string bucket;
  if (!get_str(in[0], "bucket", bucket)) return nullptr;
  return run_core(
      self, [&](CoreClient& core) { return core.async_delete_bucket(std::move(bucket)); },
      [](const auto& reply) { return none_result(reply); });
}

PyObject* get_bucket_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  YORV_PARSE("get_bucket_type", 1, "bucket");
  std::string bucket;
  if (!get_str(in[0], "bucket", bucket)) return nullptr;
  // Uses the first part of the reply, an enumeration value, and gives Python its text.
  return run_core(
      self, [&](CoreClient& core) { return core.async_get_bucket_type(std::move(bucket)); },
      [](auto reply) { return new_str(yorv_sdk::as_text(reply.first)); });
}

PyObject* list_buckets(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // No argument is required: list_buckets() is valid and passes two empty filters to the core.
  YORV_PARSE("list_buckets", 0, "project_name", "bucket_type");
  std::optional<std::string> project_name;
  std::optional<std::string> bucket_type;
  if (!get_opt_str(in[0], "project_name", project_name) ||
      !get_opt_str(in[1], "bucket_type", bucket_type)) {
    return nullptr;
  }
  return run_core(
      self,
      [&](CoreClient& core) {
        return core.async_list_buckets(std::move(project_name), std::move(bucket_type));
      },
      [](auto reply) -> PyObject* {
        // The owning handle frees the partly filled list on each early return below.
        nb::object list = nb::steal(PyList_New(0));
        if (!list) return nullptr;
        for (auto& bucket : reply.first) {
          // Moves the bucket out of the reply; false leaves its redundancy text empty.
          nb::object item = nb::steal(new_yorv_bucket(bucket_value(std::move(bucket), false)));
          // PyList_Append adds its own reference, so item may drop its reference at the end of the
          // turn. If making or adding one bucket fails, the whole call fails.
          if (!item || PyList_Append(list.ptr(), item.ptr()) != 0) return nullptr;
        }
        // Passes the owned reference to the caller; the handle is left empty and frees nothing.
        return list.release().ptr();
      });
}

// ---- Objects ----

PyObject* head_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both arguments are required, so in[0] and in[1] are present once this line has passed.
  YORV_PARSE("head_object", 2, "bucket", "key");
  std::string bucket;
  std::string key;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "key", key)) return nullptr;
  return run_core(
      self,
      [&](CoreClient& core) {
        // The two empty optionals are core parameters that this method does not offer.
        return core.async_head_object(std::move(bucket), std::move(key), std::nullopt,
                                      std::nullopt);
      },
      [](auto reply) { return new_yorv_object(ObjectValue::inner_new(std::move(reply.first))); });
}

PyObject* delete_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  YORV_PARSE("delete_object", 2, "bucket", "key");
  std::string bucket;
  std::string key;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "key", key)) return nullptr;
  return run_core(
      self,
      [&](CoreClient& core) {
        // The last three arguments are fixed by the binding and have no Python counterpart.
        return core.async_delete_object(std::move(bucket), std::move(key), std::nullopt,
                                        std::nullopt, false);
      },
      [](const auto& reply) { return none_result(reply); });
}

PyObject* put_object_directly(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  // In the Python order content_type comes before storage_class, and the indexes used on in below
  // must follow the order of these names.
  YORV_PARSE("put_object_directly", 2, "bucket", "key", "content_type", "storage_class", "data",
             "forbid_overwrite");
  std::string bucket;
  std::string key;
  std::optional<std::string> content_type;
  std::optional<std::string> storage_class;
  // Declared before parsing because forbid_overwrite is converted straight into it.
  WriteParameters parameters;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "key", key) ||
      !get_opt_str(in[2], "content_type", content_type) ||
      !get_opt_str(in[3], "storage_class", storage_class)) {
    return nullptr;
  }
  // An argument left out is a null slot and an explicit None is Py_None; both are folded into one
  // null pointer, the single test used below.
  PyObject* data = in[4] != nullptr && in[4] != Py_None ? in[4] : nullptr;
  // Accepts bytes and its subclasses. A bytearray or memoryview is turned down with a type error,
  // which fits the copy below: it relies on contents that cannot change.
  if (data != nullptr && !PyBytes_Check(data)) {
    argument_type_error("data", "bytes", data);
    return nullptr;
  }
  if (!get_bool(in[5], "forbid_overwrite", parameters.forbid_overwrite)) return nullptr;
  // The setters run after the last argument check, and just for values that were given, so the
  // defaults of WriteParameters stand for the rest.
  if (storage_class) parameters.set_storage_class(std::move(*storage_class));
  if (content_type) parameters.set_content_type(std::move(*content_type));

  // With data None this stays empty and length stays 0. With b"" it holds one chunk of zero bytes,
  // so the core can tell the two cases apart.
  std::optional<yorvnativeclient_core::yorv_client::ChunkSequence> content;
  std::int64_t length = 0;
  if (data != nullptr) {
    // The caller's reference keeps the immutable bytes alive while they are
    // copied; nothing of them is kept past the call.
    const std::span<const std::uint8_t> view(
        reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
        static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    // For b"abc" the view spans 3 bytes, length becomes 3, and content receives one chunk.
    length = static_cast<std::int64_t>(view.size());
    content.emplace();
    // Lets other Python threads run while a large buffer is copied. The pointer and size were read
    // before this point, and no Python call may be added in the rest of this block. The lock is
    // held again at its closing brace, before run_core.
    Unlocked unlocked;
    content->push_back(platform::Bytes::copy_from(view));
  }
  // content and parameters are moved out inside the lambda, so they must not be used after this
  // call.
  return run_core(
      self,
      [&](CoreClient& core) {
        return core.async_put_object_from_buffer(std::move(bucket), std::move(key),
                                                 std::move(content), length,
                                                 std::move(parameters), std::nullopt);
      },
      [](const auto& reply) { return none_result(reply); });
}

// ---- Data path ----

bool get_batch_item(PyObject* item, BatchGetItem& out) {
  // Wants a tuple of exactly five items; a list of five is refused. The size test must come first,
  // since PyTuple_GET_ITEM below does no bounds check.
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5) {
    argument_type_error("objects", "tuples of (bucket, key, etag, size, crc64)", item);
    return false;
  }
  // The items are borrowed from the tuple, so nothing is released here. Bucket and key must be
  // strings, while etag, size and crc64 may be None. Errors name the argument "objects", not the
  // single field. On failure out may be partly filled, and the caller discards it.
  return get_str(PyTuple_GET_ITEM(item, 0), "objects", out.bucket) &&
         get_str(PyTuple_GET_ITEM(item, 1), "objects", out.key) &&
         get_opt_str(PyTuple_GET_ITEM(item, 2), "objects", out.etag) &&
         get_opt_i64(PyTuple_GET_ITEM(item, 3), "objects", out.size) &&
         get_opt_u64(PyTuple_GET_ITEM(item, 4), "objects", out.crc64);
}

// Converts every entry before anything is sent, so one bad tuple fails the call without a request.
PyObject* batch_get_objects(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  YORV_PARSE("batch_get_objects", 1, "objects", "prefetch_concurrency", "fetch_etag_size",
             "fixed_part_size", "read_part_size");
  // Owns the sequence made from the argument and has to outlive the loop, which borrows its items
  // from it.
  nb::object items;
  if (!get_sequence(in[0], "objects", items)) return nullptr;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  // Sized up front so that each tuple is converted in place. An empty sequence gives an empty
  // vector, which still goes to the core.
  std::vector<BatchGetItem> objects(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (!get_batch_item(PySequence_Fast_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)),
                        objects[i])) {
      return nullptr;
    }
  }
  // These starting values are the defaults shown in the signature text of the method table; change
  // both together.
  std::int64_t prefetch_concurrency = 0;
  bool fetch_etag_size = false;
  bool fixed_part_size = false;
  std::optional<std::int64_t> read_part_size;
  if (!get_i64(in[1], "prefetch_concurrency", prefetch_concurrency) ||
      !get_bool(in[2], "fetch_etag_size", fetch_etag_size) ||
      !get_bool(in[3], "fixed_part_size", fixed_part_size) ||
      !get_opt_i64(in[4], "read_part_size", read_part_size)) {
    return nullptr;
  }
  return run_core(
      self,
      [&](CoreClient& core) {
        // The false before read_part_size and the closing empty optional are fixed here and cannot
        // be set from Python.
        return core.async_batch_get_objects(std::move(objects), prefetch_concurrency,
                                            fetch_etag_size, fixed_part_size, false,
                                            read_part_size, std::nullopt);
      },
      [](auto streams) -> PyObject* {
        nb::object list = nb::steal(PyList_New(0));
        if (!list) return nullptr;
        // The Python list keeps the order in which the core returned the streams.
        for (auto& stream : streams) {
          nb::object item =
              nb::steal(new_read_stream(ReadStreamState::from_core(std::move(stream))));
          // On failure the list is freed together with the stream objects already added to it.
          if (!item || PyList_Append(list.ptr(), item.ptr()) != 0) return nullptr;
        }
        return list.release().ptr();
      });
}

// Wraps a core awaitable that yields a bare stream in the Result form that run_core works with.
// The awaitable is owned by the coroutine frame, as it is a by-value parameter and is moved into
// co_await.
asio::awaitable<yorv_sdk::Result<std::shared_ptr<CoreReadStream>>> opened(
    asio::awaitable<std::shared_ptr<CoreReadStream>> opening) {
  co_return co_await std::move(opening);
}

PyObject* get_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Two required names and seven optional ones; the indexes 0 to 8 below follow this order.
  YORV_PARSE("get_object", 2, "bucket", "key", "etag", "size", "crc64", "preload",
             "fixed_part_size", "with_sliding_window", "read_part_size");
  std::string bucket;
  std::string key;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::uint64_t> crc64;
  // Without preload the method takes the short path below, so that is what a plain
  // get_object(bucket, key) does.
  bool preload = false;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
  std::optional<std::int64_t> read_part_size;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "key", key) ||
      !get_opt_str(in[2], "etag", etag) || !get_opt_i64(in[3], "size", size) ||
      !get_opt_u64(in[4], "crc64", crc64) || !get_bool(in[5], "preload", preload) ||
      !get_bool(in[6], "fixed_part_size", fixed_part_size) ||
      !get_bool(in[7], "with_sliding_window", with_sliding_window) ||
      !get_opt_i64(in[8], "read_part_size", read_part_size)) {
    return nullptr;
  }
  // This path does not go through run_core, so it has to do for itself what is needed there: get
  // hold of the core, check the runtime, and raise errors.
  if (!preload) {
    // Opening sends nothing and waits for nothing: no trip to the runtime.
    std::shared_ptr<CoreClient> core = core_for_call(payload<ClientState>(self));
    // A null core means that the client cannot be used and that the Python exception is already
    // set.
    if (!core) return nullptr;
    // The runtime pointer is tested before it is dereferenced. Without this check a stream would
    // be handed out whose reads have no running runtime to work on.
    if (!core->runtime || core->runtime->is_shut_down()) {
      return raise_error(map_yorv_error(detail::refusal("runtime is shut down")));
    }
    // The false stands where the preload flag goes, since this branch is taken only when preload
    // is false.
    return new_read_stream(ReadStreamState::from_core(
        core->get_object(std::move(bucket), std::move(key), std::move(etag), size, crc64, false,
                         fixed_part_size, with_sliding_window, read_part_size, std::nullopt)));
  }
  // A failed first fetch of preload stays with the stream: its reads and
  // fetch_etag_size_err report it.
  return run_core(
      self,
      [&](CoreClient& core) {
        // preload is true on this path, as the branch above has returned in the other case.
        return opened(core.async_get_object(std::move(bucket), std::move(key), std::move(etag),
                                            size, crc64, preload, fixed_part_size,
                                            with_sliding_window, read_part_size, std::nullopt,
                                            std::nullopt));
      },
      [](std::shared_ptr<CoreReadStream> stream) {
        // The Python object is made in the converter, after the core call is done, not inside the
        // coroutine, which must not touch Python objects.
        return new_read_stream(ReadStreamState::from_core(std::move(stream)));
      });
}

// The second parameter is unused: the method is registered as METH_NOARGS.
PyObject* close(PyObject* self, PyObject*) {
  // A copy of the shared pointer, so the core stays alive during the wait even if the Python
  // object is released meanwhile.
  std::shared_ptr<CoreClient> core = payload<ClientState>(self).core;
  // A client forked from another has nothing of its own to close yet.
  if (!core || payload<ClientState>(self).pid != getpid()) Py_RETURN_NONE;
  // The lambda captures nothing and gets the client as a parameter on purpose: parameters are kept
  // in the coroutine frame, while captures would live in the lambda object.
  auto closing = [](std::shared_ptr<CoreClient> client) -> asio::awaitable<yorv_sdk::Result<bool>> {
    auto closed = co_await client->async_close(std::nullopt, true);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    // The value carries no information; it just marks success.
    co_return true;
  };
  // Waits here until the close has finished, so its errors are raised from close itself.
  auto outcome = wait_for(core->runtime, core, closing(core));
  // Two levels of failure: an empty outcome means the wait itself ended with a Python exception
  // already set, while an error inside it comes from the core's close and is raised on the next
  // line.
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  Py_RETURN_NONE;
}

}  // namespace

// The methods defined beside their streams and in client_fs.cpp.
PyObject* client_list_objects(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// These declarations share the shape that fast calls with keywords need: an array of arguments,
// the count of positional ones, and a tuple of keyword names. A definition with another parameter
// list would be a different overload and fail at link time.
PyObject* client_list_objects_from_local_files(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_lookup(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_touch(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_mkdir(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_delete(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_copy(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_rename(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_walk(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_put_object(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_append_object(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* client_delete_folder(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

namespace {

// Ties each Python name to its function and signature text. The text is what help() and inspect
// show and does not check anything, so it must be kept in step by hand with the YORV_PARSE names
// and the defaults. The table needs static storage because Python keeps pointers into it, and the
// all-null entry marks its end.
PyMethodDef client_methods[] = {
    YORV_FAST("list_objects", client_list_objects,
              "list_objects($self, bucket, prefix=..., max_keys=1000, delimiter=..., "
              "continuation_token=..., start_after=..., list_background_buffer_count=1, "
              "prefetch_concurrency=0, distributed_info=None, fixed_part_size=False, "
              "delimiter_recursive=False)"),
    YORV_FAST("list_objects_from_local_files", client_list_objects_from_local_files,
              "list_objects_from_local_files($self, local_files, max_keys=1000, "
              "list_background_buffer_count=1, prefetch_concurrency=0, distributed_info=None, "
              "fixed_part_size=False)"),
    YORV_FAST("lookup", client_lookup, "lookup($self, bucket, key)"),
    YORV_FAST("touch", client_touch, "touch($self, bucket, key, content_type=None)"),
    YORV_FAST("mkdir", client_mkdir,
              "mkdir($self, bucket, folder, content_type=None, create_parents=False, "
              "check_exists=False)"),
    YORV_FAST("delete", client_delete, "delete($self, bucket, key, recursive=False)"),
    YORV_FAST("copy", client_copy,
              "copy($self, bucket, key, src_key, recursive=False, copy_metadata=False, "
              "src_bucket=None, max_depth=None, with_src_parent=False)"),
    YORV_FAST("rename", client_rename,
              "rename($self, bucket, key, src_key, recursive=False, copy_metadata=False, "
              "src_bucket=None)"),
    YORV_FAST("walk", client_walk, "walk($self, bucket, prefix, max_keys=1000, max_depth=None)"),
    YORV_FAST("head_bucket", head_bucket, "head_bucket($self, bucket)"),
    YORV_FAST("create_bucket", create_bucket, "create_bucket($self, bucket, bucket_type=None)"),
    YORV_FAST("delete_bucket", delete_bucket, "delete_bucket($self, bucket)"),
    YORV_FAST("get_bucket_type", get_bucket_type, "get_bucket_type($self, bucket)"),
    YORV_FAST("list_buckets", list_buckets,
              "list_buckets($self, project_name=None, bucket_type=None)"),
    YORV_FAST("head_object", head_object, "head_object($self, bucket, key)"),
    YORV_FAST("batch_get_objects", batch_get_objects,
              "batch_get_objects($self, objects, prefetch_concurrency=0, fetch_etag_size=False, "
              "fixed_part_size=False, read_part_size=None)"),
    YORV_FAST("get_object", get_object,
              "get_object($self, bucket, key, etag=None, size=None, crc64=None, preload=False, "
              "fixed_part_size=False, with_sliding_window=False, read_part_size=None)"),
    YORV_FAST("put_object", client_put_object,
              "put_object($self, bucket, key, storage_class=None, write_part_size=None, "
              "content_type=None, forbid_overwrite=False)"),
    YORV_FAST("append_object", client_append_object,
              "append_object($self, bucket, key, etag, size, crc64, storage_class=None, "
              "write_part_size=None, content_type=None, forbid_overwrite=False)"),
    YORV_FAST("put_object_directly", put_object_directly,
              "put_object_directly($self, bucket, key, content_type=None, storage_class=None, "
              "data=None, forbid_overwrite=False)"),
    YORV_FAST("delete_object", delete_object, "delete_object($self, bucket, key)"),
    YORV_FAST("delete_folder", client_delete_folder,
              "delete_folder($self, bucket, folder, recursive=False)"),
    {"close", close, METH_NOARGS, "close($self)\n--\n\n"},
    {"__getnewargs__", client_getnewargs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Builds the class once and returns the stored pointer from then on. A failed make_type leaves
// that pointer null, so a later call tries again.
PyTypeObject* create_yorv_client_type() {
  if (yorv_client_type != nullptr) return yorv_client_type;
  // Static, so the text is put together once and its buffer stays valid. The "--" line after the
  // signature is the marker by which Python splits the signature from the doc text.
  static std::string doc = std::string("YorvClient") + kClientSignature + "\n--\n\n";
  // Needed just while the type is being made, so a local array is enough; the zero slot ends it.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(client_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
      {Py_tp_getset, client_getset},
      {Py_tp_methods, client_methods},
      {Py_tp_doc, doc.data()},
      {0, nullptr},
  };
  // The instance size must be that of the whole Box, which holds the ClientState payload.
  // client_new and client_dealloc have to agree with this layout.
  yorv_client_type = make_type("yorvnativeclient.YorvClient", sizeof(Box<ClientState>), slots);
  return yorv_client_type;
}

}  // namespace yorvnativeclient
