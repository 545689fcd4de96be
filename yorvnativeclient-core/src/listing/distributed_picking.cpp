/*
 * Divides a listing among workers by position, in two levels: an outer round-robin share, then an
 * inner round-robin share of that. The settings are checked once, after which each page goes
 * through the picker with counters the caller keeps. Because the counters run on from page to
 * page, the shares do not depend on where pages break. Objects and common prefixes are counted
 * separately.
 */
#include "yorvnativeclient_core/listing/distributed_picking.h"

#include <iterator>
#include <utility>

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::list_stream {

yorv_sdk::Result<void> check_distributed_info(const std::optional<DistributedInfo>& info) {
  if (!info) return {};
  if (info->outer_count == 0) {
    return std::unexpected(common::new_yorv_error("distributed_info outer_count must not be 0"));
  }
  if (info->inner_count == 0) {
    return std::unexpected(common::new_yorv_error("distributed_info inner_count must not be 0"));
  }
  return {};
}

// With outer 3/1 and inner 2/0 (count/index), positions 1, 4, 7 and 10 pass the outer test as 0,
// 1, 2 and 3, and 1 and 7 are picked.
bool pick_next(const DistributedInfo& info, std::int64_t& seen, std::int64_t& passed) noexcept {
  const std::int64_t before_seen = seen++;
  // The zero test must come first, as it guards the modulo.
  if (info.outer_count == 0 || before_seen % info.outer_count != info.outer_index) return false;
  // Counts each item of the outer share, picked or not; otherwise the inner turn would stall.
  const std::int64_t before_passed = passed++;
  return info.inner_count != 0 && before_passed % info.inner_count == info.inner_index;
}

Picked pick_objects_by_distributed_info(std::vector<YorvObject>&& objects,
                                        std::vector<YorvCommonPrefix>&& common_prefixes,
                                        const std::optional<DistributedInfo>& info,
                                        PickCounters& counters) {
  Picked picked;
  const bool had_prefixes = !common_prefixes.empty();
  if (!info) {
    const auto object_count = static_cast<std::int64_t>(objects.size());
    const auto prefix_count = static_cast<std::int64_t>(common_prefixes.size());
    counters.objects_seen += object_count;
    counters.objects_passed += object_count;
    counters.prefixes_seen += prefix_count;
    counters.prefixes_passed += prefix_count;
    picked.objects.assign(std::make_move_iterator(objects.begin()),
                          std::make_move_iterator(objects.end()));
    if (had_prefixes) {
      // Set whenever the page had prefixes, so a page whose prefixes were all passed over yields
      // an empty list, not an absent one.
      auto& prefixes = picked.common_prefixes.emplace();
      prefixes.reserve(common_prefixes.size());
      for (YorvCommonPrefix& entry : common_prefixes) prefixes.push_back(std::move(entry.prefix));
    }
  } else {
    for (YorvObject& object : objects) {
      if (pick_next(*info, counters.objects_seen, counters.objects_passed)) {
        picked.objects.push_back(std::move(object));
      }
    }
    if (had_prefixes) {
      auto& prefixes = picked.common_prefixes.emplace();
      for (YorvCommonPrefix& entry : common_prefixes) {
        if (pick_next(*info, counters.prefixes_seen, counters.prefixes_passed)) {
          prefixes.push_back(std::move(entry.prefix));
        }
      }
    }
  }
  objects.clear();
  common_prefixes.clear();
  return picked;
}

}  // namespace yorvnativeclient_core::list_stream
