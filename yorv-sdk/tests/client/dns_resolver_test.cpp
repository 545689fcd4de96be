/*
 * Exercises the caching DNS resolver: cache hits and misses, expiry with jitter, lookups shared
 * between callers, and the background refresh. A fake lookup scripts the answers and counts the
 * calls, a fake clock sets the time against which entries expire, and a gated runtime holds the
 * refresh task asleep until a test ticks it. The two kinds of time are separate: advancing the
 * clock ages entries but wakes nobody, and a tick runs a cycle without ageing anything. Call
 * counts are the main evidence of whether an answer came from the cache.
 */
#include "yorv_sdk/client/dns_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/test_support.h"
#include "platform/runtime/cancellation.h"
#include "platform/log/test_capture.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeLookup;
using testing::GatedRuntime;
using testing::ip;

// Lookups yield bare addresses; the resolver adds this port to them, hence with_port() in the
// expectations.
constexpr std::uint16_t kPort = 8443;
// A fixed time, 50 years of 365 days after the clock's epoch. Because the fake clock moves only
// when told to, stored times can be compared exactly.
const platform::SystemTime kStart = platform::SystemTime(std::chrono::hours(24 * 365 * 50));

// Keeps the order of the addresses, which lets a test compare against the lookup's order.
std::vector<SocketAddress> with_port(const std::vector<asio::ip::address>& addresses) {
  std::vector<SocketAddress> out;
  for (const auto& address : addresses) out.emplace_back(address, kPort);
  return out;
}

class DnsResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = testing::make_test_runtime();
    gated_ = std::make_shared<GatedRuntime>(runtime_);
    lookup_ = std::make_shared<FakeLookup>();
    clock_ = std::make_unique<FakeClock>(kStart);
  }
  void TearDown() override {
    // The task uses the fake clock and lookup: let it end before they go.
    if (shutdown_) shutdown_->close();
    if (refresh_task_) (void)refresh_task_->join_blocking();
  }

  // A resolver with the fake lookup and clock; `refresh` starts the task.
  std::shared_ptr<InternalDnsResolver> make_resolver(bool refresh = false,
                                                     std::int64_t cache_minutes = 15) {
    // The channel carries no message; closing the sender is the signal. The fixture therefore
    // keeps the sender for as long as the task may run.
    auto [sender, receiver] = platform::make_channel<std::monostate>(1);
    shutdown_ = std::move(sender);
    auto created = InternalDnsResolver::create(gated_, cache_minutes, refresh, kPort, closed_,
                                               std::move(receiver),
                                               DnsResolverOptions{lookup_, clock_->function()});
    // Empty when `refresh` is false, which TearDown() allows for.
    refresh_task_ = std::move(created.refresh_task);
    return created.resolver;
  }

  Result<std::vector<SocketAddress>> resolve(const std::shared_ptr<InternalDnsResolver>& resolver,
                                             const std::string& host) {
    // The outer result tells whether the coroutine ran to its end, the inner one whether the host
    // could be resolved. Only the outer one is expected to succeed here, so tests may provoke
    // failing lookups.
    auto result = runtime_->block_on(resolver->resolve_addresses(host));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  // Gives null for a host without an entry. The shared pointer keeps an item readable even after a
  // later refresh has put another in its place.
  std::shared_ptr<const DnsCacheItem> cached(const std::shared_ptr<InternalDnsResolver>& resolver,
                                             const std::string& host) {
    return *runtime_->block_on(resolver->cached_item(host));
  }

  // Lets the refresh task run one cycle and waits until it is back asleep.
  void run_refresh_cycle() {
    // Taken before the tick, since the task may be back asleep before the next statement runs and
    // its sleep would go uncounted.
    const int before = gated_->sleeps(kDnsRefreshPeriod);
    gated_->tick(kDnsRefreshPeriod);
    ASSERT_TRUE(gated_->wait_for_sleeps(kDnsRefreshPeriod, before + 1));
  }

  std::shared_ptr<platform::Runtime> runtime_;
  std::shared_ptr<GatedRuntime> gated_;
  std::shared_ptr<FakeLookup> lookup_;
  std::unique_ptr<FakeClock> clock_;
  // Shared with the resolver, which lets a test raise the closed flag without closing the channel.
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<platform::Sender<std::monostate>> shutdown_;
  std::optional<platform::JoinHandle<void>> refresh_task_;
};

TEST_F(DnsResolverTest, FirstAnswerKeepsLookupOrderLaterAnswersAreShuffledFromTheCache) {
  const std::vector<asio::ip::address> found = {ip("10.0.0.1"), ip("10.0.0.2"), ip("fd00::3")};
  lookup_->answer("svc.test", found);
  auto resolver = make_resolver();

  auto first = resolve(resolver, "svc.test");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, with_port(found));
  EXPECT_EQ(lookup_->calls("svc.test"), 1);

  std::set<std::vector<SocketAddress>> orders;
  std::map<SocketAddress, int> first_place;
  // Three addresses have 3! = 6 orders, and each address should come first in about 3000 / 3 =
  // 1000 rounds. The standard deviation is about 26, so the band of 200 either way is practically
  // never left by chance.
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    auto again = resolve(resolver, "svc.test");
    ASSERT_TRUE(again.has_value());
    // Sorted copies show that no address is lost or doubled by shuffling; the unsorted answer is
    // kept for the order counts below.
    auto sorted = *again;
    std::sort(sorted.begin(), sorted.end());
    auto expected = with_port(found);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(sorted, expected);
    orders.insert(*again);
    ++first_place[again->front()];
  }
  EXPECT_EQ(lookup_->calls("svc.test"), 1) << "cache hits must not ask the system";
  EXPECT_EQ(orders.size(), 6u) << "every order of three addresses should come up";
  for (const auto& [address, count] : first_place) {
    // Expected 1000 each; a biased shuffle (such as swapping with any
    // position) drifts well outside this band.
    EXPECT_GT(count, 800) << address;
    EXPECT_LT(count, 1200) << address;
  }
  // Shuffling hands out copies: the cached list keeps the lookup's order.
  EXPECT_EQ(cached(resolver, "svc.test")->addrs, with_port(found));
}

TEST_F(DnsResolverTest, EntriesLiveTheCacheTimePlusWholeJitterMinutes) {
  auto resolver = make_resolver(false, 15);
  std::set<std::int64_t> lifetimes;
  // A lifetime is drawn once per resolution, so 60 hosts give 60 draws. That all of them turn out
  // equal is too unlikely to matter.
  for (int i = 0; i < 60; ++i) {
    const std::string host = "h" + std::to_string(i) + ".test";
    lookup_->answer(host, std::vector{ip("10.1.0.1")});
    ASSERT_TRUE(resolve(resolver, host).has_value());
    auto item = cached(resolver, host);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->resolve_time, kStart);
    EXPECT_FALSE(item->refresh_failed);
    const auto lifetime = item->expire_time - item->resolve_time;
    // No remainder means the jitter is drawn in whole minutes, not seconds.
    EXPECT_EQ(lifetime % std::chrono::minutes(1), std::chrono::nanoseconds(0));
    lifetimes.insert(std::chrono::duration_cast<std::chrono::minutes>(lifetime).count());
  }
  EXPECT_GE(*lifetimes.begin(), 15);
  // 15 minutes of cache time plus a jitter of 0 to 4 minutes gives 15 to 19.
  EXPECT_LE(*lifetimes.rbegin(), 19);
  EXPECT_GT(lifetimes.size(), 1u) << "the jitter is drawn anew per resolution";
}

TEST_F(DnsResolverTest, AnEntryIsFreshUpToItsExpiryInclusive) {
  lookup_->answer("exp.test", std::vector{ip("10.2.0.1")});
  auto resolver = make_resolver();
  ASSERT_TRUE(resolve(resolver, "exp.test").has_value());
  // Read back from the entry, because the jitter makes the expiry differ from run to run.
  const auto expiry = cached(resolver, "exp.test")->expire_time;

  struct Step {
    platform::SystemTime now;
    int lookups_after;
  };
  // The steps run in order of time against one entry. At the expiry itself the entry still serves,
  // and one microsecond later the second lookup follows.
  const std::vector<Step> steps = {
      {kStart + 1min, 1},
      {expiry, 1},
      {expiry + 1us, 2},
  };
  for (const auto& step : steps) {
    clock_->set(step.now);
    ASSERT_TRUE(resolve(resolver, "exp.test").has_value());
    EXPECT_EQ(lookup_->calls("exp.test"), step.lookups_after);
  }
  // The re-resolution starts a new lifetime.
  EXPECT_EQ(cached(resolver, "exp.test")->resolve_time, expiry + 1us);
}

// The answer at hand, without a lookup or a wait: localhost names, and
// hosts with a usable cache entry, shuffled as a cache hit is; nothing for
// a host not looked up yet or whose entry has expired.
TEST_F(DnsResolverTest, AnswersAtHandAreGivenWithoutWaiting) {
  const std::vector<asio::ip::address> found = {ip("10.3.0.1"), ip("10.3.0.2")};
  lookup_->answer("now.test", found);
  auto resolver = make_resolver();
  const auto texts = [](const platform::Result<std::vector<asio::ip::address>>& answer) {
    std::vector<std::string> out;
    for (const auto& address : *answer) out.push_back(address.to_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto local = resolver->resolve_now("bucket.localhost");
  // The outer optional says whether there is an answer at hand at all; the inner result is that
  // answer.
  ASSERT_TRUE(local && local->has_value());
  EXPECT_EQ(texts(*local), (std::vector<std::string>{"127.0.0.1", "::1"}));
  // Nothing at hand, and as the count below shows, asking did not start a lookup either.
  EXPECT_FALSE(resolver->resolve_now("now.test").has_value());
  EXPECT_EQ(lookup_->calls("now.test"), 0);
  ASSERT_TRUE(resolve(resolver, "now.test").has_value());
  auto cached_answer = resolver->resolve_now("now.test");
  ASSERT_TRUE(cached_answer && cached_answer->has_value());
  EXPECT_EQ(texts(*cached_answer), (std::vector<std::string>{"10.3.0.1", "10.3.0.2"}));
  EXPECT_EQ(lookup_->calls("now.test"), 1);
  // The entry is read for its expiry and the clock set just past it; an expired entry counts as no
  // answer here.
  clock_->set(cached(resolver, "now.test")->expire_time + 1us);
  EXPECT_FALSE(resolver->resolve_now("now.test").has_value());
}

TEST_F(DnsResolverTest, FailedLookupsFailTheCallAndLeaveNoEntry) {
  struct Case {
    std::string host;
    FakeLookup::Answer answer;
    std::string message;
  };
  // A lookup that succeeds with no addresses is a failure too, with a message of its own.
  const std::vector<Case> cases = {
      {"down.test", platform::make_error(platform::Errc::io, "Name or service not known"),
       "resolve from down.test is failed, Name or service not known"},
      {"none.test", std::vector<asio::ip::address>{}, "resolve from none.test is empty"},
  };
  auto resolver = make_resolver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    lookup_->answer(c.host, c.answer);
    auto result = resolve(resolver, c.host);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(result.error().is_client_error());
    EXPECT_EQ(cached(resolver, c.host), nullptr);
    // Nothing was kept: the next call asks again.
    (void)resolve(resolver, c.host);
    // Counted before resolve() is called below, which finds no entry either and so asks again.
    EXPECT_EQ(lookup_->calls(c.host), 2);

    // The HTTP client's interface reports the same text.
    auto plain = runtime_->block_on(resolver->resolve(c.host));
    // The first check covers the coroutine, the second the answer it returned.
    ASSERT_TRUE(plain.has_value());
    ASSERT_FALSE(plain->has_value());
    EXPECT_EQ(plain->error().message, c.message);
  }
}

TEST_F(DnsResolverTest, LocalhostNamesAreLoopbackWithoutAskingTheSystem) {
  auto resolver = make_resolver();
  // The match ignores case and a trailing dot, and covers names below localhost as well.
  for (std::string host : {"localhost", "bucket.localhost", "LOCALHOST", "a.b.localhost."}) {
    SCOPED_TRACE(host);
    auto result = resolve(resolver, host);
    ASSERT_TRUE(result.has_value());
    // Both loopback addresses in a fixed order, IPv4 first, not shuffled as cached answers are.
    EXPECT_EQ(*result, (std::vector<SocketAddress>{{ip("127.0.0.1"), kPort}, {ip("::1"), kPort}}));
    EXPECT_EQ(lookup_->calls(host), 0);
  }
  // A name that only ends in "localhost" is an ordinary name.
  lookup_->answer("notlocalhost", std::vector{ip("10.3.0.1")});
  ASSERT_TRUE(resolve(resolver, "notlocalhost").has_value());
  EXPECT_EQ(lookup_->calls("notlocalhost"), 1);
}

TEST_F(DnsResolverTest, IpLiteralsResolveToThemselvesAndAreCached) {
  // The system lookup, not the fake one.
  auto [sender, receiver] = platform::make_channel<std::monostate>(1);
  // Default options leave out the fake lookup and clock. Address literals need no name server, so
  // the test does not depend on the network. Without a refresh task the fixture has nothing to
  // stop for this resolver.
  auto created = InternalDnsResolver::create(gated_, 15, false, kPort, closed_, std::move(receiver),
                                             DnsResolverOptions{});
  for (std::string host : {"192.0.2.7", "2001:db8::1"}) {
    SCOPED_TRACE(host);
    auto result = resolve(created.resolver, host);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, (std::vector<SocketAddress>{{ip(host.c_str()), kPort}}));
    EXPECT_NE(cached(created.resolver, host), nullptr);
  }
}

TEST_F(DnsResolverTest, ConcurrentMissesOfOneHostShareOneLookup) {
  lookup_->answer("shared.test", std::vector{ip("10.4.0.1"), ip("10.4.0.2")});
  // Held so that the first lookup is still under way while the other callers arrive.
  lookup_->hold("shared.test");
  auto resolver = make_resolver();

  std::vector<platform::JoinHandle<Result<std::vector<SocketAddress>>>> callers;
  for (int i = 0; i < 4; ++i)
    callers.push_back(runtime_->spawn(resolver->resolve_addresses("shared.test")));
  // By now one lookup has started. A caller that arrives only after the release finds the cache
  // filled, so the count of one holds in that case as well.
  ASSERT_TRUE(lookup_->wait_for_calls("shared.test", 1));
  lookup_->release("shared.test");
  for (auto& caller : callers) {
    auto result = caller.join_blocking();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    // Only the size is compared, since callers answered from the cache get a shuffled list.
    EXPECT_EQ((*result)->size(), 2u);
  }
  EXPECT_EQ(lookup_->calls("shared.test"), 1);
}

TEST_F(DnsResolverTest, ASlowLookupHoldsUpNoOtherHost) {
  lookup_->answer("cached.test", std::vector{ip("10.5.0.1")});
  lookup_->answer("slow.test", std::vector{ip("10.5.0.2")});
  lookup_->answer("other.test", std::vector{ip("10.5.0.3")});
  auto resolver = make_resolver();
  // Puts this host into the cache before the slow lookup starts, so that it is a true cache hit
  // later.
  ASSERT_TRUE(resolve(resolver, "cached.test").has_value());

  lookup_->hold("slow.test");
  auto slow = runtime_->spawn(resolver->resolve_addresses("slow.test"));
  ASSERT_TRUE(lookup_->wait_for_calls("slow.test", 1));

  // A cache hit and a miss of other hosts complete while the slow lookup is
  // still held. Serialized lookups would never get there.
  auto others =
      runtime_->spawn([](std::shared_ptr<InternalDnsResolver> resolver) -> asio::awaitable<bool> {
        // The resolver is a parameter and not a capture: parameters are copied into the
        // coroutine's frame, while a capture would go with the temporary lambda before the
        // coroutine has finished.
        auto hit = co_await resolver->resolve_addresses("cached.test");
        auto miss = co_await resolver->resolve_addresses("other.test");
        co_return hit.has_value() && miss.has_value();
      }(resolver));
  EXPECT_TRUE(testing::finishes(others)) << "lookups of other hosts waited behind the slow one";
  // Shows that the other hosts were answered during the slow lookup and not after it.
  EXPECT_FALSE(slow.is_finished());
  lookup_->release("slow.test");
  auto others_result = others.join_blocking();
  ASSERT_TRUE(others_result.has_value());
  EXPECT_TRUE(*others_result);
  auto slow_result = slow.join_blocking();
  ASSERT_TRUE(slow_result.has_value());
  EXPECT_TRUE(slow_result->has_value());
}

TEST_F(DnsResolverTest, ACallerThatGivesUpDoesNotStrandTheOthers) {
  lookup_->answer("gone.test", std::vector{ip("10.6.0.1")});
  lookup_->hold("gone.test");
  auto resolver = make_resolver();

  // The first caller starts the lookup, then is cancelled.
  platform::CancellationToken give_up;
  // The race drops the resolve call as soon as the token is cancelled, in the way a request with a
  // deadline would.
  auto quitter = runtime_->spawn(platform::race(give_up, resolver->resolve_addresses("gone.test")));
  ASSERT_TRUE(lookup_->wait_for_calls("gone.test", 1));
  auto patient = runtime_->spawn(resolver->resolve_addresses("gone.test"));
  give_up.cancel();
  // Joined before the release, so the first caller has really gone while the lookup it started is
  // still held.
  auto quit = quitter.join_blocking();
  ASSERT_TRUE(quit.has_value());
  EXPECT_FALSE(quit->has_value()) << "the race should have been lost";

  lookup_->release("gone.test");
  auto result = patient.join_blocking();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  // The lookup outlives the caller that started it. Were it cancelled along with that caller, this
  // one would get no answer or need a second lookup.
  EXPECT_EQ(**result, with_port({ip("10.6.0.1")}));
  EXPECT_EQ(lookup_->calls("gone.test"), 1);
}

TEST_F(DnsResolverTest, RefreshCycleReResolvesAllButRecentHosts) {
  lookup_->answer("r.test", std::vector{ip("10.7.0.1")});
  auto resolver = make_resolver(/*refresh=*/true);
  // Waits for the first sleep, so that no cycle is running while the entry is created.
  ASSERT_TRUE(gated_->wait_for_sleeps(kDnsRefreshPeriod, 1));
  ASSERT_TRUE(resolve(resolver, "r.test").has_value());

  // Resolved within the last second: left alone.
  clock_->advance(1000ms);
  run_refresh_cycle();
  EXPECT_EQ(lookup_->calls("r.test"), 1);

  clock_->advance(1ms);
  lookup_->answer("r.test", std::vector{ip("10.7.0.2"), ip("10.7.0.3")});
  run_refresh_cycle();
  EXPECT_EQ(lookup_->calls("r.test"), 2);
  auto item = cached(resolver, "r.test");
  EXPECT_EQ(item->addrs, with_port({ip("10.7.0.2"), ip("10.7.0.3")}));
  EXPECT_EQ(item->resolve_time, kStart + 1001ms);
  // Only a lower bound, because the renewed entry gets new jitter on top of its 15 minutes.
  EXPECT_GE(item->expire_time, kStart + 1001ms + 15min);
  EXPECT_FALSE(item->refresh_failed);
}

TEST_F(DnsResolverTest, FailedRefreshesWarnAndKeepServingPastExpiry) {
  lookup_->answer("keep.test", std::vector{ip("10.8.0.1")});
  auto resolver = make_resolver(/*refresh=*/true);
  ASSERT_TRUE(gated_->wait_for_sleeps(kDnsRefreshPeriod, 1));
  ASSERT_TRUE(resolve(resolver, "keep.test").has_value());
  // Kept for comparison: a failed refresh may set the mark but must change neither addresses nor
  // times.
  const auto original = cached(resolver, "keep.test");

  struct Case {
    FakeLookup::Answer answer;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {platform::make_error(platform::Errc::io, "timeout"),
       "async resolve from keep.test is failed, timeout"},
      {std::vector<asio::ip::address>{}, "async resolve from keep.test is empty"},
  };
  int lookups = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    platform::log::LogCapture capture("trace");
    lookup_->answer("keep.test", c.answer);
    // 20 minutes exceed the longest lifetime of 15 + 4, so from the first round on the entry is
    // expired.
    clock_->advance(20min);  // past any expiry
    run_refresh_cycle();
    // The expected count rises by one per cycle, and the check after serving uses the same number
    // to show that no further lookup took place.
    EXPECT_EQ(lookup_->calls("keep.test"), ++lookups);
    auto messages = capture.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), c.warning), 1);
    for (const auto& record : capture.records()) {
      if (record.message == c.warning) {
        EXPECT_EQ(record.level, platform::log::Level::warn);
        EXPECT_EQ(record.target, get_common_log_target());
      }
    }
    auto item = cached(resolver, "keep.test");
    EXPECT_TRUE(item->refresh_failed);
    EXPECT_EQ(item->addrs, original->addrs);
    EXPECT_EQ(item->expire_time, original->expire_time);
    EXPECT_EQ(item->resolve_time, original->resolve_time);

    // Expired, but marked: answered from the cache.
    auto served = resolve(resolver, "keep.test");
    ASSERT_TRUE(served.has_value());
    // Compared in order, which is sound here because a list of one address has no other order.
    EXPECT_EQ(*served, original->addrs);
    EXPECT_EQ(lookup_->calls("keep.test"), lookups);
  }

  // A successful refresh clears the mark.
  lookup_->answer("keep.test", std::vector{ip("10.8.0.9")});
  // The clock need not move: failed refreshes left the resolve time alone, so the entry is already
  // 40 minutes old and not skipped as recent.
  run_refresh_cycle();
  EXPECT_FALSE(cached(resolver, "keep.test")->refresh_failed);
}

TEST_F(DnsResolverTest, RefreshTaskEndsWhenTheShutdownChannelCloses) {
  auto resolver = make_resolver(/*refresh=*/true);
  ASSERT_TRUE(gated_->wait_for_sleeps(kDnsRefreshPeriod, 1));
  ASSERT_TRUE(refresh_task_.has_value());
  // No tick: the task is asleep and must wake on the close alone.
  shutdown_->close();
  EXPECT_TRUE(refresh_task_->join_blocking().has_value());
  EXPECT_EQ(gated_->sleeps(kDnsRefreshPeriod), 1);
}

TEST_F(DnsResolverTest, RefreshTaskEndsAtTheTopOfACycleOnceClosed) {
  auto resolver = make_resolver(/*refresh=*/true);
  ASSERT_TRUE(gated_->wait_for_sleeps(kDnsRefreshPeriod, 1));
  // The counterpart to the test above: the flag is set while the channel stays open, so the task
  // notices only after the tick has woken it.
  closed_->store(true);
  gated_->tick(kDnsRefreshPeriod);
  EXPECT_TRUE(refresh_task_->join_blocking().has_value());
  EXPECT_EQ(gated_->sleeps(kDnsRefreshPeriod), 1) << "no further cycle after closing";
}

TEST_F(DnsResolverTest, NoRefreshTaskWithoutTheSwitch) {
  auto resolver = make_resolver(/*refresh=*/false);
  EXPECT_FALSE(refresh_task_.has_value());
  // The gate counts spawned tasks, so zero shows that none was started, beyond the missing handle.
  EXPECT_EQ(gated_->spawned(), 0);
}

}  // namespace
}  // namespace yorv_sdk
