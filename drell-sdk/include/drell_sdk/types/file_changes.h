#pragma once
// Deleting, renaming, copying files and folders, and replacing a file's
// metadata: the request records (path fields go into the request path,
// never into a body) and the answers.
#include <cstdint>
#include <optional>
#include <string>

#include "drell_sdk/types/response_info.h"
#include "platform/json/reader.h"

namespace drell_sdk::types {

struct DeleteFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> if_match;
};

// From the answer's headers; the answer has no body.
struct DeleteFileOutput {
  std::string version_id;      // "x-drell-version-id", empty when absent
  bool delete_marker = false;  // "x-drell-delete-marker" is exactly "true"
  ResponseInfo response_info;
};

struct DeleteFolderInput {
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
};

struct DeleteFolderOutput : ResponseRecord {
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
};

struct RenameFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string new_file_path;  // the whole new path in the same space
  bool forbid_overwrite = false;

  // {"NewFilePath":...,"ForbidOverwrite":...}
  std::string to_json() const;
};

struct RenameFileOutput : ResponseRecord {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::int64_t updated_at = 0;
};

struct RenameFolderInput {
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
  std::string new_folder_path;
  bool forbid_overwrite = false;

  // {"NewFolderPath":...,"ForbidOverwrite":...}
  std::string to_json() const;
};

struct RenameFolderOutput : ResponseRecord {
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
  std::int64_t updated_at = 0;
};

// A copy stays inside one instance; the path names the source.
struct CopyFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string copy_to_space_id;
  std::string copy_to_path;
  std::optional<std::string> copy_source_if_match;  // a header, not in the body
  bool auto_rename = false;

  // {"CopyToSpaceId":...,"CopyToPath":...,"AutoRename":...}
  std::string to_json() const;
};

struct CopyFileOutput : ResponseRecord {
  std::string copy_to_instance_id;
  std::string copy_to_space_id;
  std::string copy_to_file_path;
  std::string status;
  std::int64_t copy_at = 0;

  // The status must read "success" (ensure_copy_file_success).
  error::Result<void> validate_response() const;
};

struct SetMetaInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> content_type;
  std::optional<StringMap> meta;
  std::optional<std::int64_t> modify_time;

  // "ContentType", "Meta", "ModifyTime", each only when present.
  std::string to_json() const;
};

struct SetMetaOutput : ResponseRecord {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::int64_t updated_at = 0;
};

platform::Result<void> read_json(const boost::json::value& value, DeleteFolderOutput& out);
platform::Result<void> read_json(const boost::json::value& value, RenameFileOutput& out);
platform::Result<void> read_json(const boost::json::value& value, RenameFolderOutput& out);
platform::Result<void> read_json(const boost::json::value& value, CopyFileOutput& out);
platform::Result<void> read_json(const boost::json::value& value, SetMetaOutput& out);

}  // namespace drell_sdk::types
