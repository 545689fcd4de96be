/*
 * Checks the text of a log line byte for byte: the timestamp, the columns each layout adds, colour
 * codes, the escaping of control bytes, and the choice between coloured and plain output. The line
 * tests share a fixture that builds one complete record; each test changes only the parts it is
 * about and formats the record again. The colour-mode test changes the process environment, so it
 * wraps every case in a scope guard that puts the old value back.
 */
#include "platform/log/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/time.h"
#include "platform/text/time.h"
#include "support/log_test_support.h"

namespace platform::log {
namespace {

using log_testing::kSecond;
// 2025-03-01T10:00:00Z
constexpr std::int64_t kMarch2025 = 1740823200 * kSecond;

// Digits beyond microseconds are cut, not rounded: 999'999'999 ns stays at .999999 and does not
// carry into the next second. Times before 1970 round down as well, so -1 ns is the last
// microsecond of 1969, and -kSecond + 500'000 is 500 microseconds after 23:59:59.
TEST(LogTime, FormatsRfc3339UtcWithTruncatedMicroseconds) {
  // Consecutive cases change the second, repeat it, and go back in time, so
  // the per-thread cache of the current second is exercised too.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {kMarch2025 + 123'456'789, "2025-03-01T10:00:00.123456Z"},
      {kMarch2025 + 999'999'999, "2025-03-01T10:00:00.999999Z"},
      {kMarch2025 + kSecond, "2025-03-01T10:00:01.000000Z"},
      {1709251199 * kSecond + 999'999'000, "2024-02-29T23:59:59.999999Z"},
      {951868800 * kSecond - 1, "2000-02-29T23:59:59.999999Z"},
      {4107542400 * kSecond - kSecond, "2100-02-28T23:59:59.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-kSecond + 500'000, "1969-12-31T23:59:59.000500Z"},
      {kMarch2025 + 7'000, "2025-03-01T10:00:00.000007Z"},
  };
  for (const auto& [nanos, text] : cases) {
    // The leading "x" shows that the function appends and keeps what the string already held.
    std::string out = "x";
    append_rfc3339_micros(out, nanos);
    EXPECT_EQ(out, "x" + text) << nanos;
  }
}

TEST(LogTime, AgreesWithTheGeneralRfc3339Formatter) {
  // Spread over the whole range of nanosecond times, with a fixed seed.
  std::mt19937_64 random(20250301);
  for (int i = 0; i < 100000; ++i) {
    // The cast turns the upper half of the unsigned range into negative values, so times before
    // 1970 are drawn as often as later ones.
    const auto nanos = static_cast<std::int64_t>(random());
    std::string ours;
    append_rfc3339_micros(ours, nanos);
    // ASSERT stops at the first mismatch, which keeps one defect from printing up to 100000
    // failures.
    ASSERT_EQ(ours, format_rfc3339(SystemTime(std::chrono::nanoseconds(nanos)), 6)) << nanos;
  }
}

class LineFormatTest : public ::testing::Test {
 protected:
  LineFormatTest() {
    record.level = Level::info;
    record.target = "common";
    record.module_path = "yorvnativeclient_core::read_stream";
    record.message = "[read_stream] done";
    record.fields = fields;
    record.unix_nanos = kMarch2025 + 123'456'789;
    record.thread_id = 77;
    record.file = "src/read_stream.cpp";
    record.line = 42;
  }
  // Declared before record, so it is constructed first and destroyed last; the constructor relies
  // on it being filled when it assigns record.fields.
  std::vector<Field> fields{{"id", "abc"}, {"cost_ms", "12"}};
  Record record;
};

// The optional columns sit between the level and the message: the thread id before the target, the
// module path or source position after it. The two blanks before INFO are one separator and one of
// padding.
TEST_F(LineFormatTest, LaysOutTheColumnsEachFormatAsksFor) {
  const std::string time = "2025-03-01T10:00:00.123456Z";
  const std::string body = "[read_stream] done id=abc cost_ms=12\n";
  LineFormat with_module = LineFormat::plain();
  with_module.with_module_path = true;
  const std::vector<std::pair<LineFormat, std::string>> cases = {
      {LineFormat::plain(), time + "  INFO common: " + body},
      {LineFormat::single_log(), time + "  INFO ThreadId(77) common: 42: " + body},
      {LineFormat::multi_log(), time + "  INFO common: src/read_stream.cpp:42: " + body},
      {with_module, time + "  INFO common: yorvnativeclient_core::read_stream: " + body},
  };
  for (const auto& [format, line] : cases) EXPECT_EQ(format_line(record, format), line);
}

TEST_F(LineFormatTest, LeavesOutSourceColumnsTheRecordLacks) {
  record.file = {};
  record.line = 0;
  record.fields = {};
  EXPECT_EQ(format_line(record, LineFormat::multi_log()),
            "2025-03-01T10:00:00.123456Z  INFO common: [read_stream] done\n");
  EXPECT_EQ(format_line(record, LineFormat::single_log()),
            "2025-03-01T10:00:00.123456Z  INFO ThreadId(77) common: [read_stream] done\n");
}

TEST_F(LineFormatTest, RightAlignsLevelsToFiveCharacters) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::error, "ERROR"}, {Level::warn, " WARN"},  {Level::info, " INFO"},
      {Level::debug, "DEBUG"}, {Level::trace, "TRACE"},
  };
  for (const auto& [level, column] : cases) {
    record.level = level;
    // The timestamp takes 27 characters, so the 7 from offset 27 are a separator, the
    // five-character level and another separator. For warn that is "  WARN ".
    EXPECT_EQ(format_line(record, LineFormat::plain()).substr(27, 7), " " + column + " ");
  }
}

TEST_F(LineFormatTest, ColoursOnlyWhenAsked) {
  LineFormat colored = LineFormat::multi_log();
  colored.ansi_colors = true;
  // The padding lies inside the coloured part, so " WARN" keeps its blank between the two codes.
  const std::vector<std::pair<Level, std::string>> level_codes = {
      {Level::error, "\x1b[31mERROR\x1b[0m"}, {Level::warn, "\x1b[33m WARN\x1b[0m"},
      {Level::info, "\x1b[32m INFO\x1b[0m"},  {Level::debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::trace, "\x1b[35mTRACE\x1b[0m"},
  };
  for (const auto& [level, code] : level_codes) {
    record.level = level;
    const std::string line = format_line(record, colored);
    EXPECT_NE(line.find(code), std::string::npos) << line;
    // Colour codes decorate the columns and change nothing else.
    std::string stripped;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        // Jumps to the 'm' that ends the colour code, and the loop's increment then steps past it.
        // "\x1b[31mERROR\x1b[0m" is thus reduced to "ERROR".
        i = line.find('m', i);
        continue;
      }
      stripped.push_back(line[i]);
    }
    EXPECT_EQ(stripped, format_line(record, LineFormat::multi_log()));
    EXPECT_EQ(format_line(record, LineFormat::multi_log()).find('\x1b'), std::string::npos);
  }
}

// Keys, bucket names and server ids reach messages and fields: their control
// bytes must neither end the line (forging a record) nor reach a terminal.
TEST_F(LineFormatTest, EscapesControlBytesOfMessagesAndFields) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // Newline and carriage return get short escapes, other control bytes and 0x7f become \x with two
  // hex digits. Tabs and the UTF-8 bytes of an accented letter pass unchanged. The NUL case needs
  // an explicit length, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"k\n2025-03-01T10:00:00.000000Z ERROR common: forged",
       "k\\n2025-03-01T10:00:00.000000Z ERROR common: forged"},
      {"tab\tkept, caf\xc3\xa9", "tab\tkept, caf\xc3\xa9"},
  };
  const std::string head = "2025-03-01T10:00:00.123456Z  INFO common: ";
  for (const Case& c : cases) {
    const std::vector<Field> key{{"key", c.text}};
    record.message = c.text;
    record.fields = key;
    const std::string line = format_line(record, LineFormat::plain());
    EXPECT_EQ(line, head + c.escaped + " key=" + c.escaped + "\n");
    // The first newline found must be the last byte, so one record can never span two lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.escaped;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << c.escaped;
    // The same through the coloured layout, whose own codes stay.
    LineFormat colored = LineFormat::plain();
    colored.ansi_colors = true;
    const std::string colored_line = format_line(record, colored);
    EXPECT_EQ(colored_line.find('\n'), colored_line.size() - 1) << c.escaped;
    // Searching for message and field as one run also shows that no colour code is placed between
    // them.
    EXPECT_NE(colored_line.find(c.escaped + " key=" + c.escaped + "\n"), std::string::npos);
  }
}

// Sets NO_COLOR for one scope and restores what was there.
class ScopedNoColor {
 public:
  // An empty optional removes the variable, while an empty string sets it to nothing; the two are
  // different environments.
  explicit ScopedNoColor(std::optional<std::string> value) {
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // variable is changed below.
    if (const char* old = std::getenv("NO_COLOR")) saved_ = old;
    if (value) {
      ::setenv("NO_COLOR", value->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }
  ~ScopedNoColor() {
    if (saved_) {
      ::setenv("NO_COLOR", saved_->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }

 private:
  // Stays empty when the variable was not set, which tells the destructor to unset it again.
  std::optional<std::string> saved_;
};

// An empty NO_COLOR counts as not set and leaves colours on; any of the non-empty values tried
// turns them off, "yes" as much as "1". The always and never modes keep their answer regardless.
TEST(ColorMode, NoColorTurnsColoursOffOnlyInTheEnvironmentMode) {
  struct Case {
    std::optional<std::string> no_color;
    ColorMode mode;
    bool colors;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ColorMode::unless_no_color, true},
      {"", ColorMode::unless_no_color, true},
      {"1", ColorMode::unless_no_color, false},
      {"yes", ColorMode::unless_no_color, false},
      {"1", ColorMode::always, true},
      {std::nullopt, ColorMode::never, false},
  };
  for (const auto& c : cases) {
    // Lives until the end of the iteration, so resolve_colors sees this case's value. Consecutive
    // cases expect different answers in the same mode, so the variable has to be read on each call
    // and not remembered.
    ScopedNoColor env(c.no_color);
    EXPECT_EQ(resolve_colors(c.mode), c.colors)
        << "NO_COLOR=" << c.no_color.value_or("<unset>") << " mode " << static_cast<int>(c.mode);
  }
}

}  // namespace
}  // namespace platform::log
