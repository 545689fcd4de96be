#pragma once
// The records of whole-object writes: puts from a stream, from buffers and
// from a local file, and appends from buffers and from a local file.
//
// A body is sent whole or not at all: a stream already sent by an earlier
// request ("body already consumed") and an empty file path ("empty file
// path") are refused rather than sent as an empty object.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "qorvel_yorv_sdk/object/read_records.h"

namespace qorvel_yorv_sdk {

// The stream of a stream upload: taken by the first translation.
struct BodyCell {
  Body stream;
};

struct PutObjectBasicInput {
  std::string key;
  std::string content_disposition;
  std::string content_type;
  std::string user_data;  // "X-Yorv-User-Data"
  std::string tagging;
  std::string content_md5;
  std::string if_match;
  UserMeta meta;
  FieldMap extra_header;
  std::int64_t content_length = -1;
  std::shared_ptr<RateLimiter> rate_limiter;
  bool forbid_overwrite = false;

  // The request and headers every put sends.
  HttpRequest start_put(std::string_view operation) const;
};

struct PutObjectInput : PutObjectBasicInput, InputTranslator {
  std::shared_ptr<BodyCell> content = std::make_shared<BodyCell>();

  std::string_view operation() const noexcept override { return "PutObject"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  bool forbids_overwrite() const noexcept override { return forbid_overwrite; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct PutObjectFromBufferInput : PutObjectBasicInput, InputTranslator {
  std::optional<platform::Bytes> content;
  std::optional<std::vector<platform::Bytes>> bytes_list;  // sent instead of content

  std::string_view operation() const noexcept override { return "PutObjectFromBuffer"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  bool forbids_overwrite() const noexcept override { return forbid_overwrite; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct PutObjectFromFileInput : PutObjectBasicInput, AsyncInputTranslator {
  std::string file_path;

  std::string_view operation() const noexcept override { return "PutObjectFromFile"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  bool forbids_overwrite() const noexcept override { return forbid_overwrite; }
  asio::awaitable<Result<HttpRequest>> trans_async(const ConfigHolder& config,
                                                   std::uint8_t sign_version) const override;
};

struct AppendObjectBasicInput {
  std::string key;
  std::string content_type;
  std::string if_match;
  FieldMap extra_header;
  std::int64_t offset = 0;
  // The CRC-64 of the object before the append; 0: not known.
  std::uint64_t pre_hash_crc64ecma = 0;
  std::int64_t content_length = -1;
  std::shared_ptr<RateLimiter> rate_limiter;

  // Fails with "invalid offset for append object" for a negative offset.
  Result<HttpRequest> start_append(std::string_view operation) const;
};

struct AppendObjectFromBufferInput : AppendObjectBasicInput, InputTranslator {
  std::optional<platform::Bytes> content;
  std::optional<std::vector<platform::Bytes>> bytes_list;

  std::string_view operation() const noexcept override { return "AppendObjectFromBuffer"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct AppendObjectFromFileInput : AppendObjectBasicInput, AsyncInputTranslator {
  std::string file_path;

  std::string_view operation() const noexcept override { return "AppendObjectFromFile"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  asio::awaitable<Result<HttpRequest>> trans_async(const ConfigHolder& config,
                                                   std::uint8_t sign_version) const override;
};

struct PutObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::string version_id;
  std::uint64_t hash_crc64ecma = 0;

  // Fails with "expect crc64 {}, actual crc64 {}" when the CRC-64 of what
  // was sent differs from the service's.
  static asio::awaitable<Result<PutObjectOutput>> parse(HttpRequest request,
                                                        platform::http::Response response,
                                                        RequestInfo info, HeaderMap meta,
                                                        std::uint8_t sign_version);
};

struct AppendObjectOutput {
  RequestInfo request_info;
  std::int64_t next_append_offset = 0;
  std::uint64_t hash_crc64ecma = 0;

  // The service's CRC-64 covers the whole object: it is compared only when
  // the CRC-64 before the append was known (given, or an append at 0).
  static asio::awaitable<Result<AppendObjectOutput>> parse(HttpRequest request,
                                                           platform::http::Response response,
                                                           RequestInfo info, HeaderMap meta,
                                                           std::uint8_t sign_version);
};

// A buffer body: the list when given, else the single buffer, else none.
// The Content-Length header is the body's length unless one was given.
void attach_buffer_body(HttpRequest& request, std::int64_t content_length,
                        const std::optional<platform::Bytes>& content,
                        const std::optional<std::vector<platform::Bytes>>& bytes_list);

// Compares the computed CRC-64 of the request (when there is one) with the
// service's "x-yorv-hash-crc64ecma" (0 when absent); gives the service's.
Result<std::uint64_t> check_crc64(const HttpRequest& request,
                                  const platform::http::Response& response, bool compare);

}  // namespace qorvel_yorv_sdk
