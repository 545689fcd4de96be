#pragma once
// The records of multipart uploads: create, part uploads (from a stream,
// buffers or a file range), part copy, complete, abort and list.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/text/time.h"
#include "qorvel_yorv_sdk/object/list_records.h"
#include "qorvel_yorv_sdk/object/write_records.h"

namespace qorvel_yorv_sdk {

struct UploadPartBasicInput {
  std::string key;
  std::string upload_id;
  std::string content_md5;
  FieldMap headers;
  std::int64_t part_number = 1;
  std::shared_ptr<RateLimiter> rate_limiter;

  // "UploadPart", PUT, the limiter, "Content-MD5", the headers, then the
  // upload id ("empty upload id") and part number ("invalid part number").
  Result<HttpRequest> start_part(std::uint8_t sign_version) const;
};

// A part read from a caller's stream: sent once, never repeated.
struct UploadPartInput : UploadPartBasicInput, InputTranslator {
  std::shared_ptr<BodyCell> content = std::make_shared<BodyCell>();
  std::int64_t content_length = -1;

  std::string_view operation() const noexcept override { return "UploadPart"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct UploadPartFromBufferInput : UploadPartBasicInput, InputTranslator {
  std::optional<platform::Bytes> content;
  std::optional<std::vector<platform::Bytes>> bytes_list;  // sent instead of content
  FieldMap extra_headers;
  std::int64_t content_length = -1;

  std::string_view operation() const noexcept override { return "UploadPartFromBuffer"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

// The bytes offset .. offset + part_size - 1 of a file (to its end when
// part_size is negative).
struct UploadPartFromFileInput : UploadPartBasicInput, AsyncInputTranslator {
  std::string file_path;
  std::int64_t offset = 0;
  std::int64_t part_size = -1;

  std::string_view operation() const noexcept override { return "UploadPartFromFile"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  asio::awaitable<Result<HttpRequest>> trans_async(const ConfigHolder& config,
                                                   std::uint8_t sign_version) const override;
};

struct UploadPartOutput {
  RequestInfo request_info;
  std::int64_t part_number = 1;  // the request's "partNumber"
  std::string etag;              // "X-Yorv-ETag"

  static asio::awaitable<Result<UploadPartOutput>> parse(HttpRequest request,
                                                         platform::http::Response response,
                                                         RequestInfo info, HeaderMap meta,
                                                         std::uint8_t sign_version);
};

// A range of an object of the client's bucket copied as one part.
struct UploadPartCopyInput : InputTranslator {
  std::string key;
  std::string upload_id;
  std::string src_key;
  std::string src_version_id;
  std::string copy_source_if_match;
  FieldMap headers;
  std::int64_t part_number = 1;
  std::uint64_t start_offset = 0;
  std::uint64_t part_size = 0;

  std::string_view operation() const noexcept override { return "UploadPartCopy"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct UploadPartCopyOutput {
  RequestInfo request_info;
  std::int64_t part_number = 1;
  std::string etag;
  std::string copy_source_version_id;

  static asio::awaitable<Result<UploadPartCopyOutput>> parse(HttpRequest request,
                                                             platform::http::Response response,
                                                             RequestInfo info, HeaderMap meta,
                                                             std::uint8_t sign_version);
};

struct CreateMultipartUploadInput : InputTranslator {
  std::string key;
  std::string content_disposition;
  std::string content_type;
  std::string user_data;
  std::string tagging;
  std::string if_match;
  UserMeta meta;
  FieldMap headers;
  std::int64_t content_length = -1;
  bool forbid_overwrite = false;

  std::string_view operation() const noexcept override { return "CreateMultipartUpload"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

// The new upload's id. An answer without one, or reporting a failure
// (a negative "success"), is an error, never an empty id.
struct CreateMultipartUploadOutput {
  RequestInfo request_info;
  std::string upload_id;  // "uploadID"

  static asio::awaitable<Result<CreateMultipartUploadOutput>> parse(
      HttpRequest request, platform::http::Response response, RequestInfo info, HeaderMap meta,
      std::uint8_t sign_version);
};

struct PartInfo {
  std::int64_t part_number = 0;
  std::string etag;
};

struct CompleteMultipartUploadInput : InputTranslator {
  std::string key;
  std::string upload_id;
  std::vector<PartInfo> parts;  // sent in this order
  std::string if_match;
  bool forbid_overwrite = false;

  std::string_view operation() const noexcept override { return "CompleteMultipartUpload"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  // "empty parts for complete multipart upload" for no parts.
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

// The completed object's ETag and CRC-64 are in the request info's headers.
struct CompleteMultipartUploadOutput {
  RequestInfo request_info;

  static asio::awaitable<Result<CompleteMultipartUploadOutput>> parse(
      HttpRequest request, platform::http::Response response, RequestInfo info, HeaderMap meta,
      std::uint8_t sign_version);
};

struct AbortMultipartUploadInput : InputTranslator {
  std::string key;
  std::string upload_id;

  std::string_view operation() const noexcept override { return "AbortMultipartUpload"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct AbortMultipartUploadOutput {
  RequestInfo request_info;

  static asio::awaitable<Result<AbortMultipartUploadOutput>> parse(
      HttpRequest request, platform::http::Response response, RequestInfo info, HeaderMap meta,
      std::uint8_t sign_version);
};

struct ListMultipartUploadsInput : InputTranslator {
  std::string prefix;
  std::string delimiter;
  std::string key_marker;
  std::string upload_id_marker;
  std::string encoding_type;
  std::int64_t max_uploads = -1;

  std::string_view operation() const noexcept override { return "ListMultipartUploads"; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct ListedUpload {
  std::string key;
  std::string upload_id;
  Owner owner;
  std::optional<std::string> storage_class;
  std::optional<std::string> initiated;  // consumed by the parse
  std::optional<platform::SystemTime> initiated_time;
};

struct ListedCommonPrefix {
  std::string prefix;
};

// A bare JSON object with capitalised keys; the uploads under "Upload".
struct ListMultipartUploadsOutput {
  RequestInfo request_info;
  std::string bucket;
  std::string prefix;
  std::string key_marker;
  std::string upload_id_marker;
  std::int64_t max_uploads = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  std::vector<ListedCommonPrefix> common_prefixes;
  std::optional<std::string> encoding_type;
  std::vector<ListedUpload> uploads;

  static asio::awaitable<Result<ListMultipartUploadsOutput>> parse(
      HttpRequest request, platform::http::Response response, RequestInfo info, HeaderMap meta,
      std::uint8_t sign_version);
};

platform::Result<void> read_json(const boost::json::value& value, ListedUpload& out);
platform::Result<void> read_json(const boost::json::value& value, ListedCommonPrefix& out);
platform::Result<void> read_json(const boost::json::value& value, ListMultipartUploadsOutput& out);
// The envelope of a multipart start; the payload absent when not sent.
struct CreateMultipartUploadEnvelope {
  std::int32_t success = 0;
  std::optional<CreateMultipartUploadOutput> payload;
};

platform::Result<void> read_json(const boost::json::value& value,
                                 CreateMultipartUploadEnvelope& out);

// The upload id of a start answer; an answer without one or reporting a
// failure is an error.
Result<std::string> created_upload_id(CreateMultipartUploadEnvelope envelope);
platform::Result<void> read_json(const boost::json::value& value, CreateMultipartUploadOutput& out);

// "1:etag1,2:etag2" in the given order; a part without ETag as its number.
std::string complete_document(const std::vector<PartInfo>& parts);

}  // namespace qorvel_yorv_sdk
