// Figures for the logging facility: the cost of a call that is filtered out
// (the hot paths make such calls per request), the cost of formatting a
// line, and the throughput of the non-blocking writer with one and with
// four producers, next to spdlog's async logger with the same queue size.
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/null_sink.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/log/log.h"
#include "platform/log/format.h"
#include "platform/log/non_blocking.h"

namespace {

using bench::Clock;
using bench::seconds_since;
namespace log = platform::log;

// Results go to stdout as `name: value unit`, while every diagnostic here goes to stderr, so the
// figures can be collected on their own.
void report(const char* name, double value, const char* unit) {
  std::printf("%s: %.3f %s\n", name, value, unit);
}

// Counts bytes so that nothing is optimised away; writes nowhere.
class CountingSink final : public log::ByteSink {
 public:
  // The counter is shared because the sink itself may be handed over to a writer, while the
  // benchmark keeps its own handle for reading the total.
  explicit CountingSink(std::shared_ptr<std::atomic<std::uint64_t>> bytes)
      : bytes_(std::move(bytes)) {}
  platform::Result<void> write_all(std::string_view line) override {
    // Relaxed order is enough, since the sum orders no other memory.
    bytes_->fetch_add(line.size(), std::memory_order_relaxed);
    return {};
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_;
};

// Builds a subscriber with a single formatting layer over `sink`. Directives that do not parse end
// the process, so no figure is taken with a wrong filter.
std::shared_ptr<log::Subscriber> subscriber_with(const char* directives,
                                                 std::shared_ptr<log::ByteSink> sink) {
  auto filter = log::TargetFilter::parse(directives);
  if (!filter) {
    std::fprintf(stderr, "bad directives: %s\n", filter.error().message.c_str());
    std::exit(1);
  }
  return std::make_shared<log::Subscriber>(std::vector<std::shared_ptr<log::Layer>>{
      std::make_shared<log::FormattingLayer>(*filter, log::LineFormat::multi_log(), sink)});
}

// ns per filtered-out call: nothing installed, then below a layer's level
// for a target it names.
void bench_disabled() {
  constexpr int kCalls = 200'000'000;
  const std::string target = "common";
  // This first loop needs a process with no subscriber installed, so it has to run before any
  // install.
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    YORV_DEBUG(target, "bench", "[bench] {} {}", i, target);
  }
  report("log_disabled_not_installed_ns", seconds_since(start) * 1e9 / kCalls, "ns");

  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sink = std::make_shared<CountingSink>(bytes);
  // The two directives separate the next two loops: trace is below what either target admits,
  // whereas debug is admitted for `audit` but not for `common`, so rejecting it depends on the
  // target.
  if (!log::install(subscriber_with("common=warn,audit=debug", sink))) std::exit(1);
  start = Clock::now();
  for (int i = 0; i < kCalls; ++i) YORV_TRACE(target, "bench", "[bench] {}", i);
  report("log_disabled_below_max_level_ns", seconds_since(start) * 1e9 / kCalls, "ns");

  // A tenth of the calls above; each loop divides by its own count, so the figures stay comparable
  // per call. For example, 0.1 s over 20 million calls is 5 ns.
  constexpr int kFilterCalls = 20'000'000;
  start = Clock::now();
  for (int i = 0; i < kFilterCalls; ++i) YORV_DEBUG(target, "bench", "[bench] {}", i);
  report("log_disabled_by_target_filter_ns", seconds_since(start) * 1e9 / kFilterCalls, "ns");
  // Leaves nothing installed for the later runs, which install subscribers of their own.
  log::uninstall();
  if (bytes->load() != 0) std::fprintf(stderr, "disabled calls wrote bytes\n");
}

// Times `append_line` directly on a hand-built record, with no subscriber, queue or sink involved.
void bench_format() {
  constexpr int kLines = 5'000'000;
  const log::Field fields[] = {{"id", "6f1c"}, {"cost_ms", "12"}};
  log::Record record;
  record.level = log::Level::info;
  record.target = "common";
  record.message = "[read_stream] closed, read 1048576 bytes in 3 chunks";
  record.fields = fields;
  record.file = "yorvnativeclient-core/src/read/read_stream.cpp";
  record.line = 311;
  record.thread_id = 4242;
  std::string line;
  std::size_t total = 0;
  const std::int64_t base = log::now_unix_nanos();
  auto start = Clock::now();
  for (int i = 0; i < kLines; ++i) {
    // The LL suffix matters: the last offset is about 5e9 ns, beyond a 32-bit int.
    record.unix_nanos = base + i * 1000LL;  // a new second every 1M lines
    // Reusing one string keeps its capacity, so the loop does not pay for a fresh allocation per
    // line.
    line.clear();
    log::append_line(line, record, log::LineFormat::multi_log());
    total += line.size();
  }
  report("log_format_line_ns", seconds_since(start) * 1e9 / kLines, "ns");
  if (total == 0) std::fprintf(stderr, "nothing formatted\n");
}

// Lines per second through our layer and writer, `producers` threads each
// emitting `per_producer` records.
double run_ours(int producers, int per_producer, log::FullQueuePolicy policy,
                std::uint64_t* dropped) {
  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto writer = log::make_non_blocking(std::make_unique<CountingSink>(bytes),
                                       {.capacity = 128000, .policy = policy});
  if (!writer) std::exit(1);
  if (!log::install(subscriber_with("common=info", writer->writer))) std::exit(1);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, per_producer] {
      for (int i = 0; i < per_producer; ++i) {
        YORV_INFO("common", "bench", "[bench] producer {} record {} of {}", p, i, per_producer);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Called once the producers have joined and before the clock is read, so the time spent flushing
  // counts towards the throughput.
  writer->guard.flush_and_stop();
  const double elapsed = seconds_since(start);
  log::uninstall();
  *dropped = writer->writer->stats().dropped;
  // Counts the records offered, including those the queue dropped under `drop_new`.
  return static_cast<double>(producers) * per_producer / elapsed;
}

// The counterpart of `run_ours`: the same message and queue capacity, one worker thread, and
// producers that block when the queue is full.
double run_spdlog(int producers, int per_producer) {
  auto pool = std::make_shared<spdlog::details::thread_pool>(128000, 1);
  auto logger = std::make_shared<spdlog::async_logger>(
      "bench", std::make_shared<spdlog::sinks::null_sink_mt>(), pool,
      spdlog::async_overflow_policy::block);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // `p` is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        logger->info("[bench] producer {} record {} of {}", p, i, per_producer);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Messages still queued hold their own reference to the logger, so dropping this one loses none
  // of them.
  logger.reset();
  pool.reset();  // joins the worker after it drained the queue
  return static_cast<double>(producers) * per_producer / seconds_since(start);
}

void bench_throughput() {
  // The total per run is fixed: one producer emits 2,000,000 records, or four emit 500,000 each.
  constexpr int kRecords = 2'000'000;
  std::uint64_t dropped = 0;
  report("log_nonblocking_1_producer_mlines_per_s",
         run_ours(1, kRecords, log::FullQueuePolicy::block, &dropped) / 1e6, "M/s");
  report("log_nonblocking_4_producers_mlines_per_s",
         run_ours(4, kRecords / 4, log::FullQueuePolicy::block, &dropped) / 1e6, "M/s");
  // Kept in a variable so that the run has finished before `dropped`, which each run overwrites,
  // is read for the loss figure. 500,000 drops out of 2,000,000 would print 25%.
  const double offered = run_ours(4, kRecords / 4, log::FullQueuePolicy::drop_new, &dropped);
  report("log_nonblocking_4_producers_drop_offered_mlines_per_s", offered / 1e6, "M/s");
  report("log_nonblocking_4_producers_drop_lost_pct", 100.0 * dropped / kRecords, "%");
  report("spdlog_async_4_producers_mlines_per_s", run_spdlog(4, kRecords / 4) / 1e6, "M/s");
}

}  // namespace

int main() {
  // Has to stay first, as its opening loop measures calls with nothing installed.
  bench_disabled();
  bench_format();
  bench_throughput();
  return 0;
}
