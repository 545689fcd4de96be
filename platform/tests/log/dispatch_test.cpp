/*
 * Tests the path of a log record from the macros through the installed subscriber to its layers
 * and their sinks. The subscriber is global to the process, so the fixture removes it around each
 * test, and a test installs its own or uses a LogCapture. The checks cover when operands are
 * evaluated, which layer gets which record, installing and uninstalling, and what a record
 * carries. The last test runs several threads through non-blocking writers and looks at the order
 * of the lines.
 */
#include "platform/log/dispatch.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/non_blocking.h"
#include "platform/log/test_capture.h"
#include "quiet_fork.h"

namespace platform::log {
namespace {

// Formatting this type fails, as a buggy user formatter might.
struct Unformattable {};

}  // namespace
}  // namespace platform::log

// The specialization has to stand outside platform::log, so that namespace is closed above and
// reopened below. Parsing is inherited from the string_view formatter, so a plain {} is accepted
// and the failure comes only when the value is formatted.
template <>
struct fmt::formatter<platform::log::Unformattable> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const platform::log::Unformattable&, Context&) const
      -> decltype(std::declval<Context&>().out()) {
    throw std::runtime_error("cannot format");
  }
};

namespace platform::log {
namespace {

// Each test starts and ends with no subscriber installed.
class LogDispatch : public ::testing::Test {
 protected:
  void SetUp() override { uninstall(); }
  void TearDown() override { uninstall(); }

  // Builds one layer per pair of filter directives and sink, all with the same line format, and
  // hands them to a new subscriber without installing it.
  static std::shared_ptr<Subscriber> subscriber_for(
      std::vector<std::pair<std::string, std::shared_ptr<ByteSink>>> outputs,
      LineFormat format = LineFormat::plain()) {
    std::vector<std::shared_ptr<Layer>> layers;
    for (auto& [directives, sink] : outputs) {
      auto filter = TargetFilter::parse(directives);
      EXPECT_TRUE(filter) << directives;
      layers.push_back(std::make_shared<FormattingLayer>(*filter, format, sink));
    }
    return std::make_shared<Subscriber>(std::move(layers));
  }
};

// Counts evaluations of the macro's operands.
struct Evaluations {
  int target = 0;
  int module = 0;
  int argument = 0;
  std::string get_target(std::string name) {
    ++target;
    return name;
  }
  const char* get_module() {
    ++module;
    return "platform::log_test";
  }
  int get_argument() {
    ++argument;
    return 7;
  }
};

TEST_F(LogDispatch, NothingIsEvaluatedOrWrittenBeforeInstallation) {
  Evaluations seen;
  for (Level level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    // Error is among the levels tried, so with no subscriber even the most severe record must
    // leave the operands alone.
    YORV_LOG(level, seen.get_target("common"), seen.get_module(), "value {}", seen.get_argument());
    EXPECT_FALSE(enabled(level, "common"));
  }
  EXPECT_EQ(seen.target, 0);
  EXPECT_EQ(seen.module, 0);
  EXPECT_EQ(seen.argument, 0);
  EXPECT_FALSE(is_installed());

  // Emitting directly is harmless too, and installing later does not
  // replay anything.
  emit_message(Level::error, "common", "m", "lost");
  MemoryLog file;
  ASSERT_TRUE(install(subscriber_for({{"trace", file.shared_sink()}})));
  // The record emitted above would pass a trace filter, so an empty file shows that it was dropped
  // and not held back.
  EXPECT_TRUE(file.lines().empty());
}

TEST_F(LogDispatch, DisabledRecordsEvaluateOnlyWhatTheCheckNeeds) {
  MemoryLog file;
  // The most verbose directive is debug, which becomes the global maximum: trace fails that first
  // check, while debug passes it and then depends on the target.
  ASSERT_TRUE(install(subscriber_for({{"common=warn,audit=debug", file.shared_sink()}})));
  Evaluations seen;
  // Above every layer's level: not even the target is computed.
  YORV_TRACE(seen.get_target("audit"), seen.get_module(), "{}", seen.get_argument());
  EXPECT_EQ(seen.target, 0);
  // Within the global maximum but not for this target: the target is
  // computed for the check, nothing else.
  YORV_DEBUG(seen.get_target("common"), seen.get_module(), "{}", seen.get_argument());
  EXPECT_EQ(seen.target, 1);
  EXPECT_EQ(seen.module, 0);
  EXPECT_EQ(seen.argument, 0);
  // Accepted: every operand once.
  YORV_DEBUG(seen.get_target("audit"), seen.get_module(), "{}", seen.get_argument());
  EXPECT_EQ(seen.target, 2);
  EXPECT_EQ(seen.module, 1);
  EXPECT_EQ(seen.argument, 1);
  // Of the three calls just the last is written, with the target and the argument's value at the
  // end of its line.
  ASSERT_EQ(file.lines().size(), 1u);
  EXPECT_TRUE(file.lines()[0].ends_with(" audit: 7\n")) << file.lines()[0];
}

TEST_F(LogDispatch, GlobalMaximumFollowsTheMostVerboseLayer) {
  MemoryLog common;
  MemoryLog audit;
  ASSERT_TRUE(install(subscriber_for(
      {{"common=warn", common.shared_sink()}, {"audit=debug", audit.shared_sink()}})));
  // One layer stops at warn and the other at debug, so the maximum is debug. The maximum alone
  // doesn't admit a record: info for common is within it and still refused.
  EXPECT_TRUE(level_enabled(Level::debug));
  EXPECT_FALSE(level_enabled(Level::trace));
  EXPECT_TRUE(enabled(Level::warn, "common"));
  EXPECT_FALSE(enabled(Level::info, "common"));
  EXPECT_TRUE(enabled(Level::debug, "audit"));
  // No directive names this target and there is no default level, so even an error is refused.
  EXPECT_FALSE(enabled(Level::error, "elsewhere"));

  ASSERT_TRUE(uninstall());
  for (Level level : {Level::error, Level::trace}) {
    EXPECT_FALSE(level_enabled(level));
    EXPECT_FALSE(enabled(level, "common"));
  }
}

TEST_F(LogDispatch, EachLayerGetsTheRecordsItsFilterPasses) {
  MemoryLog common;
  MemoryLog audit;
  ASSERT_TRUE(install(subscriber_for(
      {{"common=info", common.shared_sink()}, {"audit=debug", audit.shared_sink()}})));
  const char* module = "yorvnativeclient_core::store";
  YORV_INFO("common", module, "[store] one {}", 1);
  YORV_DEBUG("common", module, "[store] too verbose");
  YORV_DEBUG("audit", module, "action=GetObject bucket={}", "b");
  YORV_WARN("common::pool", module, "[pool] child target");
  YORV_ERROR("common_audit", module, "plain prefix, neither log");
  YORV_TRACE("audit", module, "too verbose for audit");

  // Cuts the line after the first colon followed by a space. The colons in common::pool have no
  // space after them, so a child target doesn't cut the line too early.
  auto message_of = [](const std::string& line) { return line.substr(line.find(": ") + 2); };
  // The directive for common also covers common::pool, whose name goes on after a double colon,
  // but not common_audit, which merely starts with the same letters.
  ASSERT_EQ(common.lines().size(), 2u);
  EXPECT_EQ(message_of(common.lines()[0]), "[store] one 1\n");
  EXPECT_EQ(message_of(common.lines()[1]), "[pool] child target\n");
  ASSERT_EQ(audit.lines().size(), 1u);
  EXPECT_EQ(message_of(audit.lines()[0]), "action=GetObject bucket=b\n");
}

TEST_F(LogDispatch, RecordsCarryTheirCallSite) {
  LogCapture capture("debug");
  const std::string target = std::string("com") + "mon";  // runtime text
  // Must stay directly above the macro call, since the expected line number is this one plus 1.
  const int line = __LINE__ + 1;
  YORV_INFO(std::string("com") + "mon", "platform::log_test", "x={} y={}", 1, "two");
  // The target passed to the macro was a temporary string that is gone by now, so the record must
  // still have its text.
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].target, target);
  EXPECT_EQ(records[0].module_path, "platform::log_test");
  EXPECT_EQ(records[0].message, "x=1 y=two");
  EXPECT_TRUE(records[0].file.ends_with("log/dispatch_test.cpp")) << records[0].file;
  EXPECT_EQ(records[0].line, static_cast<std::uint32_t>(line));
  EXPECT_EQ(records[0].thread_id, current_thread_id());
  EXPECT_TRUE(records[0].formatted.ends_with("  INFO common: x=1 y=two\n")) << records[0].formatted;
}

// A forked child's thread is not its parent's: its records name its own.
TEST(LogRecord, AForkedChildNamesItsOwnThread) {
  // Asking before the fork matters: if the id were remembered for the thread, the child would
  // inherit the parent's value and fail the comparison below.
  const std::uint64_t parent = current_thread_id();
  const pid_t child = yorv_test::quiet_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Asks the kernel directly, which gives a value to compare with that doesn't depend on the
    // code under test.
    const auto own = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    ::_exit(current_thread_id() == own && own != parent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(current_thread_id(), parent);
}

TEST_F(LogDispatch, InstallSucceedsOnceUntilUninstalled) {
  MemoryLog first;
  MemoryLog second;
  auto first_subscriber = subscriber_for({{"info", first.shared_sink()}});
  ASSERT_TRUE(install(first_subscriber));
  EXPECT_TRUE(is_installed());

  // The refused install must leave the first subscriber in place, which the next record shows by
  // reaching the first file and not the second.
  auto refused = install(subscriber_for({{"info", second.shared_sink()}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::unavailable);
  EXPECT_EQ(refused.error().message, "a global log subscriber is already installed");
  YORV_INFO("x", "m", "still the first");
  EXPECT_EQ(first.lines().size(), 1u);
  EXPECT_TRUE(second.lines().empty());

  // Uninstalling hands back the very subscriber that was installed, and a null pointer when there
  // is none.
  EXPECT_EQ(uninstall(), first_subscriber);
  EXPECT_EQ(uninstall(), nullptr);
  YORV_INFO("x", "m", "nobody listens");
  EXPECT_EQ(first.lines().size(), 1u);

  ASSERT_TRUE(install(subscriber_for({{"info", second.shared_sink()}})));
  YORV_INFO("x", "m", "now the second");
  EXPECT_EQ(second.lines().size(), 1u);

  // The second subscriber is still installed here, yet the error is invalid_argument and not
  // unavailable, so the null check comes before the check for an existing subscriber.
  auto null_install = install(nullptr);
  ASSERT_FALSE(null_install);
  EXPECT_EQ(null_install.error().code, Errc::invalid_argument);
}

TEST_F(LogDispatch, FailingFormatterLosesOnlyItsRecord) {
  LogCapture capture("trace");
  // The formatter's exception must not leave the macro, or the test would end here. The next
  // record shows that logging still works afterwards.
  YORV_ERROR("t", "m", "bad {}", Unformattable{});
  YORV_ERROR("t", "m", "good {}", 2);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"good 2"});
}

TEST_F(LogDispatch, LogCaptureRestoresThePreviousSubscriber) {
  MemoryLog file;
  auto subscriber = subscriber_for({{"info", file.shared_sink()}});
  ASSERT_TRUE(install(subscriber));
  {
    // The capture takes the place of the installed subscriber instead of being refused, and while
    // it lives the file gets nothing.
    LogCapture capture("common=debug");
    YORV_DEBUG("common", "m", "captured");
    YORV_INFO("audit", "m", "filtered out of the capture");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"captured"});
    EXPECT_TRUE(capture.contains("capt"));
    EXPECT_FALSE(capture.contains("filtered"));
    EXPECT_TRUE(file.lines().empty());
  }
  YORV_INFO("common", "m", "back to the file");
  ASSERT_EQ(file.lines().size(), 1u);
  // The same pointer comes back, so the capture restored the original subscriber and not a copy.
  EXPECT_EQ(uninstall(), subscriber);
}

TEST_F(LogDispatch, FieldsFollowTheMessage) {
  LogCapture capture("info");
  const Field fields[] = {{"id", "9f0c"}, {"cost_ms", "12"}};
  emit_message(Level::info, "common", "m", "[read_stream] closed", fields);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fields.size(), 2u);
  // Fields are written after the message as name=value, in the order given and separated by
  // spaces.
  EXPECT_TRUE(records[0].formatted.ends_with("[read_stream] closed id=9f0c cost_ms=12\n"));
}

// The whole path as a log set-up builds it: filters, line format, one
// non-blocking writer per file, records from several threads.
TEST_F(LogDispatch, ThreadsLogThroughNonBlockingFiles) {
  MemoryLog common_file;
  MemoryLog audit_file;
  auto common = make_non_blocking(common_file.sink());
  auto audit = make_non_blocking(audit_file.sink());
  ASSERT_TRUE(common && audit);
  ASSERT_TRUE(install(subscriber_for(
      {{"common=info", common->writer}, {"audit=debug", audit->writer}}, LineFormat::multi_log())));

  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        YORV_INFO("common", "m", "t{} i{}", t, i);
        YORV_DEBUG("audit", "m", "t{} i{}", t, i);
        // The global maximum is debug because of audit, so this call passes the first check and is
        // dropped by the filter on common. Written lines would spoil the count below.
        YORV_DEBUG("common", "m", "never written");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The order matters: with the threads joined and the subscriber removed, no record can still
  // arrive, and stopping each guard then brings the queued lines to the files before they are
  // read.
  uninstall();
  common->guard.flush_and_stop();
  audit->guard.flush_and_stop();

  for (const MemoryLog* file : {&common_file, &audit_file}) {
    auto lines = file->lines();
    // 4 threads with 500 rounds each give 2000 lines per file, so neither a lost nor an extra line
    // goes unnoticed.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // The next round number expected from each thread. Threads may interleave in any way, but the
    // lines of one thread must keep their order.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
      EXPECT_NE(line.find("log/dispatch_test.cpp:"), std::string::npos) << line;
      int t = -1;
      int i = -1;
      // The search from the end finds the start of the message, and adding 2 skips the colon and
      // the space: "common: t2 i17" leaves "t2 i17", which gives t = 2 and i = 17.
      ASSERT_EQ(std::sscanf(line.substr(line.rfind(": t") + 2).c_str(), "t%d i%d", &t, &i), 2)
          << line;
      // Has to come before next is indexed with t.
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(i, next[t]++) << "out of order: " << line;
    }
  }
}

}  // namespace
}  // namespace platform::log
