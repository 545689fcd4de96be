/*
 * Keeps outcome counters per address and, separately, a set of addresses that age out, each
 * guarded by its own mutex. Counting takes the lock exclusively because `stats_[addr]` may insert
 * an entry. The const readers share the lock and use find, so asking about an unknown address does
 * not add it.
 */
#include "qorvel_yorv_sdk/address/statsor.h"

#include <algorithm>
#include <mutex>

namespace qorvel_yorv_sdk {

void SafeAddrStatsor::init(const std::vector<SocketAddr>& addrs) {
  std::unique_lock lock(mutex_);
  stats_.clear();
  // The bare subscript creates a zeroed entry; a repeated address lands on the same one.
  for (const SocketAddr& addr : addrs) stats_[addr];
}

void SafeAddrStatsor::cnt(const SocketAddr& addr) {
  std::unique_lock lock(mutex_);
  ++stats_[addr].requests;
}

void SafeAddrStatsor::cnt_success(const SocketAddr& addr) {
  std::unique_lock lock(mutex_);
  AddrStats& stats = stats_[addr];
  ++stats.successes;
  stats.consecutive_failures = 0;
}

std::uint32_t SafeAddrStatsor::cnt_fail(const SocketAddr& addr) {
  std::unique_lock lock(mutex_);
  AddrStats& stats = stats_[addr];
  ++stats.failures;
  // Returns the streak including this failure; one success sets it back to 0.
  return ++stats.consecutive_failures;
}

std::uint32_t SafeAddrStatsor::success_ratio(const SocketAddr& addr) const {
  std::shared_lock lock(mutex_);
  const auto found = stats_.find(addr);
  // Outcomes only: an attempt still running when the window closes, or
  // dropped, says nothing of the address.
  const std::uint64_t outcomes =
      found == stats_.end() ? 0 : found->second.successes + found->second.failures;
  if (outcomes == 0) return 100;
  const double ratio =
      static_cast<double>(found->second.successes) / static_cast<double>(outcomes) * 100.0;
  // The cast drops the fraction: 2 successes and 1 failure give 66.
  return static_cast<std::uint32_t>(std::clamp(ratio, 0.0, 4294967295.0));
}

void SafeAddrStatsor::start_window() {
  std::unique_lock lock(mutex_);
  // The failure streak is left alone, so it can run on across windows.
  for (auto& [addr, stats] : stats_) {
    stats.requests = 0;
    stats.successes = 0;
    stats.failures = 0;
  }
}

AddrStats SafeAddrStatsor::stats(const SocketAddr& addr) const {
  std::shared_lock lock(mutex_);
  const auto found = stats_.find(addr);
  return found == stats_.end() ? AddrStats{} : found->second;
}

void AddrDetector::insert(const SocketAddr& addr, platform::MonotonicTime now) {
  std::unique_lock lock(mutex_);
  // An address already present keeps its first time, so inserting it again does not prolong its
  // life.
  addrs_.try_emplace(addr, now);
}

std::vector<SocketAddr> AddrDetector::get_addr_list(platform::MonotonicTime now) {
  std::unique_lock lock(mutex_);
  std::vector<SocketAddr> live;
  for (auto it = addrs_.begin(); it != addrs_.end();) {
    // An entry exactly `expiry_` old is already dropped.
    if (now - it->second >= expiry_) {
      it = addrs_.erase(it);
    } else {
      live.push_back(it->first);
      ++it;
    }
  }
  return live;
}

}  // namespace qorvel_yorv_sdk
