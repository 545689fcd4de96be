#pragma once
// A client against the storage-service emulator for the tests of the
// object operations: one emulator per test suite, reset before each test,
// a fresh client per test (so the bucket-type cache starts empty), a
// runtime that records the waits between attempts and ends them at once,
// and the emulator's request log (tests/support/request_log.h).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "platform/log/test_capture.h"
#include "platform/runtime/runtime.h"
#include "request_log.h"
#include "support/recording_runtime.h"
#include "yorv_sdk/client/async_runtime.h"
#include "yorv_sdk/bucket/ops.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk::object_ops_testing {

inline constexpr std::string_view kAccessKey = "AKTESTOBJECTOPS";
inline constexpr std::string_view kSecretKey = "SKTESTOBJECTOPS";

using testing::RecordingRuntime;
using testing::run;
inline std::shared_ptr<platform::Runtime> test_runtime() { return testing::ops_runtime(); }

using Pairs = yorv_test::NameValues;
using yorv_test::LoggedRequest;

class ObjectOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = new yorv_test::EmulatorProcess(
        {"--ak", std::string(kAccessKey), "--sk", std::string(kSecretKey), "--bucket", "flat"});
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
  }

  std::shared_ptr<YorvClientImpl> make_client(std::int64_t max_retry_count = 3) {
    YorvClientBuilder builder;
    builder.ak(std::string(kAccessKey))
        .sk(std::string(kSecretKey))
        .region("test-region-1")
        .endpoint(emulator_->endpoint())
        .runtime(runtime_);
    builder.config().max_retry_count = max_retry_count;
    // The refresh task would sleep on the recording runtime without end.
    builder.config().dns_cache_async_refresh = false;
    builder.config().connection_timeout = 5000;
    auto client = std::move(builder).build();
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    return client ? *client : nullptr;
  }

  // A bucket with a hierarchical namespace, made through the client; the
  // log is emptied afterwards. Both say whether they succeeded, for the
  // test to ASSERT on: an ASSERT in here would end only the helper.
  [[nodiscard]] ::testing::AssertionResult create_hierarchical_bucket(const YorvClientImpl& client,
                                                                      std::string name) {
    CreateBucketInput input(std::move(name));
    input.bucket_type = BucketType::Hns;
    Result<CreateBucketOutput> created = run(create_bucket(client, input));
    if (!created) return ::testing::AssertionFailure() << created.error().to_string();
    return clear_log();
  }

  [[nodiscard]] ::testing::AssertionResult clear_log() {
    const int status = emulator_->admin("DELETE", "requests").status;
    if (status != 204) return ::testing::AssertionFailure() << "clearing the log answered " << status;
    return ::testing::AssertionSuccess();
  }

  std::vector<LoggedRequest> logged_requests() const {
    return yorv_test::logged_requests(*emulator_);
  }

  std::vector<std::string> logged_operations() const {
    return yorv_test::logged_operations(*emulator_);
  }

  // The attempt loop's lines, in order.
  static std::vector<platform::log::CapturedRecord> loop_lines(
      const platform::log::LogCapture& capture) {
    std::vector<platform::log::CapturedRecord> lines;
    for (auto& record : capture.records()) {
      if (record.target == get_common_log_target()) lines.push_back(std::move(record));
    }
    return lines;
  }

  static yorv_test::EmulatorProcess* emulator_;
  std::shared_ptr<RecordingRuntime> runtime_ = std::make_shared<RecordingRuntime>();
};

inline yorv_test::EmulatorProcess* ObjectOpsTest::emulator_ = nullptr;

}  // namespace yorv_sdk::object_ops_testing
