/*
 * Plain value structs whose members the getter tables read by name and convert to Python
 * attributes. The write stream's set is handed to open_write_stream, which moves it into the
 * stream's state once the opening has succeeded.
 */
#pragma once
// The attribute values of the write and listing stream classes, shared by
// their synchronous and asynchronous forms.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yorvnativeclient {

struct WriteStreamFields {
  std::string bucket;
  std::string key;
  // Unset and empty are different values here, as in content_type.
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
  // Unset is distinct from 0, so no number has to be reserved for it.
  std::optional<std::int64_t> max_depth;
};

struct IteratorStreamFields {
  std::vector<std::string> local_files;
  std::int64_t max_keys = 1000;
  std::int64_t list_background_buffer_count = 1;
  std::int64_t prefetch_concurrency = 0;
};

}  // namespace yorvnativeclient
