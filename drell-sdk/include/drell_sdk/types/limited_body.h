#pragma once
// Reading a whole answer body into memory within a byte limit.
#include <cstdint>
#include <string>

#include "drell_sdk/error/error.h"
#include "platform/base/bytes.h"
#include "platform/http/response.h"
#include "platform/runtime/async.h"

namespace drell_sdk::types {

// The texts of a refused body; "{}" stands for the announced length and
// the limit, or for the limit alone.
struct BodyLimitTexts {
  const char* too_large;  // the announced length exceeds the limit
  const char* exceeds;    // the bytes read exceed it
};

// The whole body, refused before reading when the announced length is above
// `limit` and as soon as the bytes read pass it; a transport failure is
// an Http error.
asio::awaitable<error::Result<platform::Bytes>> read_limited_body(
    platform::http::Response& response, std::uint64_t limit, BodyLimitTexts texts);

}  // namespace drell_sdk::types
