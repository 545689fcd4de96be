/*
 * Checks how level names are parsed and compared, and how a directive string such as
 * "warn,common=debug" turns into a filter that gives each target a level. Most tests walk a table:
 * parse the text, assert that parsing succeeded or failed before touching the result, then compare
 * what the filter or the error reports. The input text is streamed into the failure message so
 * that a broken row can be found. No state is shared between tests, so their order does not
 * matter.
 */
#include "platform/log/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::log {
namespace {

struct LevelCase {
  std::string text;
  // Holds either a level or an error, so a single comparison serves both accepted and rejected
  // names.
  Result<Level> expected;
};

// Blanks are dropped only around the name: " Info " parses, "in fo" does not. Longer spellings
// such as "warning" and numbers are refused, and the error quotes the text.
TEST(LogLevel, ParsesNamesIgnoringCaseAndBlanks) {
  const std::vector<LevelCase> cases = {
      {"error", Level::error},
      {"WARN", Level::warn},
      {" Info ", Level::info},
      {"debug", Level::debug},
      {"TrAcE", Level::trace},
      {"off", Level::off},
      {"warning", make_error(Errc::parse, "unknown level \"warning\"")},
      {"", make_error(Errc::parse, "unknown level \"\"")},
      {"5", make_error(Errc::parse, "unknown level \"5\"")},
      {"in fo", make_error(Errc::parse, "unknown level \"in fo\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.expected) << c.text;
}

// The record's level comes first and the filter's second; swapping them would reverse the meaning
// of the error and info checks.
TEST(LogLevel, FilterLevelPassesItselfAndMoreSevereOnly) {
  EXPECT_TRUE(passes(Level::error, Level::warn));
  EXPECT_TRUE(passes(Level::warn, Level::warn));
  EXPECT_FALSE(passes(Level::info, Level::warn));
  EXPECT_FALSE(passes(Level::error, Level::off));
  // A record is never at "off", whatever the filter.
  EXPECT_FALSE(passes(Level::off, Level::trace));
}

// The level a parsed filter applies to each probed target.
struct FilterCase {
  std::string directives;
  // Pairs of a target and the level expected for it. A target that no entry matches gets the
  // default, or off when the directives name none.
  std::vector<std::pair<std::string, Level>> probes;
};

// An entry matches its own name or a name that continues with "::". With
// "yorv_sdk=info,yorv_sdk::auth=trace", the target yorv_sdk::authz continues the longer entry with
// "z", so only yorv_sdk matches and the level is info.
TEST(TargetFilter, AppliesLongestMatchingTargetThenDefault) {
  const std::vector<FilterCase> cases = {
      {"", {{"common", Level::off}, {"", Level::off}}},
      {"info", {{"common", Level::info}, {"anything::else", Level::info}, {"", Level::info}}},
      // Exact name and "::" children match; plain text prefixes do not.
      {"common=warn",
       {{"common", Level::warn},
        {"common::pool", Level::warn},
        {"common_audit", Level::off},
        {"commonx", Level::off},
        {"comm", Level::off},
        {"common:", Level::off},
        {"audit", Level::off}}},
      {"warn,common=debug", {{"common", Level::debug}, {"audit", Level::warn}}},
      {"common=debug,warn", {{"common", Level::debug}, {"audit", Level::warn}}},
      // The more specific entry wins whatever the order.
      {"yorv_sdk=info,yorv_sdk::auth=trace",
       {{"yorv_sdk", Level::info},
        {"yorv_sdk::auth", Level::trace},
        {"yorv_sdk::auth::sign", Level::trace},
        {"yorv_sdk::authz", Level::info},
        {"yorv_sdk::http", Level::info}}},
      {"yorv_sdk::auth=trace,yorv_sdk=info",
       {{"yorv_sdk::auth", Level::trace}, {"yorv_sdk::http", Level::info}}},
      // A specific "off" silences a child of a verbose parent.
      {"debug,yorv_sdk=trace,yorv_sdk::auth=off",
       {{"yorv_sdk::auth", Level::off}, {"yorv_sdk::dns", Level::trace}, {"x", Level::debug}}},
      // Later entries for the same target, and later defaults, win.
      {"a=info,a=error", {{"a", Level::error}}},
      {"info,debug", {{"a", Level::debug}}},
      // Blanks, case and empty entries are tolerated.
      {" sdk = DEBUG , , audit=Trace ,",
       {{"sdk", Level::debug}, {"audit", Level::trace}, {"other", Level::off}}},
      {"a::b=debug", {{"a", Level::off}, {"a::b", Level::debug}, {"a::b::c", Level::debug}}},
  };
  for (const auto& c : cases) {
    auto filter = TargetFilter::parse(c.directives);
    // Must be an ASSERT: the loop below dereferences filter, which holds an error when parsing
    // failed. The message operands are evaluated only on failure, so calling error() here does not
    // touch a good result.
    ASSERT_TRUE(filter) << c.directives << ": " << filter.error().message;
    for (const auto& [target, level] : c.probes) {
      EXPECT_EQ(filter->level_for(target), level) << c.directives << " / " << target;
    }
  }
}

// Ties the level lookup to the severity comparison. "elsewhere" has no entry and there is no
// default, so its level is off and even an error record is refused.
TEST(TargetFilter, EnabledComparesRecordLevelWithTheTargetsLevel) {
  auto filter = TargetFilter::parse("common=warn,audit=debug");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::error, "common"));
  EXPECT_TRUE(filter->enabled(Level::warn, "common"));
  EXPECT_FALSE(filter->enabled(Level::info, "common"));
  EXPECT_TRUE(filter->enabled(Level::debug, "audit"));
  EXPECT_FALSE(filter->enabled(Level::trace, "audit"));
  EXPECT_FALSE(filter->enabled(Level::error, "elsewhere"));
}

// The default counts like any entry: "info,x=error" gives info although its only named target is
// quieter, while "error,x=trace" gives trace because of one target.
TEST(TargetFilter, MaxLevelIsTheMostVerboseEntryOrDefault) {
  const std::vector<std::pair<std::string, Level>> cases = {
      {"", Level::off},
      {"common=off", Level::off},
      {"common=warn,audit=debug", Level::debug},
      {"error,x=trace", Level::trace},
      {"info,x=error", Level::info},
  };
  for (const auto& [text, level] : cases) {
    auto filter = TargetFilter::parse(text);
    ASSERT_TRUE(filter) << text;
    EXPECT_EQ(filter->max_level(), level) << text;
  }
}

// The quoted directive has its outer blanks removed, so " = debug" is reported as "= debug". The
// split is at the first '=', which is why "a=b=c" complains about the level "b=c" and not about
// the target.
TEST(TargetFilter, RejectsUnusableDirectivesWithTheirText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sdk=loud", "invalid log directive \"sdk=loud\": unknown level \"loud\""},
      {"=debug", "invalid log directive \"=debug\": empty target"},
      {" = debug", "invalid log directive \"= debug\": empty target"},
      {"sdk=", "invalid log directive \"sdk=\": unknown level \"\""},
      // A bare word is a level, never a target.
      {"common", "invalid log directive \"common\": unknown level \"common\""},
      {"a=b=c", "invalid log directive \"a=b=c\": unknown level \"b=c\""},
      {"my target=info", "invalid log directive \"my target=info\": blank inside target"},
      {"a[span]=info", "invalid log directive \"a[span]=info\": character '[' in target"},
      {"a{x}=info", "invalid log directive \"a{x}=info\": character '{' in target"},
      // Valid entries before a bad one do not save it.
      {"info,common=warn,oops", "invalid log directive \"oops\": unknown level \"oops\""},
  };
  for (const auto& [text, message] : cases) {
    auto filter = TargetFilter::parse(text);
    ASSERT_FALSE(filter) << text;
    EXPECT_EQ(filter.error().code, Errc::parse) << text;
    EXPECT_EQ(filter.error().message, message) << text;
  }
}

// The target still covers its "::" children, but everything else is off. The default is reported
// as absent, which is distinct from a default explicitly set to off.
TEST(TargetFilter, ForTargetHasNoDefault) {
  auto filter = TargetFilter::for_target("common", Level::warn);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->level_for("common"), Level::warn);
  EXPECT_EQ(filter->level_for("common::x"), Level::warn);
  EXPECT_EQ(filter->level_for("audit"), Level::off);
  EXPECT_FALSE(filter->default_level().has_value());

  // A name that is empty, holds a blank, or contains '=' or ',', the separators of the directive
  // syntax, is refused with the same error code as a bad directive string.
  for (const char* bad : {"", "a b", "a=b", "a,b"}) {
    auto refused = TargetFilter::for_target(bad, Level::info);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, Errc::parse) << bad;
  }
}

// A default-constructed filter lets nothing through, whereas all() applies its level to a target
// no directive ever named.
TEST(TargetFilter, DefaultConstructedAndAllFilters) {
  EXPECT_EQ(TargetFilter().max_level(), Level::off);
  EXPECT_FALSE(TargetFilter().enabled(Level::error, "common"));
  EXPECT_TRUE(TargetFilter::all(Level::debug).enabled(Level::debug, "whatever"));
  EXPECT_FALSE(TargetFilter::all(Level::debug).enabled(Level::trace, "whatever"));
}

}  // namespace
}  // namespace platform::log
