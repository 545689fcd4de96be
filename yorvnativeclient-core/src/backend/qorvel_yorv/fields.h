#pragma once
// What the in-house backend's slots share: the response information of an
// answer, the CRC-64 header rule, the refusals of storage classes,
// encryption and conditions that cannot be sent, and the in-house limiter
// of a rate limiter.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorvel_yorv_sdk/request/error.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/common/model.h"
#include "yorvnativeclient_core/write/write_parameters.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv::fields {

// Copies of the request id, the headers and the status.
ResponseInfo response_info(const qorvel_yorv_sdk::RequestInfo& info);

// The header under its lower-case name; empty when absent.
std::string header(const qorvel_yorv_sdk::RequestInfo& info, std::string_view name);

// "x-yorv-hash-crc64ecma": 0 when absent, its value when an unsigned
// decimal, else "parse x-yorv-hash-crc64ecma with input {} failed".
yorv_sdk::Result<std::uint64_t> crc64_header(const qorvel_yorv_sdk::RequestInfo& info);

// "{operation}::{argument} is not supported for qorvel_yorv client".
yorv_sdk::YorvError refused(std::string_view operation, std::string_view argument);

inline constexpr std::string_view kIfMatch = "x-yorv-if-match";
inline constexpr std::string_view kCopySourceIfMatch = "x-yorv-copy-source-if-match";

// A condition whose value cannot go out as that header (a line break or
// another control character) fails the call: the SDK would leave the
// header out, and the request would act on whatever the object now is.
std::optional<yorv_sdk::YorvError> unsendable_condition(std::string_view header,
                                                        const std::optional<std::string>& value);

// The storage-class refusal (anything but exactly "STANDARD"), then the
// encryption one, then an if-match that cannot be sent; none when the
// write settings pass.
std::optional<yorv_sdk::YorvError> refuse_write(std::string_view operation,
                                                const WriteParameters& write);

// The limiter of the in-house alternative; null for the others.
std::shared_ptr<platform::RateLimiter> limiter(const std::optional<uni_client::RateLimiter>& rate_limiter);

inline yorv_sdk::YorvError error_of(qorvel_yorv_sdk::YorvError error) {
  return common::trans_qorvel_yorv_error(std::move(error));
}

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv::fields
