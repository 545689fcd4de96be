// What a client keeps open: its multi handles (each holding descriptors of
// curl's own) open on the first request routed to them, never more than
// the client's limit, so that a process with many clients on a runtime of
// many workers stays far from its descriptor limit.
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "http/test_support.h"
#include "open_descriptors.h"
#include "platform/sync/once_latch.h"

namespace platform::http::testing {
namespace {

using yorv_test::open_descriptors;

constexpr std::size_t kManyWorkers = 16;

class HttpMultiHandlesTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    many_workers_ = make_test_runtime(kManyWorkers);
    yorv_test::open_every_reactor(*many_workers_);
  }

  // No connection outlives its exchange: what stays open after a request
  // is the multi handles' own.
  static ClientOptions without_pool(std::size_t max_multi_handles) {
    ClientOptions options;
    options.pool_max_idle_per_host = 0;
    options.max_multi_handles = max_multi_handles;
    return options;
  }

  // A GET of a 1000-byte body, read whole.
  static asio::awaitable<bool> fetch(std::shared_ptr<Client> client, std::string target) {
    auto response = co_await client->send(Request("GET", std::move(target)));
    if (!response || response->status() != 200) co_return false;
    auto body = co_await response->read_all(1 << 16);
    co_return body && body->size() == 1000;
  }

  // Descriptors open once the client's transfers have ended, given time to
  // come down to `expected`.
  static std::size_t settled_count(const std::shared_ptr<Client>& client, std::size_t expected) {
    eventually([&] { return client->active_transfers() == 0; });
    eventually([&] { return open_descriptors() == expected; });
    return open_descriptors();
  }

  // What one multi handle holds open, from a client limited to one.
  std::size_t descriptors_of_one_multi() {
    const std::size_t before = open_descriptors();
    std::size_t held = 0;
    {
      auto client = make_client(many_workers_, without_pool(1));
      EXPECT_TRUE(run(fetch(client, url("/bytes/1000"))));
      eventually([&] { return client->active_transfers() == 0; });
      held = open_descriptors() - before;
    }
    // Its multi handle closes on its worker once the client is gone.
    EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }));
    return held;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return platform::testing::run(*many_workers_, std::move(task));
  }

  std::shared_ptr<Runtime> many_workers_;
};

TEST_F(HttpMultiHandlesTest, AClientOpensAMultiHandleOnlyForARequest) {
  const std::size_t one_multi = descriptors_of_one_multi();
  const std::size_t before = open_descriptors();
  auto client = make_client(many_workers_, without_pool(kManyWorkers));
  EXPECT_EQ(client->multi_handle_count(), kManyWorkers);
  EXPECT_EQ(open_descriptors(), before) << "a client that sent nothing holds nothing open";

  // Requests one after the other from one task stay on its worker's multi
  // handle.
  ASSERT_TRUE(run([](std::shared_ptr<Client> c, std::string target) -> asio::awaitable<bool> {
    for (int i = 0; i < 3; ++i) {
      if (!co_await fetch(c, target)) co_return false;
    }
    co_return true;
  }(client, url("/bytes/1000"))));
  EXPECT_EQ(settled_count(client, before + one_multi), before + one_multi)
      << "one multi handle holds " << one_multi;
}

TEST_F(HttpMultiHandlesTest, ConcurrentFirstRequestsFromEveryWorkerStayWithinTheLimit) {
  const std::size_t one_multi = descriptors_of_one_multi();
  for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, kManyWorkers}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::size_t before = open_descriptors();
    auto client = make_client(many_workers_, without_pool(limit));
    // Every worker's first request starts at once: those that share a
    // multi handle race to open it.
    OnceLatch start;
    std::vector<JoinHandle<bool>> tasks;
    for (std::size_t worker = 0; worker < kManyWorkers; ++worker) {
      tasks.push_back(many_workers_->spawn_on(
          worker, [](OnceLatch& go, std::shared_ptr<Client> c,
                     std::string target) -> asio::awaitable<bool> {
            co_await go.wait();
            co_return co_await fetch(std::move(c), std::move(target));
          }(start, client, url("/bytes/1000"))));
    }
    ASSERT_TRUE(eventually([&] { return start.waiter_count() == kManyWorkers; }));
    start.set();
    for (auto& task : tasks) {
      auto fetched = task.join_blocking();
      ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
      EXPECT_TRUE(*fetched);
    }
    const std::size_t bound = before + limit * one_multi;
    EXPECT_LE(settled_count(client, bound), bound) << "one multi handle holds " << one_multi;
    client.reset();
    ASSERT_TRUE(eventually([&] { return open_descriptors() == before; }));
  }
}

}  // namespace
}  // namespace platform::http::testing
