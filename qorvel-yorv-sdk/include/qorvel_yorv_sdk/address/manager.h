#pragma once
// The address manager of a client without a fixed endpoint: it finds the
// service's addresses through its discovery source, hands out one per
// attempt at random by weight, takes out an address after failures in a
// row, and at most every refresh interval resolves the list again,
// re-weighting each address by its success ratio since the last refresh and
// setting aside (for the quarantine time) those whose weight fell too low.
//
// It has no task of its own: all of its work happens inside the calls of
// the transport. Its blocking locks are never held across an await.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/async.h"
#include "qorvel_yorv_sdk/address/allocator.h"
#include "qorvel_yorv_sdk/address/statsor.h"
#include "qorvel_yorv_sdk/address/types.h"
#include "qorvel_yorv_sdk/request/error.h"

namespace qorvel_yorv_sdk {

struct AddrManagerSettings {
  std::chrono::nanoseconds refresh_interval = std::chrono::seconds(10);
  // How long an address set aside, or taken out for failures, stays away.
  std::chrono::nanoseconds quarantine_time = std::chrono::seconds(60);
  std::size_t min_addr_count = 1;
  std::uint32_t fail_threshold = 3;
  std::uint32_t low_weight_threshold = 5;
  std::uint32_t default_weight = 100;
};

// The endpoints of one agent answer for `name`; the address family text
// "v4", "v6" or "dual-stack" replaces the environment's, any other leaves it.
asio::awaitable<Result<std::vector<std::shared_ptr<const qorvel_sd::Endpoint>>>> consul_lookup(
    qorvel_sd::CachedClient& discovery, std::string name, std::string idc,
    std::optional<std::string> cluster, std::optional<std::string> addr_family);

class AddrManager {
 public:
  // Resolves the first list: its error, or "No addresses available" for an
  // empty one, fails the creation. The first weights are discovery's.
  static asio::awaitable<Result<std::shared_ptr<AddrManager>>> create(
      ServiceResolver resolver, AddrManagerSettings settings,
      std::shared_ptr<const qorvel_sd::Clock> clock = nullptr);

  // The address of the next attempt, after a refresh when one is due; none
  // when the list is empty. A failed refresh is logged and the list kept.
  asio::awaitable<std::optional<SocketAddr>> get_addr();
  // The attempt on `addr` got a (healthy) answer.
  void cnt_success(const SocketAddr& addr);
  // The attempt on `addr` failed; after fail_threshold in a row the
  // address leaves the list (never the last min_addr_count ones).
  void cnt_fail(const SocketAddr& addr);

  asio::awaitable<Result<std::vector<WeightedEndpoint>>> resolve_addresses() const;
  bool should_refresh() const;
  asio::awaitable<Result<void>> try_refresh();
  // The new list for the resolved addresses (also quarantines those set
  // aside); exposed for tests.
  std::vector<WeightedEndpoint> calculate_new_addr_list(
      const std::vector<WeightedEndpoint>& resolved);

  const SafeAddrAllocator& allocator() const noexcept { return allocator_; }
  SafeAddrStatsor& statsor() noexcept { return statsor_; }
  std::vector<SocketAddr> quarantined() const;
  std::vector<SocketAddr> failed();

  AddrManager(ServiceResolver resolver, AddrManagerSettings settings,
              std::shared_ptr<const qorvel_sd::Clock> clock, std::vector<WeightedEndpoint> first);

 private:
  ServiceResolver resolver_;
  AddrManagerSettings settings_;
  std::shared_ptr<const qorvel_sd::Clock> clock_;
  SafeAddrAllocator allocator_;
  SafeAddrStatsor statsor_;
  AddrDetector detector_;
  mutable std::mutex state_mutex_;
  std::map<SocketAddr, platform::MonotonicTime> quarantined_;
  platform::MonotonicTime last_refresh_;
};

}  // namespace qorvel_yorv_sdk
