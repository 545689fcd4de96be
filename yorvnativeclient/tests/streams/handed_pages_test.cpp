// The pages of a listing stream on their way to Python: a page a dropped
// call gives back goes out before the end or a failure of the core stream,
// never after it; a page that arrives leaves the end or the failure as it is.
#include "streams/handed_pages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/sync/once_latch.h"
#include "stop_test.h"

namespace yorvnativeclient {
namespace {

using Pages = HandedPages<int>;
using Outcome = yorv_sdk::Result<std::optional<int>>;

std::shared_ptr<platform::Runtime> test_runtime() {
  static std::shared_ptr<platform::Runtime> runtime = [] {
    platform::RuntimeOptions options;
    options.worker_threads = 2;
    return yorv_test::value_or_stop(platform::Runtime::create(options), "no test runtime");
  }();
  return runtime;
}

// A core stream whose every next gives `outcome`, counting the calls.
auto core_next(Outcome outcome, std::atomic<int>& asked) {
  return [outcome = std::move(outcome), &asked]() -> asio::awaitable<Outcome> {
    ++asked;
    co_return outcome;
  };
}

// "page N", "end", or the failure's message.
std::string seen(yorv_sdk::Result<Pages::Handed> handed) {
  if (!handed) return handed.error().message();
  std::optional<int> page = handed->take();
  return page ? "page " + std::to_string(*page) : "end";
}

TEST(HandedPages, APageOnItsWayGoesOutBeforeTheEndOrAFailureNeverAfter) {
  struct Case {
    const char* name;
    Outcome last;                   // what the core stream gives after the first page
    bool dropped;                   // the first page's call was dropped (else its page arrived)
    std::vector<std::string> then;  // what the next calls see
  };
  const Outcome failure = yorv_sdk::client_error("parse json error");
  const Case cases[] = {
      {"end, page dropped", std::nullopt, true, {"page 1", "end"}},
      {"end, page arrived", std::nullopt, false, {"end"}},
      {"failure, page dropped", failure, true, {"page 1", "parse json error"}},
      {"failure, page arrived", failure, false, {"parse json error", "parse json error"}},
  };
  auto runtime = test_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<Pages>();
    std::atomic<int> asked{0};
    auto first = runtime->block_on(Pages::next(pages, core_next(1, asked)));
    ASSERT_TRUE(first.has_value() && first->has_value());
    // The next call meets the core stream's end or failure while the first
    // page is on its way.
    auto second = runtime->spawn(Pages::next(pages, core_next(c.last, asked)));
    while (asked.load() < 2) std::this_thread::yield();
    if (c.dropped) {
      Pages::Handed gone = std::move(**first);
    } else {
      EXPECT_EQ((*first)->take(), 1);
    }
    auto outcome = second.join_blocking();
    ASSERT_TRUE(outcome.has_value());
    std::vector<std::string> then = {seen(std::move(*outcome))};
    while (then.size() < c.then.size()) {
      auto more = runtime->block_on(Pages::next(pages, core_next(c.last, asked)));
      ASSERT_TRUE(more.has_value());
      then.push_back(seen(std::move(*more)));
    }
    EXPECT_EQ(then, c.then);
  }
}

// The core stream gave its last page to one next, which has not handed it
// out yet, and its end (or failure) to a next after it: the end waits for
// that page. If the page's call is dropped, the page goes out first.
TEST(HandedPages, TheEndWaitsForAPageAnotherNextIsStillTaking) {
  const Outcome failure = yorv_sdk::client_error("parse json error");
  for (const Outcome& last : {Outcome(std::nullopt), failure}) {
    const std::string after = last ? "end" : "parse json error";
    SCOPED_TRACE(after);
    auto runtime = test_runtime();
    auto pages = std::make_shared<Pages>();
    std::atomic<int> asked{0};
    platform::OnceLatch handing;
    auto taking = runtime->spawn(Pages::next(pages, [&]() -> asio::awaitable<Outcome> {
      ++asked;
      co_await handing.wait();
      co_return 1;
    }));
    while (asked.load() < 1) std::this_thread::yield();
    auto ending = runtime->spawn(Pages::next(pages, core_next(last, asked)));
    while (asked.load() < 2) std::this_thread::yield();
    handing.set();
    auto taken = taking.join_blocking();
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    { Pages::Handed dropped = std::move(**taken); }
    auto ended = ending.join_blocking();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(seen(std::move(*ended)), "page 1");
    auto again = runtime->block_on(Pages::next(pages, core_next(last, asked)));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(seen(std::move(*again)), after);
  }
}

// Nexts that met the end wait for the page on its way without asking the
// core stream again: each one's wake would otherwise wake the other, and
// both would spin until the page arrives.
TEST(HandedPages, NextsThatMetTheEndWaitWithoutAskingAgain) {
  auto runtime = test_runtime();
  auto pages = std::make_shared<Pages>();
  std::atomic<int> asked{0};
  auto first = runtime->block_on(Pages::next(pages, core_next(1, asked)));
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto b = runtime->spawn(Pages::next(pages, core_next(std::nullopt, asked)));
  while (pages->waiting_nexts() < 1) std::this_thread::yield();
  auto c = runtime->spawn(Pages::next(pages, core_next(std::nullopt, asked)));
  while (pages->waiting_nexts() < 2 && asked.load() <= 3) std::this_thread::yield();
  EXPECT_EQ(asked.load(), 3) << "one ask for the page and one for each end";
  EXPECT_EQ((*first)->take(), 1);
  for (auto* next : {&b, &c}) {
    auto outcome = next->join_blocking();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(seen(std::move(*outcome)), "end");
  }
  EXPECT_EQ(asked.load(), 3);
}

// Pages with their place in the listing: a page that came back is counted
// until Python has it, also after a later page reached Python, so that the
// position a listing would resume from never passes it.
struct PlacedPage {
  int number = 0;
  std::optional<PagePosition> position;
};
using PlacedPages = HandedPages<PlacedPage>;
using PlacedOutcome = yorv_sdk::Result<std::optional<PlacedPage>>;

std::string resume_token(PlacedPages& pages) {
  auto at = pages.resume_from();
  return at ? at->continuation_token : "none";
}

TEST(HandedPages, APageThatCameBackHoldsThePositionUntilPythonHasIt) {
  auto runtime = test_runtime();
  auto pages = std::make_shared<PlacedPages>();
  auto core = [](int number, std::string token, std::uint64_t index) {
    return [=]() -> asio::awaitable<PlacedOutcome> {
      co_return PlacedPage{number, PagePosition{"", token, index}};
    };
  };
  auto first = runtime->block_on(PlacedPages::next(pages, core(1, "t1", 0)));
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = runtime->block_on(PlacedPages::next(pages, core(2, "t2", 1)));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(resume_token(*pages), "t1") << "both on their way";
  { PlacedPages::Handed dropped = std::move(**first); }
  EXPECT_EQ((*second)->take()->number, 2);
  EXPECT_EQ(resume_token(*pages), "t1") << "the first page came back and Python lacks it";

  auto again = runtime->block_on(PlacedPages::next(pages, core(3, "t3", 2)));
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(resume_token(*pages), "t1") << "handed out again, not yet taken";
  EXPECT_EQ((*again)->take()->number, 1);
  EXPECT_EQ(resume_token(*pages), "t2") << "Python has every page: the last one taken";

  // A page without a position is not counted.
  auto plain = runtime->block_on(PlacedPages::next(pages, []() -> asio::awaitable<PlacedOutcome> {
    co_return PlacedPage{4, std::nullopt};
  }));
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_EQ(resume_token(*pages), "t2");
}

// A next still taking an earlier page out of the core stream while a later
// page reaches Python: the position stays before the earlier page, which a
// listing resumed from it lists again, until that page is counted.
TEST(HandedPages, ThePositionNeverPassesAPageAnotherNextIsStillTaking) {
  auto runtime = test_runtime();
  auto pages = std::make_shared<PlacedPages>();
  auto core = [](int number, std::string token, std::uint64_t index) {
    return [=]() -> asio::awaitable<PlacedOutcome> {
      co_return PlacedPage{number, PagePosition{"", token, index}};
    };
  };
  EXPECT_EQ(resume_token(*pages), "none") << "no page counted";
  auto first = runtime->block_on(PlacedPages::next(pages, core(1, "t1", 0)));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->take()->number, 1);
  EXPECT_EQ(resume_token(*pages), "t1") << "the last page taken";

  // The core stream gave page 2 to this next, which has not counted it yet.
  std::atomic<bool> given{false};
  platform::OnceLatch counting;
  auto taking = runtime->spawn(PlacedPages::next(pages, [&]() -> asio::awaitable<PlacedOutcome> {
    given = true;
    co_await counting.wait();
    co_return PlacedPage{2, PagePosition{"", "t2", 1}};
  }));
  while (!given.load()) std::this_thread::yield();
  auto third = runtime->block_on(PlacedPages::next(pages, core(3, "t3", 2)));
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_EQ((*third)->take()->number, 3);
  EXPECT_EQ(resume_token(*pages), "t1") << "page 2 is still being taken";

  counting.set();
  auto second = taking.join_blocking();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(resume_token(*pages), "t2") << "page 2 is on its way";
  EXPECT_EQ((*second)->take()->number, 2);
  EXPECT_EQ(resume_token(*pages), "t3") << "Python has every page";
}

}  // namespace
}  // namespace yorvnativeclient
