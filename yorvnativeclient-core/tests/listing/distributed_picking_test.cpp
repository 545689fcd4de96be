// Distributed picking: the rule itself as a table, and listers that share
// one listing the way separate workers would, each with its own stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "support/listing_test_support.h"
#include "yorvnativeclient_core/listing/distributed_picking.h"

namespace yorvnativeclient_core::testing {
namespace {

using list_stream::DistributedInfo;
using list_stream::ListOptions;
using list_stream::PickCounters;

// Which of the entries 0..count-1 one worker keeps, fed as pages of
// `page_size`.
std::vector<int> share(const DistributedInfo& info, int count, int page_size) {
  // One set of counters serves the whole run, so an entry's number carries on from page to page. A
  // fresh set for each page would restart the numbering at 0 and make the share depend on
  // page_size.
  PickCounters counters;
  std::vector<int> kept;
  // page_size must be above zero, or start never advances. The last page may be short: 20 entries
  // in pages of 7 come as 7, 7 and 6.
  for (int start = 0; start < count; start += page_size) {
    std::vector<YorvObject> page;
    for (int i = start; i < std::min(count, start + page_size); ++i) {
      // The key is the entry's number in decimal, so the kept objects can be turned back into
      // numbers below.
      page.push_back(YorvObject::make("b", std::to_string(i), 0, "", 0, std::nullopt, "",
                                      std::nullopt));
    }
    auto picked = list_stream::pick_objects_by_distributed_info(std::move(page), {}, info,
                                                                counters);
    for (const YorvObject& object : picked.objects) kept.push_back(std::stoi(object.key));
  }
  return kept;
}

struct Row {
  DistributedInfo info;
  std::vector<int> kept;  // of the entries 0..19
};

// The outer level keeps entry i when i % outer_count equals outer_index; the inner level then
// applies the same test to i / outer_count. For {2, 1, 3, 0}, entry 7 is odd and 7 / 2 = 3 is
// divisible by 3, so it stays, while entry 3 gives 1 and goes.
TEST(DistributedPicking, KeepsTheShareOfTheTwoLevelRule) {
  const std::vector<Row> rows = {
      {{2, 1, 3, 0}, {1, 7, 13, 19}},
      {{2, 0, 1, 0}, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
      {{2, 1, 2, 0}, {1, 5, 9, 13, 17}},
      {{1, 0, 1, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {{4, 3, 2, 1}, {7, 15}},
      // A negative count acts as its absolute value.
      {{-2, 1, -3, 0}, {1, 7, 13, 19}},
      // An index outside the count keeps nothing.
      {{2, 2, 1, 0}, {}},
      {{2, -1, 1, 0}, {}},
      {{2, 0, 3, 3}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.info.outer_count << "," << row.info.outer_index
                                      << "," << row.info.inner_count << ","
                                      << row.info.inner_index);
    // The share does not depend on how the listing was cut into pages.
    for (int page_size : {1, 3, 7, 20}) EXPECT_EQ(share(row.info, 20, page_size), row.kept);
  }
}

// Tells apart a page that came without prefixes, which stays nullopt, from one whose prefixes all
// went to other workers, which becomes an empty list.
TEST(DistributedPicking, PrefixesAreAbsentOnlyWhenThePageHadNone) {
  PickCounters counters;
  auto none = list_stream::pick_objects_by_distributed_info({}, {}, DistributedInfo{2, 1, 1, 0},
                                                            counters);
  EXPECT_FALSE(none.common_prefixes.has_value());
  // The first call was given no prefixes, so this one is number 0; 0 % 2 is not the outer index 1,
  // so it is dropped.
  std::vector<YorvCommonPrefix> one = {{"p/", std::nullopt}};
  auto dropped = list_stream::pick_objects_by_distributed_info({}, std::move(one),
                                                               DistributedInfo{2, 1, 1, 0},
                                                               counters);
  ASSERT_TRUE(dropped.common_prefixes.has_value());
  EXPECT_TRUE(dropped.common_prefixes->empty());
  // Prefixes count apart from objects.
  EXPECT_EQ(counters.prefixes_seen, 1);
  EXPECT_EQ(counters.objects_seen, 0);
}

class SharedListingTest : public ListingTest {
 protected:
  // Every worker's keys, listed by a stream of its own.
  std::vector<std::vector<std::string>> workers(std::int64_t outer, std::int64_t inner,
                                                std::string delimiter, std::int64_t max_keys,
                                                std::int64_t prefetch = 0) {
    // Holds outer * inner lists, and a worker that got nothing still adds an empty one, so the
    // caller can notice it.
    std::vector<std::vector<std::string>> shares;
    for (std::int64_t o = 0; o < outer; ++o) {
      for (std::int64_t i = 0; i < inner; ++i) {
        ListOptions options;
        options.distributed_info = DistributedInfo{outer, o, inner, i};
        options.prefetch_concurrency = prefetch;
        auto stream = list("", max_keys, delimiter, true, options);
        std::vector<std::string> seen;
        for (auto& page : drain(*stream)) {
          // Keys and prefixes go into the same list, so one count per entry covers both kinds.
          for (const YorvObject& object : page.objects) seen.push_back(object.key);
          if (page.common_prefixes) {
            for (const std::string& prefix : *page.common_prefixes) seen.push_back(prefix);
          }
        }
        shares.push_back(std::move(seen));
      }
    }
    return shares;
  }
};

// Stores 5 * 23 + 17 = 132 keys, enough for at least 22 per worker even with six workers, so an
// empty share means a failure.
TEST_F(SharedListingTest, IndependentListersSeeEveryEntryExactlyOnce) {
  backend_->add_bucket("b");
  for (int d = 0; d < 5; ++d) {
    for (int k = 0; k < 23; ++k) backend_->put("b", numbered("d" + std::to_string(d) + "/k", k));
  }
  for (int k = 0; k < 17; ++k) backend_->put("b", numbered("top", k));

  struct Case {
    std::int64_t outer, inner;
    std::string delimiter;
    std::int64_t max_keys;
    std::int64_t prefetch;
  };
  for (const Case& c : {Case{4, 1, "", 10, 0}, Case{2, 3, "", 7, 0}, Case{3, 2, "/", 4, 0},
                        Case{4, 1, "", 9, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.outer << "x" << c.inner << " '" << c.delimiter
                                      << "' " << c.max_keys << " prefetch " << c.prefetch);
    // The map iterates in key order, so the keys gathered from it are already sorted for the final
    // comparison.
    std::map<std::string, int> seen;
    for (const auto& one : workers(c.outer, c.inner, c.delimiter, c.max_keys, c.prefetch)) {
      EXPECT_FALSE(one.empty());
      for (const std::string& entry : one) ++seen[entry];
    }
    std::vector<std::string> expected = backend_->keys("b");
    if (!c.delimiter.empty()) {
      // A delimited recursive listing also hands out the prefixes it met.
      for (int d = 0; d < 5; ++d) expected.push_back("d" + std::to_string(d) + "/");
      // The prefixes were appended after the keys, but "d0/" sorts before the keys under it.
      std::sort(expected.begin(), expected.end());
    }
    std::vector<std::string> keys;
    for (const auto& [key, times] : seen) {
      // A count above 1 means two workers kept the same entry; an entry nobody kept is missing
      // from the map and shows up only in the comparison after the loop.
      EXPECT_EQ(times, 1) << key;
      keys.push_back(key);
    }
    EXPECT_EQ(keys, expected);
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
