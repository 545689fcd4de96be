#pragma once
// Records of the multipart uploads that were started and neither completed
// nor aborted: one page of them per listing (GET "?uploads"), and the abort
// of one (DELETE with "uploadId"), which discards its parts.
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
#include "yorv_sdk/records/common_records.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"

namespace yorv_sdk {

// Empty texts and a negative max_uploads send nothing. Paging: pass a
// truncated page's next markers as the next call's markers.
struct ListMultipartUploadsInput final : BucketInputRecord<ListMultipartUploadsInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  std::string key_marker;
  std::string upload_id_marker;
  std::string encoding_type;
  std::int64_t max_uploads = -1;

  std::string_view operation() const override { return "ListMultipartUploads"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct ListedUpload {
  std::string key;                                // "Key"
  std::string upload_id;                          // "UploadId"
  Owner owner;                                    // "Owner"
  std::optional<StorageClassType> storage_class;  // "StorageClass"
  // "Initiated" as received; moved into `initiated` by the page's parse.
  std::optional<std::string> initiated_text;
  std::optional<platform::SystemTime> initiated;

  friend bool operator==(const ListedUpload&, const ListedUpload&) = default;
};

// Texts exactly as the service sent them: nothing is decoded, whatever
// encoding type was asked for.
struct ListMultipartUploadsOutput {
  RequestInfo request_info;
  std::string bucket;                               // "Bucket"
  std::string prefix;                               // "Prefix"
  std::string key_marker;                           // "KeyMarker"
  std::string upload_id_marker;                     // "UploadIdMarker"
  std::int64_t max_uploads = 0;                     // "MaxUploads"
  std::string delimiter;                            // "Delimiter"
  bool is_truncated = false;                        // "IsTruncated"
  std::string encoding_type;                        // "EncodingType"
  std::string next_key_marker;                      // "NextKeyMarker"
  std::string next_upload_id_marker;                // "NextUploadIdMarker"
  std::vector<ListedCommonPrefix> common_prefixes;  // "CommonPrefixes"
  std::vector<ListedUpload> uploads;                // "Uploads"

  // "parse json error" for a body that does not read; "parse date time
  // error with input {}" for the first "Initiated" that is no RFC 3339
  // date-time (no partial page).
  static Result<ListMultipartUploadsOutput> from_body(std::string_view body,
                                                      RequestInfo request_info);
  static asio::awaitable<Result<ListMultipartUploadsOutput>> parse(
      HttpRequest request, platform::http::Response response, RequestInfo request_info,
      HeaderMap meta);
};

platform::Result<void> read_json(const boost::json::value& value, ListedUpload& out);
platform::Result<void> read_json(const boost::json::value& value, ListMultipartUploadsOutput& out);

struct AbortMultipartUploadInput final : ObjectInputRecord<AbortMultipartUploadInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string upload_id;  // must not be empty

  AbortMultipartUploadInput() = default;
  AbortMultipartUploadInput(std::string bucket_name, std::string object_key, std::string id)
      : bucket(std::move(bucket_name)), key(std::move(object_key)), upload_id(std::move(id)) {}

  std::string_view operation() const override { return "AbortMultipartUpload"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct AbortMultipartUploadOutput {
  RequestInfo request_info;

  static asio::awaitable<Result<AbortMultipartUploadOutput>> parse(
      HttpRequest request, platform::http::Response response, RequestInfo request_info,
      HeaderMap meta);
};

}  // namespace yorv_sdk
