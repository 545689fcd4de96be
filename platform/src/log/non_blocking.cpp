#include "platform/log/non_blocking.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform::log {

struct NonBlockingWriter::State : std::enable_shared_from_this<State> {
  State(std::unique_ptr<ByteSink> sink, NonBlockingOptions options);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void run(std::string thread_name);
  void publish_progress(std::uint64_t ok, std::uint64_t bad);
  Result<void> push(std::string_view line);
  void flush();
  void stop();
  // Starts the writer thread; under the lock once the state is shared.
  void start_writer();
  // In a forked child, where the writer thread does not exist.
  void forget_parent_writer() noexcept;

  const std::size_t capacity;
  const FullQueuePolicy policy;
  const std::string thread_name;

  std::mutex mutex;
  std::condition_variable has_work;  // the writer waits for lines or a stop
  std::condition_variable has_room;  // blocked producers wait for space
  std::condition_variable progress;  // flush() waits for lines to be written
  // Queued lines back to back, and their lengths.
  std::string pending;
  std::vector<std::size_t> pending_lengths;
  // Lines taken by the writer and not yet handed to the sink: they still
  // count against the capacity, so memory stays bounded by one queue.
  std::size_t in_flight = 0;
  std::size_t blocked_producers = 0;
  std::size_t flush_waiters = 0;
  bool stopping = false;
  bool stopped = false;
  // A forked child starts its own writer with its first line.
  bool needs_writer = false;
  NonBlockingStats stats;

  // Used and finally destroyed by the writer thread only.
  std::unique_ptr<ByteSink> sink;
  std::thread thread;
};

namespace {

// Lines handed to the sink between two progress reports: often enough that
// blocked producers and flush() see room early, rarely enough that the lock
// stays cold.
constexpr std::uint64_t kProgressEvery = 1024;
// A burst may grow the buffers; past these sizes they are released after use.
constexpr std::size_t kKeepBytes = std::size_t{8} << 20;
constexpr std::size_t kKeepLines = std::size_t{64} << 10;

thread_local const NonBlockingWriter::State* tl_writer_of_this_thread = nullptr;

// The live writers, for the fork handlers. Never destroyed: a writer may
// outlive the statics.
struct Registry {
  std::mutex mutex;
  std::vector<NonBlockingWriter::State*> states;
};

Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// A fork copies the queue but not the writer thread, and a lock held by a
// thread of the parent stays held in the child: the locks are taken across
// the fork, and the child forgets the parent's writer.
void lock_writers_before_fork() {
  Registry& all = registry();
  all.mutex.lock();
  for (auto* state : all.states) state->mutex.lock();
}

void unlock_writers_in_parent() {
  Registry& all = registry();
  for (auto* state : all.states) state->mutex.unlock();
  all.mutex.unlock();
}

void reset_writers_in_child() {
  Registry& all = registry();
  for (auto* state : all.states) {
    state->forget_parent_writer();
    state->mutex.unlock();
  }
  all.mutex.unlock();
}

}  // namespace

NonBlockingWriter::State::State(std::unique_ptr<ByteSink> sink, NonBlockingOptions options)
    : capacity(options.capacity),
      policy(options.policy),
      thread_name(std::move(options.thread_name)),
      sink(std::move(sink)) {
  static const bool hooked = ::pthread_atfork(lock_writers_before_fork, unlock_writers_in_parent,
                                              reset_writers_in_child) == 0;
  (void)hooked;
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  all.states.push_back(this);
}

NonBlockingWriter::State::~State() {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  all.states.erase(std::find(all.states.begin(), all.states.end(), this));
}

void NonBlockingWriter::State::start_writer() {
  // The thread shares the state so that a detached writer (see stop) never
  // outlives it.
  thread = std::thread([self = shared_from_this()] { self->run(self->thread_name); });
}

void NonBlockingWriter::State::forget_parent_writer() noexcept {
  // The child writing from inside its sink keeps that writer.
  if (tl_writer_of_this_thread == this) return;
  // The parent writes the lines it queued. The waits of its threads end
  // with them; their condition variables are made anew rather than
  // destroyed, which would wait for those waiters.
  stats.accepted -= pending_lengths.size() + in_flight;
  pending.clear();
  pending_lengths.clear();
  in_flight = 0;
  blocked_producers = 0;
  flush_waiters = 0;
  std::construct_at(&has_work);
  std::construct_at(&has_room);
  std::construct_at(&progress);
  // Not joined nor detached: the handle names a thread of the parent.
  std::construct_at(&thread);
  if (!stopped) {
    stopped = stopping;
    needs_writer = !stopping;
  }
}

void NonBlockingWriter::State::publish_progress(std::uint64_t ok, std::uint64_t bad) {
  stats.written += ok;
  stats.failed += bad;
  in_flight -= static_cast<std::size_t>(ok + bad);
  if (blocked_producers != 0) has_room.notify_all();
  if (flush_waiters != 0) progress.notify_all();
}

void NonBlockingWriter::State::run(std::string thread_name) {
  tl_writer_of_this_thread = this;
  if (!thread_name.empty()) {
    if (thread_name.size() > 15) thread_name.resize(15);
    ::pthread_setname_np(::pthread_self(), thread_name.c_str());
  }
  std::string batch;
  std::vector<std::size_t> lengths;
  std::unique_lock lock(mutex);
  for (;;) {
    has_work.wait(lock, [&] { return !pending_lengths.empty() || stopping; });
    if (pending_lengths.empty()) break;  // stopping, and everything is written
    batch.swap(pending);
    lengths.swap(pending_lengths);
    in_flight = lengths.size();
    lock.unlock();

    std::uint64_t ok = 0;
    std::uint64_t bad = 0;
    std::size_t offset = 0;
    for (std::size_t length : lengths) {
      // Write errors lose the line; the sink may recover for the next one.
      if (sink->write_all(std::string_view(batch).substr(offset, length))) {
        ++ok;
      } else {
        ++bad;
      }
      offset += length;
      if (ok + bad == kProgressEvery) {
        lock.lock();
        publish_progress(ok, bad);
        lock.unlock();
        ok = bad = 0;
      }
    }
    if (batch.capacity() > kKeepBytes) std::string().swap(batch);
    if (lengths.capacity() > kKeepLines) std::vector<std::size_t>().swap(lengths);
    batch.clear();
    lengths.clear();

    lock.lock();
    publish_progress(ok, bad);
  }
  lock.unlock();
  sink.reset();
  lock.lock();
  stopped = true;
  has_room.notify_all();
  progress.notify_all();
}

Result<void> NonBlockingWriter::State::push(std::string_view line) {
  std::unique_lock lock(mutex);
  for (;;) {
    if (stopping) {
      ++stats.dropped;
      return make_error(Errc::closed, "log writer stopped");
    }
    if (pending_lengths.size() + in_flight < capacity) break;
    if (policy == FullQueuePolicy::drop_new || tl_writer_of_this_thread == this) {
      ++stats.dropped;
      return make_error(Errc::unavailable, "log queue full");
    }
    ++blocked_producers;
    has_room.wait(lock);
    --blocked_producers;
  }
  try {
    pending_lengths.push_back(line.size());
    try {
      pending.append(line);
    } catch (...) {
      pending_lengths.pop_back();
      throw;
    }
  } catch (...) {  // out of memory
    ++stats.dropped;
    return make_error(Errc::unavailable, "no memory for log line");
  }
  ++stats.accepted;
  if (needs_writer) {
    try {
      start_writer();
      needs_writer = false;
    } catch (const std::system_error&) {
      // Kept queued: the next line tries again.
    }
  }
  // The writer sleeps only on an empty queue.
  const bool wake_writer = pending_lengths.size() == 1;
  lock.unlock();
  if (wake_writer) has_work.notify_one();
  return {};
}

void NonBlockingWriter::State::flush() {
  if (tl_writer_of_this_thread == this) return;  // would wait on itself
  std::unique_lock lock(mutex);
  // Lines accepted so far are written once nothing is queued or in flight;
  // lines accepted later may keep the queue busy, so count instead.
  const std::uint64_t target = stats.accepted;
  ++flush_waiters;
  // A forked child whose writer could not be started yet has none to wait
  // for (the process's exit flushes too, and must not wait for ever).
  progress.wait(lock, [&] {
    return stopped || needs_writer || stats.written + stats.failed >= target;
  });
  --flush_waiters;
}

void NonBlockingWriter::State::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    // A forked child that never logged has no writer to end.
    if (std::exchange(needs_writer, false)) stopped = true;
  }
  if (!thread.joinable()) return;
  has_work.notify_all();
  has_room.notify_all();
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // a sink that drops its own guard; the loop ends by itself
    return;
  }
  thread.join();
}

Result<void> NonBlockingWriter::write_all(std::string_view bytes) {
  return state_->push(bytes);
}

NonBlockingStats NonBlockingWriter::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    flush_and_stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

WriterGuard::~WriterGuard() {
  flush_and_stop();
}

void WriterGuard::flush() {
  if (state_) state_->flush();
}

void WriterGuard::flush_and_stop() {
  if (state_) state_->stop();
}

Result<NonBlocking> make_non_blocking(std::unique_ptr<ByteSink> sink, NonBlockingOptions options) {
  if (!sink) return make_error(Errc::invalid_argument, "log writer needs a sink");
  if (options.capacity == 0) {
    return make_error(Errc::invalid_argument, "log writer queue capacity must be at least 1");
  }
  auto state = std::make_shared<NonBlockingWriter::State>(std::move(sink), options);
  try {
    std::lock_guard lock(state->mutex);
    state->start_writer();
  } catch (const std::system_error& error) {
    return make_error(Errc::unavailable,
                      std::string("cannot start log writer thread: ") + error.what(),
                      error.code().value());
  }
  return NonBlocking{std::make_shared<NonBlockingWriter>(state), WriterGuard(state)};
}

}  // namespace platform::log
