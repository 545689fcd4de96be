#include "platform/text/replace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ReplaceCase {
  std::string text;
  std::string from;
  std::string to;
  std::string expected;
};

TEST(ReplaceAll, ReplacesEveryOccurrenceAndNeverWhatItPutIn) {
  const ReplaceCase cases[] = {
      {"", "a", "b", ""},
      {"abc", "", "x", "abc"},
      {"no match", "zz", "y", "no match"},
      {"tok=S;again=S", "S", "***", "tok=***;again=***"},
      {"aaaa", "aa", "a", "aa"},
      {"{idc}/{idc}", "{idc}", "{idc}{idc}", "{idc}{idc}/{idc}{idc}"},
      {"xSSx", "S", "", "xx"},
  };
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(platform::replace_all(c.text, c.from, c.to), c.expected) << c.text;
  }
}

}  // namespace
