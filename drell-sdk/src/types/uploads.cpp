/*
 * Fills two upload results from JSON: each overload gives read_with_required a type label, the
 * keys that must be present and a lambda that binds keys to members of out.
 */
#include "drell_sdk/types/uploads.h"

#include "drell_sdk/types/json_fields.h"

namespace drell_sdk::types {

namespace json = platform::json;

platform::Result<void> read_json(const boost::json::value& value, PutFileOutput& out) {
  return read_with_required(value, "struct PutFileOutput", RequiredFields{"FilePath"},
                            [&](json::FieldReader& f, RequiredFields& required) {
                              // FilePath is required but not bound here by name; the tracker goes
                              // along so that the shared helper can account for it.
                              stored_file_fields(f, required, out);
                              f.field("VersionId", out.version_id);
                            });
}

platform::Result<void> read_json(const boost::json::value& value, UploadPartOutput& out) {
  // These three names must match the keys given to required_field below; the three plain field
  // calls are left out of the list.
  return read_with_required(value, "struct UploadPartOutput",
                            RequiredFields{"FilePath", "PartNumber", "ETag"},
                            [&](json::FieldReader& f, RequiredFields& required) {
                              f.field("InstanceID", out.instance_id);
                              f.field("SpaceID", out.space_id);
                              required_field(f, required, "FilePath", out.file_path);
                              required_field(f, required, "PartNumber", out.part_number);
                              required_field(f, required, "ETag", out.etag);
                              f.field("HashCrc64Ecma", out.hash_crc64ecma);
                            });
}

}  // namespace drell_sdk::types
