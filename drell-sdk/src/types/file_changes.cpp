/*
 * Builds the JSON request bodies for renaming, copying and changing the metadata of files, and
 * reads the JSON replies to these calls and to a folder deletion. Each to_json() fills an object
 * and serializes it; each read_json overload binds reply keys to the members of its output.
 * Parsing and judging are separate steps for a copy: the reader only stores the status, and
 * validate_response() decides later whether it means success.
 */
#include "drell_sdk/types/file_changes.h"

#include <boost/json/object.hpp>

#include "drell_sdk/client/response_check.h"
#include "drell_sdk/types/json_fields.h"
#include "platform/json/parse.h"

namespace drell_sdk::types {

namespace json = platform::json;

namespace {

boost::json::object map_object(const StringMap& map) {
  boost::json::object object;
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

}  // namespace

// Both keys are always written, so an overwrite flag of false is sent as false, not left out.
std::string RenameFileInput::to_json() const {
  boost::json::object body;
  body["NewFilePath"] = new_file_path;
  body["ForbidOverwrite"] = forbid_overwrite;
  return json::serialize(body);
}

std::string RenameFolderInput::to_json() const {
  boost::json::object body;
  body["NewFolderPath"] = new_folder_path;
  body["ForbidOverwrite"] = forbid_overwrite;
  return json::serialize(body);
}

std::string CopyFileInput::to_json() const {
  boost::json::object body;
  body["CopyToSpaceId"] = copy_to_space_id;
  body["CopyToPath"] = copy_to_path;
  body["AutoRename"] = auto_rename;
  return json::serialize(body);
}

// An unset optional leaves its key out of the body, while a set but empty meta is still sent as an
// empty object. Setting all three to nothing gives the body {}.
std::string SetMetaInput::to_json() const {
  boost::json::object body;
  if (content_type) body["ContentType"] = *content_type;
  if (meta) body["Meta"] = map_object(*meta);
  if (modify_time) body["ModifyTime"] = *modify_time;
  return json::serialize(body);
}

// Must run after read_json has filled status; before that it would judge whatever value the member
// started with.
error::Result<void> CopyFileOutput::validate_response() const {
  return client::ensure_copy_file_success(status);
}

platform::Result<void> read_json(const boost::json::value& value, DeleteFolderOutput& out) {
  return json::read_record(value, "struct DeleteFolderOutput", [&](json::FieldReader& f) {
    f.field("InstanceID", out.instance_id);
    f.field("SpaceID", out.space_id);
    f.field("FolderPath", out.folder_path);
  });
}

platform::Result<void> read_json(const boost::json::value& value, RenameFileOutput& out) {
  return json::read_record(value, "struct RenameFileOutput", [&](json::FieldReader& f) {
    f.field("InstanceID", out.instance_id);
    f.field("SpaceID", out.space_id);
    f.field("FilePath", out.file_path);
    f.field("UpdatedAt", out.updated_at);
  });
}

platform::Result<void> read_json(const boost::json::value& value, RenameFolderOutput& out) {
  return json::read_record(value, "struct RenameFolderOutput", [&](json::FieldReader& f) {
    f.field("InstanceID", out.instance_id);
    f.field("SpaceID", out.space_id);
    f.field("FolderPath", out.folder_path);
    f.field("UpdatedAt", out.updated_at);
  });
}

platform::Result<void> read_json(const boost::json::value& value, CopyFileOutput& out) {
  return json::read_record(value, "struct CopyFileOutput", [&](json::FieldReader& f) {
    // The first two keys end in "Id", where the other outputs here use "ID"; the spelling is part
    // of the wire format.
    f.field("CopyToInstanceId", out.copy_to_instance_id);
    f.field("CopyToSpaceId", out.copy_to_space_id);
    f.field("CopyToFilePath", out.copy_to_file_path);
    f.field("Status", out.status);
    f.field("CopyAt", out.copy_at);
  });
}

platform::Result<void> read_json(const boost::json::value& value, SetMetaOutput& out) {
  // The name in this list must match the one given to required_field below, since RequiredFields
  // compares exact text and ignores names it does not hold.
  return read_with_required(value, "struct SetMetaOutput", RequiredFields{"FilePath"},
                            [&](json::FieldReader& f, RequiredFields& required) {
                              f.field("InstanceID", out.instance_id);
                              f.field("SpaceID", out.space_id);
                              required_field(f, required, "FilePath", out.file_path);
                              f.field("UpdatedAt", out.updated_at);
                            });
}

}  // namespace drell_sdk::types
