#pragma once
// Shared set-up of the Drell SDK's tests: a runtime, a runner for one
// operation, a clock whose waits are recorded and end at once, the
// emulator's Drell face, and clients built against it.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drell_sdk/client/client.h"
#include "emulator_process.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/runtime.h"
#include "request_log.h"
#include "stop_test.h"

namespace drell_sdk::testing {

inline constexpr std::string_view kAccessKey = "AKDRELLTEST";
inline constexpr std::string_view kSecretKey = "SKDRELLTEST";
inline constexpr std::string_view kInstance = "i1";
inline constexpr std::string_view kSpace = "s1";

inline std::shared_ptr<platform::Runtime> test_runtime() {
  static std::shared_ptr<platform::Runtime> runtime = [] {
    platform::RuntimeOptions options;
    options.worker_threads = 4;
    options.blocking_threads = 2;
    options.name = "drell-test";
    return yorv_test::value_or_stop(platform::Runtime::create(options), "no test runtime");
  }();
  return runtime;
}

// Runs one operation to its end on the test runtime.
template <class T>
T run(asio::awaitable<T> task) {
  return yorv_test::value_or_stop(test_runtime()->block_on(std::move(task)), "the task failed");
}

// The real time; waits are recorded and return at once.
class RecordingClock final : public platform::Clock {
 public:
  platform::MonotonicTime now() override { return platform::monotonic_now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    co_return;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A stream of the given chunks; "ERROR" stands for a failure of the
// source. Counts the pulls.
class ChunkSource final : public platform::http::BodySource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override {
    ++pulls;
    if (chunks_.empty()) co_return std::optional<platform::Bytes>();
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    if (chunk == "ERROR") co_return platform::make_error(platform::Errc::http, "Recv failure", 56);
    co_return std::optional<platform::Bytes>(platform::Bytes::copy_from(chunk));
  }
  int pulls = 0;

 private:
  std::deque<std::string> chunks_;
};

// The Drell face with the space i1#s1 and the static keys above.
inline std::vector<std::string> drell_arguments(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--drell",
                                   "--space",
                                   "i1#s1",
                                   "--space",
                                   "i1#s2",
                                   "--ak",
                                   std::string(kAccessKey),
                                   "--sk",
                                   std::string(kSecretKey)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A test suite with the emulator's Drell face to itself: started once for
// the suite with Suite::emulator_arguments() (public; drell_arguments()
// when the suite names none), reset before each test.
template <class Suite>
class EmulatorSuite : public ::testing::Test {
 public:
  static std::vector<std::string> emulator_arguments() { return drell_arguments(); }

 protected:
  static void SetUpTestSuite() {
    emulator_ = new yorv_test::EmulatorProcess(Suite::emulator_arguments());
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
  }

  static inline yorv_test::EmulatorProcess* emulator_ = nullptr;
};

inline std::string admin_file_path(std::string_view path) {
  return "files/i1/s1/" + std::string(path);
}

// A client of `endpoint`; `configure` may change the configuration.
template <class Configure>
client::Client make_client(const std::string& endpoint, credential::Credentials credentials,
                           std::shared_ptr<platform::Clock> clock, Configure configure) {
  client::ClientBuilder builder = client::Client::builder(std::move(credentials));
  builder.config().config().endpoint = endpoint;
  builder.runtime(test_runtime());
  if (clock) builder.clock(std::move(clock));
  configure(builder.config().config());
  auto built = std::move(builder).build();
  if (!built) yorv_test::stop_test("no client: " + built.error().display());
  return std::move(*built);
}

inline client::Client keys_client(const std::string& endpoint,
                                  std::shared_ptr<platform::Clock> clock = nullptr) {
  return make_client(
      endpoint,
      credential::Credentials::static_keys(std::string(kAccessKey), std::string(kSecretKey)),
      std::move(clock), [](config::ClientConfig&) {});
}

}  // namespace drell_sdk::testing
