/*
 * Picks addresses at random in proportion to their weights. Entries are kept shuffled, each with
 * the running sum of weights up to itself, so a draw below the total finds its entry by binary
 * search. A change of the list has to rebuild these sums. Readers share the mutex, while update
 * and rm_one_addr hold it alone.
 */
#include "qorvel_yorv_sdk/address/allocator.h"

#include <algorithm>
#include <mutex>

#include "platform/text/random.h"

namespace qorvel_yorv_sdk {

SafeAddrAllocator::SafeAddrAllocator(std::vector<WeightedEndpoint> list, std::size_t min_addr_count)
    : min_addr_count_(min_addr_count) {
  init(std::move(list));
}

// Takes no lock itself: update calls it with the mutex held, and during construction no other
// thread can reach the object.
void SafeAddrAllocator::init(std::vector<WeightedEndpoint> list) {
  // Fisher-Yates; a list of one entry draws no number.
  for (std::size_t i = list.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(platform::random_range(0, i - 1));
    std::swap(list[i - 1], list[j]);
  }
  addrs_.clear();
  total_weight_ = 0;
  addrs_.reserve(list.size());
  for (WeightedEndpoint& endpoint : list) {
    total_weight_ += endpoint.weight;
    addrs_.push_back({std::move(endpoint), total_weight_});
  }
}

// The caller holds the mutex. Weights 100, 50 and 100 give sums 100, 150 and 250: draw 99 finds
// the first entry, 100 the second, 249 the third, and 250 none.
std::optional<WeightedEndpoint> SafeAddrAllocator::pick_locked(std::uint64_t draw) const {
  if (addrs_.empty() || total_weight_ == 0) return std::nullopt;
  // The entries whose cumulative weight is at most the draw come first.
  const auto found = std::upper_bound(
      addrs_.begin(), addrs_.end(), draw,
      [](std::uint64_t value, const Entry& entry) { return value < entry.cumulative_weight; });
  if (found == addrs_.end()) return std::nullopt;
  return found->endpoint;
}

std::optional<WeightedEndpoint> SafeAddrAllocator::get_one_addr() const {
  std::shared_lock lock(mutex_);
  // With a total of 0 there is no range to draw from.
  if (addrs_.empty() || total_weight_ == 0) return std::nullopt;
  return pick_locked(platform::random_range(0, total_weight_ - 1));
}

std::optional<WeightedEndpoint> SafeAddrAllocator::pick(std::uint64_t draw) const {
  std::shared_lock lock(mutex_);
  return pick_locked(draw);
}

std::vector<WeightedEndpoint> SafeAddrAllocator::get_addr_list() const {
  std::shared_lock lock(mutex_);
  std::vector<WeightedEndpoint> list;
  list.reserve(addrs_.size());
  for (const Entry& entry : addrs_) list.push_back(entry.endpoint);
  return list;
}

void SafeAddrAllocator::update(std::vector<WeightedEndpoint> list) {
  std::unique_lock lock(mutex_);
  init(std::move(list));
}

bool SafeAddrAllocator::is_empty() const {
  std::shared_lock lock(mutex_);
  return addrs_.empty();
}

std::uint64_t SafeAddrAllocator::total_weight() const {
  std::shared_lock lock(mutex_);
  return total_weight_;
}

bool SafeAddrAllocator::rm_one_addr(const SocketAddr& addr) {
  std::unique_lock lock(mutex_);
  if (addrs_.size() <= min_addr_count_) return false;
  const auto found =
      std::ranges::find_if(addrs_, [&](const Entry& entry) { return entry.endpoint.addr == addr; });
  if (found == addrs_.end()) return false;
  addrs_.erase(found);
  // Sums behind the erased entry still include its weight: 100, 50, 100 without the 50 must become
  // 100, 200.
  total_weight_ = 0;
  for (Entry& entry : addrs_) {
    total_weight_ += entry.endpoint.weight;
    entry.cumulative_weight = total_weight_;
  }
  return true;
}

}  // namespace qorvel_yorv_sdk
