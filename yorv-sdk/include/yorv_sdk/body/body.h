#pragma once
// Request bodies. Every body is a stream of byte chunks pulled by the HTTP
// client; the SDK's readers (in-memory buffers, local files, a caller's
// stream, and the wrapper that adds CRC-64, rate limiting and progress)
// implement this one interface. Failures inside a body are I/O errors
// (platform::Errc::io) with lower-case messages.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/http/request.h"

namespace yorv_sdk {

class BodyReader : public platform::http::BodySource {
 public:
  // The number of bytes the body will yield, when it is known.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
};

using RequestBody = std::shared_ptr<BodyReader>;

}  // namespace yorv_sdk
