// The methods of YorvClient and YorvAsyncClient, each declared once: its
// parameters, the core call with the binding's fixed choices for the
// core's further parameters, and the conversion of the result. The rules
// about folders, parents and hierarchical buckets are the core's.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "binding/classes.h"
#include "binding/declare.h"
#include "call/fork.h"
#include "call/wait.h"
#include "client/client.h"
#include "streams/list_streams.h"
#include "streams/read_stream.h"
#include "streams/write_stream.h"
#include "values/errors.h"
#include "values/models.h"
#include "yorv_sdk/records/enumeration.h"

namespace yorvnativeclient {

using namespace binding;
using yorvnativeclient_core::WriteParameters;
using yorvnativeclient_core::yorv_client::BatchGetItem;
namespace listing = yorvnativeclient_core::list_stream;

namespace {

using DistributedInfo = listing::DistributedInfo;

// The bucket is taken by value so that its strings can be moved out, not copied. With
// with_az_redundancy false the third field is left as an empty string: head_bucket passes true and
// fills it, list_buckets passes false, so a listed bucket shows no redundancy even if the core's
// record holds one.
BucketValue bucket_value(yorvnativeclient_core::YorvBucket bucket, bool with_az_redundancy) {
  return BucketValue{std::move(bucket.name), std::move(bucket.bucket_type),
                     with_az_redundancy ? std::move(bucket.az_redundancy) : std::string(),
                     std::move(bucket.project_name)};
}

// ---- Listings ----

listing::ListOptions list_options(std::int64_t buffer_count, std::int64_t prefetch_concurrency,
                                  std::optional<DistributedInfo> distributed_info,
                                  bool fixed_part_size) {
  // The options start from the core's own defaults and four fields are overwritten, so a field
  // added to ListOptions keeps its default here until a parameter is passed through for it.
  listing::ListOptions options;
  options.list_background_buffer_count = buffer_count;
  options.prefetch_concurrency = prefetch_concurrency;
  options.distributed_info = distributed_info;
  options.fixed_part_size = fixed_part_size;
  return options;
}

// Packs an opened core stream for the Python object that will own it. Both parameter types are
// derived from State's members, so State cannot be deduced and callers must name it, as in
// listing_state<WalkState>. A State used here needs the members fields, stream, runtime and pid.
template <class State>
State listing_state(std::shared_ptr<typename decltype(State::stream)::element_type> stream,
                    decltype(State::fields) fields, const CoreClient& core) {
  // The fields and the stream are moved in, while the runtime is copied from the client, so the
  // state has its own handle on it.
  State state;
  state.fields = std::move(fields);
  state.stream = std::move(stream);
  state.runtime = core.runtime;
  // Records the process in which the stream was made, so that use in a forked child can be told
  // apart from use here.
  state.pid = current_pid();
  return state;
}

// One generic conversion serves list_objects, list_objects_from_local_files and walk: state is
// auto, so the type returned by the core call decides which new_listing is used. The form is asked
// for at conversion time, which lets one declaration serve both the sync and the async class.
const auto to_listing = [](auto form, auto state) { return new_listing(form(), std::move(state)); };

// Sends nothing: the lister starts at the first page asked for.
const auto list_objects = method<OnClient>(
    "list_objects", "Return an awaitable that creates an async object listing stream.",
    "%ListStream",
    params(required<std::string>("bucket"), defaulted<std::string>("prefix", ""),
           defaulted<std::int64_t>("max_keys", 1000), defaulted<std::string>("delimiter", ""),
           defaulted<std::string>("continuation_token", ""),
           defaulted<std::string>("start_after", ""),
           defaulted<std::int64_t>("list_background_buffer_count", 1),
           defaulted<std::int64_t>("prefetch_concurrency", 0),
           or_none<DistributedInfo>("distributed_info"), defaulted<bool>("fixed_part_size", false),
           defaulted<bool>("delimiter_recursive", false)),
    [](CoreClient& core, std::string bucket, std::string prefix, std::int64_t max_keys,
       std::string delimiter, std::string continuation_token, std::string start_after,
       std::int64_t buffer_count, std::int64_t prefetch_concurrency,
       std::optional<DistributedInfo> distributed_info, bool fixed_part_size,
       bool delimiter_recursive) {
      // The fields are filled by position, and their order is not that of the parameters:
      // delimiter and delimiter_recursive come before max_keys. Swapping buffer_count and
      // prefetch_concurrency would still compile, as both are 64-bit integers, so check the order
      // against ListStreamFields when changing this.
      ListStreamFields f{std::move(bucket),      std::move(prefix), std::move(delimiter),
                         delimiter_recursive,    max_keys,          std::move(continuation_token),
                         std::move(start_after), buffer_count,      prefetch_concurrency};
      // The strings now live in f, so the core call must read them from there; the moved-from
      // parameters no longer hold the values. distributed_info and fixed_part_size have no place
      // in f and reach the core through the list options alone.
      auto stream = core.list_objects(
          f.bucket, f.prefix, f.max_keys, f.delimiter, f.delimiter_recursive, f.continuation_token,
          f.start_after,
          list_options(buffer_count, prefetch_concurrency, distributed_info, fixed_part_size));
      // f may be moved away only now, after the core call has used its strings.
      return listing_state<ListState>(std::move(stream), std::move(f), core);
    },
    to_listing);

// Takes the whole list of file names up front as a vector of strings. It has no bucket, prefix or
// delimiter parameter, but shares the buffering, prefetch and distribution options with
// list_objects.
const auto list_objects_from_local_files = method<OnClient>(
    "list_objects_from_local_files",
    "Return an awaitable that creates an async stream from local file object keys.",
    "%IteratorStream",
    params(required<std::vector<std::string>>("local_files"),
           defaulted<std::int64_t>("max_keys", 1000),
           defaulted<std::int64_t>("list_background_buffer_count", 1),
           defaulted<std::int64_t>("prefetch_concurrency", 0),
           or_none<DistributedInfo>("distributed_info"), defaulted<bool>("fixed_part_size", false)),
    [](CoreClient& core, std::vector<std::string> local_files, std::int64_t max_keys,
       std::int64_t buffer_count, std::int64_t prefetch_concurrency,
       std::optional<DistributedInfo> distributed_info, bool fixed_part_size) {
      // The vector is moved into the fields first, then the core call reads it from there, the
      // same order of steps as in list_objects.
      IteratorStreamFields f{std::move(local_files), max_keys, buffer_count, prefetch_concurrency};
      auto stream = core.list_objects_from_local_files(
          f.local_files, f.max_keys,
          list_options(buffer_count, prefetch_concurrency, distributed_info, fixed_part_size));
      // IteratorState is named explicitly because it picks the stream and field types that
      // listing_state accepts.
      return listing_state<IteratorState>(std::move(stream), std::move(f), core);
    },
    to_listing);

// Unlike list_objects, the prefix is required here, and no buffer or prefetch settings are
// offered. A max_depth that is omitted or None goes to the core as an empty optional, which is
// distinct from a depth of 0.
const auto walk = method<OnClient>(
    "walk", "Return an awaitable that creates an async recursive listing stream.", "%WalkStream",
    params(required<std::string>("bucket"), required<std::string>("prefix"),
           defaulted<std::int64_t>("max_keys", 1000), or_none<std::int64_t>("max_depth")),
    [](CoreClient& core, std::string bucket, std::string prefix, std::int64_t max_keys,
       std::optional<std::int64_t> max_depth) {
      // Keeps max_depth as an optional in the fields, so that "not given" survives into the
      // stream's state.
      WalkStreamFields f{std::move(bucket), std::move(prefix), max_keys, max_depth};
      auto stream = core.walk(f.bucket, f.prefix, f.max_keys, f.max_depth);
      // As in the other listings, f is given up last, once core.walk has read it.
      return listing_state<WalkState>(std::move(stream), std::move(f), core);
    },
    to_listing);

// ---- File-system calls ----

const auto lookup = method<OnClient>(
    "lookup", "Return an awaitable that looks up object or directory metadata.",
    "Optional[YorvInode]", params(required<std::string>("bucket"), required<std::string>("key")),
    [](CoreClient& core, std::string bucket, std::string key) {
      // The closing true is one of the binding's fixed choices; Python callers have no parameter
      // for it.
      return core.async_lookup(std::move(bucket), std::move(key), true);
    },
    [](auto, std::optional<yorvnativeclient_core::YorvInode> inode) -> PyObject* {
      // An absent inode is a normal answer and becomes None, not an exception. The check must come
      // before the dereference below.
      if (!inode) Py_RETURN_NONE;
      return new_yorv_inode(InodeValue::inner_new(std::move(*inode)));
    });

// Shared by touch and mkdir, whose core calls both give back a string.
const auto to_str = [](auto, std::string text) { return new_str(text); };

// Takes an optional content type; the core's string result is handed to Python unchanged by
// to_str.
const auto touch = method<OnClient>(
    "touch", "Return an awaitable that creates or replaces an empty object.", "str",
    params(required<std::string>("bucket"), required<std::string>("key"),
           or_none<std::string>("content_type")),
    [](CoreClient& core, std::string bucket, std::string key,
       std::optional<std::string> content_type) {
      // content_type stays optional all the way, so the core can tell "not given" from a given
      // text. The two empty optionals after it are core parameters that Python cannot set.
      return core.async_touch(std::move(bucket), std::move(key), std::move(content_type),
                              std::nullopt, std::nullopt);
    },
    to_str);

// create_parents and check_exists are off unless asked for, so a plain mkdir(bucket, folder)
// passes false for both.
const auto mkdir = method<OnClient>(
    "mkdir", "Return an awaitable that creates a folder marker object.", "str",
    params(required<std::string>("bucket"), required<std::string>("folder"),
           or_none<std::string>("content_type"), defaulted<bool>("create_parents", false),
           defaulted<bool>("check_exists", false)),
    [](CoreClient& core, std::string bucket, std::string folder,
       std::optional<std::string> content_type, bool create_parents, bool check_exists) {
      // The two flags come after the two empty optionals in the core's order. Both are bool, so
      // swapping them would compile without complaint.
      return core.async_mkdir(std::move(bucket), std::move(folder), std::move(content_type),
                              std::nullopt, std::nullopt, create_parents, check_exists);
    },
    to_str);

// The trailing underscore is needed because delete is a C++ keyword; the string below is the name
// Python sees.
const auto delete_ = method<OnClient>(
    "delete", "Return an awaitable that deletes an object or folder.", "None",
    params(required<std::string>("bucket"), required<std::string>("key"),
           defaulted<bool>("recursive", false)),
    [](CoreClient& core, std::string bucket, std::string key, bool recursive) {
      return core.async_delete(std::move(bucket), std::move(key), recursive);
    },
    to_none);

// The target key comes before src_key, both in Python and in the core call. Both are strings, so
// exchanging them would compile and copy in the wrong direction.
const auto copy = method<OnClient>(
    "copy", "Return an awaitable that copies an object or folder.", "None",
    params(required<std::string>("bucket"), required<std::string>("key"),
           required<std::string>("src_key"), defaulted<bool>("recursive", false),
           defaulted<bool>("copy_metadata", false), or_none<std::string>("src_bucket"),
           or_none<std::int64_t>("max_depth"), defaulted<bool>("with_src_parent", false)),
    [](CoreClient& core, std::string bucket, std::string key, std::string src_key, bool recursive,
       bool copy_metadata, std::optional<std::string> src_bucket,
       std::optional<std::int64_t> max_depth, bool with_src_parent) {
      // The false between copy_metadata and src_bucket is fixed by the binding. An omitted
      // src_bucket is passed on as an empty optional and not replaced by bucket here, so its
      // meaning is settled by the core.
      return core.async_copy(std::move(bucket), std::move(key), std::move(src_key), recursive,
                             copy_metadata, false, std::move(src_bucket), max_depth,
                             with_src_parent, std::nullopt, std::nullopt);
    },
    to_none);

// Has the same target-then-source order as copy, but offers neither max_depth nor with_src_parent.
const auto rename = method<OnClient>(
    "rename", "Return an awaitable that renames an object or folder.", "None",
    params(required<std::string>("bucket"), required<std::string>("key"),
           required<std::string>("src_key"), defaulted<bool>("recursive", false),
           defaulted<bool>("copy_metadata", false), or_none<std::string>("src_bucket")),
    [](CoreClient& core, std::string bucket, std::string key, std::string src_key, bool recursive,
       bool copy_metadata, std::optional<std::string> src_bucket) {
      // Missing parents are made for a native folder rename; an existing
      // target is not protected.
      return core.async_rename(std::move(bucket), std::move(key), std::move(src_key), recursive,
                               copy_metadata, std::move(src_bucket), true, false, std::nullopt,
                               std::nullopt);
    },
    to_none);

// Differs from delete in calling the core's folder operation directly, so the caller has already
// said that the name is a folder. recursive is false unless given.
const auto delete_folder = method<OnClient>(
    "delete_folder", "Return an awaitable that deletes a folder.", "None",
    params(required<std::string>("bucket"), required<std::string>("folder"),
           defaulted<bool>("recursive", false)),
    [](CoreClient& core, std::string bucket, std::string folder, bool recursive) {
      return core.async_delete_folder(std::move(bucket), std::move(folder), recursive);
    },
    to_none);

// ---- Buckets ----

const auto head_bucket = method<OnClient>(
    "head_bucket", "Return an awaitable that fetches bucket metadata.", "YorvBucket",
    params(required<std::string>("bucket")),
    [](CoreClient& core, std::string bucket) { return core.async_head_bucket(std::move(bucket)); },
    [](auto, auto reply) { return new_yorv_bucket(bucket_value(std::move(reply.first), true)); });

// The default for bucket_type is applied inside the call, not in the parameter list, so the Python
// signature shows None.
const auto create_bucket = method<OnClient>(
    "create_bucket", "Return an awaitable that creates a bucket.", "None",
    params(required<std::string>("bucket"), or_none<std::string>("bucket_type")),
    [](CoreClient& core, std::string bucket, std::optional<std::string> bucket_type) {
      // Omitting bucket_type and passing None both arrive as an empty optional, and both become
      // "fns". Any text that is given goes through unchanged.
      return core.async_create_bucket(std::move(bucket), bucket_type.value_or("fns"));
    },
    to_none);

const auto delete_bucket = method<OnClient>(
    "delete_bucket", "Return an awaitable that deletes a bucket.", "None",
    params(required<std::string>("bucket")),
    [](CoreClient& core, std::string bucket) {
      return core.async_delete_bucket(std::move(bucket));
    },
    to_none);

// The reply carries more than the type; the conversion takes its first part and turns the
// enumeration value into text, so Python gets a plain str.
const auto get_bucket_type = method<OnClient>(
    "get_bucket_type", "Return an awaitable that fetches the bucket type.", "str",
    params(required<std::string>("bucket")),
    [](CoreClient& core, std::string bucket) {
      return core.async_get_bucket_type(std::move(bucket));
    },
    [](auto, auto reply) { return new_str(yorv_sdk::as_text(reply.first)); });

// Both filters are optional and independent: with neither given, the core receives two empty
// optionals.
const auto list_buckets = method<OnClient>(
    "list_buckets", "Return an awaitable that lists buckets.", "list[YorvBucket]",
    params(or_none<std::string>("project_name"), or_none<std::string>("bucket_type")),
    [](CoreClient& core, std::optional<std::string> project_name,
       std::optional<std::string> bucket_type) {
      return core.async_list_buckets(std::move(project_name), std::move(bucket_type));
    },
    [](auto, auto reply) -> PyObject* {
      // The list is held by an owning handle from the start, so each early return below also frees
      // the part built so far.
      nb::object list = nb::steal(PyList_New(0));
      if (!list) return nullptr;
      for (auto& bucket : reply.first) {
        // Each bucket is moved out of the reply, which is not used again afterwards. The false
        // leaves the redundancy text empty in listed buckets.
        nb::object item = nb::steal(new_yorv_bucket(bucket_value(std::move(bucket), false)));
        // A null item or a failed append ends the whole conversion with nullptr, Python's sign
        // that an exception is set; no partial list is returned. PyList_Append takes a reference
        // of its own, so the handle's reference is dropped safely at the end of each turn.
        if (!item || PyList_Append(list.ptr(), item.ptr()) != 0) return nullptr;
      }
      // Gives the one owned reference to the caller; without release the handle would free the
      // list on return.
      return list.release().ptr();
    });

// ---- Objects ----

const auto head_object = method<OnClient>(
    "head_object", "Return an awaitable that fetches object metadata.", "YorvObject",
    params(required<std::string>("bucket"), required<std::string>("key")),
    [](CoreClient& core, std::string bucket, std::string key) {
      // The two trailing core parameters are left empty and cannot be set from Python.
      return core.async_head_object(std::move(bucket), std::move(key), std::nullopt, std::nullopt);
    },
    [](auto, auto reply) {
      // The first part of the reply is the object's metadata; the rest of the reply is dropped.
      return new_yorv_object(ObjectValue::inner_new(std::move(reply.first)));
    });

const auto delete_object = method<OnClient>(
    "delete_object", "Return an awaitable that deletes one object.", "None",
    params(required<std::string>("bucket"), required<std::string>("key")),
    [](CoreClient& core, std::string bucket, std::string key) {
      // The two empty optionals and the false are the binding's fixed choices, so a caller can
      // give nothing but the bucket and the key.
      return core.async_delete_object(std::move(bucket), std::move(key), std::nullopt, std::nullopt,
                                      false);
    },
    to_none);

// ---- Reads ----

const auto to_read_stream = [](auto form, ReadStreamState state) {
  // The state is moved in, so the new Python object becomes the holder of the core stream.
  return new_read_stream(form(), std::move(state));
};

// Returns a list of streams from one core call. Each entry of objects is converted to a
// BatchGetItem before the call starts.
const auto batch_get_objects = method<OnClient>(
    "batch_get_objects", "Return an awaitable that creates async read streams for several objects.",
    "list[%ReadStream]",
    params(required<std::vector<BatchGetItem>>("objects"),
           defaulted<std::int64_t>("prefetch_concurrency", 0),
           defaulted<bool>("fetch_etag_size", false), defaulted<bool>("fixed_part_size", false),
           or_none<std::int64_t>("read_part_size")),
    [](CoreClient& core, std::vector<BatchGetItem> objects, std::int64_t prefetch_concurrency,
       bool fetch_etag_size, bool fixed_part_size, std::optional<std::int64_t> read_part_size) {
      // The literal false sits between fixed_part_size and read_part_size in the core's order and
      // is not open to Python callers, like the empty optional at the end.
      return core.async_batch_get_objects(std::move(objects), prefetch_concurrency, fetch_etag_size,
                                          fixed_part_size, false, read_part_size, std::nullopt);
    },
    [](auto form, std::vector<std::shared_ptr<CoreReadStream>> streams) {
      // The core streams are passed on as they are, and new_read_stream_list turns the whole
      // vector into one Python list.
      return new_read_stream_list(form(), std::move(streams));
    });

// Adapts the core's awaitable, which yields a bare stream, to the Result form that get_object
// needs. This wrapper adds no error of its own. The awaitable is a by-value parameter, so the
// coroutine frame owns it until it is awaited.
asio::awaitable<yorv_sdk::Result<ReadStreamState>> opened(
    asio::awaitable<std::shared_ptr<CoreReadStream>> opening) {
  co_return ReadStreamState::from_core(co_await std::move(opening));
}

// Gives a refusal the shape of a finished operation, so that it is reported when the result is
// awaited. The body runs later than the call, and just the pointer is kept, so message must
// outlive the coroutine; a string literal does.
asio::awaitable<yorv_sdk::Result<ReadStreamState>> refused(const char* message) {
  co_return std::unexpected(detail::refusal(message));
}

// A negative size is turned down while the arguments are converted, before the body runs; 0 is
// accepted. etag, size and crc64 are separate optionals, so a caller may give some of them without
// the others.
const auto get_object = method<OnClient>(
    "get_object", "Return an awaitable that creates an async read stream for an object.",
    "%ReadStream",
    params(required<std::string>("bucket"), required<std::string>("key"),
           or_none<std::string>("etag"), or_none<std::int64_t>("size").at_least_zero(),
           or_none<std::uint64_t>("crc64"), defaulted<bool>("preload", false),
           defaulted<bool>("fixed_part_size", false), defaulted<bool>("with_sliding_window", false),
           or_none<std::int64_t>("read_part_size")),
    [](CoreClient& core, std::string bucket, std::string key, std::optional<std::string> etag,
       std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
       bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size) {
      // Each path below fills exactly one side: now for a state that is ready at once, later for a
      // coroutine still to be run.
      Either<ReadStreamState> made;
      // The null test has to come first, as the second test dereferences the runtime. Checking
      // before either way of opening gives the same refusal with and without preload.
      if (!core.runtime || core.runtime->is_shut_down()) {
        made.later.emplace(refused("runtime is shut down"));
      } else if (!preload) {
        // Opening sends nothing and waits for nothing: no trip to a runtime.
        made.now.emplace(ReadStreamState::from_core(
            core.get_object(std::move(bucket), std::move(key), std::move(etag), size, crc64, false,
                            fixed_part_size, with_sliding_window, read_part_size, std::nullopt)));
      } else {
        // A failed first fetch stays with the stream: its reads and
        // fetch_etag_size_err report it.
        made.later.emplace(opened(core.async_get_object(
            std::move(bucket), std::move(key), std::move(etag), size, crc64, preload,
            fixed_part_size, with_sliding_window, read_part_size, std::nullopt, std::nullopt)));
      }
      return made;
    },
    to_read_stream);

// ---- Writes ----

WriteParameters write_parameters(const WriteStreamFields& fields,
                                 std::optional<std::int64_t> write_part_size) {
  // Shared by put_object and append_object. It copies from the fields and does not move, because
  // the same fields are later handed to the write stream.
  WriteParameters parameters;
  // The setters are called just for values that were given, so an omitted storage class or content
  // type leaves the WriteParameters default in place.
  if (fields.storage_class) parameters.set_storage_class(*fields.storage_class);
  // The part size is not among the stream's fields, so it comes in as a separate argument. It is
  // assigned even when empty.
  parameters.write_part_size = write_part_size;
  if (fields.content_type) parameters.set_content_type(*fields.content_type);
  parameters.forbid_overwrite = fields.forbid_overwrite;
  return parameters;
}

// Shared by put_object and append_object: both produce a WriteStreamState, so Python sees the same
// stream class from either.
const auto to_write_stream = [](auto form, WriteStreamState state) {
  return new_write_stream(form(), std::move(state));
};

// In Python's order write_part_size stands between storage_class and content_type; the fields
// below skip it.
const auto put_object = method<OnClient>(
    "put_object", "Return an awaitable that creates an async write stream for an object.",
    "%WriteStream",
    params(required<std::string>("bucket"), required<std::string>("key"),
           or_none<std::string>("storage_class"), or_none<std::int64_t>("write_part_size"),
           or_none<std::string>("content_type"), defaulted<bool>("forbid_overwrite", false)),
    [](CoreClient& core, std::string bucket, std::string key,
       std::optional<std::string> storage_class, std::optional<std::int64_t> write_part_size,
       std::optional<std::string> content_type, bool forbid_overwrite) {
      // From here on the strings live in fields, and later steps must read them from there, not
      // from the moved-from parameters.
      WriteStreamFields fields{std::move(bucket), std::move(key), std::move(storage_class),
                               std::move(content_type), forbid_overwrite};
      WriteParameters parameters = write_parameters(fields, write_part_size);
      // The opening call is a statement of its own because it reads fields.bucket and fields.key.
      // Written inside the next call it would compete with std::move(fields), and C++ does not fix
      // the order in which arguments are evaluated.
      auto opening =
          core.async_put_object(fields.bucket, fields.key, std::move(parameters), std::nullopt);
      // Takes over the opening operation and the fields, and gets the client's runtime, so the
      // stream can be driven without going back to the client object.
      return open_write_stream(std::move(opening), std::move(fields), core.runtime);
    },
    to_write_stream);

// The etag, size and crc64 of the existing object are required, where get_object leaves them
// optional. A size of 0 is accepted, a negative one is turned down.
const auto append_object = method<OnClient>(
    "append_object", "Return an awaitable that creates an async append write stream.",
    "%WriteStream",
    params(required<std::string>("bucket"), required<std::string>("key"),
           required<std::string>("etag"), required<std::int64_t>("size").at_least_zero(),
           required<std::uint64_t>("crc64"), or_none<std::string>("storage_class"),
           or_none<std::int64_t>("write_part_size"), or_none<std::string>("content_type"),
           defaulted<bool>("forbid_overwrite", false)),
    [](CoreClient& core, std::string bucket, std::string key, std::string etag, std::int64_t size,
       std::uint64_t crc64, std::optional<std::string> storage_class,
       std::optional<std::int64_t> write_part_size, std::optional<std::string> content_type,
       bool forbid_overwrite) {
      WriteStreamFields fields{std::move(bucket), std::move(key), std::move(storage_class),
                               std::move(content_type), forbid_overwrite};
      WriteParameters parameters = write_parameters(fields, write_part_size);
      // Bundles the caller's description of the object being appended to. The values are passed on
      // as given; nothing is fetched here to compare them with.
      yorvnativeclient_core::write_stream::EtagSize existing{std::move(etag), size, crc64};
      // As in put_object, the core call reads the fields before they are moved into the stream.
      auto opening = core.async_append_object(fields.bucket, fields.key, std::move(parameters),
                                              std::move(existing), std::nullopt);
      return open_write_stream(std::move(opening), std::move(fields), core.runtime);
    },
    to_write_stream);

// Note the parameter order: content_type comes before storage_class here, the reverse of
// put_object, which matters to callers that pass them by position.
const auto put_object_directly = method<OnClient>(
    "put_object_directly", "Return an awaitable that uploads an in-memory object.", "None",
    params(required<std::string>("bucket"), required<std::string>("key"),
           or_none<std::string>("content_type"), or_none<std::string>("storage_class"),
           or_none<platform::Bytes>("data"), defaulted<bool>("forbid_overwrite", false)),
    [](CoreClient& core, std::string bucket, std::string key,
       std::optional<std::string> content_type, std::optional<std::string> storage_class,
       std::optional<platform::Bytes> data, bool forbid_overwrite) {
      // No stream is made, so there are no WriteStreamFields and write_parameters is not used. The
      // strings can therefore be moved, and the part size keeps its default.
      WriteParameters parameters;
      if (storage_class) parameters.set_storage_class(std::move(*storage_class));
      if (content_type) parameters.set_content_type(std::move(*content_type));
      parameters.forbid_overwrite = forbid_overwrite;
      // Keeps "no data" apart from "empty data": None leaves content empty with length 0, while
      // b"" gives a sequence with one chunk of zero bytes, also with length 0.
      std::optional<yorvnativeclient_core::yorv_client::ChunkSequence> content;
      std::int64_t length = 0;
      if (data) {
        // The size must be read before data is moved into the sequence below. For five bytes of
        // data, length becomes 5 and content holds one chunk.
        length = static_cast<std::int64_t>(data->size());
        content.emplace();
        content->push_back(std::move(*data));
      }
      return core.async_put_object_from_buffer(std::move(bucket), std::move(key),
                                               std::move(content), length, std::move(parameters),
                                               std::nullopt);
    },
    to_none);

// ---- Close ----

asio::awaitable<yorv_sdk::Result<Done>> closing(std::shared_ptr<CoreClient> client) {
  // A close that could not commit what it had to (a random-write stream)
  // says so.
  auto closed = co_await client->async_close(std::nullopt, true);
  // A failed close is passed on as the error of this coroutine, so Python sees it as an exception
  // instead of a silent None.
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return Done{};
}

// Declared on OnClientState, not OnClient like the other methods, because it works on the state
// itself and must also cope with a client that has no core.
const auto close = method<OnClientState>(
    "close", "Return an awaitable that closes the client.", "None", params(),
    [](ClientState& state) {
      // As in get_object, one side is filled: now when there is nothing to close, later when the
      // core has to be awaited.
      Either<Done> made;
      state.lending.end();
      // Set before the core's close has run and on both paths below, so the client counts as
      // closed even if that close then fails.
      state.closed = true;
      // A client forked from another has nothing of its own to close yet.
      if (!state.core || state.pid != current_pid()) {
        // An immediate, empty success: close on such a client returns without touching a runtime.
        made.now.emplace();
      } else {
        // The coroutine takes its own shared pointer, so the core stays alive until the close has
        // finished, even if the Python object goes away first.
        made.later.emplace(closing(state.core));
      }
      return made;
    },
    to_none);

// ---- The classes ----

PyTypeObject* yorv_client_type = nullptr;
// Holds the async class once it is built, apart from the sync one. Null means not built yet, or
// that building it failed.
PyTypeObject* yorv_async_client_type = nullptr;

// Builds either class from the same method list, so the sync and async clients offer the same
// methods and differ by form, name and doc text.
PyTypeObject* make_type_of(Form form) {
  const bool async = form == Form::async;
  ClassBuilder<ClientState> builder(async ? "YorvAsyncClient" : "YorvClient", form,
                                    async ? "Python async-facing YORV client." : nullptr);
  // Allocated on the heap and not freed here, because build receives the pointer and the text has
  // to remain after this function returns.
  auto* doc = new std::string(
      add_client_options(builder, async ? "Python async-facing YORV client." : nullptr));
  // A method declared above does not appear in Python until it is listed here. Each entry names
  // the declared object itself, so its Python name, parameters and conversions come along with it.
  builder.method<list_objects>()
      .method<list_objects_from_local_files>()
      .method<lookup>()
      .method<touch>()
      .method<mkdir>()
      .method<delete_>()
      .method<copy>()
      .method<rename>()
      .method<walk>()
      .method<head_bucket>()
      .method<create_bucket>()
      .method<delete_bucket>()
      .method<get_bucket_type>()
      .method<list_buckets>()
      .method<head_object>()
      .method<batch_get_objects>()
      .method<get_object>()
      .method<put_object>()
      .method<append_object>()
      .method<put_object_directly>()
      .method<delete_object>()
      .method<delete_folder>()
      .method<close>();
  // Both classes share client_new as their constructor.
  return builder.build(client_new, doc);
}

}  // namespace

// Builds the class on the first call and returns the same pointer afterwards. If building fails
// the pointer stays null, so the next call tries again.
PyTypeObject* create_yorv_client_type() {
  if (yorv_client_type == nullptr) yorv_client_type = make_type_of(Form::sync);
  return yorv_client_type;
}

// Works like create_yorv_client_type, with a cache of its own, so either class can be created
// without the other.
PyTypeObject* create_yorv_async_client_type() {
  if (yorv_async_client_type == nullptr) yorv_async_client_type = make_type_of(Form::async);
  return yorv_async_client_type;
}

}  // namespace yorvnativeclient
