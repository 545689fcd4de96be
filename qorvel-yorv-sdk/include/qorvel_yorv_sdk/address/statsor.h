#pragma once
// Per-address request counters and the failure set of an address manager.
//
// The counters the re-weighting reads cover the attempts since the last
// refresh (the manager starts a new window after each one), so that an
// address that stays healthy is back at full weight at the next refresh
// whatever failed long ago; the count of failures in a row lives across
// windows.
#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

#include "platform/text/time.h"
#include "qorvel_yorv_sdk/address/types.h"

namespace qorvel_yorv_sdk {

struct AddrStats {
  std::uint64_t requests = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::uint32_t consecutive_failures = 0;

  friend bool operator==(const AddrStats&, const AddrStats&) = default;
};

class SafeAddrStatsor {
 public:
  // Empties the table, then gives each address zero counters.
  void init(const std::vector<SocketAddr>& addrs);
  void cnt(const SocketAddr& addr);
  void cnt_success(const SocketAddr& addr);
  // The new count of failures in a row.
  std::uint32_t cnt_fail(const SocketAddr& addr);
  // Successes per outcome in whole percent (successes / (successes +
  // failures) * 100, truncated); 100 for an address without outcomes.
  std::uint32_t success_ratio(const SocketAddr& addr) const;
  // Starts a new window: requests, successes and failures back to 0.
  void start_window();
  AddrStats stats(const SocketAddr& addr) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<SocketAddr, AddrStats> stats_;
};

// Addresses taken out of the list after failures in a row, each kept for
// `expiry` after it was added, so that an address that failed during an
// outage returns once discovery keeps reporting it.
class AddrDetector {
 public:
  explicit AddrDetector(std::chrono::nanoseconds expiry) : expiry_(expiry) {}

  void insert(const SocketAddr& addr, platform::MonotonicTime now);
  // The members added less than `expiry` before `now`; older ones leave.
  std::vector<SocketAddr> get_addr_list(platform::MonotonicTime now);

 private:
  std::chrono::nanoseconds expiry_;
  mutable std::shared_mutex mutex_;
  std::map<SocketAddr, platform::MonotonicTime> addrs_;
};

}  // namespace qorvel_yorv_sdk
