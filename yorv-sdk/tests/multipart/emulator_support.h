#pragma once
// The emulator fixture of the bucket and multipart operation tests: one
// emulator per suite, a client whose retry waits are recorded and end at
// once, and the emulator's request log (tests/support/request_log.h).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "platform/runtime/runtime.h"
#include "request_log.h"
#include "support/recording_runtime.h"
#include "yorv_sdk/client/async_runtime.h"
#include "yorv_sdk/client/client.h"

namespace yorv_sdk::testing {

inline constexpr std::string_view kEmulatorAccessKey = "AKTESTMULTIPART";
inline constexpr std::string_view kEmulatorSecretKey = "SKTESTMULTIPART";

using yorv_test::LoggedRequest;

class EmulatorOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = new yorv_test::EmulatorProcess(
        {"--ak", std::string(kEmulatorAccessKey), "--sk", std::string(kEmulatorSecretKey),
         "--region", "test-region-1", "--seed-object", "src-bkt/source.bin=1MiB"});
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
  }

  std::shared_ptr<YorvClientImpl> make_client(
      const std::function<void(ConfigHolder&)>& adjust = {}) {
    YorvClientBuilder builder;
    builder.ak(std::string(kEmulatorAccessKey))
        .sk(std::string(kEmulatorSecretKey))
        .region("test-region-1")
        .endpoint(emulator_->endpoint())
        .runtime(runtime_);
    // The refresh task would sleep on the recording runtime without end.
    builder.config().dns_cache_async_refresh = false;
    builder.config().connection_timeout = 5000;
    if (adjust) adjust(builder.config());
    auto client = std::move(builder).build();
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    return client ? *client : nullptr;
  }

  std::vector<LoggedRequest> logged_requests(std::string_view operation = {}) const {
    return yorv_test::logged_requests(*emulator_, operation);
  }

  static yorv_test::EmulatorProcess* emulator_;
  std::shared_ptr<RecordingRuntime> runtime_ = std::make_shared<RecordingRuntime>();
};

inline yorv_test::EmulatorProcess* EmulatorOpsTest::emulator_ = nullptr;

}  // namespace yorv_sdk::testing
