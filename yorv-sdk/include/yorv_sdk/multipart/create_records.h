#pragma once
// Records of the first and last steps of a multipart upload: creating it
// (POST with the query "uploads", answered with the upload id) and
// completing it (POST with the query "uploadId" and the sorted part list
// as a JSON body, or the complete-all header and no body).
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/base/error.h"
#include "platform/http/response.h"
#include "platform/text/time.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"

namespace yorv_sdk {

struct CreateMultipartUploadInput final : ObjectInputRecord<CreateMultipartUploadInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string encoding_type;  // query "encoding-type"
  std::string cache_control;
  std::string content_disposition;  // CJK characters encoded unless metadata encoding is off
  std::string content_encoding;
  std::string content_language;
  std::string content_type;  // empty: may still be recognised from the key
  std::optional<platform::SystemTime> expires;
  std::optional<ACLType> acl;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
  std::string ssec_algorithm;  // "AES256" only
  std::string ssec_key;
  std::string ssec_key_md5;
  std::string server_side_encryption;  // "AES256" or "kms"
  std::string server_side_encryption_key_id;
  StringMap meta;  // sent as "x-yorv-meta-" headers
  std::string website_redirect_location;
  std::optional<StorageClassType> storage_class;
  std::string tagging;
  bool forbid_overwrite = false;
  std::string if_match;
  std::string if_none_match;
  std::int64_t object_expires = -1;  // sent when 0 or more

  CreateMultipartUploadInput() = default;
  CreateMultipartUploadInput(std::string bucket_name, std::string object_key)
      : bucket(std::move(bucket_name)), key(std::move(object_key)) {}

  std::string_view operation() const override { return "CreateMultipartUpload"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct CreateMultipartUploadOutput {
  RequestInfo request_info;
  std::string bucket;          // "Bucket"
  std::string key;             // "Key"
  std::string upload_id;       // "UploadId"; empty when the answer has none
  std::string ssec_algorithm;  // response headers from here on, but for encoding_type
  std::string ssec_key_md5;
  std::string encoding_type;  // "EncodingType"
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;

  static Result<CreateMultipartUploadOutput> from_parts(
      const std::vector<platform::http::Header>& headers, std::string_view body,
      RequestInfo request_info);
  static asio::awaitable<Result<CreateMultipartUploadOutput>> parse(
      HttpRequest request, platform::http::Response response, RequestInfo request_info,
      HeaderMap meta);
};

platform::Result<void> read_json(const boost::json::value& value, CreateMultipartUploadOutput& out);

// One finished part. A completion request lists part number and etag; the
// service may list all four back.
struct UploadedPart {
  std::int64_t part_number = 0;              // "PartNumber"
  std::string etag;                          // "ETag"
  std::int64_t size = 0;                     // "Size", read only
  std::optional<std::string> last_modified;  // "LastModified", read only, kept as text

  UploadedPart() = default;
  UploadedPart(std::int64_t number, std::string part_etag)
      : part_number(number), etag(std::move(part_etag)) {}

  friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

platform::Result<void> read_json(const boost::json::value& value, UploadedPart& out);

// {"Parts":[{"PartNumber":N,"ETag":"..."},...]} in ascending part number,
// equal numbers in list order; compact.
std::string write_complete_parts_json(const std::vector<UploadedPart>& parts);

struct CompleteMultipartUploadInput final : ObjectInputRecord<CompleteMultipartUploadInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::vector<UploadedPart> parts;  // the body unless complete_all; must not be empty then
  bool complete_all = false;        // "x-yorv-complete-all: yes" and no body
  std::string callback;
  std::string callback_var;
  std::string if_match;
  std::string if_none_match;
  bool forbid_overwrite = false;

  CompleteMultipartUploadInput() = default;
  CompleteMultipartUploadInput(std::string bucket_name, std::string object_key, std::string id)
      : bucket(std::move(bucket_name)), key(std::move(object_key)), upload_id(std::move(id)) {}

  std::string_view operation() const override { return "CompleteMultipartUpload"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct CompleteMultipartUploadOutput {
  RequestInfo request_info;
  std::string bucket;    // "Bucket"; with a callback, the request's bucket
  std::string key;       // "Key"; with a callback, the request's key
  std::string etag;      // "ETag"; with a callback, the "ETag" header
  std::string location;  // "Location"; with a callback, the "Location" header
  std::optional<std::vector<UploadedPart>> completed_parts;  // "CompletedParts"
  std::string callback_result;       // with a callback: the whole body as text
  std::string version_id;            // "x-yorv-version-id"
  std::uint64_t hash_crc64ecma = 0;  // the service's CRC-64 of the whole object
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;

  // The parse without the body read: `request` is the request that was
  // sent (it tells whether a callback was asked for).
  static Result<CompleteMultipartUploadOutput> from_parts(
      const HttpRequest& request, const std::vector<platform::http::Header>& headers,
      std::string_view body, RequestInfo request_info);
  static asio::awaitable<Result<CompleteMultipartUploadOutput>> parse(
      HttpRequest request, platform::http::Response response, RequestInfo request_info,
      HeaderMap meta);
};

platform::Result<void> read_json(const boost::json::value& value,
                                 CompleteMultipartUploadOutput& out);

}  // namespace yorv_sdk
