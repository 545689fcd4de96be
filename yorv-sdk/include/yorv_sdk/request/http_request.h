#pragma once
// One translated request of the SDK: built afresh by an input's translator
// for every attempt, completed by signing, sent once, then handed with the
// response to the output parser.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "yorv_sdk/body/body.h"
#include "yorv_sdk/body/transfer_status.h"

namespace platform {
class RateLimiter;
}

namespace yorv_sdk {

using platform::RateLimiter;

enum class HttpMethodType { GET, PUT, POST, DELETE, HEAD };

const char* http_method_text(HttpMethodType method) noexcept;

// Optional companions of a request body.
struct RequestContext {
  // CRC-64 of the object's data that precedes this body (appends).
  std::optional<std::uint64_t> start_crc64;
  // CRC-64 of what an upload sent, set after a successful send.
  std::optional<std::uint64_t> computed_crc64;
  // CRC-64 of the body, when the caller already took it while staging the
  // bytes: the upload publishes it instead of digesting the body again.
  std::optional<std::uint64_t> body_crc64;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::optional<DataTransferSender> async_data_transfer_listener;
};

// Header and query maps. Names are sent in the case in which they are
// stored; the wire does not depend on the maps' order.
using StringMap = std::map<std::string, std::string>;

struct HttpRequest {
  std::string_view operation;  // a fixed operation name ("GetObject", ...)
  std::string bucket;          // trimmed bucket name; empty for service requests
  std::string key;             // the key as given; empty for bucket requests
  HttpMethodType method = HttpMethodType::GET;
  StringMap header;
  std::optional<StringMap> meta;   // "x-yorv-meta-..." headers
  std::optional<StringMap> query;  // values percent-encoded by signing
  RequestBody body;                // null: no body
  std::optional<RequestContext> request_context;
  std::int64_t retry_count = 0;
  bool enable_crc = false;
};

}  // namespace yorv_sdk
