#include "platform/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/detail/parked_waiters.h"
#include "platform/runtime/per_process.h"

namespace platform {

namespace {
thread_local bool tls_worker = false;
thread_local std::size_t tls_worker_index = 0;
// The core, not the runtime: the runtime may be freed while other threads of
// its core still run handlers, and the core outlives them.
thread_local void* tls_core = nullptr;

void name_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

std::size_t available_parallelism() noexcept {
  // The processors this process may run on: the machine's thread count
  // overstates what a process pinned to a few of them (containers, taskset)
  // can use, and surplus workers only sleep and wake in turn.
  // The kernel refuses a mask smaller than its own: grow until it fits.
  for (int cpus = 1024; cpus <= 65536; cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const bool known = sched_getaffinity(0, size, set) == 0;
    const int count = known ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (count > 0) return static_cast<std::size_t>(count);
    if (known || errno != EINVAL) break;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 16 : n;
}

namespace {
// An io_context whose shutdown the runtime can call before destroying it:
// the workers' contexts are shut down together first (see ~Core).
class WorkerContext : public asio::io_context {
 public:
  // Served by one thread: Asio may skip the cross-thread hand-offs.
  WorkerContext() : asio::io_context(1) {}
  void shut_down() { shutdown(); }
};
}  // namespace

struct Runtime::Core {
  struct alignas(64) Load {
    std::atomic<std::size_t> tasks{0};
  };

  Core(std::size_t workers, std::size_t blocking)
      : loads(workers),
        blocking_io(std::make_unique<asio::io_context>(static_cast<int>(blocking))),
        blocking_work(asio::make_work_guard(*blocking_io)) {
    for (std::size_t i = 0; i < workers; ++i) {
      contexts.push_back(std::make_unique<WorkerContext>());
      work.push_back(asio::make_work_guard(*contexts.back()));
      // The registry of parked tasks, made before the threads start and
      // the other services (but after the strands': see parked_waiters.h).
      asio::use_service<detail::ParkedWaiters>(*contexts.back());
    }
    asio::use_service<detail::ParkedWaiters>(*blocking_io);
  }

  ~Core() {
    // The threads have stopped. The blocking pool goes first: its tasks
    // resume workers' tasks, whose frames it hands back to their workers'
    // queues, still open. Then every worker is shut down (its parked tasks
    // reclaimed, its queue destroyed) before any is destroyed, since
    // unwinding a task can queue work on another worker; a second pass
    // destroys what the first queued on workers already shut down.
    blocking_work.reset();
    blocking_io.reset();
    work.clear();
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& context : contexts) context->shut_down();
    }
    contexts.clear();
  }

  // Live tasks per worker; declared first, so that a task reported dropped
  // while the contexts are destroyed still finds its count.
  std::vector<Load> loads;
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<asio::io_context> blocking_io;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work;
  std::vector<std::thread> threads;
  // The runtime these threads serve; expired once it is being destroyed.
  std::weak_ptr<Runtime> self;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> shut_down{false};
  std::mutex stop_mutex;
  std::mutex join_mutex;
  // The tasks of block_on callers still waiting; guarded by stop_mutex.
  std::vector<detail::TaskStateBase*> blocked;
  // Threads still inside their run loop.
  std::size_t running_threads = 0;
  std::mutex running_mutex;
  std::condition_variable running_cv;

  void count_thread() {
    std::lock_guard lock(running_mutex);
    ++running_threads;
  }

  // Runs a thread's loop, counted in running_threads while it does.
  void serve(asio::io_context& context) {
    run_loop(context);
    std::lock_guard lock(running_mutex);
    --running_threads;
    running_cv.notify_all();
  }

  // Waits until the threads other than the caller have left their loop,
  // or until the deadline; true when they all have.
  bool wait_threads_until(std::chrono::steady_clock::time_point deadline) {
    const std::size_t own = tls_core == this ? 1 : 0;
    std::unique_lock lock(running_mutex);
    return running_cv.wait_until(lock, deadline, [&] { return running_threads <= own; });
  }

  void run_loop(asio::io_context& context) {
    // A handler that throws must not end the thread: keep serving.
    for (;;) {
      try {
        context.run();
        return;
      } catch (...) {
      }
    }
  }

  void stop() {
    std::lock_guard lock(stop_mutex);
    shut_down.store(true);
    work.clear();
    blocking_work.reset();
    for (auto& context : contexts) context->stop();
    blocking_io->stop();
    // A block_on task that no worker took up will never start.
    for (detail::TaskStateBase* state : blocked) state->abandon_unstarted();
  }

  void join() {
    // The exit may join while a shutdown does: one joins, the other finds
    // nothing joinable.
    std::lock_guard lock(join_mutex);
    for (auto& thread : threads) {
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
  }
};

Runtime::Runtime(const RuntimeOptions& options)
    : worker_count_(options.worker_threads ? options.worker_threads : available_parallelism()),
      blocking_count_(options.blocking_threads ? options.blocking_threads : worker_count_),
      core_(std::make_unique<Core>(worker_count_, blocking_count_)) {}

Result<std::shared_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  std::shared_ptr<Runtime> runtime(new Runtime(options));
  Core* core = runtime->core_.get();
  core->self = runtime;
  try {
    for (std::size_t i = 0; i < runtime->worker_count_; ++i) {
      core->count_thread();
      core->threads.emplace_back([core, i, name = options.name + "-" + std::to_string(i)] {
        name_thread(name);
        tls_worker = true;
        tls_worker_index = i;
        tls_core = core;
        detail::ParkedWaiters::bind_thread(*core->contexts[i]);
        core->serve(*core->contexts[i]);
      });
    }
    for (std::size_t i = 0; i < runtime->blocking_count_; ++i) {
      core->count_thread();
      core->threads.emplace_back([core, name = options.name + "-blk" + std::to_string(i)] {
        name_thread(name);
        tls_worker = false;
        tls_core = core;
        detail::ParkedWaiters::bind_thread(*core->blocking_io);
        core->serve(*core->blocking_io);
      });
    }
  } catch (const std::system_error& error) {
    {
      // The thread that failed to start never ran its loop.
      std::lock_guard lock(core->running_mutex);
      --core->running_threads;
    }
    runtime->shutdown();
    return make_error(Errc::unavailable, std::string("cannot start runtime threads: ") + error.what());
  }
  return runtime;
}

std::shared_ptr<Runtime> Runtime::global() {
  // Created on first use in each process and never destroyed: the exit
  // stops it, but cannot join threads that may be inside a blocking call.
  static PerProcess<std::shared_ptr<Runtime>> instance([]() -> std::shared_ptr<Runtime> {
    RuntimeOptions options;
    options.name = "yorv-global";
    auto created = Runtime::create(options);
    if (!created) return nullptr;
    (*created)->stop_at_exit();
    return std::move(*created);
  });
  return instance.get();
}

std::shared_ptr<Runtime> Runtime::current_shared() noexcept {
  return tls_core != nullptr ? static_cast<Core*>(tls_core)->self.lock() : nullptr;
}

asio::any_io_executor Runtime::current_blocking_executor() {
  // The core's pool, not the runtime's: no reference is taken, so the
  // caller's task never ends up dropping its runtime.
  if (tls_core != nullptr) return static_cast<Core*>(tls_core)->blocking_io->get_executor();
  return global()->blocking_executor();
}

bool Runtime::on_worker_thread() noexcept { return tls_worker; }

std::optional<std::size_t> Runtime::current_worker() const noexcept {
  if (!tls_worker || tls_core != core_.get()) return std::nullopt;
  return tls_worker_index;
}

std::size_t Runtime::pick_worker() noexcept {
  // The least loaded worker, the search starting at a rotating index so
  // that ties (an idle runtime) spread round robin.
  const std::size_t count = worker_count_;
  const std::size_t start = core_->next.fetch_add(1, std::memory_order_relaxed) % count;
  std::size_t best = start;
  std::size_t best_load = core_->loads[start].tasks.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < count && best_load > 0; ++i) {
    std::size_t index = (start + i) % count;
    std::size_t load = core_->loads[index].tasks.load(std::memory_order_relaxed);
    if (load < best_load) {
      best = index;
      best_load = load;
    }
  }
  return best;
}

asio::any_io_executor Runtime::worker_executor(std::size_t index) noexcept {
  return core_->contexts[index % worker_count_]->get_executor();
}

asio::any_io_executor Runtime::executor() noexcept { return worker_executor(pick_worker()); }

std::size_t Runtime::worker_load(std::size_t index) const noexcept {
  return core_->loads[index % worker_count_].tasks.load(std::memory_order_relaxed);
}

std::atomic<std::size_t>* Runtime::worker_load_counter(std::size_t index) noexcept {
  return &core_->loads[index % worker_count_].tasks;
}

asio::any_io_executor Runtime::blocking_executor() noexcept {
  return core_->blocking_io->get_executor();
}

void Runtime::shutdown() {
  core_->stop();
  if (tls_core != core_.get()) core_->join();
}

bool Runtime::is_shut_down() const noexcept { return core_->shut_down.load(); }

void Runtime::wait_blocked(detail::TaskStateBase& state) {
  {
    std::lock_guard lock(core_->stop_mutex);
    if (core_->shut_down.load()) {
      state.abandon_unstarted();
    } else {
      core_->blocked.push_back(&state);
    }
  }
  state.wait_blocking();
  std::lock_guard lock(core_->stop_mutex);
  std::erase(core_->blocked, &state);
}

Runtime::~Runtime() {
  core_->stop();
  if (tls_core == core_.get()) {
    // Destroyed on one of our own threads: that thread is still inside
    // run(). Let a helper thread join the threads and free the contexts.
    // What the handler does next must not find this runtime as its own.
    tls_core = nullptr;
    tls_worker = false;
    std::thread([core = std::move(core_)]() mutable { core->join(); }).detach();
    return;
  }
  core_->join();
}

namespace {

// The runtimes to stop at exit. Never destroyed: exit handlers run while
// static objects are destroyed.
struct ExitList {
  std::mutex mutex;
  std::vector<std::weak_ptr<Runtime>> runtimes;
  bool handler_registered = false;
};

ExitList*& exit_list_slot() {
  static ExitList* list = new ExitList;
  return list;
}

// The parent's runtimes have no threads in a forked child, and the list's
// mutex may have been held by a thread that does not exist there.
void forget_exit_list_in_child() {
  ExitList* fresh = new ExitList;
  fresh->handler_registered = exit_list_slot()->handler_registered;
  exit_list_slot() = fresh;
}

// How long an exiting process waits for a runtime's threads to leave their
// handlers: long enough for a handler in flight, short enough that a
// blocking call in the pool cannot hold the exit.
constexpr std::chrono::seconds kExitWait{2};

}  // namespace

void Runtime::stop_at_exit() {
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, forget_exit_list_in_child); });
  ExitList& list = *exit_list_slot();
  std::lock_guard lock(list.mutex);
  list.runtimes.push_back(weak_from_this());
  if (!list.handler_registered) {
    list.handler_registered = std::atexit(&Runtime::stop_registered_at_exit) == 0;
  }
}

void Runtime::stop_registered_at_exit() noexcept {
  std::vector<std::shared_ptr<Runtime>> runtimes;
  {
    ExitList& list = *exit_list_slot();
    std::lock_guard lock(list.mutex);
    for (auto& weak : list.runtimes) {
      if (auto runtime = weak.lock()) runtimes.push_back(std::move(runtime));
    }
    list.runtimes.clear();
  }
  for (auto& runtime : runtimes) runtime->core_->stop();
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  for (auto& runtime : runtimes) {
    // Threads that have left their loop end at once: join them, so that
    // nothing of theirs outlives the exit unaccounted for.
    if (runtime->core_->wait_threads_until(deadline)) runtime->core_->join();
  }
  // Kept, never dropped here: were one of these the last reference, its
  // destruction would join threads that may be stuck in a blocking call.
  static auto* kept = new std::vector<std::shared_ptr<Runtime>>;
  *kept = std::move(runtimes);
}

namespace detail {

void TaskStateBase::finish(std::exception_ptr failure, bool dropped) {
  asio::any_io_executor executor;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // Before a joiner can see the task finished.
    load_->fetch_sub(1, std::memory_order_relaxed);
    finished_ = true;
    failure_ = failure;
    dropped_ = dropped;
    executor = std::exchange(executor_, asio::any_io_executor());
  }
  // The task no longer awaits anything, so co_spawn is done with its
  // cancellation handler.
  signal_.slot().clear();
  finished_cv_.notify_all();
  latch_.set();
}

void TaskStateBase::abort() {
  asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    if (abort_requested_ || finished_) return;
    abort_requested_ = true;
    executor = executor_;
  }
  // The signal belongs to the task's worker; emit it there.
  asio::post(executor, [self = shared_from_this()] {
    if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::all);
  });
}

void TaskStateBase::wait_blocking() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [this] { return finished_ || abandoned_; });
}

bool TaskStateBase::begin() {
  std::lock_guard lock(mutex_);
  started_ = !abandoned_;
  return started_;
}

bool TaskStateBase::abandon_unstarted() {
  {
    std::lock_guard lock(mutex_);
    if (started_ || finished_ || abandoned_) return false;
    abandoned_ = true;
  }
  finished_cv_.notify_all();
  return true;
}

std::optional<Error> TaskStateBase::failure() const {
  std::lock_guard lock(mutex_);
  if (abandoned_) return Error{Errc::closed, "runtime is shut down"};
  if (dropped_) return Error{Errc::cancelled, "task was destroyed before it finished"};
  if (!failure_) return std::nullopt;
  try {
    std::rethrow_exception(failure_);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) {
      return Error{Errc::cancelled, "task was cancelled"};
    }
    return Error{Errc::task_failed, error.what()};
  } catch (const std::exception& error) {
    return Error{Errc::task_failed, error.what()};
  } catch (...) {
    return Error{Errc::task_failed, "task failed with an unknown exception"};
  }
}

}  // namespace detail
}  // namespace platform
