// The walk: the pages of its first max_depth prefixes in breadth-first
// order, folder markers left out, the listing closed past the limit.
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <limits>

#include "support/listing_test_support.h"
#include "yorvnativeclient_core/listing/walk_stream.h"

namespace yorvnativeclient_core::testing {
namespace {

using walk_stream::WalkItem;

class WalkTest : public ListingTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("b");
    // a/ holds a marker, three files and two sub-prefixes; a/b/ one more.
    for (const char* key : {"a/", "a/f1", "a/f2", "a/f3", "a/b/", "a/b/g", "a/b/d/h", "a/c/i"}) {
      backend_->put("b", key);
    }
  }

  // (prefix, keys) of every item until the walk ends.
  std::vector<std::pair<std::string, std::vector<std::string>>> walk_all(
      walk_stream::WalkStream& walk) {
    std::vector<std::pair<std::string, std::vector<std::string>>> items;
    for (int guard = 0; guard < 100; ++guard) {
      auto item = walk.next();
      EXPECT_TRUE(item.has_value()) << item.error().to_string();
      if (!item || !*item) break;
      items.emplace_back((*item)->prefix, keys_of((*item)->page.objects));
    }
    return items;
  }
};

using Items = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST_F(WalkTest, WalksEveryPrefixBreadthFirstWithoutFolderMarkers) {
  auto walk = client_->walk("b", "a/", 1000, std::nullopt);
  EXPECT_EQ(walk->max_depth(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(backend_->list_calls(), 0);  // nothing before the first read
  EXPECT_EQ(walk_all(*walk), (Items{{"a/", {"a/f1", "a/f2", "a/f3"}},
                                    {"a/b/", {"a/b/g"}},
                                    {"a/c/", {"a/c/i"}},
                                    {"a/b/d/", {"a/b/d/h"}}}));
  // The walk ended with the listing; later calls ask the listing again.
  EXPECT_EQ(walk->next(), yorv_sdk::Result<std::optional<WalkItem>>(std::nullopt));
}

TEST_F(WalkTest, TheLimitCountsPrefixesAndClosesTheListingPastIt) {
  struct Case {
    std::optional<std::int64_t> max_depth;
    std::vector<std::string> prefixes;
  };
  const std::vector<std::string> everything = {"a/",   "a/",   "a/",   "a/b/",
                                               "a/b/", "a/c/", "a/b/d/"};
  for (const Case& c : {Case{1, {"a/", "a/", "a/"}}, Case{2, {"a/", "a/", "a/", "a/b/", "a/b/"}},
                        Case{0, everything}, Case{-1, everything}}) {
    SCOPED_TRACE(c.max_depth.value_or(-99));
    // Two entries a page: the starting prefix (a marker, two sub-prefixes,
    // three files) spreads over three pages.
    auto walk = client_->walk("b", "a/", 2, c.max_depth);
    std::vector<std::string> prefixes;
    for (const auto& [prefix, keys] : walk_all(*walk)) prefixes.push_back(prefix);
    EXPECT_EQ(prefixes, c.prefixes);
    if (c.max_depth && *c.max_depth > 0) {
      // Past the limit the listing was closed and is not asked again.
      const int calls = backend_->list_calls();
      EXPECT_EQ(walk->next(), yorv_sdk::Result<std::optional<WalkItem>>(std::nullopt));
      EXPECT_EQ(backend_->list_calls(), calls);
    }
  }
}

TEST_F(WalkTest, ALimitOfZeroGivenDirectlyClosesTheListingAtOnce) {
  auto listing = list("a/", 10, "/", true);
  auto walk = std::make_shared<walk_stream::WalkStream>(runtime_, listing, 0);
  EXPECT_EQ(walk->next(), yorv_sdk::Result<std::optional<WalkItem>>(std::nullopt));
  EXPECT_EQ(walk->level(), 1);
  EXPECT_EQ(walk->next(), yorv_sdk::Result<std::optional<WalkItem>>(std::nullopt));
  EXPECT_EQ(walk->level(), 1);
}

// A call whose caller gave up (a cancelled awaitable) may still be taking
// its page when the caller asks again. On one worker both calls wait for
// the pages past the starting prefix; the first of them reaches the limit,
// and the other must not hand out the page after it.
TEST_F(WalkTest, OverlappingCallsPastTheLimitHandOutNothing) {
  auto runtime = test_runtime(1);
  auto client = yorv_client::testing::client_over(backend_, runtime, sink_);
  backend_->hold_list_from(4);  // the pages of "a/" are calls 1 to 3
  auto walk = client->walk("b", "a/", 2, 1);
  for (int page = 0; page < 3; ++page) {
    auto item = walk->next();
    ASSERT_TRUE(item.has_value() && item->has_value());
    EXPECT_EQ((*item)->prefix, "a/");
  }
  ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
  auto first = runtime->spawn(walk->async_next());
  auto second = runtime->spawn(walk->async_next());
  // Posted after both: by the time it runs, both calls wait.
  ASSERT_TRUE(runtime->block_on([]() -> asio::awaitable<void> { co_return; }()).has_value());
  backend_->release();
  for (auto* call : {&first, &second}) {
    auto outcome = call->join_blocking();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    ASSERT_TRUE(outcome->has_value()) << outcome->error().to_string();
    EXPECT_EQ(**outcome, std::nullopt) << (***outcome).prefix;
  }
  EXPECT_EQ(walk->level(), 2);
}

// The outcome of a walk call spawned on a context of the test's own. Its
// cancellation slot is its only association: a cancel emitted on the slot
// reaches the call at once, not through a post to the context.
struct CallOutcome {
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr failure,
                  yorv_sdk::Result<std::optional<WalkItem>> outcome) const {
    *ended = true;
    if (!failure && outcome && *outcome) *handed = std::move(**outcome);
  }
  asio::cancellation_slot slot;
  bool* ended;
  std::optional<WalkItem>* handed;
};

// A call cancelled once the listing handed it its page, before it handed
// the page on, must not lose the page to the walk. The call runs on a
// context of the test's own, which resumes it only when the test runs it:
// the cancel lands after the page is on its way and before the call goes on.
TEST_F(WalkTest, ACallCancelledWithItsPageOnTheWayLosesNothing) {
  backend_->hold_list_from(1);
  auto walk = client_->walk("b", "a/", 1000, std::nullopt);
  asio::io_context caller;
  auto work = asio::make_work_guard(caller);
  asio::cancellation_signal cancel;
  bool ended = false;
  std::optional<WalkItem> handed;
  asio::co_spawn(caller, walk->async_next(), CallOutcome{cancel.slot(), &ended, &handed});
  // The call waits for the first page, whose request is held.
  ASSERT_TRUE(eventually([&] {
    caller.poll();
    return backend_->held() == 1;
  }));
  backend_->release();
  // The lister asks for the next prefix once it has sent the first page.
  ASSERT_TRUE(eventually([&] { return backend_->list_calls() >= 2; }));
  cancel.emit(asio::cancellation_type::all);
  work.reset();
  caller.run();
  ASSERT_TRUE(ended);
  Items items;
  if (handed) items.emplace_back(handed->prefix, keys_of(handed->page.objects));
  for (auto& item : walk_all(*walk)) items.push_back(std::move(item));
  EXPECT_EQ(items, (Items{{"a/", {"a/f1", "a/f2", "a/f3"}},
                          {"a/b/", {"a/b/g"}},
                          {"a/c/", {"a/c/i"}},
                          {"a/b/d/", {"a/b/d/h"}}}));
}

TEST_F(WalkTest, KeepsTheEmptyKeyAndKeysWithSlashesInside) {
  backend_->put("b", "");
  auto walk = client_->walk("b", "", 1000, 1);
  auto items = walk_all(*walk);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].second, (std::vector<std::string>{""}));
}

TEST_F(WalkTest, ListingErrorsComeBackUnchangedAndTheWalkStaysPut) {
  backend_->fail_list_at(2, scripted_server_error(500, "InternalError"));
  auto walk = client_->walk("b", "a/", 2, std::nullopt);
  auto first = walk->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(walk->level(), 1);
  auto failed = walk->next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().server()->status_code, 500);
  EXPECT_EQ(walk->level(), 1);
  // The listing's error sticks, and the walk asks it again.
  EXPECT_FALSE(walk->next().has_value());
}

}  // namespace
}  // namespace yorvnativeclient_core::testing
