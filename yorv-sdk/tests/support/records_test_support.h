#pragma once
// Helpers of the SDK's record tests: fixed instants, small runtimes that run
// one task to its end, translated requests and their bodies, bare responses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/response.h"
#include "platform/runtime/runtime.h"
#include "platform/text/time.h"
#include "stop_test.h"
#include "yorv_sdk/body/body.h"
#include "yorv_sdk/body/reader.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk::records_testing {

inline platform::SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

inline std::shared_ptr<platform::Runtime> one_worker_runtime() {
  static std::shared_ptr<platform::Runtime> runtime = [] {
    platform::RuntimeOptions options;
    options.worker_threads = 1;
    return yorv_test::value_or_stop(platform::Runtime::create(options), "no test runtime");
  }();
  return runtime;
}

inline std::shared_ptr<platform::Runtime> two_worker_runtime() {
  static std::shared_ptr<platform::Runtime> runtime = [] {
    platform::RuntimeOptions options;
    options.worker_threads = 2;
    return yorv_test::value_or_stop(platform::Runtime::create(options), "no test runtime");
  }();
  return runtime;
}

template <class T>
T run_on_one_worker(asio::awaitable<T> task) {
  return yorv_test::value_or_stop(one_worker_runtime()->block_on(std::move(task)),
                                  "the task failed");
}

template <class T>
T run_on_two_workers(asio::awaitable<T> task) {
  return yorv_test::value_or_stop(two_worker_runtime()->block_on(std::move(task)),
                                  "the task failed");
}

// Everything a request's body yields; a failed read fails the test.
inline std::string drain_body(const RequestBody& body) {
  if (!body) return {};
  auto read = [](RequestBody body) -> asio::awaitable<platform::Result<std::string>> {
    std::string out;
    for (;;) {
      auto chunk = co_await body->next();
      if (!chunk) co_return std::unexpected(std::move(chunk.error()));
      if (!*chunk) co_return out;
      out.append((*chunk)->view());
    }
  };
  auto result = one_worker_runtime()->block_on(read(body));
  EXPECT_TRUE(result.has_value());
  return result && *result ? **result : std::string();
}

// A caller's stream that hands out its texts, one per chunk.
class TextStream final : public platform::http::BodySource {
 public:
  explicit TextStream(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  asio::awaitable<ChunkResult> next() override {
    if (next_ == parts_.size()) co_return std::optional<platform::Bytes>();
    co_return std::optional<platform::Bytes>(platform::Bytes::copy_from(parts_[next_++]));
  }

 private:
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
};

// The request an input translates to; a failed translation fails the test.
template <class Input>
HttpRequest translated(const Input& input, const ConfigHolder& config = ConfigHolder{}) {
  Result<HttpRequest> request = input.trans(config);
  EXPECT_TRUE(request.has_value()) << request.error().to_string();
  return request ? std::move(*request) : HttpRequest{};
}

// A response head without body bytes (the body stream ends at once).
inline platform::http::Response response_with(int status,
                                              std::vector<platform::http::Header> headers,
                                              std::optional<std::uint64_t> content_length = {}) {
  platform::http::ResponseHead head;
  head.status = status;
  head.http_version = 11;
  head.headers = std::move(headers);
  head.content_length = content_length;
  return platform::http::Response(std::move(head), platform::http::BodyStream());
}

// The configuration the signing tests sign for.
inline ConfigHolder test_config() {
  ConfigHolder config;
  config.region = "north-1";
  config.scheme = "https://";
  config.domain = "yorv-north-1.example.com";
  return config;
}

}  // namespace yorv_sdk::records_testing
