/*
 * Resolves host names for the HTTP client and caches the answers for the configured minutes plus
 * some jitter. A request tries the cache first, then joins or starts the one pending lookup for
 * its host, which fills the cache and wakes its waiters. An optional background task renews cached
 * entries. The pending map is guarded by a mutex that is not held across a suspension, the cache
 * map by an async read-write lock; each slot's item is constant and swapped atomically, so
 * renewing one needs no write lock.
 */
#include "yorv_sdk/client/dns_resolver.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/background_wait.h"
#include "platform/log/log.h"
#include "platform/sync/once_latch.h"
#include "platform/text/random.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {

namespace {

constexpr std::string_view kModule = "yorv_sdk::dns";
// Lifetimes beyond a century are not what the setting is for; the bound
// keeps every expiry representable.
constexpr std::int64_t kMaxCacheMinutes = 100LL * 365 * 24 * 60;
// Extra whole minutes, drawn anew per resolution, spread expiries apart.
constexpr std::uint64_t kMaxJitterMinutes = 4;
// Hosts resolved this recently are left out of a refresh cycle.
constexpr std::chrono::milliseconds kRecentResolution{1000};

using Lookup = Result<std::vector<SocketAddress>>;

YorvError lookup_failed(const std::string& host, const std::string& reason) {
  return YorvError::client_error(fmt::format("resolve from {} is failed, {}", host, reason));
}

}  // namespace

// The meeting point of all requests waiting for the same host. It is shared by pointer, so it
// outlives its entry in the pending map.
struct InternalDnsResolver::PendingLookup {
  platform::OnceLatch done;
  // Written once, before `done` is set.
  std::optional<Lookup> outcome;
  bool from_cache = false;  // another lookup had filled the cache meanwhile
};

// The cache time is in minutes and clamped to between 0 and a hundred years. Lookup function and
// clock can be supplied through the options; otherwise the system's are used.
InternalDnsResolver::InternalDnsResolver(std::int64_t dns_cache_time, std::uint16_t port,
                                         DnsResolverOptions options)
    : dns_cache_time_(std::clamp<std::int64_t>(dns_cache_time, 0, kMaxCacheMinutes)),
      port_(port),
      system_lookup_(options.system_lookup ? std::move(options.system_lookup)
                                           : platform::http::system_resolver()),
      clock_(options.clock ? std::move(options.clock)
                           : std::function<platform::SystemTime()>(platform::now_utc)) {}

// Makes the resolver and, if asked, its refresh task, whose handle goes back to the caller to be
// joined. The task holds the resolver by shared pointer, so it can safely finish after its other
// owners are gone.
InternalDnsResolver::Created InternalDnsResolver::create(
    std::shared_ptr<AsyncRuntime> runtime, std::int64_t dns_cache_time, bool async_refresh,
    std::uint16_t port, std::shared_ptr<std::atomic<bool>> closed,
    platform::Receiver<std::monostate> shutdown, DnsResolverOptions options) {
  Created created{std::make_shared<InternalDnsResolver>(dns_cache_time, port, std::move(options)),
                  std::nullopt};
  if (async_refresh) {
    auto& spawner = *runtime;
    created.refresh_task = spawner.spawn(
        refresh_loop(created.resolver, std::move(runtime), std::move(closed), std::move(shutdown)));
  }
  return created;
}

// The HTTP client's entry point: it drops the ports and turns the SDK error into a platform one.
asio::awaitable<platform::Result<std::vector<asio::ip::address>>> InternalDnsResolver::resolve(
    std::string host) {
  auto found = co_await resolve_addresses(std::move(host));
  if (!found) co_return platform::make_error(platform::Errc::io, found.error().message());
  std::vector<asio::ip::address> addresses;
  addresses.reserve(found->size());
  for (const auto& address : *found) addresses.push_back(address.address());
  co_return addresses;
}

// The answer for callers that cannot wait. An empty optional is not a failure; it means that the
// host has to go through resolve.
std::optional<platform::Result<std::vector<asio::ip::address>>> InternalDnsResolver::resolve_now(
    const std::string& host) {
  std::vector<asio::ip::address> addresses;
  if (platform::http::is_localhost_name(host)) {
    addresses = {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    return addresses;
  }
  std::vector<SocketAddress> found;
  {
    std::optional<platform::AsyncRwLock::ReadGuard> guard = cache_lock_.try_read();
    // A writer holding the lock counts as a miss, since waiting for it would mean suspending.
    if (!guard) return std::nullopt;
    auto it = cache_.find(host);
    if (it == cache_.end()) return std::nullopt;
    auto item = it->second->item.load();
    if (!item->is_usable(clock_())) return std::nullopt;
    // Copied while the guard is held; the conversion below then runs without the lock.
    found = shuffle(item->addrs);
  }
  addresses.reserve(found.size());
  for (const auto& address : found) addresses.push_back(address.address());
  return addresses;
}

// Localhost names are answered with both loopback addresses and touch neither cache nor system.
// For others, concurrent misses of one host share a single system lookup.
asio::awaitable<Result<std::vector<SocketAddress>>> InternalDnsResolver::resolve_addresses(
    std::string host) {
  if (platform::http::is_localhost_name(host)) {
    co_return std::vector<SocketAddress>{{asio::ip::address_v4::loopback(), port_},
                                         {asio::ip::address_v6::loopback(), port_}};
  }
  auto self = shared_from_this();
  if (auto item = co_await usable_item(host)) co_return shuffle(item->addrs);

  // A miss: join the lookup of this host under way, or start one.
  std::shared_ptr<PendingLookup> pending;
  bool started_here = false;
  {
    std::lock_guard lock(pending_mutex_);
    // Indexing creates an empty entry for a new host, so a null pointer means that nobody is
    // looking it up yet. Finding and filling it under one lock is what makes exactly one request
    // the starter.
    auto& entry = pending_[host];
    if (!entry) {
      entry = std::make_shared<PendingLookup>();
      started_here = true;
    }
    pending = entry;
  }
  if (started_here) {
    auto executor = co_await asio::this_coro::executor;
    // Runs as a coroutine of its own, so that the lookup is not tied to the request that started
    // it and the other waiters still get their answer. It holds self, which keeps the resolver
    // alive.
    asio::co_spawn(executor, run_lookup(self, host, pending), asio::detached);
  }
  co_await pending->done.wait();

  // Readable without a lock, because the outcome is written before the latch is set and not
  // changed afterwards. It is copied and not moved below, since other waiters read it too.
  const Lookup& outcome = *pending->outcome;
  if (!outcome) co_return std::unexpected(outcome.error());
  // The first answer after a lookup keeps the lookup's order.
  if (started_here && !pending->from_cache) co_return *outcome;
  co_return shuffle(*outcome);
}

// Does the one lookup for all waiters. Every way out goes through Finish, so the branches only
// have to set the outcome.
asio::awaitable<void> InternalDnsResolver::run_lookup(std::shared_ptr<InternalDnsResolver> self,
                                                      std::string host,
                                                      std::shared_ptr<PendingLookup> pending) {
  // Whatever happens to this task, the waiters get an answer and the host
  // leaves the pending map, so that the next miss looks it up again.
  struct Finish {
    InternalDnsResolver* resolver;
    const std::string& host;
    const std::shared_ptr<PendingLookup>& pending;
    ~Finish() {
      {
        std::lock_guard lock(resolver->pending_mutex_);
        auto it = resolver->pending_.find(host);
        // The pointer comparison makes sure that only this lookup's entry is removed, not a later
        // one for the same host.
        if (it != resolver->pending_.end() && it->second == pending) resolver->pending_.erase(it);
      }
      // Still empty only if the coroutine ended early, by an exception or by being destroyed. The
      // waiters read the outcome without testing for it, so it must be filled before the latch is
      // set.
      if (!pending->outcome) pending->outcome = std::unexpected(lookup_failed(host, "interrupted"));
      pending->done.set();
    }
  } finish{self.get(), host, pending};

  // Another lookup may have filled the entry since the caller looked.
  if (auto item = co_await self->usable_item(host)) {
    pending->from_cache = true;
    pending->outcome = item->addrs;
    co_return;
  }
  auto found = co_await self->system_lookup_->resolve(host);
  if (!found) {
    pending->outcome = std::unexpected(lookup_failed(host, found.error().message));
    co_return;
  }
  if (found->empty()) {
    // An empty answer is treated as a failure and not cached, so the next request tries again.
    pending->outcome =
        std::unexpected(YorvError::client_error(fmt::format("resolve from {} is empty", host)));
    co_return;
  }
  auto addrs = self->with_port(*found);
  const auto now = self->clock_();
  auto item = std::make_shared<const DnsCacheItem>(
      DnsCacheItem{host, addrs, self->next_expiry(now), now, false});
  {
    auto guard = co_await self->cache_lock_.write();
    // Puts in a new slot instead of writing to the old one. A refresh still working on the old
    // slot then writes there and cannot overwrite this newer answer.
    self->cache_[host] = std::make_shared<Slot>(std::move(item));
  }
  pending->outcome = std::move(addrs);
}

// Returns null both for an unknown host and for an entry that can no longer be used; the caller
// treats the two alike. The item is shared and constant, so it remains valid after the guard is
// released.
asio::awaitable<std::shared_ptr<const DnsCacheItem>> InternalDnsResolver::usable_item(
    const std::string& host) {
  auto guard = co_await cache_lock_.read();
  auto it = cache_.find(host);
  if (it == cache_.end()) co_return nullptr;
  auto item = it->second->item.load();
  if (!item->is_usable(clock_())) co_return nullptr;
  co_return item;
}

// Unlike usable_item, this returns the entry even when it is no longer usable.
asio::awaitable<std::shared_ptr<const DnsCacheItem>> InternalDnsResolver::cached_item(
    std::string host) {
  auto guard = co_await cache_lock_.read();
  auto it = cache_.find(host);
  if (it == cache_.end()) co_return nullptr;
  co_return it->second->item.load();
}

// Waits first, then renews every host cached at that moment. Hosts added during a cycle are left
// for the next one.
asio::awaitable<void> InternalDnsResolver::refresh_loop(
    std::shared_ptr<InternalDnsResolver> self, std::shared_ptr<AsyncRuntime> runtime,
    std::shared_ptr<std::atomic<bool>> closed, platform::Receiver<std::monostate> shutdown) {
  while (!closed->load()) {
    if (co_await internal::sleep_or_shutdown(*runtime, shutdown, kDnsRefreshPeriod)) co_return;
    std::vector<std::shared_ptr<Slot>> slots;
    {
      auto guard = co_await self->cache_lock_.read();
      slots.reserve(self->cache_.size());
      // Copies the slot pointers so that the lock is free during the slow lookups; the pointers
      // keep slots alive even if the map replaces them.
      for (const auto& [host, slot] : self->cache_) slots.push_back(slot);
    }
    for (const auto& slot : slots) co_await self->refresh_slot(*slot);
  }
}

// Renews one entry and publishes the result by swapping the item, so readers see either the old
// one or the new one whole.
asio::awaitable<void> InternalDnsResolver::refresh_slot(Slot& slot) {
  auto item = slot.item.load();
  const auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - item->resolve_time);
  // An entry exactly 1000 ms old is still skipped; one of 1001 ms is looked up again.
  if (age <= kRecentResolution) co_return;

  auto found = co_await system_lookup_->resolve(item->host);
  if (found && !found->empty()) {
    const auto now = clock_();
    slot.item.store(std::make_shared<const DnsCacheItem>(
        DnsCacheItem{item->host, with_port(*found), next_expiry(now), now, false}));
    co_return;
  }
  if (!found) {
    YORV_WARN(get_common_log_target(), kModule, "async resolve from {} is failed, {}", item->host,
              found.error().message);
  } else {
    YORV_WARN(get_common_log_target(), kModule, "async resolve from {} is empty", item->host);
  }
  // On failure the addresses, expiry and resolve time stay as they were and only the flag changes.
  // The published item is constant, so the flag is set on a copy.
  auto kept = std::make_shared<DnsCacheItem>(*item);
  kept->refresh_failed = true;
  slot.item.store(std::move(kept));
}

std::vector<SocketAddress> InternalDnsResolver::with_port(
    const std::vector<asio::ip::address>& addresses) const {
  std::vector<SocketAddress> addrs;
  addrs.reserve(addresses.size());
  for (const auto& address : addresses) {
    if (address.is_v6()) {
      // Flow label and scope stay 0.
      addrs.emplace_back(asio::ip::address_v6(address.to_v6().to_bytes()), port_);
    } else {
      addrs.emplace_back(address, port_);
    }
  }
  return addrs;
}

// Entries resolved together should not all expire together. With a cache time of 15 and a draw of
// 3, the entry lasts 18 minutes.
platform::SystemTime InternalDnsResolver::next_expiry(platform::SystemTime now) const {
  const auto jitter = static_cast<std::int64_t>(platform::random_range(0, kMaxJitterMinutes));
  return now + std::chrono::minutes(dns_cache_time_ + jitter);
}

// Spreads connections over a host's addresses. It works on its own copy, so the cached order is
// unaffected. With three addresses, index 2 is swapped with one of 0 to 2, then index 1 with 0 or
// 1; lists of none or one skip the loop.
std::vector<SocketAddress> InternalDnsResolver::shuffle(std::vector<SocketAddress> addrs) {
  for (std::size_t i = addrs.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(platform::random_range(0, i - 1));
    std::swap(addrs[i - 1], addrs[j]);
  }
  return addrs;
}

}  // namespace yorv_sdk
