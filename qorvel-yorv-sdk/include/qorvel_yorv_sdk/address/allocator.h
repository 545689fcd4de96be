#pragma once
// The weighted address list of an address manager: a pick draws one entry
// at random with probability weight / total; an entry of weight 0 is never
// picked. Every operation holds the list's reader-writer lock for its own
// duration only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "qorvel_yorv_sdk/address/types.h"

namespace qorvel_yorv_sdk {

class SafeAddrAllocator {
 public:
  // `min_addr_count`: removal never leaves fewer entries.
  SafeAddrAllocator(std::vector<WeightedEndpoint> list, std::size_t min_addr_count);

  std::optional<WeightedEndpoint> get_one_addr() const;
  // The entry whose cumulative weight first exceeds `draw` (below the
  // total); none when the list is empty or weighs nothing.
  std::optional<WeightedEndpoint> pick(std::uint64_t draw) const;
  std::vector<WeightedEndpoint> get_addr_list() const;
  // Replaces the list with `list` in a random order.
  void update(std::vector<WeightedEndpoint> list);
  bool is_empty() const;
  // Removes the first entry of `addr`, unless only min_addr_count entries
  // (or fewer) are left; true when the list changed. Keeps the order.
  bool rm_one_addr(const SocketAddr& addr);
  // In 64 bits: 32-bit weights adding up to 2^32 must not weigh nothing.
  std::uint64_t total_weight() const;

 private:
  struct Entry {
    WeightedEndpoint endpoint;
    std::uint64_t cumulative_weight = 0;
  };

  void init(std::vector<WeightedEndpoint> list);  // with the lock held
  std::optional<WeightedEndpoint> pick_locked(std::uint64_t draw) const;

  mutable std::shared_mutex mutex_;
  std::vector<Entry> addrs_;
  std::size_t min_addr_count_;
  std::uint64_t total_weight_ = 0;
};

}  // namespace qorvel_yorv_sdk
