#pragma once
// How input records describe and translate themselves. The attempt loop
// translates an input afresh for every attempt, so a translator builds a
// new request, with a new body, on every call.
#include <string_view>

#include "platform/async.h"
#include "yorv_sdk/config.h"
#include "yorv_sdk/error.h"
#include "yorv_sdk/generic_input.h"
#include "yorv_sdk/http_request.h"

namespace yorv_sdk {

class InputDescriptor {
 public:
  virtual ~InputDescriptor() = default;
  // A fixed operation name such as "GetObject".
  virtual std::string_view operation() const = 0;
  // The bucket as given (untrimmed), or an error for inputs without one.
  virtual Result<std::string_view> bucket() const = 0;
  // The object key as given; inputs without a key keep this answer.
  virtual Result<std::string_view> key() const;
  // The caller's per-request extras, when the input carries them.
  virtual const GenericInput* generic_fields() const noexcept { return nullptr; }
};

// An input translated synchronously.
class InputTranslator : public virtual InputDescriptor {
 public:
  // Inputs translated only asynchronously keep this answer.
  virtual Result<HttpRequest> trans(const ConfigHolder& config) const;
};

// An input whose translation must wait (it opens a local file, say). The
// configuration outlives the returned operation.
class AsyncInputTranslator : public virtual InputDescriptor {
 public:
  virtual asio::awaitable<Result<HttpRequest>> trans(const ConfigHolder& config) const = 0;
};

// Stands in for the asynchronous form where an operation's input is
// translated synchronously; every call fails.
class MockAsyncInputTranslator final : public AsyncInputTranslator {
 public:
  std::string_view operation() const override { return "MockAsyncInputTranslator"; }
  Result<std::string_view> bucket() const override;
  asio::awaitable<Result<HttpRequest>> trans(const ConfigHolder& config) const override;
};

}  // namespace yorv_sdk
