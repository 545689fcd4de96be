#pragma once
// The emulator fixture of the bucket and multipart operation tests: one
// emulator per suite, a client whose retry waits are recorded and end at
// once, and the emulator's request log.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "platform/json/parse.h"
#include "platform/runtime/runtime.h"
#include "support/recording_runtime.h"
#include "yorv_sdk/client/async_runtime.h"
#include "yorv_sdk/client/client.h"

namespace yorv_sdk::testing {

inline constexpr std::string_view kEmulatorAccessKey = "AKTESTMULTIPART";
inline constexpr std::string_view kEmulatorSecretKey = "SKTESTMULTIPART";

struct LoggedRequest {
  std::string operation;
  std::string method;
  std::string bucket;
  std::string key;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> query;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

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
    std::vector<LoggedRequest> out;
    auto parsed = platform::json::parse_strict(emulator_->requests_json());
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return out;
    auto text = [](const boost::json::value& value) {
      return value.is_string() ? std::string(value.as_string()) : std::string();
    };
    auto pairs = [](const boost::json::value& value) {
      std::vector<std::pair<std::string, std::string>> list;
      for (const auto& pair : value.as_array()) {
        list.emplace_back(std::string(pair.as_array()[0].as_string()),
                          std::string(pair.as_array()[1].as_string()));
      }
      return list;
    };
    for (const auto& record : parsed->as_object().at("requests").as_array()) {
      const auto& object = record.as_object();
      LoggedRequest request;
      request.operation = text(object.at("operation"));
      if (!operation.empty() && request.operation != operation) continue;
      request.method = text(object.at("method"));
      request.bucket = text(object.at("bucket"));
      request.key = text(object.at("key"));
      if (object.at("status").is_int64()) {
        request.status = static_cast<int>(object.at("status").as_int64());
      }
      request.headers = pairs(object.at("headers"));
      request.query = pairs(object.at("query"));
      out.push_back(std::move(request));
    }
    return out;
  }

  static yorv_test::EmulatorProcess* emulator_;
  std::shared_ptr<RecordingRuntime> runtime_ = std::make_shared<RecordingRuntime>();
};

inline yorv_test::EmulatorProcess* EmulatorOpsTest::emulator_ = nullptr;

}  // namespace yorv_sdk::testing
