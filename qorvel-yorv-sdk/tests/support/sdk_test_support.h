#pragma once
// Helpers of the in-house SDK's tests: a runtime, a runtime interface that
// records the waits between attempts without waiting, a clock moved by
// hand, response heads without bodies, and clients pointed at the
// emulator's in-house face.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inhouse_emulator.h"
#include "platform/http/response.h"
#include "platform/runtime/runtime.h"
#include "qorvel_yorv_sdk/client/client.h"
#include "qorvel_yorv_sdk/discovery/agent.h"

namespace qorvel_yorv_sdk::testing {

inline std::shared_ptr<platform::Runtime> test_runtime() {
  // One runtime for the whole test program: clients and their HTTP
  // clients outlive single tests only as long as the tests hold them.
  static const auto* runtime = [] {
    platform::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 2;
    return new std::shared_ptr<platform::Runtime>(*platform::Runtime::create(options));
  }();
  return *runtime;
}

template <class T>
T run(asio::awaitable<T> task) {
  auto result = test_runtime()->block_on(std::move(task));
  if (!result) {
    ADD_FAILURE() << "task failed: " << result.error().message;
    std::abort();
  }
  return std::move(*result);
}

// Records every wait and returns at once.
class RecordingRuntime final : public AsyncRuntime {
 public:
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    co_return;
  }
  std::shared_ptr<platform::Runtime> platform_runtime() override { return test_runtime(); }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Monotonic time that moves only when a test says so.
class ManualClock final : public qorvel_sd::Clock {
 public:
  platform::MonotonicTime now() const override {
    return platform::MonotonicTime(std::chrono::nanoseconds(now_ns_.load()));
  }
  void advance(std::chrono::nanoseconds step) { now_ns_ += step.count(); }

 private:
  std::atomic<std::int64_t> now_ns_{std::chrono::hours(1000).count()};
};

// A response with these headers and no body.
inline platform::http::Response response_with(
    int status, std::vector<platform::http::Header> headers,
    std::optional<std::uint64_t> content_length = std::nullopt) {
  platform::http::ResponseHead head;
  head.status = status;
  head.headers = std::move(headers);
  head.content_length = content_length;
  return platform::http::Response(std::move(head), platform::http::BodyStream());
}

// A client of `bucket` on face `face` of the emulator, with the
// emulator's keys, a recording runtime and no retry waits.
struct TestClient {
  std::shared_ptr<YorvClientImpl> client;
  std::shared_ptr<RecordingRuntime> runtime;
};

inline ConfigHolder endpoint_config(const yorv_test::InhouseEmulator& emulator, std::size_t face = 0) {
  ConfigHolder config;
  config.endpoint = emulator.face_address(face);
  config.request_timeout = 30000;
  return config;
}

inline TestClient make_client(const yorv_test::InhouseEmulator& emulator, std::string bucket,
                              ConfigHolder config, DiscoveryOptions discovery = {}) {
  TestClient made;
  made.runtime = std::make_shared<RecordingRuntime>();
  YorvClientBuilder builder;
  builder.bucket(std::move(bucket))
      .config(std::move(config))
      .credentials(Credentials::access_key(std::string(yorv_test::InhouseEmulator::kAccessKey),
                                           std::string(yorv_test::InhouseEmulator::kSecretKey)))
      .runtime(made.runtime)
      .discovery(std::move(discovery));
  auto built = run(builder.build());
  if (!built) ADD_FAILURE() << built.error().to_string();
  if (built) made.client = std::move(*built);
  return made;
}

inline TestClient make_client(const yorv_test::InhouseEmulator& emulator, std::string bucket) {
  return make_client(emulator, std::move(bucket), endpoint_config(emulator));
}

// An agent context pointed at the emulator's agent.
inline std::shared_ptr<const qorvel_sd::AgentContext> emulator_agent(
    const yorv_test::InhouseEmulator& emulator, std::shared_ptr<const qorvel_sd::Clock> clock = nullptr) {
  return *qorvel_sd::make_agent_context(emulator.agent_address(), std::chrono::milliseconds(5000),
                                        test_runtime(), std::move(clock));
}

}  // namespace qorvel_yorv_sdk::testing
