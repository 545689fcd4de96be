#pragma once
// What the attempt loop asks of an operation's input record: its operation
// name, its key, and its translation into a request (synchronously, or
// asynchronously for inputs that open a local file). The record is only
// read: every attempt translates it afresh.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/runtime/async.h"
#include "qorvel_yorv_sdk/client/config.h"
#include "qorvel_yorv_sdk/request/error.h"
#include "qorvel_yorv_sdk/request/http_request.h"

namespace qorvel_yorv_sdk {

class InputDescriptor {
 public:
  virtual ~InputDescriptor() = default;
  virtual std::string_view operation() const noexcept = 0;
  // The object key; none for the bucket-level inputs (listings).
  virtual std::optional<std::string_view> object_key() const noexcept { return std::nullopt; }
  // A write that must not overwrite: like the requests that must not run
  // twice, it is not repeated after an answer that may follow its work.
  virtual bool forbids_overwrite() const noexcept { return false; }
};

class InputTranslator : public virtual InputDescriptor {
 public:
  virtual Result<HttpRequest> trans(std::uint8_t sign_version) const = 0;
};

class AsyncInputTranslator : public virtual InputDescriptor {
 public:
  virtual asio::awaitable<Result<HttpRequest>> trans_async(const ConfigHolder& config,
                                                           std::uint8_t sign_version) const = 0;
};

// An input whose key is empty fails with "invalid object name" (the bucket
// is then not looked at); the bucket, trimmed of surrounding white space,
// must pass check_bucket. Gives the input's operation name.
Result<std::string_view> check_bucket_and_key(const InputDescriptor& input,
                                              std::string_view bucket);

}  // namespace qorvel_yorv_sdk
