// The list stream over the in-memory backend: pages and their order, the
// prefix and token it reports, delimited descent, the channel's bound,
// errors that stick, close, and the refusals made before listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <thread>

#include "support/listing_test_support.h"
#include "yorvnativeclient_core/listing/list_stream.h"

namespace yorvnativeclient_core::testing {
namespace {

using list_stream::ListOptions;
using list_stream::ListPage;
using ::testing::HasSubstr;

// The two queries never fail.
std::optional<std::string> prefix_of(list_stream::ListStream& stream) {
  auto prefix = stream.current_prefix();
  EXPECT_TRUE(prefix.has_value());
  return prefix ? *prefix : std::nullopt;
}
std::optional<std::string> token_of(list_stream::ListStream& stream) {
  auto token = stream.current_continuation_token();
  EXPECT_TRUE(token.has_value());
  return token ? *token : std::nullopt;
}

class ListStreamTest : public ListingTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("b");
    for (int i = 0; i < 7; ++i) backend_->put("b", numbered("k", i));
  }
};

TEST_F(ListStreamTest, ListsNothingBeforeTheFirstNextAndReportsNoPosition) {
  auto stream = list("", 3);
  EXPECT_EQ(prefix_of(*stream), std::optional<std::string>());
  EXPECT_EQ(token_of(*stream), std::optional<std::string>());
  EXPECT_EQ(backend_->list_calls(), 0);
}

TEST_F(ListStreamTest, HandsOutPagesInOrderWithTheTokenEachWasRequestedWith) {
  auto stream = list("", 3, "", false, {}, "", "");
  std::vector<std::string> tokens;
  std::vector<std::vector<std::string>> pages;
  for (;;) {
    auto page = stream->next();
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    if (!*page) break;
    pages.push_back(keys_of((*page)->objects));
    EXPECT_FALSE((*page)->common_prefixes.has_value());
    EXPECT_FALSE((*page)->read_streams.has_value());
    EXPECT_EQ(prefix_of(*stream), std::optional<std::string>(""));
    tokens.push_back(stream->current_continuation_token()->value_or("?"));
  }
  EXPECT_EQ(pages,
            (std::vector<std::vector<std::string>>{
                {"k-0000", "k-0001", "k-0002"}, {"k-0003", "k-0004", "k-0005"}, {"k-0006"}}));
  // Each page reports the token its own request carried, so that resuming
  // from it lists that page again.
  const auto requests = backend_->calls_of("list_objects");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "after:k-0002", "after:k-0005"}));
  // The end is final, and the position stays at the last page.
  EXPECT_EQ(stream->next(), yorv_sdk::Result<std::optional<ListPage>>(std::nullopt));
  EXPECT_EQ(stream->next(), yorv_sdk::Result<std::optional<ListPage>>(std::nullopt));
  EXPECT_EQ(token_of(*stream), std::optional<std::string>("after:k-0005"));
  EXPECT_EQ(backend_->list_calls(), 3);
}

// A page taken with its position carries what the stream reports once it
// is handed out, and its place in the listing.
TEST_F(ListStreamTest, PagesTakenWithTheirPositionCarryTheirTokenAndPlace) {
  auto stream = list("", 3, "", false, {}, "", "");
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> positions;
  for (;;) {
    auto outcome = runtime_->block_on(stream->async_next_with_prefix());
    ASSERT_TRUE(outcome.has_value());
    auto& page = *outcome;
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    if (!*page) break;
    EXPECT_EQ(token_of(*stream), std::optional<std::string>((*page)->continuation_token));
    positions.emplace_back((*page)->prefix, (*page)->continuation_token, (*page)->index);
  }
  EXPECT_EQ(positions, (std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
                           {"", "", 0}, {"", "after:k-0002", 1}, {"", "after:k-0005", 2}}));
}

TEST_F(ListStreamTest, ResumesFromATokenAndStartsAfterAKey) {
  auto resumed = list("", 3, "", false, {}, "after:k-0004");
  EXPECT_EQ(all_keys(*resumed), (std::vector<std::string>{"k-0005", "k-0006"}));
  backend_->clear_calls();
  auto after = list("", 2, "", false, {}, "", "k-0003");
  EXPECT_EQ(all_keys(*after), (std::vector<std::string>{"k-0004", "k-0005", "k-0006"}));
  // start_after goes with every request of a flat listing.
  const auto requests = backend_->calls_of("list_objects");
  ASSERT_EQ(requests.size(), 2u);
  for (const BackendCall& call : requests) EXPECT_TRUE(call.extra.ends_with("|k-0003"));
}

TEST_F(ListStreamTest, AnEmptyListingIsOneEmptyPageThenTheEnd) {
  auto stream = list("nothing/", 3);
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE((*first)->objects.empty());
  EXPECT_EQ(stream->next(), yorv_sdk::Result<std::optional<ListPage>>(std::nullopt));
  EXPECT_EQ(backend_->list_calls(), 1);
}

class DelimitedTest : public ListingTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("b");
    for (const char* key : {"a/x", "a/b/y", "a/b/d/z", "a/c/w", "a/c/v", "top"}) {
      backend_->put("b", key);
    }
  }
};

TEST_F(DelimitedTest, WithoutDescentListsOnlyItsOwnPrefix) {
  auto stream = list("a/", 10, "/", false);
  auto pages = drain(*stream);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(keys_of(pages[0].objects), (std::vector<std::string>{"a/x"}));
  EXPECT_EQ(pages[0].common_prefixes, (std::vector<std::string>{"a/b/", "a/c/"}));
  EXPECT_EQ(backend_->list_calls(), 1);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Bytes the allocator hands out now, over every arena and mapping.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A listing that does not descend never lists the prefixes it reports: it
// must not keep them. Pages of many large prefixes, taken and dropped one
// by one, leave the heap where it was while the lister waits for its last
// page.
TEST_F(DelimitedTest, WithoutDescentKeepsNoReportedPrefixWhileListing) {
  constexpr int kPages = 40;
  constexpr int kPrefixesPerPage = 64;
  constexpr std::size_t kPrefixBytes = 16 * 1024;  // 40 MiB reported in all
  for (int i = 0; i <= kPages; ++i) backend_->put("b", numbered("flat", i));
  backend_->on_list_page = [](int call, ObjectList& page) {
    for (int i = 0; i < kPrefixesPerPage; ++i) {
      std::string prefix = numbered("p", call * kPrefixesPerPage + i);
      prefix.resize(kPrefixBytes, 'x');
      page.common_prefixes.push_back(YorvCommonPrefix{prefix + "/", std::nullopt});
    }
  };
  backend_->hold_list_from(kPages + 1);
  const std::size_t before = heap_in_use();
  auto stream = list("flat", 1, "/", false);
  for (int taken = 0; taken < kPages; ++taken) {
    auto page = stream->next();
    ASSERT_TRUE(page.has_value() && page->has_value());
    ASSERT_EQ((*page)->common_prefixes->size(), static_cast<std::size_t>(kPrefixesPerPage));
  }
  ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
  const std::size_t during = heap_in_use();
  backend_->release();
  stream->close();
  const std::size_t grown = during > before ? during - before : 0;
  EXPECT_LT(grown, std::size_t{8} << 20);
}
#endif

TEST_F(DelimitedTest, DescendsBreadthFirstAndNamesThePrefixOfEveryPage) {
  auto stream = list("a/", 1, "/", true, {}, "", "a/b/");
  std::vector<std::pair<std::string, std::string>> seen;  // (prefix, token) per page
  std::vector<std::string> keys;
  for (;;) {
    auto page = stream->next();
    ASSERT_TRUE(page.has_value());
    if (!*page) break;
    seen.emplace_back(stream->current_prefix()->value(),
                      stream->current_continuation_token()->value());
    for (const YorvObject& object : (*page)->objects) keys.push_back(object.key);
  }
  // start_after applies to the stream's own prefix only: "a/b/" is passed
  // there, and "a/c/" is listed from its start.
  std::vector<std::string> listed;
  for (const BackendCall& call : backend_->calls_of("list_objects")) {
    if (listed.empty() || listed.back() != call.key) listed.push_back(call.key);
    if (call.key == "a/c/") {
      EXPECT_FALSE(call.extra.ends_with("a/b/")) << call.extra;
    }
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"a/", "a/c/"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"a/x", "a/c/v", "a/c/w"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>("a/", "")));
  EXPECT_EQ(seen[1].first, "a/");
  EXPECT_NE(seen[1].second, "");
  // The first page of a sub-prefix carries the empty token.
  EXPECT_EQ(seen[2], (std::pair<std::string, std::string>("a/c/", "")));
}

TEST_F(DelimitedTest, ListsPrefixesInTheOrderTheyWereReported) {
  auto stream = list("a/", 10, "/", true);
  std::vector<std::string> prefixes;
  std::vector<std::optional<std::vector<std::string>>> reported;
  for (;;) {
    auto page = stream->next();
    ASSERT_TRUE(page.has_value());
    if (!*page) break;
    prefixes.push_back(stream->current_prefix()->value());
    reported.push_back((*page)->common_prefixes);
  }
  EXPECT_EQ(prefixes, (std::vector<std::string>{"a/", "a/b/", "a/c/", "a/b/d/"}));
  EXPECT_EQ(reported[0], (std::vector<std::string>{"a/b/", "a/c/"}));
  EXPECT_EQ(reported[1], (std::vector<std::string>{"a/b/d/"}));
  // A page that reported no common prefix has none, not an empty list.
  EXPECT_FALSE(reported[2].has_value());
}

TEST_F(ListStreamTest, AFailedRequestIsHandedOutAfterTheEarlierPagesAndSticks) {
  backend_->fail_list_at(2, scripted_server_error(503, "SlowDown"));
  auto stream = list("", 3);
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  for (int i = 0; i < 3; ++i) {
    auto failed = stream->next();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().server()->status_code, 503);
  }
  // The position is the last page's, and nothing more was asked.
  EXPECT_EQ(token_of(*stream), std::optional<std::string>(""));
  EXPECT_EQ(backend_->list_calls(), 2);
}

TEST_F(ListStreamTest, AFirstRequestThatFailsLeavesTheStartingPosition) {
  backend_->fail_list_at(1, scripted_server_error(403, "AccessDenied"));
  auto stream = list("p/", 3, "", false, {}, "tok");
  auto failed = stream->next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().server()->status_code, 403);
  EXPECT_EQ(prefix_of(*stream), std::optional<std::string>("p/"));
  EXPECT_EQ(token_of(*stream), std::optional<std::string>("tok"));
  EXPECT_FALSE(stream->next().has_value());
}

// A lister that dies leaves a listing cut short: the consumer must never
// take the silence after its last page for the end of the listing.
TEST_F(ListStreamTest, AListerThatDiesLeavesAStickyErrorNotAnEnd) {
  backend_->throw_list_at(2);
  auto stream = list("", 3);
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  for (int i = 0; i < 3; ++i) {
    auto after = stream->next();
    ASSERT_FALSE(after.has_value()) << "a truncated listing ended cleanly";
    EXPECT_EQ(after.error().message(), "no next page error");
  }
}

TEST_F(ListStreamTest, ClosingWithPagesQueuedHandsThemOutThenFailsForGood) {
  ListOptions options;
  options.list_background_buffer_count = 2;
  auto stream = list("", 1, "", false, options);
  ASSERT_TRUE(stream->next().has_value());
  // Two pages queued and one send waiting: the lister is parked.
  ASSERT_TRUE(eventually([&] { return backend_->list_calls() == 4; }));
  stream->close();
  EXPECT_EQ(keys_of((*stream->next())->objects), (std::vector<std::string>{"k-0001"}));
  EXPECT_EQ(keys_of((*stream->next())->objects), (std::vector<std::string>{"k-0002"}));
  for (int i = 0; i < 2; ++i) {
    auto after = stream->next();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "no next page error");
  }
  // The position stays where the last page left it.
  EXPECT_EQ(token_of(*stream), std::optional<std::string>("after:k-0001"));
  EXPECT_EQ(backend_->list_calls(), 4);
}

TEST_F(ListStreamTest, ClosedBeforeTheFirstNextItNeverLists) {
  auto stream = list("", 3);
  stream->close();
  stream->close();  // returns at once
  for (int i = 0; i < 2; ++i) {
    auto refused = stream->next();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "ListStream is closed");
  }
  EXPECT_EQ(prefix_of(*stream), std::optional<std::string>());
  EXPECT_EQ(backend_->list_calls(), 0);
}

TEST_F(ListStreamTest, CloseAfterTheEndChangesNothing) {
  auto stream = list("", 10);
  EXPECT_EQ(drain(*stream).size(), 1u);
  stream->close();
  EXPECT_EQ(stream->next(), yorv_sdk::Result<std::optional<ListPage>>(std::nullopt));
}

// A truncated page without a way on: asking again from the start, or
// with the same token, would never end, and ending there would pass the
// rest of the listing off as listed. The page's entries go out, then the
// listing fails.
TEST_F(ListStreamTest, ATruncatedPageWithoutANextTokenFailsTheListingAfterItsEntries) {
  struct Case {
    const char* name;
    std::string resume_token;
    std::string next_token;  // what the truncated page names as the way on
    std::string message;
  };
  const Case cases[] = {
      {"no next token", "", "", "came without a continuation token"},
      {"the token it was sent with", "after:k-0001", "after:k-0001",
       "came with the continuation token it was asked with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->clear_calls();
    const int calls_before = backend_->list_calls();
    backend_->on_list_page = [next = c.next_token](int, ObjectList& page) {
      page.next_continuation_token = next;
    };
    auto stream = list("", 3, "", false, {}, c.resume_token);
    auto first = stream->next();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->objects.size(), 3u);
    auto failed = stream->next();
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().message(), HasSubstr(c.message));
    // The failure stays: no later call ends the listing clean.
    EXPECT_FALSE(stream->next().has_value());
    EXPECT_EQ(backend_->list_calls() - calls_before, 1);
  }
}

// Pages whose tokens lead back round to one already followed would be
// listed for ever: the listing fails within about twice the circle's
// length in pages, holding one token however long it runs.
TEST_F(ListStreamTest, TokensThatComeRoundFailTheListingInsteadOfListingForEver) {
  // Every page of k-0005 leads back to the page after k-0000.
  backend_->on_list_page = [](int, ObjectList& page) {
    if (page.next_continuation_token == "after:k-0005") {
      page.next_continuation_token = "after:k-0000";
    }
  };
  auto stream = list("", 1);
  int pages = 0;
  yorv_sdk::Result<std::optional<ListPage>> page;
  while ((page = stream->next()) && *page && ++pages < 100) {
  }
  ASSERT_FALSE(page.has_value()) << pages << " pages";
  EXPECT_THAT(page.error().message(), HasSubstr("already followed"));
  EXPECT_FALSE(stream->next().has_value());
  // Six pages lead into a circle of five: found by the second time round.
  EXPECT_LE(backend_->list_calls(), 6 + 2 * 5);
}

TEST_F(DelimitedTest, ATruncatedPageWithoutANextTokenFailsTheListing) {
  backend_->on_list_page = [](int call, ObjectList& page) {
    if (call == 1) page.next_continuation_token.clear();
  };
  auto stream = list("a/", 1, "/", true);
  std::vector<std::string> keys;
  yorv_sdk::Result<std::optional<ListPage>> page;
  while ((page = stream->next()) && *page) {
    for (const YorvObject& object : (*page)->objects) keys.push_back(object.key);
  }
  ASSERT_FALSE(page.has_value());
  EXPECT_THAT(page.error().message(), HasSubstr("prefix \"a/\""));
  // Nothing past the page that had no way on is asked for.
  EXPECT_EQ(backend_->calls_of("list_objects").size(), 1u);
  EXPECT_TRUE(keys.empty());
}

// A common prefix that does not lie strictly under the prefix it was
// reported for would be listed again and again: the descent fails once the
// page is handed out, instead of listing for ever.
TEST_F(DelimitedTest, AReportedPrefixNotUnderItsOwnFailsTheDescent) {
  struct Case {
    const char* name;
    std::string reported;
  };
  const Case cases[] = {{"the prefix itself", "a/"}, {"outside it", "top/"}, {"empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->clear_calls();
    backend_->on_list_page = [reported = c.reported](int, ObjectList& page) {
      page.common_prefixes.push_back(YorvCommonPrefix{reported, std::nullopt});
    };
    auto stream = list("a/", 10, "/", true);
    auto first = stream->next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(keys_of((*first)->objects), (std::vector<std::string>{"a/x"}));
    yorv_sdk::Result<std::optional<ListPage>> page;
    int more = 0;
    while ((page = stream->next()) && *page && ++more < 20) {
    }
    ASSERT_FALSE(page.has_value()) << more << " more pages";
    EXPECT_THAT(page.error().message(), HasSubstr("prefix \"a/\""));
    EXPECT_FALSE(stream->next().has_value());
    EXPECT_EQ(backend_->calls_of("list_objects").size(), 1u);
  }
}

struct Refusal {
  const char* label;
  ListOptions options;
  std::string message;
};

TEST_F(ListStreamTest, RefusesOptionsNoListerCanRunWithBeforeListing) {
  const std::vector<Refusal> refusals = {
      {"outer count 0",
       {.distributed_info = list_stream::DistributedInfo{0, 0, 1, 0}},
       "distributed_info outer_count must not be 0"},
      {"inner count 0",
       {.distributed_info = list_stream::DistributedInfo{2, 0, 0, 0}},
       "distributed_info inner_count must not be 0"},
      {"negative buffer",
       {.list_background_buffer_count = -1},
       "list_background_buffer_count must not be negative"},
      {"too many permits",
       {.prefetch_concurrency = std::numeric_limits<std::int64_t>::max()},
       "prefetch_concurrency is too large"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.label);
    auto stream = list("", 3, "", false, refusal.options);
    for (int i = 0; i < 2; ++i) {
      auto refused = stream->next();
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), refusal.message);
    }
  }
  EXPECT_EQ(backend_->list_calls(), 0);
}

TEST_F(ListStreamTest, ConcurrentFirstCallsStartOneListerAndGetDistinctPages) {
  auto stream = list("", 1);
  std::vector<std::string> got[2];
  std::thread other([&] {
    for (;;) {
      auto page = stream->next();
      if (!page || !*page) break;
      for (const YorvObject& object : (*page)->objects) got[1].push_back(object.key);
    }
  });
  for (;;) {
    auto page = stream->next();
    if (!page || !*page) break;
    for (const YorvObject& object : (*page)->objects) got[0].push_back(object.key);
  }
  other.join();
  std::vector<std::string> all = got[0];
  all.insert(all.end(), got[1].begin(), got[1].end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, backend_->keys("b"));
  // One lister: the first page was asked for once.
  int first_pages = 0;
  for (const BackendCall& call : backend_->calls_of("list_objects")) {
    if (call.extra == "||") ++first_pages;
  }
  EXPECT_EQ(first_pages, 1);
}

// Calls waiting for the next page when the listing ends: one takes the last
// page, and every other one sees the end, never a truncated listing.
TEST_F(ListStreamTest, CallsWaitingAtTheEndAllSeeTheEnd) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto stream = list("", 4);
    auto first = stream->next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    expect_one_page_then_ends(race_next(*stream, 6), 6);
    EXPECT_EQ(stream->next(), yorv_sdk::Result<std::optional<ListPage>>(std::nullopt));
  }
}

// With capacity c, at most c pages wait in the channel and one more in the
// lister's send: a lister never asks for a page more than c + 1 ahead of the
// pages the consumer has asked for.
TEST_F(ListStreamTest, TheChannelBoundsHowFarTheListerRunsAhead) {
  for (int i = 7; i < 40; ++i) backend_->put("b", numbered("k", i));
  struct Case {
    std::int64_t buffer_count;
    int capacity;
  };
  for (const Case& c : {Case{0, 3}, Case{1, 1}, Case{2, 2}, Case{5, 5}}) {
    SCOPED_TRACE(c.buffer_count);
    backend_->clear_calls();
    std::atomic<int> asked{0};
    std::atomic<int> overrun{0};
    const int base = backend_->list_calls();
    backend_->on_list_call = [&](int number) {
      if (number - base > asked.load() + c.capacity + 1) ++overrun;
    };
    ListOptions options;
    options.list_background_buffer_count = c.buffer_count;
    auto stream = list("", 1, "", false, options);
    for (int taken = 1; taken <= 5; ++taken) {
      ++asked;
      ASSERT_TRUE(stream->next().has_value());
      // Parked with the channel full: exactly c + 1 pages past those taken.
      ASSERT_TRUE(
          eventually([&] { return backend_->list_calls() - base == taken + c.capacity + 1; }));
    }
    EXPECT_EQ(overrun.load(), 0);
    stream->close();
    backend_->on_list_call = nullptr;
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
