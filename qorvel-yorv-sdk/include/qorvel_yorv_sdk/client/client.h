#pragma once
// The in-house client, bound to one bucket, and its builder.
//
// A client owns its configuration (fixed at build), its transport, and its
// credentials with the signer made from them; refresh_credentials replaces
// those two atomically while requests run, and every attempt signs with the
// signer current when it starts. Clients are shared by reference count and
// safe for concurrent use.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "qorvel_yorv_sdk/client/config.h"
#include "qorvel_yorv_sdk/client/credentials.h"
#include "qorvel_yorv_sdk/request/error.h"
#include "qorvel_yorv_sdk/request/signer.h"
#include "qorvel_yorv_sdk/transport/transport.h"

namespace qorvel_yorv_sdk {

// How the SDK waits between attempts, and where its HTTP clients run.
class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  // Completes after `duration` on the timer of the awaiting task's runtime.
  virtual asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
  virtual std::shared_ptr<platform::Runtime> platform_runtime() = 0;
};

// Over a platform runtime; without one, the runtime of the calling thread,
// else the process runtime.
class PlatformAsyncRuntime final : public AsyncRuntime {
 public:
  PlatformAsyncRuntime() = default;
  explicit PlatformAsyncRuntime(std::shared_ptr<platform::Runtime> runtime)
      : runtime_(std::move(runtime)) {}
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;
  std::shared_ptr<platform::Runtime> platform_runtime() override;

 private:
  std::shared_ptr<platform::Runtime> runtime_;
};

class YorvClientImpl {
 public:
  YorvClientImpl(std::string bucket, std::shared_ptr<YorvTransport> transport,
                 std::shared_ptr<const ConfigHolder> config, std::shared_ptr<AsyncRuntime> runtime,
                 Credentials credentials);

  const std::string& bucket() const noexcept { return bucket_; }
  const YorvTransport& transport() const noexcept { return *transport_; }
  const std::shared_ptr<const ConfigHolder>& config() const noexcept { return config_; }
  AsyncRuntime& runtime() const noexcept { return *runtime_; }
  std::shared_ptr<const Credentials> credentials() const { return credentials_.load(); }
  std::shared_ptr<const Signer> signer() const { return signer_.load(); }

  // BucketKey credentials stay BucketKey (the token is dropped); any other
  // kind becomes SecurityToken, also with an empty token. Always true.
  bool refresh_credentials(std::string ak, std::string sk, std::string security_token);

 private:
  std::string bucket_;
  std::shared_ptr<YorvTransport> transport_;
  std::shared_ptr<const ConfigHolder> config_;
  std::shared_ptr<AsyncRuntime> runtime_;
  std::atomic<std::shared_ptr<const Credentials>> credentials_;
  std::atomic<std::shared_ptr<const Signer>> signer_;
  // One refresh at a time: two at once could leave the keys of one with
  // the signer of the other.
  std::mutex refresh_mutex_;
};

class YorvClientBuilder {
 public:
  YorvClientBuilder& bucket(std::string bucket) {
    bucket_ = std::move(bucket);
    return *this;
  }
  YorvClientBuilder& config(ConfigHolder config) {
    config_ = std::move(config);
    return *this;
  }
  YorvClientBuilder& credentials(Credentials credentials) {
    credentials_ = std::move(credentials);
    return *this;
  }
  YorvClientBuilder& runtime(std::shared_ptr<AsyncRuntime> runtime) {
    runtime_ = std::move(runtime);
    return *this;
  }
  YorvClientBuilder& set_https(bool https) {
    config_.scheme = https ? "https" : "http";
    return *this;
  }
  YorvClientBuilder& discovery(DiscoveryOptions options) {
    discovery_ = std::move(options);
    return *this;
  }
  ConfigHolder& mutable_config() noexcept { return config_; }

  // Fails with "bucket not set", or the transport's error.
  asio::awaitable<Result<std::shared_ptr<YorvClientImpl>>> build();

 private:
  std::string bucket_;
  ConfigHolder config_;
  Credentials credentials_;
  std::shared_ptr<AsyncRuntime> runtime_;
  DiscoveryOptions discovery_;
};

}  // namespace qorvel_yorv_sdk
