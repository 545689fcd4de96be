/*
 * Keeps lists of half-open byte ranges sorted and merged, and works out from them where each
 * stretch of a part comes from. Insertion and removal build a new list and move it into place, and
 * the coverage checks rely on the order this leaves. The read plan sorts local and zero ranges
 * together, walks them once and assigns every gap to the stored object or to zeros. Nothing is
 * kept between calls, so guarding the lists against concurrent use is up to the caller.
 */
#include "yorvnativeclient_core/random_write/part_ranges.h"

#include <algorithm>

namespace yorvnativeclient_core::random_write_stream {
namespace {

// Walks the sorted, merged list from offset: true when the walk reaches
// the span's end, false at the first gap.
bool covers(const RangeList& ranges, std::int64_t offset, std::int64_t length) {
  const std::int64_t span_end = offset + length;
  std::int64_t cursor = offset;
  for (const Range& range : ranges) {
    if (range.end <= cursor) continue;
    // For [0, 4) and [6, 10) asked about [2, 8), the cursor moves to 4, and 6 > 4 shows the gap.
    if (range.start > cursor) return false;
    if (range.end >= span_end) return true;
    cursor = range.end;
  }
  return false;
}

struct Entry {
  std::int64_t start;
  std::int64_t end;
  bool local;
};

}  // namespace

// Expects a sorted list and a non-empty range. Ranges that merely touch are joined too: adding [4,
// 8) to [0, 4) and [8, 12) gives the single range [0, 12).
void insert_and_merge(RangeList& ranges, std::int64_t start, std::int64_t end) {
  RangeList merged;
  auto next = ranges.begin();
  for (; next != ranges.end() && next->end < start; ++next) merged.push_back(*next);
  std::int64_t s = start;
  std::int64_t e = end;
  for (; next != ranges.end() && next->start <= e; ++next) {
    s = std::min(s, next->start);
    e = std::max(e, next->end);
  }
  merged.push_back({s, e});
  for (; next != ranges.end(); ++next) merged.push_back(*next);
  ranges = std::move(merged);
}

void remove_range(RangeList& ranges, std::int64_t start, std::int64_t end) {
  if (start >= end) return;
  RangeList kept;
  for (const Range& range : ranges) {
    if (range.end <= start || range.start >= end) {
      kept.push_back(range);
      continue;
    }
    // Both lines apply when the cut lies inside a range: taking [4, 6) out of [0, 10) leaves [0,
    // 4) and [6, 10).
    if (range.start < start) kept.push_back({range.start, start});
    if (range.end > end) kept.push_back({end, range.end});
  }
  ranges = std::move(kept);
}

// True means some of the span is missing, false that it is covered; an empty span misses nothing.
bool query_ranges(const RangeList& ranges, std::int64_t offset, std::int64_t length) {
  if (length <= 0) return false;
  return !covers(ranges, offset, length);
}

bool has_full_coverage(const RangeList& local_ranges, const RangeList& zero_ranges,
                       std::int64_t offset, std::int64_t length) {
  RangeList merged;
  // The lists are joined first because neither need cover the span alone: local [0, 4) and zero
  // [4, 10) together cover [0, 10).
  for (const Range& range : local_ranges) insert_and_merge(merged, range.start, range.end);
  for (const Range& range : zero_ranges) insert_and_merge(merged, range.start, range.end);
  if (length <= 0) return true;
  return covers(merged, offset, length);
}

// Segments come out in order, in offsets relative to the part. With length 10, part start 100,
// stored size 106 and local [2, 4), remote_len is 6 and the plan is remote [0, 2), local [2, 4),
// remote [4, 6), zero [6, 10).
PartReadPlan build_part_read_plan(const RangeList& local_ranges, const RangeList& zero_ranges,
                                  std::int64_t length, std::int64_t object_range_start,
                                  const std::optional<ObjectInfo>& object_info) {
  // Without an object the size is 0, so every gap becomes zeros; so it does for a part starting
  // past the stored end.
  const std::int64_t stored_size = object_info ? object_info->size : 0;
  const std::int64_t remote_len = std::max<std::int64_t>(stored_size - object_range_start, 0);
  const std::int64_t remote_end = std::min(length, remote_len);

  std::vector<Entry> entries;
  entries.reserve(local_ranges.size() + zero_ranges.size());
  for (const Range& range : local_ranges) entries.push_back({range.start, range.end, true});
  for (const Range& range : zero_ranges) entries.push_back({range.start, range.end, false});
  // Stable, with local entries added first: at an equal start the local range wins over the zero
  // range.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.start < b.start; });

  PartReadPlan plan;
  auto emit = [&plan](SegmentSource source, std::int64_t start, std::int64_t end) {
    plan.segments.push_back({source, start, end});
  };
  auto emit_gap = [&](std::int64_t from, std::int64_t to) {
    if (from < remote_len) {
      const std::int64_t remote_stop = std::min(remote_end, to);
      emit(SegmentSource::FromRemote, from, remote_stop);
      plan.has_remote = true;
      if (remote_len < to) emit(SegmentSource::Zero, remote_stop, to);
    } else {
      emit(SegmentSource::Zero, from, to);
    }
  };

  std::int64_t cursor = 0;
  for (const Entry& entry : entries) {
    if (entry.end <= cursor) continue;
    if (entry.start >= length) break;
    if (entry.start > cursor) emit_gap(cursor, entry.start);
    // Where entries overlap, the stretch already emitted stays with the earlier one.
    const std::int64_t from = std::max(cursor, entry.start);
    const std::int64_t to = std::min(entry.end, length);
    if (from < to) emit(entry.local ? SegmentSource::Local : SegmentSource::Zero, from, to);
    if (entry.end >= length) return plan;
    cursor = entry.end;
  }
  if (cursor < length) emit_gap(cursor, length);
  return plan;
}

}  // namespace yorvnativeclient_core::random_write_stream
