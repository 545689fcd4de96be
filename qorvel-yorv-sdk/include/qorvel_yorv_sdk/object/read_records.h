#pragma once
// The records of object reads: get (of an object, or of one part of an
// unfinished multipart upload) and head.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/response.h"
#include "platform/text/time.h"
#include "qorvel_yorv_sdk/body/reader.h"
#include "qorvel_yorv_sdk/request/error.h"
#include "qorvel_yorv_sdk/request/http_request.h"
#include "qorvel_yorv_sdk/request/input.h"

namespace qorvel_yorv_sdk {

using UserMeta = std::unordered_map<std::string, std::string>;

struct GetObjectInput : InputTranslator {
  std::string key;
  std::string version_id;
  // A complete "bytes=..." value; else range_start and range_end (both
  // inclusive) when 0 <= start <= end.
  std::string range;
  std::int64_t range_start = -1;
  std::int64_t range_end = -1;
  std::string if_match;
  std::string upload_id;
  std::int64_t part_number = -1;  // sent when above 0
  FieldMap extra_header;
  FieldMap extra_query;
  std::shared_ptr<RateLimiter> rate_limiter;  // paces the body

  std::string_view operation() const noexcept override { return "GetObject"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  // Fails with "invalid range format" for a range that is not "bytes=...".
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct HeadObjectInput : InputTranslator {
  std::string key;
  std::string version_id;
  FieldMap extra_header;

  std::string_view operation() const noexcept override { return "HeadObject"; }
  std::optional<std::string_view> object_key() const noexcept override { return key; }
  Result<HttpRequest> trans(std::uint8_t sign_version) const override;
};

struct HeadObjectOutput {
  RequestInfo request_info;
  std::string etag;  // as sent, quotes kept
  std::string version_id;
  std::string content_type;
  UserMeta meta;
  std::int64_t content_length = -1;
  std::optional<platform::SystemTime> last_modified;
  bool delete_marker = false;

  // From the headers: "Last-Modified" as an RFC 2822 date, "Content-Length"
  // as a signed decimal.
  static Result<HeadObjectOutput> parse_by_header(const platform::http::Response& response,
                                                  RequestInfo info, UserMeta meta);
  static asio::awaitable<Result<HeadObjectOutput>> parse(HttpRequest request,
                                                         platform::http::Response response,
                                                         RequestInfo info, HeaderMap meta,
                                                         std::uint8_t sign_version);
};

// The head of a get and its body, which the caller reads as a stream: a
// body that ends before its declared length fails, and the input's rate
// limiter paces it.
struct GetObjectOutput : HeadObjectOutput {
  std::shared_ptr<MultifunctionalReader> content;

  // The next chunk of the body; the end at once without one.
  asio::awaitable<ChunkResult> next();

  static asio::awaitable<Result<GetObjectOutput>> parse(HttpRequest request,
                                                        platform::http::Response response,
                                                        RequestInfo info, HeaderMap meta,
                                                        std::uint8_t sign_version);
};

}  // namespace qorvel_yorv_sdk
