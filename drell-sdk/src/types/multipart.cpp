/*
 * Builds the JSON bodies for starting and completing a multipart upload and for copying a part
 * from a stored file, and reads the replies, including that of an abort. The upload id read from
 * the first reply is what the completing body must carry, next to the number and ETag of each
 * part. The part copy reply is checked in two steps: required keys while parsing, then the ETag in
 * validate_response().
 */
#include "drell_sdk/types/multipart.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "drell_sdk/types/json_fields.h"
#include "platform/json/parse.h"
#include "platform/text/unicode.h"

namespace drell_sdk::types {

namespace json = platform::json;

// Unset options leave their keys out, while a set but empty meta is sent as an empty object.
std::string InitiateMultipartUploadInput::to_json() const {
  boost::json::object body;
  if (content_type) body["ContentType"] = *content_type;
  if (meta) {
    boost::json::object entries;
    for (const auto& [key, value] : *meta) entries[key] = value;
    body["Meta"] = std::move(entries);
  }
  return json::serialize(body);
}

std::string CompleteMultipartUploadInput::to_json() const {
  boost::json::array list;
  list.reserve(parts.size());
  // Parts are sent in the order the caller gave them; nothing here sorts them or looks for
  // duplicate numbers.
  for (const CompletedPart& part : parts) {
    boost::json::object entry;
    entry["PartNumber"] = part.part_number;
    entry["ETag"] = part.etag;
    list.push_back(std::move(entry));
  }
  boost::json::object body;
  body["UploadId"] = upload_id;
  body["Parts"] = std::move(list);
  return json::serialize(body);
}

// The offsets and the textual range are independent: whichever are set are sent, even all
// together, and with none set the body holds only FromPath.
std::string UploadPartCopyInput::to_json() const {
  boost::json::object body;
  body["FromPath"] = from_path;
  if (range_start) body["RangeStart"] = *range_start;
  if (range_end) body["RangeEnd"] = *range_end;
  if (range) body["Range"] = *range;
  return json::serialize(body);
}

// Run after parsing, since the reader does not list ETag as required. An ETag of white space alone
// fails just like an empty one.
error::Result<void> UploadPartCopyOutput::validate_response() const {
  if (platform::trim_unicode_white_space(etag).empty()) {
    return error::invalid_response("upload_part_copy response missing ETag");
  }
  return {};
}

platform::Result<void> read_json(const boost::json::value& value,
                                 InitiateMultipartUploadOutput& out) {
  // Without the UploadId no part could be sent and the upload could not be completed, so its
  // absence fails the read.
  return read_with_required(value, "struct InitiateMultipartUploadOutput",
                            RequiredFields{"FilePath", "UploadId"},
                            [&](json::FieldReader& f, RequiredFields& required) {
                              f.field("InstanceID", out.instance_id);
                              f.field("SpaceID", out.space_id);
                              required_field(f, required, "FilePath", out.file_path);
                              required_field(f, required, "UploadId", out.upload_id);
                            });
}

platform::Result<void> read_json(const boost::json::value& value,
                                 CompleteMultipartUploadOutput& out) {
  // stored_file_fields binds the members and also gets the tracker, because the FilePath listed
  // here has to be marked as seen.
  return read_with_required(value, "struct CompleteMultipartUploadOutput",
                            RequiredFields{"FilePath"},
                            [&](json::FieldReader& f, RequiredFields& required) {
                              stored_file_fields(f, required, out);
                            });
}

platform::Result<void> read_json(const boost::json::value& value, UploadPartCopyOutput& out) {
  return read_with_required(value, "struct UploadPartCopyOutput",
                            RequiredFields{"FilePath", "PartNumber"},
                            [&](json::FieldReader& f, RequiredFields& required) {
                              f.field("InstanceID", out.instance_id);
                              f.field("SpaceID", out.space_id);
                              required_field(f, required, "FilePath", out.file_path);
                              // The part number is required along with the path: it ties the
                              // copied part to its entry in the completing request.
                              required_field(f, required, "PartNumber", out.part_number);
                              f.field("ETag", out.etag);
                              f.field("UpdatedAt", out.updated_at);
                              f.field("CopySourceVersionID", out.copy_source_version_id);
                            });
}

// Uses plain read_record, so no key goes through the RequiredFields check.
platform::Result<void> read_json(const boost::json::value& value, AbortMultipartUploadOutput& out) {
  return json::read_record(value, "struct AbortMultipartUploadOutput", [&](json::FieldReader& f) {
    f.field("InstanceID", out.instance_id);
    f.field("SpaceID", out.space_id);
    f.field("FilePath", out.file_path);
  });
}

}  // namespace drell_sdk::types
