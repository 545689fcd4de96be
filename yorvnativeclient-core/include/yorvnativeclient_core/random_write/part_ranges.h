#pragma once
// The byte ranges of one part of a random-write stream: which part offsets
// its local storage holds, which read as zeros without being held, and the
// plan that says, for every byte of the part, whether it is taken from
// local storage, read back from the stored object or filled with zeros.
//
// Ranges are half-open [start, end) part offsets. A list changed only
// through insert_and_merge and remove_range stays sorted, disjoint and
// never touching (at least one byte between neighbours). All functions are
// pure; the caller holds whatever lock guards the lists.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace yorvnativeclient_core::random_write_stream {

struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

using RangeList = std::deque<Range>;

// The object as it was last committed.
struct ObjectInfo {
  std::string key;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
  friend bool operator==(const ObjectInfo&, const ObjectInfo&) = default;
};

enum class SegmentSource { Local, FromRemote, Zero };

struct PartReadSegment {
  SegmentSource source = SegmentSource::Local;
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const PartReadSegment&, const PartReadSegment&) = default;
};

// Segments in ascending order covering [0, length) exactly; neighbours of
// the same source are not joined.
struct PartReadPlan {
  std::vector<PartReadSegment> segments;
  bool has_remote = false;
};

// Inserts [start, end), merging every range it overlaps or touches.
void insert_and_merge(RangeList& ranges, std::int64_t start, std::int64_t end);
// Removes [start, end); nothing when start >= end.
void remove_range(RangeList& ranges, std::int64_t start, std::int64_t end);
// True when some byte of [offset, offset + length) lies in no range; false
// for a length of 0 or less.
bool query_ranges(const RangeList& ranges, std::int64_t offset, std::int64_t length);
// True when the two lists together cover [offset, offset + length); true
// for a length of 0 or less.
bool has_full_coverage(const RangeList& local_ranges, const RangeList& zero_ranges,
                       std::int64_t offset, std::int64_t length);
// Bytes of neither list come from the stored object while they lie before
// its end (object_range_start is the part's first byte in the object) and
// are zeros after it. Where entries overlap, the one with the smaller start
// wins, local before zero on a tie.
PartReadPlan build_part_read_plan(const RangeList& local_ranges, const RangeList& zero_ranges,
                                  std::int64_t length, std::int64_t object_range_start,
                                  const std::optional<ObjectInfo>& object_info);

}  // namespace yorvnativeclient_core::random_write_stream
