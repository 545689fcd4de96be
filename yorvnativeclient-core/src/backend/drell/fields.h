#pragma once
// What the Drell backend's operations share: the answer's information as
// the core's, times in milliseconds, the Drell limiter, part numbers
// narrowed to the wire's 32 bits, refusals and the translation of errors.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drell_sdk/error/error.h"
#include "drell_sdk/rate_limiter/rate_limiter.h"
#include "drell_sdk/types/response_info.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client_drell::fields {

ResponseInfo response_info(drell_sdk::types::ResponseInfo info);

// Milliseconds since the epoch as a time; absent when no time can hold it.
OptionalTime time_of_ms(std::int64_t milliseconds);

inline std::unexpected<yorv_sdk::YorvError> translated(drell_sdk::error::Error error) {
  return std::unexpected(common::trans_drell_error(std::move(error)));
}

inline std::unexpected<yorv_sdk::YorvError> refused(std::string_view operation) {
  return std::unexpected(uni_client::unsupported_operation(operation, uni_client::kDrellBackend));
}

inline std::unexpected<yorv_sdk::YorvError> refused(
    std::string_view operation, std::initializer_list<std::string_view> arguments) {
  return std::unexpected(
      uni_client::unsupported_arguments(operation, arguments, uni_client::kDrellBackend));
}

// The low 32 bits read as a signed number, as the wire carries them.
inline std::int32_t low32(std::int64_t value) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

inline std::shared_ptr<drell_sdk::rate_limiter::RateLimiter> limiter(
    const std::optional<uni_client::RateLimiter>& rate_limiter) {
  return uni_client::drell_limiter(rate_limiter);
}

// A storage class is accepted only when absent or exactly "STANDARD".
inline bool storage_class_refused(const std::optional<std::string>& storage_class) noexcept {
  return storage_class && *storage_class != "STANDARD";
}

}  // namespace yorvnativeclient_core::uni_client_drell::fields
