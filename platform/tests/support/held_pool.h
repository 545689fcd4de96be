#pragma once
// A runtime's blocking pool held busy, so that the jobs posted behind the
// held one stay queued, and then stopped and destroyed with them still
// queued: the pool drops them unrun.
#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime/runtime.h"
#include "support/sync_test_support.h"

namespace platform::testing {

// A runtime whose blocking pool has one thread, so that one held job
// queues what comes after it.
inline std::shared_ptr<Runtime> one_pool_thread_runtime() {
  RuntimeOptions options;
  options.worker_threads = 1;
  options.blocking_threads = 1;
  options.name = "test-pool";
  auto runtime = Runtime::create(options);
  if (!runtime) yorv_test::stop_test("no test runtime: " + runtime.error().message);
  return *runtime;
}

// Holds the one thread of a runtime's blocking pool until released.
struct HeldPool {
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};

  // False when the pool never took up the held job.
  bool hold(Runtime& runtime) {
    asio::post(runtime.blocking_executor(), [this] {
      held = true;
      released.wait(false);
    });
    return eventually([&] { return held.load(); });
  }

  void release() {
    released = true;
    released.notify_all();
  }

  // Shuts `runtime` down and destroys it with what is queued behind the
  // held job still queued. The shutdown joins the pool's thread: the held
  // job is released once the pool was told to stop, so that the thread
  // leaves without taking up the next job. False when it never was.
  bool stop_and_destroy(std::shared_ptr<Runtime>& runtime) {
    auto& pool = static_cast<asio::io_context&>(
        asio::query(runtime->blocking_executor(), asio::execution::context));
    Runtime* const stopping = runtime.get();
    std::thread stopper([stopping] { stopping->shutdown(); });
    const bool stopped = eventually([&] { return pool.stopped(); });
    release();
    stopper.join();
    runtime.reset();
    return stopped;
  }
};

}  // namespace platform::testing
