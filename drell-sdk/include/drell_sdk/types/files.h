#pragma once
// The listing of a space's files and folders, one page per request.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drell_sdk/types/response_info.h"
#include "platform/json/reader.h"

namespace drell_sdk::types {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct ListFilesInput {
  std::string instance_id;
  std::string space_id;
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::string> marker;
  std::optional<std::int32_t> limit;

  // "prefix", "delimiter", "limit", "marker", each only when set (an empty
  // text still gives its pair).
  QueryPairs to_query_pairs() const;
};

struct FolderInfo {
  std::string folder;
  std::int64_t updated_at = 0;  // ms since the epoch
  friend bool operator==(const FolderInfo&, const FolderInfo&) = default;
};

struct FileInfo {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::string file_type;
  std::string storage_class;
  StringMap meta;
  std::uint64_t hash_crc64ecma = 0;
  std::int64_t size = 0;
  std::string etag;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;  // ms since the epoch
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct ListFilesOutput : ResponseRecord {
  std::string prefix;
  std::string marker;
  std::int32_t max_keys = 0;
  std::string next_marker;
  std::string delimiter;
  bool is_truncated = false;
  std::vector<FolderInfo> folders;
  std::vector<FileInfo> files;
};

platform::Result<void> read_json(const boost::json::value& value, FolderInfo& out);
platform::Result<void> read_json(const boost::json::value& value, FileInfo& out);
platform::Result<void> read_json(const boost::json::value& value, ListFilesOutput& out);

}  // namespace drell_sdk::types
