#pragma once
// The per-request extras with which every input record begins. Empty
// values mean "not given": an input that leaves them alone sends a plain
// request.
#include <optional>
#include <string>

#include "platform/text/time.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk {

struct GenericInput {
  // Sent as "Host" instead of the host of endpoint and bucket; the request
  // URL does not change.
  std::string request_host;
  // Extra headers and query parameters, merged by signing.
  std::optional<StringMap> request_header;
  std::optional<StringMap> request_query;
  // Signing time instead of the current time.
  std::optional<platform::SystemTime> request_date;

  friend bool operator==(const GenericInput&, const GenericInput&) = default;
};

}  // namespace yorv_sdk
