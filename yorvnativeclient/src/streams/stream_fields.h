#pragma once
// The fields of the write and listing stream classes, shared by their
// synchronous and asynchronous forms.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yorvnativeclient {

struct WriteStreamFields {
  std::string bucket;
  std::string key;
  std::optional<std::string> storage_class;
  std::optional<std::string> content_type;
  bool forbid_overwrite = false;
};

struct ListStreamFields {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  bool delimiter_recursive = false;
  std::int64_t max_keys = 1000;
  std::string continuation_token;
  std::string start_after;
  std::int64_t list_background_buffer_count = 1;
  std::int64_t prefetch_concurrency = 0;
};

struct WalkStreamFields {
  std::string bucket;
  std::string prefix;
  std::int64_t max_keys = 1000;
  std::optional<std::int64_t> max_depth;
};

struct IteratorStreamFields {
  std::vector<std::string> local_files;
  std::int64_t max_keys = 1000;
  std::int64_t list_background_buffer_count = 1;
  std::int64_t prefetch_concurrency = 0;
};

extern PyGetSetDef write_stream_getset[];
extern PyGetSetDef list_stream_getset[];
extern PyGetSetDef walk_stream_getset[];
extern PyGetSetDef iterator_stream_getset[];

extern PyTypeObject* write_stream_type;
extern PyTypeObject* list_stream_type;
extern PyTypeObject* walk_stream_type;
extern PyTypeObject* iterator_stream_type;

PyTypeObject* create_write_stream_type();
PyTypeObject* create_list_stream_type();
PyTypeObject* create_walk_stream_type();
PyTypeObject* create_iterator_stream_type();

}  // namespace yorvnativeclient
