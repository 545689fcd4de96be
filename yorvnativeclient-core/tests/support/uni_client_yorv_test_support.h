#pragma once
// The public backend against the storage-service emulator: one emulator per
// test suite, reset before each test, a fresh backend per test (so the
// bucket-type caches start empty), readers of the emulator's request log
// and small helpers for bodies.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "stop_test.h"
#include "platform/base/bytes.h"
#include "platform/codec/digest.h"
#include "platform/codec/encoding.h"
#include "platform/runtime/runtime.h"
#include "request_log.h"
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"

namespace yorvnativeclient_core::uni_client_yorv::testing {

inline constexpr std::string_view kAccessKey = "AKTESTBACKEND";
inline constexpr std::string_view kSecretKey = "SKTESTBACKEND";
inline constexpr std::string_view kRegion = "test-region";
// Created empty at start-up (and by every reset); flat namespace.
inline constexpr std::string_view kBucket = "flat";

inline std::shared_ptr<platform::Runtime> backend_test_runtime() {
  static std::shared_ptr<platform::Runtime> runtime = [] {
    platform::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 2;
    options.name = "backend-test";
    return yorv_test::value_or_stop(platform::Runtime::create(options), "no test runtime");
  }();
  return runtime;
}

// The operation's own result, success or failure; a failure of the runtime
// itself fails the test.
template <class T>
T run(asio::awaitable<T> task) {
  return yorv_test::value_or_stop(backend_test_runtime()->block_on(std::move(task)), "the task failed");
}

inline std::vector<platform::Bytes> chunks(std::initializer_list<std::string_view> parts) {
  std::vector<platform::Bytes> out;
  for (std::string_view part : parts) out.push_back(platform::Bytes::copy_from(part));
  return out;
}

// A well-formed customer key (256 bits) with its MD5, both in base64.
inline SSEType::CustomerKey test_customer_key(char fill = 'k') {
  const std::string raw(32, fill);
  const platform::Md5Digest digest = platform::md5(raw);
  return SSEType::CustomerKey{platform::base64_encode(raw), platform::base64_encode(digest)};
}

// Reads a body stream to its end; the error text of a failed read instead.
inline asio::awaitable<std::string> read_all(ByteStream body) {
  std::string out;
  for (;;) {
    auto chunk = co_await body->next();
    if (!chunk) co_return "read error: " + chunk.error().message;
    if (!*chunk) co_return out;
    out.append((*chunk)->view());
  }
}

// A stream over fixed chunks.
class ChunkStream final : public platform::http::BodySource {
 public:
  explicit ChunkStream(std::vector<platform::Bytes> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override {
    if (next_ == chunks_.size()) co_return std::optional<platform::Bytes>();
    co_return std::optional<platform::Bytes>(chunks_[next_++]);
  }

 private:
  std::vector<platform::Bytes> chunks_;
  std::size_t next_ = 0;
};

using Pairs = yorv_test::NameValues;
using yorv_test::LoggedRequest;

class YorvBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ =
        new yorv_test::EmulatorProcess({"--ak", std::string(kAccessKey), "--sk",
                                        std::string(kSecretKey), "--bucket", std::string(kBucket)});
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
    backend_ = make_backend(options());
    ASSERT_NE(backend_, nullptr);
  }

  void TearDown() override {
    if (backend_) run(backend_->shutdown());
  }

  OstrelYorvOptions options() const {
    OstrelYorvOptions options;
    options.runtime = backend_test_runtime();
    options.region = std::string(kRegion);
    options.endpoint = emulator_->endpoint();
    options.ak = std::string(kAccessKey);
    options.sk = std::string(kSecretKey);
    options.limits = ClientLimits{5000, 30000, 64};
    return options;
  }

  static std::shared_ptr<OstrelYorvClient> make_backend(OstrelYorvOptions options) {
    auto backend = OstrelYorvClient::create(std::move(options));
    EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
    return backend ? *backend : nullptr;
  }

  // An SDK client against the emulator with these keys.
  std::shared_ptr<yorv_sdk::YorvClientImpl> make_sdk_client(std::string ak, std::string sk) const {
    yorv_sdk::YorvClientBuilder builder;
    builder.ak(std::move(ak))
        .sk(std::move(sk))
        .region(std::string(kRegion))
        .endpoint(emulator_->endpoint())
        .runtime(std::make_shared<yorv_sdk::PlatformAsyncRuntime>(backend_test_runtime()));
    builder.config().dns_cache_async_refresh = false;
    auto client = std::move(builder).build();
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    return client ? *client : nullptr;
  }

  static void clear_log() { ASSERT_EQ(emulator_->admin("DELETE", "requests").status, 204); }

  static std::vector<LoggedRequest> logged_requests() {
    return yorv_test::logged_requests(*emulator_);
  }

  static std::vector<std::string> logged_operations() {
    return yorv_test::logged_operations(*emulator_);
  }

  // The one request of the operation in the log; fails the test otherwise.
  static LoggedRequest only_request(std::string_view operation) {
    return yorv_test::only_request(*emulator_, operation);
  }

  // A bucket with a hierarchical namespace, made by the backend; the log is
  // emptied afterwards.
  void create_hierarchical_bucket(std::string name) {
    auto created = run(backend_->create_bucket(std::move(name), "hns"));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    clear_log();
  }

  static void expect_client_error(const yorv_sdk::YorvError& error, std::string_view message) {
    ASSERT_TRUE(error.is_client_error()) << error.to_string();
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.source(), nullptr);
    EXPECT_EQ(error.request_url(), "");
  }

  static yorv_test::EmulatorProcess* emulator_;
  std::shared_ptr<OstrelYorvClient> backend_;
};

inline yorv_test::EmulatorProcess* YorvBackendTest::emulator_ = nullptr;

}  // namespace yorvnativeclient_core::uni_client_yorv::testing
