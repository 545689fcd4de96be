// Log-file set-ups. A process has one set-up for good, so every scenario
// runs in a child process of its own (a death test that must exit 0) and
// reports its first problem on stderr; this process never sets up logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/dispatch.h"
#include "platform/log/log.h"
#include "yorv_sdk/client/log_names.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/log/setup.h"

namespace yorvnativeclient_core::common {
namespace {

namespace fs = std::filesystem;

// Passed as the module to every log macro here. Neither line layout checked below has room for it,
// so if it ever showed up in a file, the layout checks would fail.
constexpr const char* kModule = "yorvnativeclient_core::log_setup_test";
// An unanchored fragment: the layout expressions put their own ^ before it and the rest of the
// line after it. It accepts a time with exactly six fractional digits and a closing Z.
const char* const kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

// A scenario returns its first problem, or "" when all went as expected.
using Scenario = std::function<std::string(const fs::path& folder)>;

// Runs in the child and never returns. The exit code carries the verdict: 0 for no problem, 1 for
// a reported problem, 2 when there was no folder to work in. The folder is removed before leaving,
// whatever the scenario returned.
[[noreturn]] void run_scenario(const Scenario& scenario) {
  // mkdtemp overwrites the six X characters in place, so this must be a writable string of our
  // own; afterwards it holds the path of the new folder and is what the scenario receives.
  std::string pattern = (fs::temp_directory_path() / "yorv-logs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fputs("cannot create a temporary folder\n", stderr);
    std::_Exit(2);
  }
  const std::string problem = scenario(pattern);
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  // _Exit does not promise to flush stdio, so the problem text is pushed out by hand first.
  std::fflush(stderr);
  std::_Exit(problem.empty() ? 0 : 1);
}

// A macro rather than a function, so that a failure is reported at the line of the test using it.
// The empty pattern matches whatever the child printed, which leaves the exit code as the only
// criterion.
#define EXPECT_SCENARIO(scenario) \
  EXPECT_EXIT(run_scenario(scenario), ::testing::ExitedWithCode(0), "")

// In the threadsafe style the child starts the test binary again and runs the chosen test from its
// top up to the death test statement. Whatever stands before that statement therefore runs in
// parent and child alike and must not set up logs.
class LogSetup : public ::testing::Test {
 protected:
  // A fresh process per scenario, not a fork of this one with its threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Lists one level only, and subfolders count as names too. Sorting is needed because a directory
// is read in no particular order.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload a folder that cannot be opened gives an empty list instead of an
  // exception, so callers see a wrong count and report that.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened yields no lines. The line ends are stripped, and a last line
// without one still counts.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the only file whose name matches `name_pattern`.
std::string only_file_lines(const fs::path& folder, const std::string& name_pattern,
                            std::vector<std::string>& lines) {
  std::vector<std::string> matching;
  for (const std::string& name : file_names(folder)) {
    // regex_match has to cover the whole name. A pattern for app and a date thus rejects both the
    // app_audit files and names that go on with an index and .log.
    if (std::regex_match(name, std::regex(name_pattern))) matching.push_back(name);
  }
  // On none or several matches `lines` stays as the caller passed it, and the returned text is the
  // problem the scenario passes on.
  if (matching.size() != 1) {
    return "expected one file like " + name_pattern + ", found " + std::to_string(matching.size()) +
           " in " + folder.string();
  }
  lines = lines_of(folder / matching[0]);
  return "";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Returns from the enclosing function, so it fits only where a std::string is returned. The
// message is evaluated only once the condition has failed; the checks rely on this when they build
// it from done.error(), which exists only on failure. The do-while makes it one statement, also
// after an if without braces.
#define REQUIRE(condition, message)                \
  do {                                             \
    if (!(condition)) return std::string(message); \
  } while (false)

// Runs in the test process itself, without the fixture, and holds only as long as no test sets up
// logs outside a child.
TEST(LogNames, BeforeAnySetUpAreCommonAndAudit) {
  EXPECT_EQ(get_common_log(), "common");
  EXPECT_EQ(get_audit_log(), "audit");
  EXPECT_EQ(LOG_GUARD.get(), nullptr);
}

TEST_F(LogSetup, SingleLogWritesItsTargetWithThreadAndLineAndRunsOnce) {
  const Scenario scenario = [](const fs::path& folder) -> std::string {
    ::setenv("NO_COLOR", "", 1);
    // A directive without a target applies to the common log. Of the three messages that follow,
    // only the first passes: the second is below info and the third goes to the target sdk.
    auto done = init_tracing_log("info", folder.string(), "app");
    REQUIRE(done.has_value(), "set-up failed: " + done.error().message());
    YORV_INFO(get_common_log(), kModule, "hello {}", 1);
    YORV_DEBUG(get_common_log(), kModule, "too verbose");
    YORV_ERROR("sdk", kModule, "other target");
    // Lines are written behind the caller's back, so the file can only be read reliably after a
    // flush.
    flush_tracing_logs();

    std::vector<std::string> lines;
    if (auto problem = only_file_lines(folder, R"(app\.\d{4}-\d\d-\d\d)", lines); !problem.empty())
      return problem;
    REQUIRE(file_names(folder).size() == 1, "more than one file");
    REQUIRE(lines.size() == 1, "expected one line, got:\n" + joined(lines));
    // This layout names the thread and gives the bare source line number without a file. The two
    // spaces before INFO are part of it.
    const std::regex layout(std::string("^") + kTime +
                            R"(  INFO ThreadId\(\d+\) common: \d+: hello 1$)");
    REQUIRE(std::regex_match(lines[0], layout), "unexpected layout: " + lines[0]);
    REQUIRE(get_common_log() == "common" && get_audit_log() == "audit", "log names changed");
    REQUIRE(yorv_sdk::get_common_log_target() == "common", "sdk target not recorded");

    // Later set-ups of either kind do nothing.
    const fs::path other = folder / "other";
    // A repeated set-up reports success although it changes nothing, so callers need not know who
    // came first. The unused folder and the unchanged names below show that it really did nothing.
    REQUIRE(init_tracing_log("debug", other.string(), "x").has_value(), "second call failed");
    REQUIRE(init_tracing_logs(other.string(), "app2", "debug", "audit2", "debug").has_value(),
            "third call failed");
    REQUIRE(!fs::exists(other), "a later set-up created files");
    REQUIRE(get_common_log() == "common" && get_audit_log() == "audit",
            "a later set-up renamed the logs");
    return "";
  };
  EXPECT_SCENARIO(scenario);
}

TEST_F(LogSetup, SingleLogDirectiveNamesTargetAndLevel) {
  struct Case {
    const char* directives;
    const char* target;
    platform::log::Level passes;
    platform::log::Level blocked;
  };
  // The second row shows that blanks around the target, the equals sign and the level are ignored,
  // the third that the level may be in capitals. Each row's blocked level is the one just below
  // its threshold.
  const Case cases[] = {
      {"info", "common", platform::log::Level::info, platform::log::Level::debug},
      {" sdk = debug ", "sdk", platform::log::Level::debug, platform::log::Level::trace},
      {"app=WARN", "app", platform::log::Level::warn, platform::log::Level::info},
  };
  for (const Case& c : cases) {
    // Every case needs a child of its own because the first set-up is final. The child walks this
    // loop again and runs the body only for the case it was started for, so capturing `c` by
    // reference is fine.
    const Scenario scenario = [&c](const fs::path& folder) -> std::string {
      auto done = init_tracing_log(c.directives, folder.string(), "");
      REQUIRE(done.has_value(), "set-up failed: " + done.error().message());
      // The two names part ways here: for " sdk = debug " the SDK's target becomes sdk, while the
      // core's own common log keeps its name.
      REQUIRE(yorv_sdk::get_common_log_target() == c.target, "sdk target not the directive's");
      REQUIRE(get_common_log() == "common", "the core's name followed the directive");
      YORV_LOG(c.passes, c.target, kModule, "wanted");
      YORV_LOG(c.blocked, c.target, kModule, "too verbose");
      // A target also covers names that continue it with a double colon. The next message is an
      // error, which passes any of these thresholds, so its absence can only come from its name:
      // sdk_other is not below sdk.
      YORV_LOG(c.passes, std::string(c.target) + "::sub", kModule, "below the target");
      YORV_ERROR(std::string(c.target) + "_other", kModule, "a longer name is another log");
      flush_tracing_logs();
      std::vector<std::string> lines;
      // Without a prefix the file is named by the date alone.
      if (auto problem = only_file_lines(folder, R"(\d{4}-\d\d-\d\d)", lines); !problem.empty())
        return problem;
      REQUIRE(lines.size() == 2, "expected two lines, got:\n" + joined(lines));
      REQUIRE(lines[0].ends_with(" wanted") && lines[1].ends_with(" below the target"),
              "wrong lines:\n" + joined(lines));
      return "";
    };
    EXPECT_SCENARIO(scenario);
  }
}

TEST_F(LogSetup, SingleLogRefusalsLeaveTheProcessFreeToSetUp) {
  const Scenario scenario = [](const fs::path& folder) -> std::string {
    // An empty folder counts as success without any set-up. It must not use up the one set-up
    // either, or the last call of this scenario would do nothing.
    REQUIRE(init_tracing_log("info", "", "app").has_value(), "empty folder refused");
    REQUIRE(LOG_GUARD.get() == nullptr && !platform::log::is_installed(),
            "empty folder set up logs");
    // In turn: no target, no level, nothing, only blanks, neither side of the equals sign, an
    // unknown level, and two directives where one is allowed.
    for (const char* bad : {"=debug", "sdk=", "", "   ", "=", "common=loud", "sdk=debug,x=info"}) {
      auto refused = init_tracing_log(bad, folder.string(), "app");
      REQUIRE(!refused.has_value(), std::string("accepted \"") + bad + "\"");
      REQUIRE(refused.error().message() == "invalid tracing log directive",
              std::string("\"") + bad + "\": " + refused.error().message());
      REQUIRE(refused.error().is_client_error() && refused.error().source() == nullptr,
              "not a plain client error");
    }
    // The temporary stream closes at the end of this statement, so the file exists before the next
    // call tries to create a folder beneath it. That fails on any account, even one that may write
    // everywhere.
    std::ofstream(folder / "plain_file") << "x";
    auto no_folder = init_tracing_log("info", (folder / "plain_file" / "logs").string(), "app");
    REQUIRE(!no_folder.has_value() &&
                no_folder.error().message() == "initializing rolling file appender failed",
            "a file in the way was not refused");

    // A subscriber without layers writes nothing but still occupies the process-wide place, so the
    // set-up cannot install its own until the uninstall below.
    auto other = std::make_shared<platform::log::Subscriber>(
        std::vector<std::shared_ptr<platform::log::Layer>>{});
    REQUIRE(platform::log::install(other).has_value(), "cannot install a rival subscriber");
    auto taken = init_tracing_log("info", folder.string(), "app");
    REQUIRE(
        !taken.has_value() && taken.error().message() == "failed to set global default subscriber",
        "a rival subscriber was not reported");
    platform::log::uninstall();

    REQUIRE(LOG_GUARD.get() == nullptr, "a failed set-up filled the guard");
    // Same arguments as the call that was refused because of the rival: a refusal must leave no
    // state behind that blocks a later attempt.
    auto done = init_tracing_log("info", folder.string(), "app");
    REQUIRE(done.has_value(), "set-up after refusals failed: " + done.error().message());
    REQUIRE(LOG_GUARD.get() != nullptr, "guard not filled");
    return "";
  };
  EXPECT_SCENARIO(scenario);
}

TEST_F(LogSetup, TwoLogsDefaultToCommonAtWarn) {
  const Scenario scenario = [](const fs::path& folder) -> std::string {
    // The arguments after the folder are name and level of the common log, then name and level of
    // the audit log. Empty common values fall back to common and warn; an audit name without a
    // level is remembered, but no file is made for it.
    auto done = init_tracing_logs(folder.string(), "", "", "my_audit", "");
    REQUIRE(done.has_value(), "set-up failed: " + done.error().message());
    REQUIRE(get_common_log() == "common", "common log name not defaulted");
    REQUIRE(get_audit_log() == "my_audit", "audit name not kept without its level");
    REQUIRE(yorv_sdk::get_common_log_target() == "common", "sdk target not recorded");
    YORV_WARN(get_common_log(), kModule, "kept");
    YORV_INFO(get_common_log(), kModule, "too verbose");
    // Even an error is lost here, since no file belongs to my_audit; it must not spill into the
    // common file, which is checked to hold one line.
    YORV_ERROR(get_audit_log(), kModule, "no audit file");
    flush_tracing_logs();

    const std::vector<std::string> names = file_names(folder);
    REQUIRE(names.size() == 1, "expected only the common log file");
    std::vector<std::string> lines;
    if (auto problem = only_file_lines(folder, R"(common\.\d{4}-\d\d-\d\d\.0\.log)", lines);
        !problem.empty())
      return problem;
    REQUIRE(lines.size() == 1, "expected one line, got:\n" + joined(lines));
    // Unlike the single log, this layout has no thread but gives the source path before the line
    // number. The file name in the pattern must follow this file if it is renamed.
    const std::regex layout(std::string("^") + kTime +
                            R"(  WARN common: \S*log/setup_test\.cpp:\d+: kept$)");
    REQUIRE(std::regex_match(lines[0], layout), "unexpected layout: " + lines[0]);
    return "";
  };
  EXPECT_SCENARIO(scenario);
}

TEST_F(LogSetup, TwoLogsRouteEachNameToItsOwnFile) {
  const Scenario scenario = [](const fs::path& folder) -> std::string {
    RotationLimits limits;
    // Far more than the few lines below need, so no file rotates and each keeps the index 0 that
    // the patterns expect. The files must also survive a max_files of 0, so 0 cannot mean that
    // none are kept.
    limits.max_file_size = 100000;
    limits.max_files = 0;
    // Of the three extra logs only the first has both a name and a level. The other two are
    // skipped without an error, which the count of three files confirms.
    auto done = init_tracing_logs(folder.string(), "app", "info", "app_audit", "debug",
                                  {{"extra", "warn"}, {"", "info"}, {"dropped", ""}}, limits);
    REQUIRE(done.has_value(), "set-up failed: " + done.error().message());
    REQUIRE(get_common_log() == "app" && get_audit_log() == "app_audit", "wrong log names");
    REQUIRE(yorv_sdk::get_common_log_target() == "app", "sdk target not the common log");
    YORV_INFO("app", kModule, "common line");
    // The same level is dropped for app and kept for app_audit on the next line, so each log
    // applies its own threshold.
    YORV_DEBUG("app", kModule, "common too verbose");
    YORV_DEBUG("app_audit", kModule, "audit line");
    YORV_TRACE("app_audit", kModule, "audit too verbose");
    YORV_WARN("extra", kModule, "extra line");
    YORV_ERROR("dropped", kModule, "nowhere");
    flush_tracing_logs();

    std::vector<std::string> names = file_names(folder);
    REQUIRE(names.size() == 3, "expected three files, got " + std::to_string(names.size()));
    const std::pair<const char*, const char*> expected[] = {
        {R"(app\.\d{4}-\d\d-\d\d\.0\.log)", "common line"},
        {R"(app_audit\.\d{4}-\d\d-\d\d\.0\.log)", "audit line"},
        {R"(extra\.\d{4}-\d\d-\d\d\.0\.log)", "extra line"},
    };
    for (const auto& [pattern, message] : expected) {
      std::vector<std::string> lines;
      if (auto problem = only_file_lines(folder, pattern, lines); !problem.empty()) return problem;
      REQUIRE(lines.size() == 1 && lines[0].ends_with(std::string(": ") + message),
              std::string(pattern) + " holds:\n" + joined(lines));
    }
    return "";
  };
  EXPECT_SCENARIO(scenario);
}

TEST_F(LogSetup, TwoLogsHonourTheRotationLimits) {
  const Scenario scenario = [](const fs::path& folder) -> std::string {
    RotationLimits limits;
    limits.max_file_size = 300;
    limits.max_files = 2;
    auto done = init_tracing_logs(folder.string(), "app", "info", "", "", {}, limits);
    REQUIRE(done.has_value(), "set-up failed: " + done.error().message());
    // With 27 characters of time, 120 of filler and the rest of the layout, each line exceeds 150
    // bytes. Two never fit into 300, so the 12 lines need 12 files, of which 2 may stay. A single
    // line must itself stay within 300 bytes for the size check to hold.
    const std::string filler(120, 'x');
    for (int i = 0; i < 12; ++i) {
      YORV_INFO("app", kModule, "{} {}", i, filler);
      flush_tracing_logs();
    }
    const std::vector<std::string> names = file_names(folder);
    REQUIRE(names.size() == 2,
            "expected the two newest files, got " + std::to_string(names.size()));
    for (const std::string& name : names) {
      REQUIRE(fs::file_size(folder / name) <= 300, name + " is larger than the limit");
    }
    return "";
  };
  EXPECT_SCENARIO(scenario);
}

TEST_F(LogSetup, TwoLogsRefusalsLeaveTheProcessFreeToSetUp) {
  const Scenario scenario = [](const fs::path& folder) -> std::string {
    auto bad_level = init_tracing_logs(folder.string(), "app", "loud", "", "");
    REQUIRE(
        !bad_level.has_value() && bad_level.error().message() == "invalid tracing log directive",
        "an unknown level was not refused");
    // The common half is valid here, yet the bad audit level refuses the whole call; the later
    // check of the guard shows that no half set-up remains.
    auto bad_audit = init_tracing_logs(folder.string(), "app", "info", "audit", "verbose");
    REQUIRE(
        !bad_audit.has_value() && bad_audit.error().message() == "invalid tracing log directive",
        "an unknown audit level was not refused");
    std::ofstream(folder / "plain_file") << "x";
    auto no_folder =
        init_tracing_logs((folder / "plain_file" / "logs").string(), "app", "info", "", "");
    // Only the presence of a message is required, not its wording, unlike for the levels above.
    REQUIRE(!no_folder.has_value() && !no_folder.error().message().empty(),
            "a file in the way was not refused");
    REQUIRE(LOG_GUARD.get() == nullptr && !platform::log::is_installed(),
            "a failed set-up left logs behind");
    // All three refused calls asked for the name app, so a name stored too early would show here.
    REQUIRE(get_common_log() == "common", "a failed set-up renamed the common log");

    auto done = init_tracing_logs(folder.string(), "app", "info", "", "");
    REQUIRE(done.has_value(), "set-up after refusals failed: " + done.error().message());
    REQUIRE(get_common_log() == "app", "common log not named");
    return "";
  };
  EXPECT_SCENARIO(scenario);
}

TEST_F(LogSetup, ConcurrentSetUpsInstallExactlyOne) {
  const Scenario scenario = [](const fs::path& folder) -> std::string {
    constexpr int kCallers = 8;
    // Sized before the threads start, so each caller writes only its own element and nothing is
    // reallocated. The joins below make the reads afterwards free of races without a lock.
    std::vector<std::string> errors(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        const std::string name = "log" + std::to_string(i);
        // Even callers put their file straight into the folder; odd ones use a subfolder, for
        // example log3 for caller 3. Whoever wins leaves exactly one entry at the top level, which
        // is what the final count relies on.
        auto done = i % 2 == 0
                        ? init_tracing_logs(folder.string(), name, "info", "", "")
                        : init_tracing_log(name + "=info", (folder / name).string(), "single");
        if (!done) errors[i] = done.error().message();
      });
    }
    for (std::thread& caller : callers) caller.join();
    for (int i = 0; i < kCallers; ++i) {
      // The losers must see success as well, not an error about logs being set up already.
      REQUIRE(errors[i].empty(), "caller " + std::to_string(i) + " failed: " + errors[i]);
    }
    // Exactly one set-up made files: one log file, or one folder of a
    // single-log set-up.
    REQUIRE(file_names(folder).size() == 1, "more than one set-up ran");
    return "";
  };
  EXPECT_SCENARIO(scenario);
}

// The folder of an exit scenario: made by this process and handed through
// the environment to the child that re-runs the test, so both see it.
fs::path exit_scenario_folder() {
  constexpr const char* kVariable = "YORV_EXIT_LOG_FOLDER";
  if (const char* given = std::getenv(kVariable)) return given;
  std::string pattern = (fs::temp_directory_path() / "yorv-exit-logs-XXXXXX").string();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a path.
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  ::setenv(kVariable, pattern.c_str(), 1);
  return pattern;
}

TEST_F(LogSetup, LinesQueuedWhenTheProcessExitsReachTheirFile) {
  // Enough lines that many should still be queued when the child leaves. Any that are lost show up
  // in the count below.
  constexpr int kLines = 20000;
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> set_up;
    const char* file_pattern;
  };
  const Case cases[] = {
      {"single",
       [](const fs::path& folder) {
         return init_tracing_log("error", folder.string(), "app").has_value();
       },
       R"(app\.\d{4}-\d\d-\d\d)"},
      {"two",
       [](const fs::path& folder) {
         // The empty name falls back to common, hence the file pattern. No limits are passed, so
         // all lines have to fit into the file with index 0 under the default limits.
         return init_tracing_logs(folder.string(), "", "error", "", "").has_value();
       },
       R"(common\.\d{4}-\d\d-\d\d\.0\.log)"},
  };
  const fs::path root = exit_scenario_folder();
  for (const Case& c : cases) {
    // EXPECT_SCENARIO would not do: run_scenario leaves through _Exit, which skips exit handlers
    // and static destructors, and it deletes its folder. Here the child uses std::exit, and the
    // parent reads the files once the child has ended.
    const fs::path folder = root / c.name;
    // The child queues every line and leaves by the ordinary exit at once,
    // while its writer is still at work.
    EXPECT_EXIT(
        {
          if (!c.set_up(folder)) std::_Exit(2);
          for (int i = 0; i < kLines; ++i) YORV_ERROR(get_common_log(), kModule, "line {}", i);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
    std::vector<std::string> lines;
    const std::string problem = only_file_lines(folder, c.file_pattern, lines);
    ASSERT_EQ(problem, "") << c.name;
    // Must stop the test on a mismatch, since back() on an empty vector in the next check is
    // undefined.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines)) << c.name;
    EXPECT_TRUE(lines.back().ends_with(": line " + std::to_string(kLines - 1))) << lines.back();
  }
  ::unsetenv("YORV_EXIT_LOG_FOLDER");
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

#undef REQUIRE
#undef EXPECT_SCENARIO

}  // namespace
}  // namespace yorvnativeclient_core::common
