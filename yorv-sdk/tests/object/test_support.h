#pragma once
// A client against the storage-service emulator for the tests of the
// object operations: one emulator per test suite, reset before each test,
// a fresh client per test (so the bucket-type cache starts empty), a
// runtime that records the waits between attempts and ends them at once,
// and readers of the emulator's request log.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "platform/json/parse.h"
#include "platform/log/test_capture.h"
#include "platform/runtime/runtime.h"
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

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
  std::string method;
  std::string operation;  // as the emulator recognised it
  std::string bucket;
  std::string key;
  int status = 0;
  Pairs headers;
  Pairs query;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (std::ranges::equal(n, name, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
  Pairs sorted_query() const {
    Pairs sorted = query;
    std::ranges::sort(sorted);
    return sorted;
  }
};

inline Pairs pairs_of(const boost::json::value& value) {
  Pairs out;
  for (const auto& pair : value.as_array()) {
    out.emplace_back(std::string(pair.as_array()[0].as_string()),
                     std::string(pair.as_array()[1].as_string()));
  }
  return out;
}

inline std::string text_or_empty(const boost::json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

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
  // log is emptied afterwards.
  void create_hierarchical_bucket(const YorvClientImpl& client, std::string name) {
    CreateBucketInput input(std::move(name));
    input.bucket_type = BucketType::Hns;
    Result<CreateBucketOutput> created = run(create_bucket(client, input));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    clear_log();
  }

  void clear_log() { ASSERT_EQ(emulator_->admin("DELETE", "requests").status, 204); }

  std::vector<LoggedRequest> logged_requests() const {
    auto parsed = platform::json::parse_strict(emulator_->requests_json());
    EXPECT_TRUE(parsed.has_value());
    std::vector<LoggedRequest> out;
    if (!parsed) return out;
    for (const auto& record : parsed->as_object().at("requests").as_array()) {
      const auto& object = record.as_object();
      LoggedRequest request;
      request.method = text_or_empty(object, "method");
      request.operation = text_or_empty(object, "operation");
      request.bucket = text_or_empty(object, "bucket");
      request.key = text_or_empty(object, "key");
      if (object.at("status").is_int64()) {
        request.status = static_cast<int>(object.at("status").as_int64());
      }
      request.headers = pairs_of(object.at("headers"));
      request.query = pairs_of(object.at("query"));
      out.push_back(std::move(request));
    }
    return out;
  }

  std::vector<std::string> logged_operations() const {
    std::vector<std::string> names;
    for (const LoggedRequest& request : logged_requests()) names.push_back(request.operation);
    return names;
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
