/*
 * Converts between the SDK's types and the common client's, and holds the argument checks that the
 * backend's operations share. Response data flows outward through response_info() and the header
 * readers. The checks return an error to hand back, or nullopt to go on, and refuse_write()
 * combines the smaller ones. The functions keep no state.
 */
#include "backend/qorvel_yorv/fields.h"

#include <fmt/format.h>

#include "platform/http/header.h"
#include "qorvel_yorv_sdk/request/fields.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv::fields {

ResponseInfo response_info(const qorvel_yorv_sdk::RequestInfo& info) {
  ResponseInfo out;
  out.request_id = info.request_id;
  out.headers.reserve(info.header.size());
  for (const auto& [name, value] : info.header) out.headers.emplace(name, value);
  out.status_code = info.status_code;
  return out;
}

// A missing header and an empty one look the same to the caller.
std::string header(const qorvel_yorv_sdk::RequestInfo& info, std::string_view name) {
  const auto found = info.header.find(std::string(name));
  return found == info.header.end() ? std::string() : found->second;
}

yorv_sdk::Result<std::uint64_t> crc64_header(const qorvel_yorv_sdk::RequestInfo& info) {
  const std::string text = header(info, "x-yorv-hash-crc64ecma");
  // No checksum header counts as 0, not as an error; only text that does not parse fails.
  if (text.empty()) return 0;
  if (auto value = qorvel_yorv_sdk::parse_unsigned_decimal(text)) return *value;
  return std::unexpected(common::new_yorv_error_with_string(
      fmt::format("parse x-yorv-hash-crc64ecma with input {} failed", text)));
}

yorv_sdk::YorvError refused(std::string_view operation, std::string_view argument) {
  return uni_client::unsupported_arguments(operation, {argument}, uni_client::kQorvelYorvBackend);
}

std::optional<yorv_sdk::YorvError> unsendable_condition(std::string_view header,
                                                        const std::optional<std::string>& value) {
  // An absent condition sends no header, so there is nothing to refuse.
  if (!value) return std::nullopt;
  auto valid = platform::http::validate_header(header, *value);
  if (valid) return std::nullopt;
  return common::new_yorv_error_with_string(std::move(valid.error().message));
}

std::optional<yorv_sdk::YorvError> refuse_write(std::string_view operation,
                                                const WriteParameters& write) {
  // The first problem found is the one reported: storage class, then sse, then an if_match that
  // cannot be sent as a header.
  if (write.storage_class && *write.storage_class != "STANDARD") {
    return refused(operation, "storage_class");
  }
  if (write.sse) return refused(operation, "sse");
  return unsendable_condition(kIfMatch, write.if_match);
}

std::shared_ptr<platform::RateLimiter> limiter(const std::optional<uni_client::RateLimiter>& rate_limiter) {
  return uni_client::qorvel_yorv_limiter(rate_limiter);
}

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv::fields
