/*
 * Keeps a weighted pool of a service's addresses and adapts it to how they answer. get_addr
 * refreshes the pool when that is due, then picks one address; the caller reports the outcome
 * through cnt_success or cnt_fail. A refresh resolves the service again, lowers the weight of
 * addresses with poor success ratios and quarantines the weakest, while repeated failures remove
 * an address between refreshes. The state mutex guards the refresh time and the quarantine map and
 * is not held across a suspension.
 */
#include "qorvel_yorv_sdk/address/manager.h"

#include <algorithm>
#include <set>

#include "platform/log/log.h"
#include "qorvel_yorv_sdk/vexo/vexo_task.h"

namespace qorvel_yorv_sdk {
namespace {

constexpr std::string_view kTarget = "qorvel_yorv_sdk::address::manager";

std::shared_ptr<qorvel_sd::CachedClient> discovery_of(const ServiceResolver& resolver) {
  return resolver.discovery ? resolver.discovery : qorvel_sd::CachedClient::process();
}

std::vector<WeightedEndpoint> weighted(
    const std::vector<std::shared_ptr<const qorvel_sd::Endpoint>>& endpoints) {
  std::vector<WeightedEndpoint> list;
  list.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) list.push_back(WeightedEndpoint::from_consul(endpoint));
  return list;
}

}  // namespace

asio::awaitable<Result<std::vector<WeightedEndpoint>>> resolve_service(
    const ServiceResolver& resolver);

// An empty idc or cluster is left out of the query instead of being sent as an empty filter. The
// client is taken by reference, so the caller must keep it alive until the lookup ends.
asio::awaitable<Result<std::vector<std::shared_ptr<const qorvel_sd::Endpoint>>>> consul_lookup(
    qorvel_sd::CachedClient& discovery, std::string name, std::string idc,
    std::optional<std::string> cluster, std::optional<std::string> addr_family) {
  qorvel_sd::Query query;
  query.name = std::move(name);
  if (!idc.empty()) query.idc = std::move(idc);
  if (cluster && !cluster->empty()) query.cluster = std::move(cluster);
  if (addr_family) query.addr_family = qorvel_sd::addr_family_from(*addr_family);
  qorvel_sd::LookupResult answer = co_await discovery.lookup(std::move(query));
  if (!answer) co_return client_error(answer.error().display());
  co_return (*answer)->endpoints;
}

// The list is copied into the allocator because the body still reads it to register the addresses
// for statistics. The refresh time starts at now, as the list has just been resolved.
AddrManager::AddrManager(ServiceResolver resolver, AddrManagerSettings settings,
                         std::shared_ptr<const qorvel_sd::Clock> clock,
                         std::vector<WeightedEndpoint> first)
    : resolver_(std::move(resolver)),
      settings_(settings),
      clock_(clock ? std::move(clock) : qorvel_sd::steady_clock()),
      allocator_(first, settings.min_addr_count),
      detector_(settings.quarantine_time),
      last_refresh_(clock_->now()) {
  std::vector<SocketAddr> addrs;
  addrs.reserve(first.size());
  for (const WeightedEndpoint& endpoint : first) addrs.push_back(endpoint.addr);
  statsor_.init(addrs);
}

// Fails when the first lookup fails or finds nothing, so a manager starts with at least one
// address. These first entries keep the weights they were resolved with; success ratios count only
// from the first refresh on.
asio::awaitable<Result<std::shared_ptr<AddrManager>>> AddrManager::create(
    ServiceResolver resolver, AddrManagerSettings settings,
    std::shared_ptr<const qorvel_sd::Clock> clock) {
  Result<std::vector<WeightedEndpoint>> first = co_await resolve_service(resolver);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (first->empty()) co_return client_error("No addresses available");
  auto manager = std::make_shared<AddrManager>(std::move(resolver), settings, std::move(clock),
                                               std::move(*first));
  co_return manager;
}

asio::awaitable<Result<std::vector<WeightedEndpoint>>> AddrManager::resolve_addresses() const {
  return resolve_service(resolver_);
}

asio::awaitable<Result<std::vector<WeightedEndpoint>>> resolve_service(
    const ServiceResolver& resolver) {
  if (const auto* fixed = std::get_if<ServiceResolver::Static>(&resolver.source)) {
    std::vector<WeightedEndpoint> list;
    // Fixed addresses have no discovery endpoint behind them, and equal weights give them equal
    // odds.
    for (const SocketAddr& addr : fixed->addrs) list.push_back({addr, nullptr, 100});
    co_return list;
  }
  // Held in this coroutine's frame, since consul_lookup uses the client by reference while
  // suspended.
  const std::shared_ptr<qorvel_sd::CachedClient> discovery = discovery_of(resolver);
  if (const auto* lookup = std::get_if<ServiceResolver::Discovery>(&resolver.source)) {
    auto endpoints = co_await consul_lookup(*discovery, lookup->service_name,
                                            lookup->idc.value_or(std::string()), lookup->cluster,
                                            lookup->addr_family);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    co_return weighted(*endpoints);
  }
  const auto& vexo = std::get<ServiceResolver::Vexo>(resolver.source);
  // The naming service only says which name, idc and cluster to use; the addresses still come from
  // the discovery lookup below. An entry without a name falls back to the configured service name.
  QuibEntry entry = co_await vexo.task->allocate();
  std::string name = entry.quib.empty() ? vexo.task->default_service_name() : entry.quib;
  std::optional<std::string> cluster;
  if (!entry.cluster.empty()) cluster = entry.cluster;
  std::optional<std::string> family;
  if (!vexo.task->addr_family().empty()) family = vexo.task->addr_family();
  auto endpoints = co_await consul_lookup(*discovery, std::move(name), std::move(entry.idc),
                                          std::move(cluster), std::move(family));
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  co_return weighted(*endpoints);
}

bool AddrManager::should_refresh() const {
  std::lock_guard lock(state_mutex_);
  if (clock_->now() - last_refresh_ > settings_.refresh_interval) return true;
  return allocator_.is_empty();
}

// Checks again under the lock, because another call may have refreshed since should_refresh
// looked. The refresh time moves only on success: after a failed or empty lookup the old list
// stays in use and the refresh stays due.
asio::awaitable<Result<void>> AddrManager::try_refresh() {
  {
    std::lock_guard lock(state_mutex_);
    if (clock_->now() - last_refresh_ < settings_.refresh_interval && !allocator_.is_empty()) {
      co_return Result<void>();
    }
  }
  Result<std::vector<WeightedEndpoint>> resolved = co_await resolve_addresses();
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (resolved->empty()) co_return client_error("No addresses available after refresh");
  // Takes the state mutex itself, so it must be called without it. It also reads the success
  // ratios, hence its place before the new statistics window starts.
  std::vector<WeightedEndpoint> list = calculate_new_addr_list(*resolved);
  allocator_.update(std::move(list));
  statsor_.start_window();
  std::lock_guard lock(state_mutex_);
  last_refresh_ = clock_->now();
  co_return Result<void>();
}

// Builds the next pool from the resolved addresses: quarantined ones are skipped, the others are
// weighted by their success ratio, and those under the low-weight threshold are set aside. If too
// few remain, the best of those set aside return; the rest go into quarantine.
std::vector<WeightedEndpoint> AddrManager::calculate_new_addr_list(
    const std::vector<WeightedEndpoint>& resolved) {
  std::lock_guard lock(state_mutex_);
  const platform::MonotonicTime now = clock_->now();
  std::erase_if(quarantined_,
                [&](const auto& entry) { return now - entry.second >= settings_.quarantine_time; });
  std::map<SocketAddr, std::uint32_t> old;
  for (const WeightedEndpoint& endpoint : allocator_.get_addr_list()) {
    old.insert_or_assign(endpoint.addr, endpoint.weight);
  }
  const std::vector<SocketAddr> failed_list = detector_.get_addr_list(now);
  const std::set<SocketAddr> failed(failed_list.begin(), failed_list.end());
  const std::size_t quarter = resolved.size() / 4;
  std::vector<WeightedEndpoint> kept;
  std::vector<WeightedEndpoint> set_aside;
  for (const WeightedEndpoint& endpoint : resolved) {
    if (quarantined_.contains(endpoint.addr)) continue;
    if (failed.contains(endpoint.addr) && kept.size() < quarter) continue;
    std::uint32_t weight = settings_.default_weight;
    // Only addresses still in the pool carry their weight over, and reductions add up: weight 100
    // at ratio 60 becomes 60, then at ratio 50 becomes 30. A ratio of 100 restores the default
    // weight at once.
    if (const auto found = old.find(endpoint.addr); found != old.end()) {
      const std::uint32_t ratio = statsor_.success_ratio(endpoint.addr);
      if (ratio != 100) weight = found->second * ratio / 100;  // unsigned: wraps
    }
    WeightedEndpoint entry = endpoint;
    entry.weight = weight;
    (weight < settings_.low_weight_threshold ? set_aside : kept).push_back(std::move(entry));
  }
  // Aims to keep at least half of the resolved addresses, taking back the heaviest first. With 8
  // resolved, 2 kept and 5 set aside, 2 return and 3 are quarantined. Addresses skipped above
  // count as resolved but cannot return here, so the half may not be reached.
  if (kept.size() * 2 < resolved.size()) {
    std::stable_sort(
        set_aside.begin(), set_aside.end(),
        [](const WeightedEndpoint& a, const WeightedEndpoint& b) { return a.weight > b.weight; });
    std::size_t moved = 0;
    while (moved < set_aside.size() && kept.size() * 2 < resolved.size()) {
      kept.push_back(std::move(set_aside[moved++]));
    }
    // Drops the entries taken back, or the loop below would quarantine addresses that are in the
    // new pool.
    set_aside.erase(set_aside.begin(), set_aside.begin() + static_cast<std::ptrdiff_t>(moved));
  }
  for (const WeightedEndpoint& endpoint : set_aside)
    quarantined_.insert_or_assign(endpoint.addr, now);
  // A listed address of weight 0 is never picked: taken back as one of the
  // last ones, it would fail every request until the next refresh.
  for (WeightedEndpoint& endpoint : kept)
    endpoint.weight = std::max<std::uint32_t>(endpoint.weight, 1);
  return kept;
}

// A failed refresh is only logged, and the pick goes on with the list at hand. None is returned
// when the allocator has nothing to pick.
asio::awaitable<std::optional<SocketAddr>> AddrManager::get_addr() {
  if (should_refresh()) {
    if (Result<void> refreshed = co_await try_refresh(); !refreshed) {
      YORV_WARN(kTarget, kTarget, "Failed to refresh addresses: {}", refreshed.error().to_string());
    }
  }
  std::optional<WeightedEndpoint> picked = allocator_.get_one_addr();
  if (!picked) co_return std::nullopt;
  statsor_.cnt(picked->addr);
  co_return picked->addr;
}

void AddrManager::cnt_success(const SocketAddr& addr) {
  statsor_.cnt_success(addr);
}

// An address is recorded as failed only if this call removed it. When the pool is already at its
// minimum size, or another call removed the address first, rm_one_addr gives false and the
// detector is left alone.
void AddrManager::cnt_fail(const SocketAddr& addr) {
  const std::uint32_t count = statsor_.cnt_fail(addr);
  if (count < settings_.fail_threshold) return;
  YORV_DEBUG(kTarget, kTarget, "Address {} failed {} times, removing from pool",
             socket_addr_text(addr), count);
  if (allocator_.rm_one_addr(addr)) detector_.insert(addr, clock_->now());
}

// Expired entries are erased only during a refresh, so the list may still name addresses whose
// quarantine time has passed.
std::vector<SocketAddr> AddrManager::quarantined() const {
  std::lock_guard lock(state_mutex_);
  std::vector<SocketAddr> out;
  for (const auto& [addr, since] : quarantined_) out.push_back(addr);
  return out;
}

std::vector<SocketAddr> AddrManager::failed() {
  return detector_.get_addr_list(clock_->now());
}

}  // namespace qorvel_yorv_sdk
