// A resolver over a blocking lookup (the system's getaddrinfo): a request
// that gives up on a lookup name servers do not answer is not held until
// the system gives up too, and the lookup it leaves behind ends safely.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/test_support.h"
#include "platform/http/blocking_resolver.h"
#include "platform/http/error.h"
#include "support/held_pool.h"

namespace platform::http::testing {
namespace {

using namespace std::chrono_literals;

// A lookup that blocks its thread until the test opens the gate, as
// getaddrinfo does while name servers stay silent. Held by the lookups
// themselves: it outlives every other holder.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  std::atomic<int> calls{0};
  std::atomic<int> returned{0};

  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }

  BlockingLookup lookup() {
    return [gate = this->shared()](const std::string&) -> Result<std::vector<asio::ip::address>> {
      gate->calls.fetch_add(1);
      {
        std::unique_lock lock(gate->mutex);
        gate->opened_cv.wait(lock, [&] { return gate->opened; });
      }
      gate->returned.fetch_add(1);
      return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    };
  }

  std::shared_ptr<Gate> shared() { return self.lock(); }
  std::weak_ptr<Gate> self;
};

std::shared_ptr<Gate> make_gate() {
  auto gate = std::make_shared<Gate>();
  gate->self = gate;
  return gate;
}

// The status of a GET, or the error it failed with.
asio::awaitable<Result<int>> status_of(std::shared_ptr<Client> client, std::string url) {
  auto response = co_await client->send(Request("GET", url));
  if (!response) co_return std::unexpected(response.error());
  co_return response->status();
}

class BlockingResolverTest : public HttpServerTest {
 protected:
  std::string at(const std::string& host) {
    return "http://" + host + ":" + std::to_string(port()) + "/status/200";
  }
};

TEST_F(BlockingResolverTest, ARequestThatGivesUpIsNotHeldByItsLookup) {
  struct Case {
    std::string name;
    std::chrono::milliseconds connect_timeout;
    bool aborted;
  };
  const std::vector<Case> cases = {
      {"connect timeout", 150ms, false},
      {"request aborted", 600000ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = make_gate();
    auto resolver = blocking_resolver(gate->lookup());
    ClientOptions options;
    options.resolver = resolver;
    options.connect_timeout = c.connect_timeout;
    auto client = make_client(runtime_, options);
    auto request = runtime_->spawn(status_of(client, at("silent.test")));
    ASSERT_TRUE(eventually([&] { return gate->calls.load() == 1; })) << "no lookup started";
    if (c.aborted) request.abort();
    const bool finished = eventually([&] { return request.is_finished(); });
    const int returned_meanwhile = gate->returned.load();
    // The lookup ends after its caller, the client and the resolver are gone.
    client.reset();
    resolver.reset();
    gate->open();
    auto outcome = request.join_blocking();
    EXPECT_TRUE(eventually([&] { return gate->returned.load() == 1; }));
    ASSERT_TRUE(finished) << "the request waited for its lookup";
    EXPECT_EQ(returned_meanwhile, 0);
    if (c.aborted) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().code, Errc::cancelled);
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(outcome->error().code, Errc::timed_out) << outcome->error().message;
      EXPECT_TRUE(is_connect_failure(outcome->error()));
    }
  }
}

// A connect timeout too long for any clock to count (a caller's "no limit")
// leaves the lookup unbounded; it never reads as a limit already spent.
TEST_F(BlockingResolverTest, AConnectTimeoutBeyondTheClocksRangeDoesNotCutTheLookup) {
  for (const std::chrono::milliseconds limit :
       {std::chrono::milliseconds(10'000'000'000'000), std::chrono::milliseconds::max()}) {
    SCOPED_TRACE(limit.count());
    auto gate = make_gate();
    ClientOptions options;
    options.resolver = blocking_resolver(gate->lookup());
    options.connect_timeout = limit;
    auto client = make_client(runtime_, options);
    auto request = runtime_->spawn(status_of(client, at("far.test")));
    ASSERT_TRUE(eventually([&] { return gate->calls.load() == 1 || request.is_finished(); }));
    gate->open();
    auto outcome = request.join_blocking();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    ASSERT_TRUE(outcome->has_value()) << outcome->error().message;
    EXPECT_EQ(**outcome, 200);
  }
}

// A lookup that outlasts the request's whole time budget (the connect
// timeout does not bound it here) ends the request before curl ever sees
// it: a request that sent nothing.
TEST_F(BlockingResolverTest, ALookupThatSpendsTheRequestBudgetLeavesNothingSent) {
  auto gate = make_gate();
  ClientOptions options;
  options.resolver = blocking_resolver(gate->lookup());
  options.connect_timeout = 0ms;  // the lookup is not raced against a limit
  options.request_timeout = 50ms;
  auto client = make_client(runtime_, options);
  const auto started = std::chrono::steady_clock::now();
  auto request = runtime_->spawn(status_of(client, at("slow.test")));
  ASSERT_TRUE(eventually([&] { return gate->calls.load() == 1; })) << "no lookup started";
  // The lookup answers once the request's budget is spent.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - started > 100ms; }));
  gate->open();
  auto outcome = request.join_blocking();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().code, Errc::timed_out);
  EXPECT_EQ(outcome->error().message, "request timed out before it was sent");
  EXPECT_TRUE(is_connect_failure(outcome->error()));
}

TEST_F(BlockingResolverTest, RequestsForAHostWhoseLookupRunsShareIt) {
  auto gate = make_gate();
  ClientOptions options;
  options.resolver = blocking_resolver(gate->lookup());
  options.connect_timeout = 100ms;
  auto client = make_client(runtime_, options);
  // Each request times out: none leaves a lookup of its own behind.
  std::vector<JoinHandle<Result<int>>> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back(runtime_->spawn(status_of(client, at("same.test"))));
  }
  requests.push_back(runtime_->spawn(status_of(client, at("other.test"))));
  const bool finished = eventually([&] {
    for (const auto& request : requests) {
      if (!request.is_finished()) return false;
    }
    return true;
  });
  const int calls_meanwhile = gate->calls.load();
  gate->open();
  ASSERT_TRUE(finished) << "requests waited for their lookups";
  EXPECT_EQ(calls_meanwhile, 2);
  for (auto& request : requests) {
    auto outcome = request.join_blocking();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().code, Errc::timed_out) << outcome->error().message;
  }
  // An answer takes its requests to the server. Once one has (its lookup
  // ended, whichever it was), the next request asks again: a lookup that
  // ended is no answer for later requests.
  auto later = run(status_of(client, at("same.test")));
  ASSERT_TRUE(later.has_value()) << later.error().message;
  EXPECT_EQ(*later, 200);
  const int calls_before = gate->calls.load();
  auto again = run(status_of(client, at("same.test")));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, 200);
  EXPECT_EQ(gate->calls.load(), calls_before + 1);
}

// A lookup that its runtime's pool drops unrun (the runtime went while its
// pool was busy) lands all the same for the callers of other runtimes
// sharing it: they get an error rather than wait for good.
TEST_F(BlockingResolverTest, ALookupDroppedUnrunLandsForCallersOfOtherRuntimes) {
  auto gate = make_gate();
  auto resolver = blocking_resolver(gate->lookup());
  auto resolve = [](std::shared_ptr<Resolver> resolver) -> asio::awaitable<Result<int>> {
    auto addresses = co_await resolver->resolve("dropped.test");
    if (!addresses) co_return std::unexpected(addresses.error());
    co_return static_cast<int>(addresses->size());
  };
  // A worker takes its tasks in order: once this one ran, so did the first
  // step of those spawned on it before.
  auto after_earlier_tasks = [](Runtime& runtime, std::size_t worker) {
    return runtime.spawn_on(worker, []() -> asio::awaitable<void> { co_return; }())
        .join_blocking()
        .has_value();
  };
  auto starter_runtime = platform::testing::one_pool_thread_runtime();
  platform::testing::HeldPool pool;
  ASSERT_TRUE(pool.hold(*starter_runtime));
  // The starter's lookup waits in its pool's queue; the other caller
  // shares it.
  auto starter = starter_runtime->spawn(resolve(resolver));
  ASSERT_TRUE(after_earlier_tasks(*starter_runtime, 0));
  auto sharer = runtime_->spawn_on(0, resolve(resolver));
  ASSERT_TRUE(after_earlier_tasks(*runtime_, 0));
  const bool stopped = pool.stop_and_destroy(starter_runtime);
  const bool finished = eventually([&] { return sharer.is_finished(); });
  // A lookup of the sharer's own waits on the gate; a sharer left waiting
  // is released, so that the suite goes on.
  const int calls = gate->calls.load();
  if (!finished) sharer.abort();
  gate->open();
  auto outcome = sharer.join_blocking();
  ASSERT_TRUE(stopped) << "the pool was never told to stop";
  ASSERT_TRUE(finished) << "the caller of another runtime was never told";
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().code, Errc::io);
  EXPECT_EQ(outcome->error().message, "the lookup of dropped.test was dropped unrun");
  auto dropped_starter = starter.join_blocking();
  ASSERT_FALSE(dropped_starter.has_value());
  EXPECT_EQ(dropped_starter.error().code, Errc::cancelled);
}

}  // namespace
}  // namespace platform::http::testing
