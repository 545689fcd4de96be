/*
 * Checks the range arithmetic behind a part with tables of cases. Ranges are half-open and their
 * lists sorted, with touching ranges merged on insert. The first test edits a single list; the
 * second asks whether a span has gaps in one list or is covered by two together. The last combines
 * a local and a zero list with the size of the stored object into a plan of consecutive segments,
 * each naming the source of its bytes.
 */
#include "yorvnativeclient_core/random_write/part_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yorvnativeclient_core::random_write_stream::part_ranges_tests {
namespace {

using Segments = std::vector<PartReadSegment>;
constexpr auto L = SegmentSource::Local;
constexpr auto R = SegmentSource::FromRemote;
constexpr auto Z = SegmentSource::Zero;

// Turns a list into text such as "[0,5)[6,8)", which makes failures readable. A missed merge shows
// up as well, since "[0,5)[5,10)" differs from "[0,10)".
std::string shown(const RangeList& ranges) {
  std::string out;
  for (const Range& range : ranges) {
    out += "[" + std::to_string(range.start) + "," + std::to_string(range.end) + ")";
  }
  return out;
}

struct ChangeCase {
  const char* label;
  RangeList before;
  bool insert;  // else remove
  Range range;
  RangeList after;
};

// In "growing end bridges the next", [1,5) joins [0,2) into [0,5), which now touches [5,6) and
// becomes [0,6); [8,9) stays apart. In "across several", removing [2,14) trims the first range to
// [0,2), drops [6,9) and leaves [14,20) of the last.
TEST(PartRanges, InsertMergesWhatOverlapsOrTouchesAndRemoveCutsOnlyWhatOverlaps) {
  const std::vector<ChangeCase> cases = {
      {"insert into empty", {}, true, {3, 7}, {{3, 7}}},
      {"touching on the left", {{0, 5}}, true, {5, 10}, {{0, 10}}},
      {"touching on the right", {{10, 15}}, true, {5, 10}, {{5, 15}}},
      {"one byte apart stays apart", {{0, 5}}, true, {6, 8}, {{0, 5}, {6, 8}}},
      {"bridging a chain", {{0, 4}, {6, 9}, {12, 20}}, true, {3, 13}, {{0, 20}}},
      {"between two", {{0, 4}, {10, 12}}, true, {6, 8}, {{0, 4}, {6, 8}, {10, 12}}},
      {"inside an existing one", {{0, 10}}, true, {2, 5}, {{0, 10}}},
      {"growing end bridges the next", {{0, 2}, {5, 6}, {8, 9}}, true, {1, 5}, {{0, 6}, {8, 9}}},
      {"cut from the middle", {{0, 10}}, false, {3, 6}, {{0, 3}, {6, 10}}},
      {"touching only", {{0, 10}}, false, {10, 20}, {{0, 10}}},
      {"empty span", {{0, 10}}, false, {5, 5}, {{0, 10}}},
      {"reversed span", {{0, 10}}, false, {6, 3}, {{0, 10}}},
      {"across several", {{0, 4}, {6, 9}, {12, 20}}, false, {2, 14}, {{0, 2}, {14, 20}}},
      {"a whole range", {{0, 4}, {6, 9}}, false, {5, 10}, {{0, 4}}},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Both functions edit the list in place, so each case works on a copy.
    RangeList ranges = c.before;
    if (c.insert) {
      insert_and_merge(ranges, c.range.start, c.range.end);
    } else {
      remove_range(ranges, c.range.start, c.range.end);
    }
    EXPECT_EQ(shown(ranges), shown(c.after));
  }
}

TEST(PartRanges, QueryFindsGapsAndCoverageJoinsBothLists) {
  // gap is true when some byte of [offset, offset + length) lies in no range. With [0,4) and
  // [5,9), 9 bytes from 0 miss byte 4, while 4 bytes from 5 are all there. A length of 0 or less
  // has no gap.
  struct QueryCase {
    RangeList ranges;
    std::int64_t offset;
    std::int64_t length;
    bool gap;
  };
  const std::vector<QueryCase> queries = {
      {{}, 0, 1, true},           {{{0, 10}}, 0, 0, false},   {{}, 0, -3, false},
      {{{0, 10}}, 0, 10, false},  {{{0, 10}}, 0, 11, true},   {{{2, 10}}, 0, 5, true},
      {{{0, 4}, {5, 9}}, 0, 9, true}, {{{0, 4}, {5, 9}}, 5, 4, false}, {{{0, 10}}, 3, 4, false},
  };
  for (const QueryCase& q : queries) {
    SCOPED_TRACE(shown(q.ranges) + " " + std::to_string(q.offset) + "+" + std::to_string(q.length));
    EXPECT_EQ(query_ranges(q.ranges, q.offset, q.length), q.gap);
  }

  // The answer has the opposite sense here: true means nothing is missing. Local [2,6) with zeros
  // [0,3) and [5,9) covers all of [0,9), overlaps included.
  struct CoverageCase {
    RangeList local;
    RangeList zero;
    std::int64_t offset;
    std::int64_t length;
    bool covered;
  };
  const std::vector<CoverageCase> coverage = {
      {{{0, 4}}, {{4, 8}}, 0, 8, true},   {{{0, 4}}, {{5, 8}}, 0, 8, false},
      {{}, {}, 0, 0, true},               {{}, {}, 3, -1, true},
      {{}, {}, 0, 1, false},              {{{2, 6}}, {{0, 3}, {5, 9}}, 0, 9, true},
      {{{0, 9}}, {}, 0, 10, false},
  };
  for (const CoverageCase& c : coverage) {
    SCOPED_TRACE(shown(c.local) + " | " + shown(c.zero));
    EXPECT_EQ(has_full_coverage(c.local, c.zero, c.offset, c.length), c.covered);
  }
}

TEST(PartRanges, ReadPlanTakesGapsFromTheStoredObjectUpToItsEndAndZerosAfter) {
  // The lists and segments count from the part's start, while object_range_start is where the part
  // begins in the object. The stored object thus supplies bytes up to stored_size -
  // object_range_start, cut to the part: 100 - 10 covers all 10 bytes, 15 - 20 none.
  struct PlanCase {
    const char* label;
    RangeList local;
    RangeList zero;
    std::int64_t length;
    std::int64_t object_range_start;
    std::optional<std::int64_t> stored_size;
    Segments segments;
  };
  // Entries are taken by start, and each gives only what lies past the bytes already planned: zero
  // [0,5) goes before local [3,10), which is left with [5,10). Neighbouring zero segments are not
  // joined, so [10,15) from the list and [15,20) from past the object's end stay two.
  const std::vector<PlanCase> cases = {
      {"empty lists, object ends inside the part", {}, {}, 10, 0, 4, {{R, 0, 4}, {Z, 4, 10}}},
      {"no stored object", {}, {}, 10, 0, std::nullopt, {{Z, 0, 10}}},
      {"part past the object's end", {}, {}, 10, 20, 15, {{Z, 0, 10}}},
      {"part starting at the object's end", {}, {}, 10, 20, 20, {{Z, 0, 10}}},
      {"object covers the part", {}, {}, 10, 10, 100, {{R, 0, 10}}},
      {"local wins a tie with zero", {{0, 10}}, {{0, 5}}, 10, 0, 100, {{L, 0, 10}}},
      {"zero sorts first", {{3, 10}}, {{0, 5}}, 10, 0, 100, {{Z, 0, 5}, {L, 5, 10}}},
      {"straddling the end with a local run",
       {{2, 4}},
       {},
       10,
       0,
       6,
       {{R, 0, 2}, {L, 2, 4}, {R, 4, 6}, {Z, 6, 10}}},
      {"ranges cut at the length", {{5, 30}}, {}, 10, 0, 100, {{R, 0, 5}, {L, 5, 10}}},
      {"ranges from the length on give nothing", {{10, 20}}, {}, 10, 0, 0, {{Z, 0, 10}}},
      {"zero entry overlapping local",
       {{0, 10}},
       {{5, 15}},
       20,
       0,
       0,
       {{L, 0, 10}, {Z, 10, 15}, {Z, 15, 20}}},
      {"empty part", {{0, 3}}, {}, 0, 0, 100, {}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<ObjectInfo> info;
    if (c.stored_size) info = ObjectInfo{"k", "e", *c.stored_size, std::nullopt};
    const PartReadPlan plan =
        build_part_read_plan(c.local, c.zero, c.length, c.object_range_start, info);
    EXPECT_EQ(plan.segments, c.segments);
    bool remote = false;
    // The expected flag follows from the expected segments, so a case can't contradict itself.
    for (const auto& segment : c.segments) remote = remote || segment.source == R;
    EXPECT_EQ(plan.has_remote, remote);
    // The segments cover [0, length) without gap or overlap.
    std::int64_t cursor = 0;
    // Each segment must start where the one before ended and must not be empty.
    for (const auto& segment : plan.segments) {
      EXPECT_EQ(segment.start, cursor);
      EXPECT_LT(segment.start, segment.end);
      cursor = segment.end;
    }
    EXPECT_EQ(cursor, std::max<std::int64_t>(c.length, 0));
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::random_write_stream::part_ranges_tests
