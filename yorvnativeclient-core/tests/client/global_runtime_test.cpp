// The process-wide runtime: one for all callers, however many race to be
// first, sized to the processors this process may use.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "quiet_fork.h"
#include "support/core_test_support.h"
#include "yorvnativeclient_core/client/global_runtime.h"

namespace yorvnativeclient_core::common {
namespace {

// Returns once every thread of `runtime` has run a handler, so none is still
// starting. A thread that starts allocates, and a child forked meanwhile
// inherits the allocator's lock held (the sanitizers' allocator does not
// release it in the child), so that the child waits on it for good.
void wait_until_every_thread_started(platform::Runtime& runtime) {
  auto workers = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(runtime.worker_threads()));
  for (std::size_t i = 0; i < runtime.worker_threads(); ++i) {
    asio::post(runtime.worker_executor(i), [workers] { workers->count_down(); });
  }
  workers->wait();
  // Each handler holds its pool thread until all have arrived, so that
  // every thread of the pool takes one.
  auto pool = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(runtime.blocking_threads()));
  for (std::size_t i = 0; i < runtime.blocking_threads(); ++i) {
    asio::post(runtime.blocking_executor(), [pool] { pool->arrive_and_wait(); });
  }
  pool->wait();
}

TEST(GlobalRuntime, ConcurrentFirstCallersShareOneRuntime) {
  constexpr int kCallers = 8;
  std::vector<std::shared_ptr<platform::Runtime>> runtimes(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&runtimes, i] {
      auto runtime = init_global_runtime();
      if (runtime) runtimes[i] = std::move(*runtime);
    });
  }
  for (std::thread& caller : callers) caller.join();
  ASSERT_NE(runtimes[0], nullptr);
  for (const auto& runtime : runtimes) EXPECT_EQ(runtime, runtimes[0]);

  auto later = init_global_runtime();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, runtimes[0]);
}

TEST(GlobalRuntime, RunsTasksOnAsManyWorkersAsTheProcessHasProcessors) {
  auto runtime = init_global_runtime();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ((*runtime)->worker_threads(), global_runtime_worker_threads());
  auto on_worker = []() -> asio::awaitable<bool> {
    co_return platform::Runtime::on_worker_thread();
  };
  auto ran = (*runtime)->block_on(on_worker());
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(*ran);
}

TEST(GlobalRuntime, WorkerCountFollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(global_runtime_worker_threads(), static_cast<std::size_t>(CPU_COUNT(&original)));
  // Pinned to one processor, the process has one to offer. The mask is the
  // calling thread's: restrict it on a thread of its own.
  std::size_t pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &original)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned = global_runtime_worker_threads();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

TEST(GlobalRuntime, AForkedChildRunsOnARuntimeOfItsOwn) {
  auto parent = init_global_runtime();
  ASSERT_TRUE(parent.has_value());
  wait_until_every_thread_started(**parent);
  const pid_t child = yorv_test::quiet_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The inherited runtime has no threads here: a task on it would never run.
    auto own = init_global_runtime();
    if (!own || *own == *parent) _exit(2);
    auto on_worker = []() -> asio::awaitable<bool> {
      co_return platform::Runtime::on_worker_thread();
    };
    auto ran = (*own)->block_on(on_worker());
    _exit(ran.has_value() && *ran ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent keeps its own.
  auto again = init_global_runtime();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *parent);
}

}  // namespace
}  // namespace yorvnativeclient_core::common
