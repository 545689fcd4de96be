#pragma once
// Multipart uploads: start, completion, part copy and abort records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drell_sdk/types/response_info.h"
#include "platform/json/reader.h"

namespace drell_sdk::types {

struct InitiateMultipartUploadInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> content_type;
  std::optional<StringMap> meta;

  // "ContentType", "Meta", each only when present; {} with neither.
  std::string to_json() const;
};

struct InitiateMultipartUploadOutput : ResponseRecord {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::string upload_id;  // required
};

struct CompletedPart {
  std::int32_t part_number = 0;
  std::string etag;
  friend bool operator==(const CompletedPart&, const CompletedPart&) = default;
};

struct CompleteMultipartUploadInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string upload_id;
  std::vector<CompletedPart> parts;  // sent in this order

  // {"UploadId":...,"Parts":[{"PartNumber":...,"ETag":...},...]}
  std::string to_json() const;
};

struct CompleteMultipartUploadOutput : StoredFileRecord {};

struct UploadPartCopyInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;                            // the file being uploaded
  std::string upload_id;                            // query
  std::int32_t part_number = 0;                     // query
  std::optional<std::string> copy_source_if_match;  // header
  std::string from_path;                            // the source, same space
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;
  std::optional<std::string> range;

  // "FromPath", then "RangeStart", "RangeEnd", "Range" when present.
  std::string to_json() const;
};

struct UploadPartCopyOutput : ResponseRecord {
  std::string instance_id;
  std::string space_id;
  std::string file_path;         // required
  std::int32_t part_number = 0;  // required
  std::string etag;              // "ETag"; must not be blank
  std::int64_t updated_at = 0;
  std::string copy_source_version_id;

  // "upload_part_copy response missing ETag" when the tag is blank.
  error::Result<void> validate_response() const;
};

struct AbortMultipartUploadInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string upload_id;
};

struct AbortMultipartUploadOutput : ResponseRecord {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
};

platform::Result<void> read_json(const boost::json::value& value,
                                 InitiateMultipartUploadOutput& out);
platform::Result<void> read_json(const boost::json::value& value,
                                 CompleteMultipartUploadOutput& out);
platform::Result<void> read_json(const boost::json::value& value, UploadPartCopyOutput& out);
platform::Result<void> read_json(const boost::json::value& value, AbortMultipartUploadOutput& out);

}  // namespace drell_sdk::types
