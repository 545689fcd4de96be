#pragma once
// Credentials: an immutable, shared triple of texts, the providers that hand
// them out, and the background task that caches a provider's answer.
//
// A client runs in one of two modes, fixed at build: keys mode (the builder
// got access key, secret key and token; they can be replaced with
// YorvClientImpl::refresh_credentials) or provider mode (the builder got a
// ready provider; a background task asks it every 600 seconds and caches
// the answer for the requests).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/async.h"
#include "platform/sync/channel.h"
#include "platform/base/error.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/rw_lock.h"

namespace yorv_sdk {

class AsyncRuntime;

class CommonCredentials {
 public:
  CommonCredentials() : triple_(std::make_shared<Triple>()) {}
  // Stores the texts unchanged: empty keys mean unsigned requests.
  CommonCredentials(std::string access_key, std::string secret_key, std::string security_token)
      : triple_(std::make_shared<Triple>(
            Triple{std::move(access_key), std::move(secret_key), std::move(security_token)})) {}

  const std::string& access_key() const noexcept { return triple_->access_key; }
  const std::string& secret_key() const noexcept { return triple_->secret_key; }
  const std::string& security_token() const noexcept { return triple_->security_token; }

 private:
  struct Triple {
    std::string access_key;
    std::string secret_key;
    std::string security_token;
  };
  // Copies share the triple; it never changes, so a request that took the
  // credentials keeps a consistent set while they are replaced.
  std::shared_ptr<const Triple> triple_;
};

// Where a client gets its credentials from. A provider's failure is any
// error with a display text (the message).
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual asio::awaitable<platform::Result<CommonCredentials>> credentials(
      std::int64_t expires) = 0;
};

// Hands out the credentials it was made with; never fails.
class CommonCredentialsProvider : public CredentialsProvider {
 public:
  explicit CommonCredentialsProvider(CommonCredentials credentials)
      : credentials_(std::move(credentials)) {}
  asio::awaitable<platform::Result<CommonCredentials>> credentials(std::int64_t) override;
  const CommonCredentials& current() const noexcept { return credentials_; }

 private:
  CommonCredentials credentials_;
};

// The argument every caller passes to CredentialsProvider::credentials.
inline constexpr std::int64_t kCredentialsExpires = 36000;
// The period of the provider-mode refresh task.
inline constexpr std::chrono::seconds kCredentialsRefreshPeriod{600};

// The provider's last answer, written only by the refresh task.
struct CredentialsCache {
  platform::AsyncRwLock lock;
  std::optional<CommonCredentials> value;  // guarded by `lock`
};

// Starts the provider-mode refresh task on the runtime: every
// kCredentialsRefreshPeriod it asks `provider` and stores the answer in
// `cache`; a failure is logged as a warning and keeps the cached value. The
// task ends at the top of a cycle once `closed` is set, or as soon as the
// shutdown channel closes.
platform::JoinHandle<void> async_refresh_credentials(std::shared_ptr<std::atomic<bool>> closed,
                                                     std::shared_ptr<AsyncRuntime> runtime,
                                                     std::shared_ptr<CredentialsProvider> provider,
                                                     std::shared_ptr<CredentialsCache> cache,
                                                     platform::Receiver<std::monostate> shutdown);

}  // namespace yorv_sdk
