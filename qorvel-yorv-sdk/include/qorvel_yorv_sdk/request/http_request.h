#pragma once
// A translated request, from its translation out of an operation's input
// until its answer is parsed: operation name, bucket and key, method,
// headers, query, user metadata, copy source, body and a small per-request
// context through which translators, the attempt, the body wrapper and the
// output parsers exchange CRC-64 values, the rate limiter and the length
// limit.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/sync/rate_limiter.h"

namespace qorvel_yorv_sdk {

using platform::RateLimiter;

enum class HttpMethod { Get, Put, Post, Delete, Head };

// "GET", "PUT", "POST", "DELETE", "HEAD".
std::string_view method_name(HttpMethod method) noexcept;

// Header and query maps: one value per name, a later insertion replaces
// the earlier one.
using FieldMap = std::map<std::string, std::string>;

using ChunkResult = platform::Result<std::optional<platform::Bytes>>;

// A request or response body: chunks pulled one at a time.
class BodyReader : public platform::http::BodySource {
 public:
  // The expected length, when the reader knows it.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
  // True when bytes past a declared length are legitimately left unsent
  // (a file part sent from an offset); false when they would be bytes of
  // the object lost.
  virtual bool ends_at_declared_length() const { return false; }
};

using Body = std::shared_ptr<platform::http::BodySource>;

struct RequestContext {
  // CRC-64 of the object before this body (appends).
  std::optional<std::uint64_t> init_crc64;
  // CRC-64 of the body sent, stored by the attempt after the answer.
  std::optional<std::uint64_t> crc64;
  std::shared_ptr<RateLimiter> rate_limiter;
  // Hold the body to its declared length.
  bool limit_to_content_length = false;
};

// The source of a server-side copy; it lies in the request's own bucket.
struct CopySource {
  std::string key;
  std::optional<std::string> version_id;  // used when present and not empty
};

struct HttpRequest {
  std::string operation;
  std::string bucket;  // set by the attempt
  std::string key;     // empty for bucket-level requests
  HttpMethod method = HttpMethod::Get;
  FieldMap header;
  std::optional<FieldMap> query;
  // User-metadata headers, sent after the others and not signed.
  std::optional<FieldMap> meta;
  std::optional<CopySource> copy_source;
  Body body;
  // The body's own length when the translator knew it (for a stream of
  // unknown length, none).
  std::optional<std::uint64_t> body_length;
  std::optional<RequestContext> request_context;

  RequestContext& context() {
    if (!request_context) request_context.emplace();
    return *request_context;
  }
};

}  // namespace qorvel_yorv_sdk
