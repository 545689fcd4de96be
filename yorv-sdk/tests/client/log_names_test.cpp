// The SDK's log naming: one-directive parsing, target filters and the
// set-once common target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "yorv_sdk/client/log_names.h"

namespace yorv_sdk::common {
namespace {

using platform::log::Level;

TEST(ParseSingleLogDirective, TargetAndLevel) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"debug", std::pair{"common", "debug"}},
      {"  info\t", std::pair{"common", "info"}},
      {"sdk = info", std::pair{"sdk", "info"}},
      {" \xE3\x80\x80sdk=info\xC2\xA0 ", std::pair{"sdk", "info"}},
      {"a=b=c", std::pair{"a", "b=c"}},
      // Whatever the level text is: only the filter builder judges it.
      {"loud", std::pair{"common", "loud"}},
      {"=debug", std::nullopt},
      {"sdk=", std::nullopt},
      {" = ", std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_single_log_directive(c.text), c.expected) << c.text;
}

TEST(BuildTargetFilter, PassesItsTargetAtThatLevelOrWorse) {
  auto filter = build_target_filter("common", "warn");
  ASSERT_TRUE(filter.has_value()) << filter.error();
  EXPECT_TRUE(filter->enabled(Level::warn, "common"));
  EXPECT_TRUE(filter->enabled(Level::error, "common"));
  EXPECT_FALSE(filter->enabled(Level::info, "common"));
  EXPECT_TRUE(filter->enabled(Level::error, "common::store"));
  // No default: other targets, and names that merely share a prefix, stay out.
  EXPECT_FALSE(filter->enabled(Level::error, "audit"));
  EXPECT_FALSE(filter->enabled(Level::error, "common_audit"));
  EXPECT_FALSE(filter->enabled(Level::error, "yorv_sdk::auth"));
}

TEST(BuildTargetFilter, RefusedDirectivesNameTheDirective) {
  const std::pair<std::string, std::string> cases[] = {
      {"common", "loud"},       {"", "warn"},    {"my log", "info"},         {"common", ""},
      {"common", "warn,trace"}, {"a,b", "info"}, {"common", "info,x=debug"},
  };
  for (const auto& [target, level] : cases) {
    auto filter = build_target_filter(target, level);
    ASSERT_FALSE(filter.has_value()) << target << "=" << level;
    EXPECT_EQ(filter.error(), "invalid tracing log directive: " + target + "=" + level);
  }
}

TEST(OnceText, FirstSetWins) {
  // A cell's value lives as long as the process (log records may name it
  // up to the end), so cells are kept reachable as the process-wide one is,
  // in a list never destroyed (the leak check runs after static destructors).
  static auto* cells = new std::vector<std::unique_ptr<OnceText>>();
  OnceText& cell = *cells->emplace_back(std::make_unique<OnceText>());
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("app"));
  EXPECT_FALSE(cell.set("other"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "app");
}

TEST(CommonLogTarget, DefaultThenSetOnce) {
  // In a freshly started child process, so that the process-wide cell of
  // this test program stays unset for every other test, and no thread of
  // earlier tests is around.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool default_first = get_common_log_target() == "common";
        const bool first_set = COMMON_LOG_TARGET.set("app");
        const bool second_set = COMMON_LOG_TARGET.set("other");
        const bool kept = get_common_log_target() == "app";
        std::_Exit(default_first && first_set && !second_set && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace yorv_sdk::common
