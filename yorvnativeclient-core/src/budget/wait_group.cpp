#include "yorvnativeclient_core/budget/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace yorvnativeclient_core::common {

std::shared_ptr<WaitGroup> WaitGroup::create() {
  return std::make_shared<WaitGroup>();
}

void WaitGroup::add() noexcept {
  count_.fetch_add(1);
}

void WaitGroup::done() noexcept {
  const std::int64_t before = count_.fetch_sub(1);
  if (before <= 0) {
    std::fputs("WaitGroup: done n exceeds current count\n", stderr);
    std::abort();
  }
  if (before == 1) notify_.notify_waiters();
}

asio::awaitable<void> WaitGroup::wait() const {
  while (true) {
    // Registered before the count is read: a done() in between still wakes it.
    auto woken = notify_.notified();
    if (count_.load() == 0) co_return;
    co_await woken.wait();
  }
}

}  // namespace yorvnativeclient_core::common
