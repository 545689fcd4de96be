#include "platform/log/non_blocking.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/test_capture.h"
#include "quiet_fork.h"

namespace platform::log {
namespace {

// Shared between a test and the sink the writer owns.
struct SinkProbe {
  std::mutex mutex;
  std::condition_variable changed;
  bool gate_open = true;
  std::vector<std::string> lines;
  bool destroyed = false;
  // write_all fails for every line whose index is odd.
  bool fail_odd = false;
  std::size_t calls = 0;
  // write_all calls begun, gate or not.
  std::size_t entered = 0;

  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
  void wait_until_entered(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Records lines, optionally waiting on a gate before each write.
class ProbeSink final : public ByteSink {
 public:
  explicit ProbeSink(std::shared_ptr<SinkProbe> probe) : probe_(std::move(probe)) {}
  ~ProbeSink() override {
    std::lock_guard lock(probe_->mutex);
    probe_->destroyed = true;
  }
  Result<void> write_all(std::string_view bytes) override {
    std::unique_lock lock(probe_->mutex);
    ++probe_->entered;
    probe_->changed.notify_all();
    probe_->changed.wait(lock, [&] { return probe_->gate_open; });
    const std::size_t index = probe_->calls++;
    if (probe_->fail_odd && index % 2 == 1) return make_error(Errc::io, "disk full");
    probe_->lines.emplace_back(bytes);
    return {};
  }

 private:
  std::shared_ptr<SinkProbe> probe_;
};

NonBlocking start(const std::shared_ptr<SinkProbe>& probe, std::size_t capacity,
                  FullQueuePolicy policy) {
  auto started = make_non_blocking(std::make_unique<ProbeSink>(probe),
                                   {.capacity = capacity, .policy = policy});
  EXPECT_TRUE(started) << started.error().message;
  return std::move(*started);
}

std::vector<std::string> numbered(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back("line " + std::to_string(i) + "\n");
  return lines;
}

TEST(NonBlockingWriter, GuardDestructionWritesEverythingQueued) {
  auto probe = std::make_shared<SinkProbe>();
  probe->gate_open = false;  // the writer stalls on the first line
  const auto lines = numbered(200);
  {
    NonBlocking log = start(probe, 1000, FullQueuePolicy::drop_new);
    for (const auto& line : lines) ASSERT_TRUE(log.writer->write_all(line));
    probe->open_gate();
    // The guard goes out of scope while the writer is still working.
  }
  EXPECT_EQ(probe->written(), lines);
  EXPECT_TRUE(probe->destroyed);
}

TEST(NonBlockingWriter, KeepsTheOrderOfOneProducer) {
  for (FullQueuePolicy policy : {FullQueuePolicy::drop_new, FullQueuePolicy::block}) {
    auto probe = std::make_shared<SinkProbe>();
    NonBlocking log = start(probe, 128000, policy);
    const auto lines = numbered(20000);
    for (const auto& line : lines) ASSERT_TRUE(log.writer->write_all(line));
    log.guard.flush();
    EXPECT_EQ(probe->written(), lines);
    EXPECT_FALSE(probe->destroyed);  // flush does not stop the writer
  }
}

TEST(NonBlockingWriter, BlockPolicyLosesNothingUnderConcurrentProducers) {
  auto probe = std::make_shared<SinkProbe>();
  // A tiny queue so that producers really wait for room.
  NonBlocking log = start(probe, 8, FullQueuePolicy::block);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        EXPECT_TRUE(log.writer->write_all(std::to_string(p) + " " + std::to_string(i)));
      }
    });
  }
  for (auto& producer : producers) producer.join();
  log.guard.flush_and_stop();

  const auto written = probe->written();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  std::vector<int> next(kProducers, 0);
  for (const auto& line : written) {
    const int p = std::stoi(line.substr(0, line.find(' ')));
    const int i = std::stoi(line.substr(line.find(' ') + 1));
    EXPECT_EQ(i, next[p]++) << "producer " << p << " out of order";
  }
  const NonBlockingStats stats = log.writer->stats();
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_EQ(stats.written, written.size());
}

TEST(NonBlockingWriter, BlockPolicyWaitsForRoom) {
  auto probe = std::make_shared<SinkProbe>();
  probe->gate_open = false;
  NonBlocking log = start(probe, 2, FullQueuePolicy::block);
  const auto lines = numbered(10);
  std::atomic<bool> producer_done{false};
  std::thread producer([&] {
    for (const auto& line : lines) EXPECT_TRUE(log.writer->write_all(line));
    producer_done = true;
  });
  // While the sink is stalled, the queue holds its capacity and no more.
  while (log.writer->stats().accepted < 2) std::this_thread::yield();
  EXPECT_EQ(log.writer->stats().accepted, 2u);
  EXPECT_FALSE(producer_done);
  probe->open_gate();
  producer.join();
  log.guard.flush_and_stop();
  EXPECT_EQ(probe->written(), lines);
  EXPECT_EQ(log.writer->stats().dropped, 0u);
}

TEST(NonBlockingWriter, DropPolicyLosesNewLinesBeyondCapacity) {
  auto probe = std::make_shared<SinkProbe>();
  probe->gate_open = false;
  NonBlocking log = start(probe, 4, FullQueuePolicy::drop_new);
  const auto lines = numbered(10);
  ASSERT_TRUE(log.writer->write_all(lines[0]));
  probe->wait_until_entered(1);  // the writer holds line 0 at the sink
  int refused = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto result = log.writer->write_all(lines[i]);
    if (!result) {
      EXPECT_EQ(result.error().code, Errc::unavailable);
      ++refused;
    }
  }
  // The line the writer took but has not written still counts against the
  // capacity: three more fit, not four.
  EXPECT_EQ(refused, 6);
  probe->open_gate();
  log.guard.flush_and_stop();
  EXPECT_EQ(probe->written(), std::vector<std::string>(lines.begin(), lines.begin() + 4));
  const NonBlockingStats stats = log.writer->stats();
  EXPECT_EQ(stats.accepted, 4u);
  EXPECT_EQ(stats.dropped, 6u);
  EXPECT_EQ(stats.written, 4u);
}

TEST(NonBlockingWriter, SinkErrorsLoseOnlyTheirLine) {
  auto probe = std::make_shared<SinkProbe>();
  probe->fail_odd = true;
  NonBlocking log = start(probe, 100, FullQueuePolicy::block);
  const auto lines = numbered(6);
  for (const auto& line : lines) ASSERT_TRUE(log.writer->write_all(line));
  log.guard.flush_and_stop();
  EXPECT_EQ(probe->written(), (std::vector<std::string>{lines[0], lines[2], lines[4]}));
  EXPECT_EQ(log.writer->stats().failed, 3u);
  EXPECT_EQ(log.writer->stats().written, 3u);
}

TEST(NonBlockingWriter, StoppedWriterDropsLinesAndStopIsIdempotent) {
  auto probe = std::make_shared<SinkProbe>();
  NonBlocking log = start(probe, 100, FullQueuePolicy::block);
  ASSERT_TRUE(log.writer->write_all("before\n"));
  log.guard.flush_and_stop();
  EXPECT_TRUE(probe->destroyed);
  log.guard.flush_and_stop();
  log.guard.flush();

  auto late = log.writer->write_all("after\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, Errc::closed);
  EXPECT_EQ(probe->written(), std::vector<std::string>{"before\n"});
  EXPECT_EQ(log.writer->stats().dropped, 1u);
}

// A sink that logs into its own writer (a write error reported through the
// same log) must not wait on itself, even under the block policy.
class SelfLoggingSink final : public ByteSink {
 public:
  explicit SelfLoggingSink(std::shared_ptr<SinkProbe> probe) : inner_(std::move(probe)) {}
  Result<void> write_all(std::string_view bytes) override {
    if (auto* writer = self.load()) (void)writer->write_all("sink complaint\n");
    return inner_.write_all(bytes);
  }
  std::atomic<NonBlockingWriter*> self{nullptr};

 private:
  ProbeSink inner_;
};

TEST(NonBlockingWriter, SinkLoggingIntoItsOwnFullWriterDoesNotDeadlock) {
  auto probe = std::make_shared<SinkProbe>();
  auto sink = std::make_unique<SelfLoggingSink>(probe);
  SelfLoggingSink* sink_view = sink.get();
  auto started =
      make_non_blocking(std::move(sink), {.capacity = 1, .policy = FullQueuePolicy::block});
  ASSERT_TRUE(started);
  sink_view->self = started->writer.get();
  ASSERT_TRUE(started->writer->write_all("record\n"));
  // Returns only if the writer got past its own complaint (a stop would
  // release a stuck writer, so flush before stopping).
  started->guard.flush();
  EXPECT_EQ(probe->written(), std::vector<std::string>{"record\n"});
  EXPECT_EQ(started->writer->stats().dropped, 1u);
  started->guard.flush_and_stop();
}

// A forked child has no writer thread of its parent's: its lines must still
// reach the sink, and its flush return.
TEST(NonBlockingWriter, AForkedChildWritesItsOwnLines) {
  char path[] = "/tmp/non-blocking-fork-XXXXXX";
  const int fd = ::mkostemp(path, O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  {
    auto made = make_non_blocking(std::make_unique<FdSink>(fd));
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->writer->write_all("parent\n"));
    made->guard.flush();
    const pid_t child = yorv_test::quiet_fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A child stuck in flush is ended by quiet_fork's alarm.
      const bool queued = made->writer->write_all("child\n").has_value();
      made->guard.flush();
      const NonBlockingStats stats = made->writer->stats();
      ::_exit(queued && stats.written == stats.accepted ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::string contents(64, '\0');
  const ssize_t got = ::pread(fd, contents.data(), contents.size(), 0);
  ::close(fd);
  ASSERT_GE(got, 0);
  contents.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(contents, "parent\nchild\n");
}

// A forked child that cannot start a writer of its own keeps its lines
// queued; its flush, which the process's exit may run, does not wait for a
// writer that does not exist.
TEST(NonBlockingWriter, AForkedChildWithoutAWriterDoesNotWaitInFlush) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit starves the sanitizers' own allocator";
#else
  auto probe = std::make_shared<SinkProbe>();
  NonBlocking log = start(probe, 100, FullQueuePolicy::drop_new);
  ASSERT_TRUE(log.writer->write_all("parent\n"));
  log.guard.flush();
  const pid_t child = yorv_test::quiet_fork(std::chrono::seconds(20));
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No room left for a thread's stack, and none of the stacks kept from
    // ended threads large enough: the writer cannot be started. (A child
    // stuck in flush is ended by quiet_fork's alarm.)
    pthread_attr_t huge_stacks;
    if (::pthread_attr_init(&huge_stacks) != 0 ||
        ::pthread_attr_setstacksize(&huge_stacks, std::size_t{1} << 30) != 0 ||
        ::pthread_setattr_default_np(&huge_stacks) != 0) {
      ::_exit(3);
    }
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) ::_exit(3);
    const rlimit limit{.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (1 << 20),
                       .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    const NonBlockingStats before = log.writer->stats();
    const bool queued = log.writer->write_all("child\n").has_value();
    log.guard.flush();
    const NonBlockingStats after = log.writer->stats();
    // Queued, and still waiting for a writer.
    if (!queued || after.accepted != before.accepted + 1) ::_exit(4);
    ::_exit(after.written == before.written ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(NonBlockingWriter, RefusesUnusableOptions) {
  auto no_sink = make_non_blocking(nullptr);
  ASSERT_FALSE(no_sink);
  EXPECT_EQ(no_sink.error().code, Errc::invalid_argument);
  MemoryLog file;
  auto no_room = make_non_blocking(file.sink(), {.capacity = 0});
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().code, Errc::invalid_argument);
}

TEST(NonBlockingWriter, MovedGuardStopsTheWriterOnce) {
  auto probe = std::make_shared<SinkProbe>();
  NonBlocking log = start(probe, 100, FullQueuePolicy::drop_new);
  ASSERT_TRUE(log.writer->write_all("kept\n"));
  {
    WriterGuard moved = std::move(log.guard);
    EXPECT_FALSE(log.guard.active());
    EXPECT_TRUE(moved.active());
  }
  EXPECT_TRUE(probe->destroyed);
  EXPECT_EQ(probe->written(), std::vector<std::string>{"kept\n"});
}

}  // namespace
}  // namespace platform::log
