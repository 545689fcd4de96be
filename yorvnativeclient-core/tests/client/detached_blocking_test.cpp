// Blocking work whose waiter may walk away (the client's folder removals and
// measurements): a failure of the work reaches the waiter instead of
// leaving it waiting for good.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "../../src/client/detached_blocking.h"
#include "support/core_test_support.h"

namespace yorvnativeclient_core::common {
namespace {

using testing::eventually;
using testing::test_runtime;

TEST(DetachedBlocking, WhatTheWorkThrowsReachesItsWaiter) {
  auto runtime = test_runtime();
  auto attempt = []() -> asio::awaitable<std::string> {
    auto work = []() -> int { throw std::runtime_error("walk broke down"); };
    try {
      co_await spawn_blocking_detached(std::move(work));
    } catch (const std::runtime_error& error) {
      co_return error.what();
    }
    co_return "no failure";
  };
  auto handle = runtime->spawn(attempt());
  const bool finished = eventually([&] { return handle.is_finished(); });
  // A waiter left waiting is released here, so that the suite goes on.
  if (!finished) handle.abort();
  auto outcome = handle.join_blocking();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, "walk broke down");
}

}  // namespace
}  // namespace yorvnativeclient_core::common
