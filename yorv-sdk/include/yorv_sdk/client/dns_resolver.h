#pragma once
// The SDK client's caching DNS resolver.
//
// One cache entry per host name: the addresses found and an expiry time
// (dns_cache_time plus 0 to 4 random minutes after the resolution, so that
// entries made together do not expire together). A usable entry answers at
// once, its addresses in a fresh random order each time; a missing or stale
// one is resolved through the system lookup. The first answer after a
// lookup keeps the lookup's order.
//
// Lookups of a missing host run without any lock of the cache, so one slow
// lookup never holds up answers for other hosts; concurrent misses of the
// same host share one lookup. The lookup runs as a task of its own and
// fills the cache even when the caller that started it gives up.
//
// "localhost" and the names under ".localhost" answer with the loopback
// addresses without asking the system and without caching (RFC 6761).
//
// With the refresh switch on, a background task re-resolves every host
// resolved more than a second before each 30-second cycle. A failed refresh
// is logged as a warning and marks the entry, which then stays in use past
// its expiry until a lookup succeeds again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/runtime/async.h"
#include "platform/sync/channel.h"
#include "platform/http/resolver.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/rw_lock.h"
#include "platform/text/time.h"
#include "yorv_sdk/client/async_runtime.h"
#include "yorv_sdk/request/error.h"

namespace yorv_sdk {

using SocketAddress = asio::ip::tcp::endpoint;

// One resolution of a host; never changed once published.
struct DnsCacheItem {
  std::string host;
  std::vector<SocketAddress> addrs;  // in the lookup's order, each with the resolver's port
  platform::SystemTime expire_time;
  platform::SystemTime resolve_time;
  bool refresh_failed = false;  // the last background refresh failed

  // Answers may come from this item at `now` (an expiry equal to now is
  // still fresh).
  bool is_usable(platform::SystemTime now) const noexcept {
    return !addrs.empty() && (expire_time >= now || refresh_failed);
  }
};

// Seams for tests; empty members take the real thing.
struct DnsResolverOptions {
  // Asked on misses and refreshes; default: platform::http::system_resolver().
  std::shared_ptr<platform::http::Resolver> system_lookup;
  // Default: platform::now_utc.
  std::function<platform::SystemTime()> clock;
};

// The period of the background refresh.
inline constexpr std::chrono::seconds kDnsRefreshPeriod{30};

class InternalDnsResolver final : public platform::http::Resolver,
                                  public std::enable_shared_from_this<InternalDnsResolver> {
 public:
  struct Created {
    std::shared_ptr<InternalDnsResolver> resolver;
    // The refresh task, when the switch is on.
    std::optional<platform::JoinHandle<void>> refresh_task;
  };

  // `dns_cache_time` in minutes (1 or more); `port` goes into every
  // address. The refresh task ends at the top of a cycle once `closed` is
  // set, or as soon as the shutdown channel closes.
  static Created create(std::shared_ptr<AsyncRuntime> runtime, std::int64_t dns_cache_time,
                        bool async_refresh, std::uint16_t port,
                        std::shared_ptr<std::atomic<bool>> closed,
                        platform::Receiver<std::monostate> shutdown,
                        DnsResolverOptions options = {});

  // The HTTP client's entry point: the addresses of resolve_addresses; a
  // failure carries the SDK error's message.
  asio::awaitable<platform::Result<std::vector<asio::ip::address>>> resolve(
      std::string host) override;
  // Localhost names and hosts whose cache entry is usable, when the cache
  // is not being written.
  std::optional<platform::Result<std::vector<asio::ip::address>>> resolve_now(
      const std::string& host) override;

  // The socket addresses of `host`. Failures are the client errors
  // "resolve from {host} is failed, {lookup's text}" and
  // "resolve from {host} is empty"; nothing is cached then.
  asio::awaitable<Result<std::vector<SocketAddress>>> resolve_addresses(std::string host);

  // The current cache entry of `host`, if any (for inspection).
  asio::awaitable<std::shared_ptr<const DnsCacheItem>> cached_item(std::string host);

  std::uint16_t port() const noexcept { return port_; }

  // The addresses in a uniformly random order (Fisher-Yates with the
  // thread's generator).
  static std::vector<SocketAddress> shuffle(std::vector<SocketAddress> addrs);

  // Use create().
  InternalDnsResolver(std::int64_t dns_cache_time, std::uint16_t port, DnsResolverOptions options);

 private:
  // The current item of one host, swapped whole; readers never lock it.
  struct Slot {
    explicit Slot(std::shared_ptr<const DnsCacheItem> first) : item(std::move(first)) {}
    std::atomic<std::shared_ptr<const DnsCacheItem>> item;
  };
  struct PendingLookup;

  asio::awaitable<std::shared_ptr<const DnsCacheItem>> usable_item(const std::string& host);
  // The tasks take the resolver by shared reference: they may start after
  // every other owner let go of it.
  static asio::awaitable<void> run_lookup(std::shared_ptr<InternalDnsResolver> self,
                                          std::string host, std::shared_ptr<PendingLookup> pending);
  static asio::awaitable<void> refresh_loop(std::shared_ptr<InternalDnsResolver> self,
                                            std::shared_ptr<AsyncRuntime> runtime,
                                            std::shared_ptr<std::atomic<bool>> closed,
                                            platform::Receiver<std::monostate> shutdown);
  asio::awaitable<void> refresh_slot(Slot& slot);
  std::vector<SocketAddress> with_port(const std::vector<asio::ip::address>& addresses) const;
  platform::SystemTime next_expiry(platform::SystemTime now) const;

  const std::int64_t dns_cache_time_;
  const std::uint16_t port_;
  const std::shared_ptr<platform::http::Resolver> system_lookup_;
  const std::function<platform::SystemTime()> clock_;

  platform::AsyncRwLock cache_lock_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> cache_;  // guarded by cache_lock_

  std::mutex pending_mutex_;
  std::unordered_map<std::string, std::shared_ptr<PendingLookup>> pending_;
};

}  // namespace yorv_sdk
