#pragma once
// The SDK client and its builder.
//
// YorvClientBuilder collects settings; build() validates the configuration,
// builds the HTTP client (pool, timeouts, proxy, TLS, caching resolver),
// sets up the credentials and starts the background tasks. Every request
// of the client runs the attempt loop (attempt.h) against what build()
// put here. The client is shared by reference count and usable from any
// thread.
//
// Background tasks (the DNS cache refresh, the provider-mode credentials
// refresh) hold their own references to what they use and a receiver of
// the client's shutdown channel. shutdown() closes the channel and awaits
// them; destroying the client without shutdown() closes the channel too,
// and the tasks then end at their next wait without anyone waiting.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/sync/async_mutex.h"
#include "platform/sync/channel.h"
#include "platform/http/client.h"
#include "platform/sync/once_latch.h"
#include "platform/sync/rw_lock.h"
#include "platform/text/time.h"
#include "yorv_sdk/client/async_runtime.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/client/credentials.h"
#include "yorv_sdk/request/error.h"

namespace yorv_sdk {

struct GetBucketTypeOutput;  // bucket_records.h

// One bucket of the bucket-type cache (bucket_ops.h, get_bucket_type).
struct BucketTypeCacheEntry {
  std::string bucket_type;  // the answer's type text; empty when it named none
  platform::SystemTime valid_until;
  // The cached answer; null until a lookup of the bucket succeeded.
  std::shared_ptr<const GetBucketTypeOutput> output;
  // The latest lookup of the bucket: while it is not set, that lookup is
  // in flight and others wait for it instead of sending their own.
  std::shared_ptr<platform::OnceLatch> lookup;
};

class YorvClientImpl {
 public:
  YorvClientImpl() = default;
  YorvClientImpl(const YorvClientImpl&) = delete;
  YorvClientImpl& operator=(const YorvClientImpl&) = delete;
  // Sets the closed flag and closes the shutdown channel; does not wait.
  ~YorvClientImpl();

  // The configuration snapshot; never blocks.
  std::shared_ptr<const ConfigHolder> config() const { return config_holder_.load(); }
  const std::shared_ptr<platform::http::Client>& http_client() const noexcept {
    return http_client_;
  }
  const std::shared_ptr<AsyncRuntime>& runtime() const noexcept { return runtime_; }

  // The credentials for one request: the refresh task's cached answer in
  // provider mode once there is one, else the current provider's answer.
  // A provider failure is the client error "load credentials error".
  asio::awaitable<Result<CommonCredentials>> load_credentials() const;
  // What load_credentials gives in keys mode, without a wait: the keys
  // current now. Nothing in provider mode.
  std::optional<CommonCredentials> key_credentials() const;
  // Installs new keys for the requests that load credentials afterwards
  // (keys mode only); false in provider mode, where nothing changes.
  bool refresh_credentials(std::string access_key, std::string secret_key,
                           std::string security_token);
  bool credentials_from_keys() const noexcept { return credentials_from_keys_; }

  // Stops the background tasks and waits for them (a cycle under way
  // finishes first); later calls return at once. Requests still work
  // afterwards.
  asio::awaitable<void> shutdown();
  // The first steps of shutdown: sets the closed flag and wakes the
  // background tasks, without waiting for them.
  void begin_shutdown();
  bool is_closed() const noexcept { return closed_->load(); }

  // The bucket-type answers of HeadBucket, kept until their time passes.
  // The lock guards the map only; no request runs under it.
  platform::AsyncRwLock& bucket_type_cache_lock() const noexcept {
    return bucket_type_cache_lock_;
  }
  std::unordered_map<std::string, BucketTypeCacheEntry>& bucket_type_cache() const noexcept {
    return bucket_type_cache_;
  }

 private:
  friend class YorvClientBuilder;

  std::shared_ptr<platform::http::Client> http_client_;
  std::atomic<std::shared_ptr<const ConfigHolder>> config_holder_;
  std::atomic<std::shared_ptr<CredentialsProvider>> credentials_provider_;
  std::shared_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  // Nothing is ever sent; closing it wakes every background task.
  std::optional<platform::Sender<std::monostate>> shutdown_sender_;
  std::shared_ptr<CredentialsCache> cached_credentials_ = std::make_shared<CredentialsCache>();
  mutable platform::AsyncRwLock bucket_type_cache_lock_;
  mutable std::unordered_map<std::string, BucketTypeCacheEntry> bucket_type_cache_;
  platform::AsyncMutex background_tasks_lock_;
  std::optional<std::vector<platform::JoinHandle<void>>> background_tasks_;
  bool credentials_from_keys_ = true;
};

class YorvClientBuilder {
 public:
  YorvClientBuilder() = default;

  // Setters store their value unchanged; build() validates.
  YorvClientBuilder& ak(std::string value);
  YorvClientBuilder& sk(std::string value);
  YorvClientBuilder& security_token(std::string value);
  YorvClientBuilder& region(std::string value);
  YorvClientBuilder& endpoint(std::string value);
  YorvClientBuilder& control_endpoint(std::string value);
  // A ready provider: the keys above are then ignored (provider mode).
  YorvClientBuilder& credentials_provider(std::shared_ptr<CredentialsProvider> provider);
  // Default: a PlatformAsyncRuntime holding no runtime.
  YorvClientBuilder& runtime(std::shared_ptr<AsyncRuntime> runtime);
  // Every ConfigHolder setting except scheme, domain, port and user_agent,
  // which build() writes.
  ConfigHolder& config() noexcept { return config_; }
  // Replaces the whole map.
  YorvClientBuilder& user_agent_pairs(std::vector<std::pair<std::string, std::string>> pairs);

  // Must be called where the runtime can accept tasks. Nothing survives a
  // failure: a refresh task already started ends at its next wait.
  Result<std::shared_ptr<YorvClientImpl>> build() &&;

 private:
  std::string ak_;
  std::string sk_;
  std::string security_token_;
  std::string region_;
  std::string endpoint_;
  std::string control_endpoint_;
  std::shared_ptr<CredentialsProvider> credentials_provider_;
  ConfigHolder config_ = ConfigHolder::default_config();
  std::shared_ptr<AsyncRuntime> runtime_;
};

}  // namespace yorv_sdk
