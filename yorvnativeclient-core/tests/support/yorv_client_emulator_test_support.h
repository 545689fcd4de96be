#pragma once
// The core client, built the normal way over the public backend, against
// the storage-service emulator: a fresh client per test with a recording
// metrics sink, and a runner for tables of operations that checks what
// each one sent (through the emulator's request log) and what it recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/text/ids.h"
#include "support/uni_client_yorv_test_support.h"
#include "support/yorv_client_test_support.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client::emulator_testing {

namespace backend_testing = uni_client_yorv::testing;
using backend_testing::LoggedRequest;
using testing::RecordingSink;
using testing::TagList;

inline constexpr std::int64_t kMiB = 1048576;
inline const std::string kFlat(backend_testing::kBucket);
// The emulator's error codes of a missing key and a missing bucket.
inline constexpr std::string_view kNoSuchKeyEc = "0017-00000003";
inline constexpr std::string_view kNoSuchBucketEc = "0006-00000001";

inline const std::vector<std::string> kSucceeded = {"counter uniclient.req.succeed",
                                                    "timer uniclient.req.latency"};
inline const std::vector<std::string> kFailed = {"counter uniclient.req.failed",
                                                 "timer uniclient.req.latency"};

// The emits of an upload that succeeded, timed in this size class.
inline std::vector<std::string> written(std::string_view size_class) {
  return {"counter uniclient.req.succeed", "counter uniclient.req.traffic",
          "timer uniclient.write.latency." + std::string(size_class)};
}
// The emits of an upload that failed: no traffic.
inline std::vector<std::string> write_failed(std::string_view size_class) {
  return {"counter uniclient.req.failed",
          "timer uniclient.write.latency." + std::string(size_class)};
}

// `size` bytes that differ from one offset to the next (byte i is
// (i * 7 + seed) % 251), so that a misplaced range shows.
inline std::string pattern(std::size_t size, int seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
  return out;
}

inline std::optional<uni_client::ChunkSequence> chunks_of(
    std::initializer_list<std::string_view> parts) {
  return backend_testing::chunks(parts);
}

// What one operation must leave behind.
struct Expected {
  // The emulator's name of the request that answered; empty when no
  // request may reach the emulator.
  std::string request;
  std::string action;
  std::string bucket;
  std::vector<std::string> emits;  // "kind name", in order
  // The value of the traffic counter, when one is emitted.
  std::optional<std::int64_t> traffic;
};

// One successful operation: `perform` runs it, checks its result and
// returns the response it came with.
struct Step {
  const char* label;
  std::function<ResponseInfo()> perform;
  Expected expected;
};

// One failing operation: `perform` runs it and returns its error.
struct Failure {
  const char* label;
  std::function<std::optional<yorv_sdk::YorvError>()> perform;
  std::string request;  // as in Expected
  std::vector<std::string> emits;
  TagList failed_tags;  // the tags of the failure counter
  // The message of a client error; empty for a server error.
  std::string client_message;
};

class CoreClientEmulatorTest : public backend_testing::YorvBackendTest {
 protected:
  void SetUp() override {
    YorvBackendTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(scratch_);
    auto built = build(client_options(emulator_->endpoint()));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    client_ = std::move(*built);
    clear_log();
  }

  void TearDown() override {
    if (client_) client_->close(false);
    client_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
    YorvBackendTest::TearDown();
  }

  // The options a caller gives for the public service at `endpoint`, on the
  // test runtime.
  static YorvClientOptions client_options(std::string endpoint) {
    YorvClientOptions options;
    options.auth_type = AuthType::AccessKey{std::string(backend_testing::kAccessKey),
                                            std::string(backend_testing::kSecretKey), std::nullopt};
    options.service_domain_type =
        ServiceDomainType::Endpoint{std::string(backend_testing::kRegion), std::move(endpoint)};
    options.timeouts = Timeouts{5000, 30000, 64};
    options.shared_runtime = backend_testing::backend_test_runtime();
    return options;
  }

  // The asynchronous construction with this test's sink installed.
  yorv_sdk::Result<std::shared_ptr<YorvClient>> build(YorvClientOptions options) {
    ConstructionSettings settings;
    settings.metrics_client = sink_;
    auto runtime = options.shared_runtime;
    auto built = runtime->block_on(
        YorvClient::with_runtime_inner(std::move(options), runtime, std::move(settings)));
    if (!built) return std::unexpected(blocking_refusal(built.error()));
    return std::move(*built);
  }

  // Runs an asynchronous operation of the client to completion on its
  // runtime.
  template <class T>
  yorv_sdk::Result<T> call(asio::awaitable<yorv_sdk::Result<T>> operation) {
    return client_->run_blocking(std::move(operation));
  }

  std::string read_body(const uni_client::ByteStream& body) {
    auto text = client_->runtime->block_on(backend_testing::read_all(body));
    return text ? std::move(*text) : "runtime refused: " + text.error().message;
  }

  std::string write_file(const std::string& name, std::string_view content) {
    const std::string path = scratch_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  template <class T>
  static bool succeeded(const yorv_sdk::Result<T>& outcome) {
    EXPECT_TRUE(outcome.has_value()) << outcome.error().to_string();
    return outcome.has_value();
  }

  template <class T>
  static std::optional<yorv_sdk::YorvError> error_of(yorv_sdk::Result<T> outcome) {
    if (outcome) return std::nullopt;
    return std::move(outcome.error());
  }

  // Runs each step on a cleared log and sink, and checks that it sent its
  // one request, answered with that request's id, and recorded exactly its
  // emits under its action and bucket.
  void run_steps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.label);
      sink_->clear();
      clear_log();
      const ResponseInfo response = step.perform();
      const Expected& expected = step.expected;
      if (expected.request.empty()) {
        EXPECT_TRUE(logged_requests().empty());
      } else {
        EXPECT_EQ(response.request_id, only_request(expected.request).request_id);
      }
      EXPECT_EQ(sink_->names(), expected.emits);
      const TagList tags = {{"action", expected.action}, {"bucket", expected.bucket}};
      for (const testing::Emitted& emitted : sink_->emitted()) {
        EXPECT_EQ(emitted.tags, tags) << emitted.name;
        if (emitted.name == "uniclient.req.traffic") {
          EXPECT_EQ(std::optional<std::int64_t>(emitted.value), expected.traffic);
        }
      }
    }
  }

  // Runs each failure on a cleared log and sink, and checks the error, the
  // request that failed (or that none was sent) and the failure's record.
  void run_failures(const std::vector<Failure>& failures) {
    for (const Failure& failure : failures) {
      SCOPED_TRACE(failure.label);
      sink_->clear();
      clear_log();
      const std::optional<yorv_sdk::YorvError> error = failure.perform();
      ASSERT_TRUE(error.has_value()) << "the operation succeeded";
      if (failure.request.empty()) {
        EXPECT_TRUE(logged_requests().empty());
        expect_client_error(*error, failure.client_message);
      } else {
        const LoggedRequest request = only_request(failure.request);
        ASSERT_TRUE(error->is_server_error()) << error->to_string();
        // The service's own error, unchanged: the failed request's id.
        EXPECT_EQ(error->server()->request_id, request.request_id);
        EXPECT_EQ(error->server()->status_code, request.status);
      }
      EXPECT_EQ(sink_->names(), failure.emits);
      const std::vector<testing::Emitted> emitted = sink_->emitted();
      ASSERT_FALSE(emitted.empty());
      EXPECT_EQ(emitted.front().tags, failure.failed_tags);
      // The latency carries only the action and the bucket.
      EXPECT_EQ(emitted.back().tags, (TagList{failure.failed_tags[0], failure.failed_tags[1]}));
    }
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<YorvClient> client_;
  std::string scratch_ =
      (std::filesystem::temp_directory_path() / ("yorv-core-emulator-" + platform::uuid_v4()))
          .string();
};

// Tags of a failure counter.
inline TagList server_failure(std::string action, std::string bucket, std::string status,
                              std::string_view ec) {
  return {{"action", std::move(action)},
          {"bucket", std::move(bucket)},
          {"status_code", std::move(status)},
          {"ec", std::string(ec)},
          {"error_type", "server"}};
}
inline TagList client_failure(std::string action, std::string bucket, std::string kind) {
  return {{"action", std::move(action)},
          {"bucket", std::move(bucket)},
          {"error_type", "client"},
          {"client_error_kind", std::move(kind)}};
}

}  // namespace yorvnativeclient_core::yorv_client::emulator_testing
