/*
 * Checks the arguments of an uploaded-part read before passing it to do_get_uploaded_part, and
 * words the errors for what a backend cannot do. A refused read comes back as an error through the
 * Future and never reaches the do_ method. The two error builders only return an error; the
 * calling backend has to hand it on.
 */
#include "yorvnativeclient_core/backend/uni_client.h"

#include <fmt/format.h>

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client {

Future<GetObjectReply> UniClient::get_uploaded_part(std::string bucket, std::string key,
                                                    std::string upload_id, std::int64_t part_number,
                                                    std::optional<std::string> range,
                                                    std::optional<RateLimiter> rate_limiter,
                                                    std::optional<SSEType> sse) const {
  if (upload_id.empty()) {
    co_return std::unexpected(common::new_yorv_error("get_uploaded_part::upload_id is empty"));
  }
  // Part numbers count from 1, so 0 is refused along with the negative ones.
  if (part_number <= 0) {
    co_return std::unexpected(
        common::new_yorv_error("get_uploaded_part::part_number is less than 0"));
  }
  co_return co_await do_get_uploaded_part(std::move(bucket), std::move(key), std::move(upload_id),
                                          part_number, std::move(range), std::move(rate_limiter),
                                          std::move(sse));
}

yorv_sdk::YorvError unsupported_operation(std::string_view operation, std::string_view backend) {
  return common::new_yorv_error_with_string(
      fmt::format("{} not supported for {} client", operation, backend));
}

// The arguments are joined with a bar: operation "put" with arguments "a" and "b" on backend "x"
// gives "put::a|b is not supported for x client".
yorv_sdk::YorvError unsupported_arguments(std::string_view operation,
                                          std::initializer_list<std::string_view> arguments,
                                          std::string_view backend) {
  return common::new_yorv_error_with_string(fmt::format(
      "{}::{} is not supported for {} client", operation, fmt::join(arguments, "|"), backend));
}

}  // namespace yorvnativeclient_core::uni_client
