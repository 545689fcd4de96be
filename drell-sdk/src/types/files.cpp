/*
 * Turns a file listing request into query pairs and reads the listing that comes back. The output
 * reader binds the paging fields and the two lists, folders and files, while separate overloads
 * read a single folder or file entry. Only the file entry names a required key, its path.
 */
#include "drell_sdk/types/files.h"

#include "drell_sdk/types/json_fields.h"

namespace drell_sdk::types {

// Unset options add no pair, while an option set to an empty string is still sent with an empty
// value. The pairs keep a fixed order: prefix, delimiter, limit, marker. With only limit 50 and
// marker "a" set, the result is limit=50, marker=a.
QueryPairs ListFilesInput::to_query_pairs() const {
  QueryPairs pairs;
  if (prefix) pairs.emplace_back("prefix", *prefix);
  if (delimiter) pairs.emplace_back("delimiter", *delimiter);
  if (limit) pairs.emplace_back("limit", std::to_string(*limit));
  if (marker) pairs.emplace_back("marker", *marker);
  return pairs;
}

platform::Result<void> read_json(const boost::json::value& value, FolderInfo& out) {
  return platform::json::read_record(value, "struct FolderInfo",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Folder", out.folder);
                                       f.field("UpdatedAt", out.updated_at);
                                     });
}

platform::Result<void> read_json(const boost::json::value& value, FileInfo& out) {
  // A file entry without its path is of no use to a caller, so FilePath goes through the
  // RequiredFields check.
  return read_with_required(value, "struct FileInfo", RequiredFields{"FilePath"},
                            [&](platform::json::FieldReader& f, RequiredFields& required) {
                              f.field("InstanceID", out.instance_id);
                              f.field("SpaceID", out.space_id);
                              required_field(f, required, "FilePath", out.file_path);
                              f.field("FileType", out.file_type);
                              f.field("StorageClass", out.storage_class);
                              // Read through read_null_default, so that a null Meta gives an empty
                              // map instead of going to the map reader.
                              f.field_with("Meta", [&](const boost::json::value& v) {
                                return read_null_default(v, out.meta);
                              });
                              f.field("HashCrc64Ecma", out.hash_crc64ecma);
                              f.field("Size", out.size);
                              f.field("Etag", out.etag);
                              f.field("CreatedAt", out.created_at);
                              f.field("UpdatedAt", out.updated_at);
                            });
}

// Marker and NextMarker are separate keys: NextMarker is the one to pass as the marker of the
// following request when IsTruncated is set.
platform::Result<void> read_json(const boost::json::value& value, ListFilesOutput& out) {
  return platform::json::read_record(value, "struct ListFilesOutput",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Prefix", out.prefix);
                                       f.field("Marker", out.marker);
                                       f.field("MaxKeys", out.max_keys);
                                       f.field("NextMarker", out.next_marker);
                                       f.field("Delimiter", out.delimiter);
                                       f.field("IsTruncated", out.is_truncated);
                                       f.field("Folders", out.folders);
                                       f.field("Files", out.files);
                                     });
}

}  // namespace drell_sdk::types
