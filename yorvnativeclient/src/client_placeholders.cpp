// The YorvClient methods whose core operations are not built yet: read
// streams over one object, write streams, listings and the file-system
// operations. Each checks its arguments as it will then, so that callers
// meet the same argument errors, and fails with a YorvException naming what
// is missing.
#include <optional>
#include <string>

#include "binding.h"
#include "errors.h"

namespace yorvnativeclient {

using namespace binding;

namespace {

bool get_distributed_info(PyObject* value) {
  if (value == nullptr || value == Py_None) return true;
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 4) {
    argument_type_error("distributed_info", "a tuple of four int", value);
    return false;
  }
  for (Py_ssize_t i = 0; i < 4; ++i) {
    std::int64_t number = 0;
    if (!get_i64(PyTuple_GET_ITEM(value, i), "distributed_info", number)) return false;
  }
  return true;
}

// Checks the parsed arguments: `kinds` has one letter per parameter:
// s str, S optional str, i int, I optional int, u optional unsigned int,
// U unsigned int, b bool.
bool check(PyObject** in, const char* const* names, const char* kinds) {
  for (std::size_t i = 0; kinds[i] != '\0'; ++i) {
    std::string text;
    std::optional<std::string> maybe_text;
    std::int64_t number = 0;
    std::optional<std::int64_t> maybe_number;
    std::uint64_t unsigned_number = 0;
    std::optional<std::uint64_t> maybe_unsigned;
    bool flag = false;
    bool ok = true;
    switch (kinds[i]) {
      case 's': ok = get_str(in[i], names[i], text); break;
      case 'S': ok = get_opt_str(in[i], names[i], maybe_text); break;
      case 'i': ok = get_i64(in[i], names[i], number); break;
      case 'I': ok = get_opt_i64(in[i], names[i], maybe_number); break;
      case 'U': ok = get_u64(in[i], names[i], unsigned_number); break;
      case 'u': ok = get_opt_u64(in[i], names[i], maybe_unsigned); break;
      case 'b': ok = get_bool(in[i], names[i], flag); break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

#define YORV_PLACEHOLDER(cname, pyname, required, kinds, what, ...)                   \
  PyObject* cname(PyObject* self, PyObject* const* args, Py_ssize_t nargs,            \
                  PyObject* kwnames) {                                                \
    YORV_PARSE(pyname, required, __VA_ARGS__);                                        \
    static const char* const names[] = {__VA_ARGS__};                                 \
    if (!check(in, names, kinds)) return nullptr;                                     \
    return raise_error(not_available(what));                                          \
  }

}  // namespace

YORV_PLACEHOLDER(client_lookup, "lookup", 2, "ss", "lookup", "bucket", "key")
YORV_PLACEHOLDER(client_touch, "touch", 2, "ssS", "touch", "bucket", "key", "content_type")
YORV_PLACEHOLDER(client_mkdir, "mkdir", 2, "ssSbb", "mkdir", "bucket", "folder", "content_type",
                 "create_parents", "check_exists")
YORV_PLACEHOLDER(client_delete, "delete", 2, "ssb", "delete", "bucket", "key", "recursive")
YORV_PLACEHOLDER(client_copy, "copy", 3, "sssbbSIb", "copy", "bucket", "key", "src_key",
                 "recursive", "copy_metadata", "src_bucket", "max_depth", "with_src_parent")
YORV_PLACEHOLDER(client_rename, "rename", 3, "sssbbS", "rename", "bucket", "key", "src_key",
                 "recursive", "copy_metadata", "src_bucket")
YORV_PLACEHOLDER(client_walk, "walk", 2, "ssiI", "walk", "bucket", "prefix", "max_keys",
                 "max_depth")
YORV_PLACEHOLDER(client_delete_folder, "delete_folder", 2, "ssb", "delete_folder", "bucket",
                 "folder", "recursive")
YORV_PLACEHOLDER(client_get_object, "get_object", 2, "ssSIubbbI", "get_object", "bucket", "key",
                 "etag", "size", "crc64", "preload", "fixed_part_size", "with_sliding_window",
                 "read_part_size")
YORV_PLACEHOLDER(client_put_object, "put_object", 2, "ssSISb", "put_object", "bucket", "key",
                 "storage_class", "write_part_size", "content_type", "forbid_overwrite")
YORV_PLACEHOLDER(client_append_object, "append_object", 5, "sssiUSISb", "append_object", "bucket",
                 "key", "etag", "size", "crc64", "storage_class", "write_part_size",
                 "content_type", "forbid_overwrite")

PyObject* client_list_objects(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  YORV_PARSE("list_objects", 1, "bucket", "prefix", "max_keys", "delimiter", "continuation_token",
             "start_after", "list_background_buffer_count", "prefetch_concurrency",
             "distributed_info", "fixed_part_size", "delimiter_recursive");
  static const char* const names[] = {"bucket",      "prefix",
                                      "max_keys",    "delimiter",
                                      "continuation_token", "start_after",
                                      "list_background_buffer_count", "prefetch_concurrency"};
  if (!check(in, names, "ssisssii") || !get_distributed_info(in[8])) return nullptr;
  bool flag = false;
  if (!get_bool(in[9], "fixed_part_size", flag) ||
      !get_bool(in[10], "delimiter_recursive", flag)) {
    return nullptr;
  }
  return raise_error(not_available("list_objects"));
}

PyObject* client_list_objects_from_local_files(PyObject* self, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames) {
  YORV_PARSE("list_objects_from_local_files", 1, "local_files", "max_keys",
             "list_background_buffer_count", "prefetch_concurrency", "distributed_info",
             "fixed_part_size");
  nb::object files;
  if (!get_sequence(in[0], "local_files", files)) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(files.ptr()); ++i) {
    std::string path;
    if (!get_str(PySequence_Fast_GET_ITEM(files.ptr(), i), "local_files", path)) return nullptr;
  }
  std::int64_t number = 0;
  bool flag = false;
  if (!get_i64(in[1], "max_keys", number) ||
      !get_i64(in[2], "list_background_buffer_count", number) ||
      !get_i64(in[3], "prefetch_concurrency", number) || !get_distributed_info(in[4]) ||
      !get_bool(in[5], "fixed_part_size", flag)) {
    return nullptr;
  }
  return raise_error(not_available("list_objects_from_local_files"));
}

}  // namespace yorvnativeclient
