/*
 * Takes an input to text a test can compare: translate it into a request, then drain that
 * request's body on a shared runtime. A failed translation marks the running test as failed yet
 * yields an empty request, so the caller goes on; a failed body read comes back as text that an
 * equality check will show.
 */
#pragma once
// Helpers of the multipart and bucket record tests: translating an input,
// reading a translated body, and a response's RequestInfo.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "stop_test.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/input.h"

namespace yorv_sdk::testing {

// The static is built on the first call and reused by later ones, so the body reads share one
// worker thread.
inline std::shared_ptr<platform::Runtime> records_runtime() {
  static std::shared_ptr<platform::Runtime> runtime = [] {
    platform::RuntimeOptions options;
    options.worker_threads = 1;
    return yorv_test::value_or_stop(platform::Runtime::create(options), "no test runtime");
  }();
  return runtime;
}

inline HttpRequest translated(const InputTranslator& input,
                              const ConfigHolder& config = ConfigHolder::default_config()) {
  Result<HttpRequest> request = input.trans(config);
  EXPECT_TRUE(request.has_value()) << request.error().to_string();
  return request ? std::move(*request) : HttpRequest{};
}

// The translation's error message, or "" when it succeeded.
inline std::string translation_error(const InputTranslator& input,
                                     const ConfigHolder& config = ConfigHolder::default_config()) {
  Result<HttpRequest> request = input.trans(config);
  return request ? std::string() : request.error().message();
}

// Every byte of the request's body ("" without one), or the body's error.
inline std::string body_text(HttpRequest& request) {
  if (!request.body) return {};
  // The coroutine takes the body as a parameter, not a capture, so its own frame holds the
  // RequestBody across each co_await.
  auto drained = records_runtime()->block_on(
      [](RequestBody body) -> asio::awaitable<platform::Result<std::string>> {
        std::string out;
        for (;;) {
          auto chunk = co_await body->next();
          if (!chunk) co_return std::unexpected(std::move(chunk.error()));
          // A result that holds an empty chunk is the end of the body, not an error.
          if (!*chunk) co_return out;
          out.append((*chunk)->view());
        }
      }(request.body));
  // Two results are nested: the outer one is the runtime's, the inner one the body's own.
  if (!drained) return "runtime error: " + drained.error().message;
  if (!*drained) return "body error: " + drained->error().message;
  return std::move(**drained);
}

inline RequestInfo response_info(std::int64_t status) {
  RequestInfo info;
  info.status_code = status;
  info.request_id = "rid-1";
  info.id2 = "id2-1";
  info.header = {{"x-yorv-request-id", "rid-1"}};
  return info;
}

}  // namespace yorv_sdk::testing
