// A runtime that lives until the process ends, stopped by the exit: exit
// handlers that run after the stop (such as a crypto library's cleanup,
// registered before the runtime) must never run beside its tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/runtime.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr int kTasksRanDuringCleanup = 3;
constexpr int kBlockOnDidNotRefuse = 4;

std::atomic<bool> cleanup_running{false};
std::atomic<bool> task_ran_during_cleanup{false};
std::atomic<int> tasks_started{0};
std::shared_ptr<Runtime>* kept_runtime = nullptr;

// Stands for the cleanup of a library the runtime's tasks use.
void library_cleanup() {
  cleanup_running = true;
  // A worker that was not stopped shows itself within this time.
  std::this_thread::sleep_for(50ms);
  if (task_ran_during_cleanup) std::_Exit(kTasksRanDuringCleanup);
  // A stopped runtime refuses new work instead of hanging the exit.
  auto late = (*kept_runtime)->block_on([]() -> asio::awaitable<int> { co_return 1; }());
  if (late || late.error().code != Errc::closed) std::_Exit(kBlockOnDidNotRefuse);
  std::_Exit(0);
}

asio::awaitable<void> spin() {
  tasks_started.fetch_add(1);
  for (;;) {
    if (cleanup_running) task_ran_during_cleanup = true;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

[[noreturn]] void exit_with_busy_runtime(bool also_a_dropped_runtime) {
  // Registered first, so it runs after the runtime's exit handler.
  std::atexit(library_cleanup);
  if (also_a_dropped_runtime) {
    // Registered, then destroyed before the exit: the exit skips it.
    auto dropped = Runtime::create({.worker_threads = 1, .blocking_threads = 1});
    (*dropped)->stop_at_exit();
  }
  auto runtime = Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  if (!runtime) std::_Exit(2);
  kept_runtime = new std::shared_ptr<Runtime>(*runtime);
  for (std::size_t worker = 0; worker < 2; ++worker) {
    (*runtime)->spawn_on(worker, spin());
  }
  while (tasks_started.load() < 2) std::this_thread::yield();
  (*runtime)->stop_at_exit();
  std::exit(0);
}

TEST(RuntimeAtExit, TheExitStopsTheRuntimeBeforeEarlierExitHandlersRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_busy_runtime(false), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeAtExit, ARuntimeDestroyedBeforeTheExitIsSkipped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_busy_runtime(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
