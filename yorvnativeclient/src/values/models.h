#pragma once
// The value classes: objects, inodes, buckets and listing pages.
//
// Their records are built from the core's records without the interpreter
// lock (inner_new, from_core); the Python objects afterwards, with it.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "yorvnativeclient_core/common/model.h"

namespace yorvnativeclient {

struct ObjectValue {
  std::string bucket;
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::uint64_t crc64 = 0;
  std::optional<std::string> last_modified;
  std::string object_type;
  std::optional<std::string> storage_class;

  static ObjectValue inner_new(yorvnativeclient_core::YorvObject object);
};

struct InodeValue {
  std::string bucket;
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::uint64_t crc64 = 0;
  bool is_file = false;
  std::optional<std::string> last_modified;

  static InodeValue inner_new(yorvnativeclient_core::YorvInode inode);
};

struct BucketValue {
  std::string name;
  std::string bucket_type;
  std::string az_redundancy;
  std::string project_name;
};

struct ListObjectsResultValue {
  std::vector<ObjectValue> contents;
  std::vector<std::string> common_prefixes;

  static ListObjectsResultValue from_core(
      std::vector<yorvnativeclient_core::YorvObject> objects,
      std::optional<std::vector<std::string>> common_prefixes);
};

// "%a, %d %b %Y %H:%M:%S GMT" of a UTC time, or nothing.
std::optional<std::string> format_last_modified(
    const yorvnativeclient_core::OptionalTime& time);

extern PyTypeObject* list_objects_result_type;
extern PyTypeObject* yorv_object_type;
extern PyTypeObject* yorv_bucket_type;
extern PyTypeObject* yorv_inode_type;

PyTypeObject* create_list_objects_result_type();
PyTypeObject* create_yorv_object_type();
PyTypeObject* create_yorv_bucket_type();
PyTypeObject* create_yorv_inode_type();

// New Python objects; null with the error set.
PyObject* new_yorv_object(ObjectValue value);
PyObject* new_yorv_inode(InodeValue value);
PyObject* new_yorv_bucket(BucketValue value);
PyObject* new_list_objects_result(ListObjectsResultValue value);

}  // namespace yorvnativeclient
