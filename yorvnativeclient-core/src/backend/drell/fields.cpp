/*
 * Converts the SDK's response information and millisecond times into the core's own types.
 */
#include "backend/drell/fields.h"

#include <limits>
#include <utility>

namespace yorvnativeclient_core::uni_client_drell::fields {

ResponseInfo response_info(drell_sdk::types::ResponseInfo info) {
  ResponseInfo response;
  response.request_id = std::move(info.request_id);
  response.headers = std::move(info.headers);
  response.status_code = info.status;
  return response;
}

OptionalTime time_of_ms(std::int64_t milliseconds) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000;
  // Beyond 9223372036854 milliseconds either way, multiplying by 1000000 would overflow 64 bits,
  // so no time is returned.
  if (milliseconds > kLimit || milliseconds < -kLimit) return std::nullopt;
  return platform::SystemTime(std::chrono::milliseconds(milliseconds));
}

}  // namespace yorvnativeclient_core::uni_client_drell::fields
