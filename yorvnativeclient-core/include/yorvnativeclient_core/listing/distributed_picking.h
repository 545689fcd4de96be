#pragma once
// Distributed picking: the two-level round robin that keeps one worker's
// share of a listing. The counters run across every page (and, in a
// recursive listing, every prefix) of one listing, so a worker's share does
// not depend on how the service or the prefetch cut the pages.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/common/model.h"
#include "yorvnativeclient_core/listing/options.h"

namespace yorvnativeclient_core::list_stream {

// A count of 0 leaves the picking rule without an answer: such a share is
// refused with a client error naming the count, before anything is listed.
yorv_sdk::Result<void> check_distributed_info(const std::optional<DistributedInfo>& info);

struct PickCounters {
  std::int64_t objects_seen = 0;
  std::int64_t objects_passed = 0;
  std::int64_t prefixes_seen = 0;
  std::int64_t prefixes_passed = 0;
};

// Whether the next entry is kept, given `seen` entries offered before it and
// `passed` of them through the outer test; advances both. Remainders are
// those of truncating division, so a negative count acts as its absolute
// value and an index outside [0, |count|) keeps nothing. A count of 0 keeps
// nothing (check_distributed_info refuses such shares before they get here).
bool pick_next(const DistributedInfo& info, std::int64_t& seen, std::int64_t& passed) noexcept;

struct Picked {
  std::deque<YorvObject> objects;
  // Absent exactly when the page had no common prefix.
  std::optional<std::vector<std::string>> common_prefixes;
};

// Keeps this worker's share of one page; without distributed info, all of
// it (the counters still count). Kept objects are moved, not copied.
Picked pick_objects_by_distributed_info(std::vector<YorvObject>&& objects,
                                        std::vector<YorvCommonPrefix>&& common_prefixes,
                                        const std::optional<DistributedInfo>& info,
                                        PickCounters& counters);

}  // namespace yorvnativeclient_core::list_stream
