/*
 * Supplies the credentials for requests and keeps them fresh. In keys mode a fixed provider
 * answers and can be swapped for one with new keys. In provider mode a background task asks the
 * caller's provider once per period and stores the answer in a shared cache, which requests read
 * first. Until that cache is filled, requests ask the provider themselves.
 */
#include "yorv_sdk/client/credentials.h"

#include "client/background_wait.h"
#include "platform/log/log.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {

namespace {

constexpr std::string_view kModule = "yorv_sdk::credentials";

asio::awaitable<void> refresh_loop(std::shared_ptr<std::atomic<bool>> closed,
                                   std::shared_ptr<AsyncRuntime> runtime,
                                   std::shared_ptr<CredentialsProvider> provider,
                                   std::shared_ptr<CredentialsCache> cache,
                                   platform::Receiver<std::monostate> shutdown) {
  while (!closed->load()) {
    // The wait comes before the first load, so the cache stays empty for one full period after the
    // start.
    if (co_await internal::sleep_or_shutdown(*runtime, shutdown, kCredentialsRefreshPeriod)) {
      co_return;
    }
    auto fresh = co_await provider->credentials(kCredentialsExpires);
    if (!fresh) {
      YORV_WARN(get_common_log_target(), kModule, "async load credentials error, {}",
                fresh.error().message);
      // A failed load leaves the cached value in place, and the next attempt comes after another
      // full period.
      continue;
    }
    // Taken only after the provider has answered, so a slow provider does not hold up requests
    // reading the cache.
    auto guard = co_await cache->lock.write();
    cache->value = std::move(*fresh);
  }
}

}  // namespace

// The requested lifetime is ignored, as fixed keys do not expire here.
asio::awaitable<platform::Result<CommonCredentials>> CommonCredentialsProvider::credentials(
    std::int64_t) {
  co_return credentials_;
}

platform::JoinHandle<void> async_refresh_credentials(std::shared_ptr<std::atomic<bool>> closed,
                                                     std::shared_ptr<AsyncRuntime> runtime,
                                                     std::shared_ptr<CredentialsProvider> provider,
                                                     std::shared_ptr<CredentialsCache> cache,
                                                     platform::Receiver<std::monostate> shutdown) {
  // The reference is taken first because runtime is moved in the call's own arguments. The object
  // stays alive, held by the coroutine.
  auto& spawner = *runtime;
  return spawner.spawn(refresh_loop(std::move(closed), std::move(runtime), std::move(provider),
                                    std::move(cache), std::move(shutdown)));
}

asio::awaitable<Result<CommonCredentials>> YorvClientImpl::load_credentials() const {
  // Only the provider-mode task ever fills the cache: keys mode skips the
  // lock on every attempt.
  if (!credentials_from_keys_) {
    // The guard lives only in this block, so the lock is not held during the provider call below.
    auto guard = co_await cached_credentials_->lock.read();
    if (cached_credentials_->value) co_return *cached_credentials_->value;
  }
  // A shared reference: a replacement meanwhile does not affect this load.
  std::shared_ptr<CredentialsProvider> provider = credentials_provider_.load();
  auto loaded = co_await provider->credentials(kCredentialsExpires);
  if (!loaded) {
    co_return client_error("load credentials error",
                           GenericError::default_error(std::move(loaded.error().message)));
  }
  co_return std::move(*loaded);
}

// Gives the keys without suspending; in provider mode there is no such shortcut and the result is
// empty.
std::optional<CommonCredentials> YorvClientImpl::key_credentials() const {
  if (!credentials_from_keys_) return std::nullopt;
  // Keys mode only ever installs a CommonCredentialsProvider (the builder,
  // refresh_credentials).
  const std::shared_ptr<CredentialsProvider> provider = credentials_provider_.load();
  return static_cast<const CommonCredentialsProvider&>(*provider).current();
}

// Returns false and changes nothing in provider mode. Otherwise a whole new provider is swapped in
// atomically, so a concurrent load sees either the old keys or the new ones, not a mixture.
bool YorvClientImpl::refresh_credentials(std::string access_key, std::string secret_key,
                                         std::string security_token) {
  if (!credentials_from_keys_) return false;
  credentials_provider_.store(std::make_shared<CommonCredentialsProvider>(
      CommonCredentials(std::move(access_key), std::move(secret_key), std::move(security_token))));
  return true;
}

}  // namespace yorv_sdk
