// The file-system methods of YorvClient: lookup, touch, mkdir, delete, copy,
// rename and delete_folder. The rules about folders, parents and
// hierarchical buckets are the core's; the binding adds only its fixed
// choices for the core's further parameters.
#include <optional>
#include <string>
#include <utility>

#include "binding/binding.h"
#include "call/client_call.h"
#include "values/models.h"

namespace yorvnativeclient {

using namespace binding;

namespace {

PyObject* none() { Py_RETURN_NONE; }

}  // namespace

PyObject* client_lookup(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  YORV_PARSE("lookup", 2, "bucket", "key");
  std::string bucket;
  std::string key;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "key", key)) return nullptr;
  return run_core(
      self,
      [&](CoreClient& core) { return core.async_lookup(std::move(bucket), std::move(key), true); },
      [](std::optional<yorvnativeclient_core::YorvInode> inode) -> PyObject* {
        if (!inode) Py_RETURN_NONE;
        return new_yorv_inode(InodeValue::inner_new(std::move(*inode)));
      });
}

PyObject* client_touch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  YORV_PARSE("touch", 2, "bucket", "key", "content_type");
  std::string bucket;
  std::string key;
  std::optional<std::string> content_type;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "key", key) ||
      !get_opt_str(in[2], "content_type", content_type)) {
    return nullptr;
  }
  return run_core(
      self,
      [&](CoreClient& core) {
        return core.async_touch(std::move(bucket), std::move(key), std::move(content_type),
                                std::nullopt, std::nullopt);
      },
      [](std::string etag) { return new_str(etag); });
}

PyObject* client_mkdir(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  YORV_PARSE("mkdir", 2, "bucket", "folder", "content_type", "create_parents", "check_exists");
  std::string bucket;
  std::string folder;
  std::optional<std::string> content_type;
  bool create_parents = false;
  bool check_exists = false;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "folder", folder) ||
      !get_opt_str(in[2], "content_type", content_type) ||
      !get_bool(in[3], "create_parents", create_parents) ||
      !get_bool(in[4], "check_exists", check_exists)) {
    return nullptr;
  }
  return run_core(
      self,
      [&](CoreClient& core) {
        return core.async_mkdir(std::move(bucket), std::move(folder), std::move(content_type),
                                std::nullopt, std::nullopt, create_parents, check_exists);
      },
      [](std::string etag) { return new_str(etag); });
}

PyObject* client_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  YORV_PARSE("delete", 2, "bucket", "key", "recursive");
  std::string bucket;
  std::string key;
  bool recursive = false;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "key", key) ||
      !get_bool(in[2], "recursive", recursive)) {
    return nullptr;
  }
  return run_core(
      self,
      [&](CoreClient& core) {
        return core.async_delete(std::move(bucket), std::move(key), recursive);
      },
      none);
}

PyObject* client_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  YORV_PARSE("copy", 3, "bucket", "key", "src_key", "recursive", "copy_metadata", "src_bucket",
             "max_depth", "with_src_parent");
  std::string bucket;
  std::string key;
  std::string src_key;
  bool recursive = false;
  bool copy_metadata = false;
  std::optional<std::string> src_bucket;
  std::optional<std::int64_t> max_depth;
  bool with_src_parent = false;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "key", key) ||
      !get_str(in[2], "src_key", src_key) || !get_bool(in[3], "recursive", recursive) ||
      !get_bool(in[4], "copy_metadata", copy_metadata) ||
      !get_opt_str(in[5], "src_bucket", src_bucket) ||
      !get_opt_i64(in[6], "max_depth", max_depth) ||
      !get_bool(in[7], "with_src_parent", with_src_parent)) {
    return nullptr;
  }
  return run_core(
      self,
      [&](CoreClient& core) {
        return core.async_copy(std::move(bucket), std::move(key), std::move(src_key), recursive,
                               copy_metadata, false, std::move(src_bucket), max_depth,
                               with_src_parent, std::nullopt, std::nullopt);
      },
      none);
}

PyObject* client_rename(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  YORV_PARSE("rename", 3, "bucket", "key", "src_key", "recursive", "copy_metadata",
             "src_bucket");
  std::string bucket;
  std::string key;
  std::string src_key;
  bool recursive = false;
  bool copy_metadata = false;
  std::optional<std::string> src_bucket;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "key", key) ||
      !get_str(in[2], "src_key", src_key) || !get_bool(in[3], "recursive", recursive) ||
      !get_bool(in[4], "copy_metadata", copy_metadata) ||
      !get_opt_str(in[5], "src_bucket", src_bucket)) {
    return nullptr;
  }
  return run_core(
      self,
      [&](CoreClient& core) {
        // Missing parents are made for a native folder rename; an existing
        // target is not protected.
        return core.async_rename(std::move(bucket), std::move(key), std::move(src_key),
                                 recursive, copy_metadata, std::move(src_bucket), true, false,
                                 std::nullopt, std::nullopt);
      },
      none);
}

PyObject* client_delete_folder(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  YORV_PARSE("delete_folder", 2, "bucket", "folder", "recursive");
  std::string bucket;
  std::string folder;
  bool recursive = false;
  if (!get_str(in[0], "bucket", bucket) || !get_str(in[1], "folder", folder) ||
      !get_bool(in[2], "recursive", recursive)) {
    return nullptr;
  }
  return run_core(
      self,
      [&](CoreClient& core) {
        return core.async_delete_folder(std::move(bucket), std::move(folder), recursive);
      },
      none);
}

}  // namespace yorvnativeclient
