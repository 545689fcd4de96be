#include "platform/text/time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr SystemTime at(year_month_day date, nanoseconds time_of_day = 0ns) {
  return SystemTime{sys_days{date}} + time_of_day;
}

TEST(TimeFormat, WritesEveryFormOfOneInstant) {
  struct Case {
    SystemTime t;
    const char* rfc1123;
    const char* rfc3339;
    const char* basic_datetime;
    const char* basic_date;
    const char* date;
  };
  const std::vector<Case> cases = {
      {at(2024y / 1 / 2, 3h + 4min + 5s), "Tue, 02 Jan 2024 03:04:05 GMT", "2024-01-02T03:04:05Z",
       "20240102T030405Z", "20240102", "2024-01-02"},
      {SystemTime{}, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z", "19700101T000000Z",
       "19700101", "1970-01-01"},
      // Before the epoch the fields still count forward from the day's start.
      {SystemTime{} - 500ms, "Wed, 31 Dec 1969 23:59:59 GMT", "1969-12-31T23:59:59Z",
       "19691231T235959Z", "19691231", "1969-12-31"},
      {at(2024y / 2 / 29, 23h + 59min + 59s + 999ms), "Thu, 29 Feb 2024 23:59:59 GMT",
       "2024-02-29T23:59:59Z", "20240229T235959Z", "20240229", "2024-02-29"},
      {at(2000y / 12 / 31, 12h), "Sun, 31 Dec 2000 12:00:00 GMT", "2000-12-31T12:00:00Z",
       "20001231T120000Z", "20001231", "2000-12-31"},
      {SystemTime::max(), "Fri, 11 Apr 2262 23:47:16 GMT", "2262-04-11T23:47:16Z",
       "22620411T234716Z", "22620411", "2262-04-11"},
      {SystemTime::min(), "Tue, 21 Sep 1677 00:12:43 GMT", "1677-09-21T00:12:43Z",
       "16770921T001243Z", "16770921", "1677-09-21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    EXPECT_EQ(format_rfc1123(c.t), c.rfc1123);
    EXPECT_EQ(format_rfc3339(c.t), c.rfc3339);
    EXPECT_EQ(format_basic_datetime(c.t), c.basic_datetime);
    EXPECT_EQ(format_basic_date(c.t), c.basic_date);
    EXPECT_EQ(format_date(c.t), c.date);
  }
}

TEST(TimeFormat, Rfc3339FractionIsTruncatedToTheRequestedDigits) {
  const SystemTime t = at(2024y / 1 / 2, 3h + 4min + 5s + 123456789ns);
  const std::vector<std::pair<int, const char*>> cases = {
      {0, "2024-01-02T03:04:05Z"},           {1, "2024-01-02T03:04:05.1Z"},
      {3, "2024-01-02T03:04:05.123Z"},       {6, "2024-01-02T03:04:05.123456Z"},
      {9, "2024-01-02T03:04:05.123456789Z"}, {-1, "2024-01-02T03:04:05Z"},
      {12, "2024-01-02T03:04:05.123456789Z"},
  };
  for (const auto& [digits, expected] : cases) {
    EXPECT_EQ(format_rfc3339(t, digits), expected) << digits;
  }
  EXPECT_EQ(format_rfc3339(at(2024y / 1 / 2, 7ns), 9), "2024-01-02T00:00:00.000000007Z");
  EXPECT_EQ(format_rfc3339(SystemTime{} - 1ns, 9), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeFormat, EndsOfTheRangeKeepTheirFraction) {
  // The first instant lies 0.854775808 s into its second counted backwards
  // from the epoch, i.e. .145224192 s after the second's start.
  const std::vector<std::pair<SystemTime, const char*>> cases = {
      {SystemTime::min(), "1677-09-21T00:12:43.145224192Z"},
      {SystemTime::min() + 1ns, "1677-09-21T00:12:43.145224193Z"},
      {SystemTime::min() + 854775807ns, "1677-09-21T00:12:43.999999999Z"},
      {SystemTime::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(format_rfc3339(t, 9), text);
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, t) << text;
  }
}

TEST(TimeFormat, AppendFormsAddToTheCallersText) {
  const SystemTime t = at(2024y / 1 / 2, 3h + 4min + 5s + 250ms);
  std::string out = "x-date: ";
  append_basic_datetime(out, t);
  out += " | ";
  append_rfc1123(out, t);
  out += " | ";
  append_rfc3339(out, t, 2);
  out += " | ";
  append_basic_date(out, t);
  out += " | ";
  append_date(out, t);
  EXPECT_EQ(out,
            "x-date: 20240102T030405Z | Tue, 02 Jan 2024 03:04:05 GMT | "
            "2024-01-02T03:04:05.25Z | 20240102 | 2024-01-02");
}

TEST(TimeParse, Rfc3339AcceptsTheGrammarAndConvertsToUtc) {
  const SystemTime base = at(2024y / 1 / 2, 3h + 4min + 5s);
  const std::vector<std::pair<const char*, SystemTime>> cases = {
      {"2024-01-02T03:04:05Z", base},
      {"2024-01-02t03:04:05z", base},
      {"2024-01-02 03:04:05Z", base},
      {"2024-01-02T11:04:05+08:00", base},
      {"2024-01-01T22:04:05-05:00", base},
      {"2024-01-02T03:04:05-00:00", base},
      {"2024-01-02T03:34:05+00:30", base},
      {"2024-01-02T03:04:05.5Z", base + 500ms},
      {"2024-01-02T03:04:05.000000001Z", base + 1ns},
      {"2024-01-02T03:04:05.123456789Z", base + 123456789ns},
      {"2024-01-02T03:04:05.1234567899999Z", base + 123456789ns},
      {"2024-02-29T00:00:00Z", at(2024y / 2 / 29)},
      {"1969-12-31T23:59:59.5Z", SystemTime{} - 500ms},
      // A leap second is kept inside its minute, after every real instant.
      {"2016-12-31T23:59:60Z", at(2016y / 12 / 31, 23h + 59min + 59s + 999999999ns)},
      {"2016-12-31T15:59:60.5-08:00", at(2016y / 12 / 31, 23h + 59min + 59s + 999999999ns)},
      {"2262-04-11T23:47:16.854775807Z", SystemTime::max()},
      {"1677-09-21T00:12:43.145224192Z", SystemTime::min()},
      {"1677-09-21T00:12:44Z", SystemTime::min() + 854775808ns},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(TimeParse, Rfc3339RefusesMalformedAndImpossibleDates) {
  const std::vector<const char*> cases = {
      "",
      "2024-01-02",
      "2024-01-02T03:04:05",  // no offset: names no instant
      "2024-01-02T03:04:05+0800",
      "2024-01-02T03:04:05+08",
      "2024-01-02T03:04:05+24:00",
      "2024-01-02T03:04:05+08:60",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-02T24:00:00Z",
      "2024-01-02T23:60:00Z",
      "2024-01-02T12:00:60Z",  // leap second away from 23:59 UTC
      "2016-12-31T23:59:60+01:00",
      "2024-01-02T03:04:05.Z",
      "2024-01-02T03:04:05,5Z",
      "2024-1-02T03:04:05Z",
      "24-01-02T03:04:05Z",
      "02024-01-02T03:04:05Z",
      "2024-01-02T3:04:05Z",
      "2024-01-02T03:04Z",
      "2024-01-02X03:04:05Z",
      " 2024-01-02T03:04:05Z",
      "2024-01-02T03:04:05Z ",
      "2024-01-02T03:04:05ZZ",
      "0001-01-01T00:00:00Z",  // outside what SystemTime holds
      "9999-12-31T23:59:59Z",
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",
      "1677-09-21T00:12:43Z",
  };
  for (const char* text : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value()) << text << " gave " << format_rfc3339(*parsed, 9);
    EXPECT_EQ(parsed.error().code, Errc::parse) << text;
    EXPECT_NE(parsed.error().message.find('"' + std::string(text) + '"'), std::string::npos)
        << parsed.error().message;
  }
}

TEST(TimeParse, MessagesShowTheInputAsUtf8) {
  // Cut at 100 bytes, but not inside the "€" that straddles that mark.
  std::string long_input(98, 'x');
  long_input += "\xE2\x82\xAC tail";
  std::string shown = "\"";
  shown.append(98, 'x').append("...\"");
  auto cut = parse_rfc2822(long_input);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().message.find(shown), std::string::npos) << cut.error().message;
  // Bytes that are not UTF-8 are shown, not copied.
  auto broken = parse_rfc3339("2024\xFF-01");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message.find("\"2024\\xff-01\""), std::string::npos)
      << broken.error().message;
}

TEST(TimeParse, Rfc2822AcceptsCurrentAndObsoleteForms) {
  const SystemTime base = at(2024y / 1 / 2, 3h + 4min + 5s);
  const std::vector<std::pair<const char*, SystemTime>> cases = {
      {"Tue, 02 Jan 2024 03:04:05 GMT", base},
      {"02 Jan 2024 03:04:05 GMT", base},
      {"Tue, 2 Jan 2024 03:04:05 GMT", base},
      {"tue, 02 JAN 2024 03:04:05 gmt", base},
      {"Tue, 02 Jan 2024 03:04 GMT", base - 5s},
      {"Tue, 02 Jan 2024 11:04:05 +0800", base},
      {"Mon, 01 Jan 2024 22:04:05 -0500", base},
      {"Mon, 01 Jan 2024 22:04:05 EST", base},
      {"Mon, 01 Jan 2024 23:04:05 EDT", base},
      {"Mon, 01 Jan 2024 21:04:05 CST", base},
      {"Mon, 01 Jan 2024 22:04:05 CDT", base},
      {"Mon, 01 Jan 2024 20:04:05 MST", base},
      {"Mon, 01 Jan 2024 21:04:05 MDT", base},
      {"Mon, 01 Jan 2024 19:04:05 PST", base},
      {"Mon, 01 Jan 2024 20:04:05 PDT", base},
      {"Tue, 02 Jan 2024 03:04:05 UT", base},
      {"Tue, 02 Jan 2024 03:04:05 UTC", base},
      {"Tue, 02 Jan 2024 03:04:05 Z", base},
      {"Tue, 02 Jan 2024 03:04:05 -0000", base},
      // Military letters other than Z were used with reversed signs: UTC.
      {"Tue, 02 Jan 2024 03:04:05 A", base},
      {"Tue, 02 Jan 2024 03:04:05 y", base},
      {"Tue, 02 Jan 24 03:04:05 GMT", base},
      {"Tue, 02 Jan 124 03:04:05 GMT", base},
      {"Sat, 02 Jan 99 03:04:05 GMT", at(1999y / 1 / 2, 3h + 4min + 5s)},
      {"Mon, 02 Jan 50 03:04:05 GMT", at(1950y / 1 / 2, 3h + 4min + 5s)},
      {"Sat, 02 Jan 49 03:04:05 GMT", at(2049y / 1 / 2, 3h + 4min + 5s)},
      {"Tue, 02 Jan 2024 03:04:05 +0000 (Coordinated Universal Time)", base},
      {"(note) Tue (day) , 02 (a (nested) comment) Jan 2024 03 : 04 : 05 GMT", base},
      {"Tue, 02 Jan 2024 03:04:05 (with \\) escaped paren) GMT", base},
      {"Tue,\r\n 02 Jan 2024\r\n\t03:04:05 GMT\r\n", base},
      {"  Tue, 02 Jan 2024 03:04:05 GMT  ", base},
      {"Thu, 29 Feb 2024 00:00:00 GMT", at(2024y / 2 / 29)},
      {"Sat, 31 Dec 2016 23:59:60 GMT", at(2016y / 12 / 31, 23h + 59min + 59s + 999999999ns)},
      {"Sat, 31 Dec 2016 18:59:60 EST", at(2016y / 12 / 31, 23h + 59min + 59s + 999999999ns)},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_rfc2822(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(TimeParse, Rfc2822RefusesMalformedAndInconsistentDates) {
  const std::vector<const char*> cases = {
      "",
      "Wed, 02 Jan 2024 03:04:05 GMT",  // 2024-01-02 is a Tuesday
      "Tuesday, 02 Jan 2024 03:04:05 GMT",
      "Tue 02 Jan 2024 03:04:05 GMT",
      "Tue, 02 January 2024 03:04:05 GMT",
      "Tue, 02 Foo 2024 03:04:05 GMT",
      "Tue, 002 Jan 2024 03:04:05 GMT",
      "Tue, Jan 2024 03:04:05 GMT",
      "Fri, 30 Feb 2024 03:04:05 GMT",
      "Fri, 31 Apr 2024 03:04:05 GMT",
      "Tue, 02 Jan 2 03:04:05 GMT",
      "Tue, 02 Jan 2024 03:04:05",
      "Tue, 02 Jan 2024 03:04:05 J",
      "Tue, 02 Jan 2024 03:04:05 CET",
      "Tue, 02 Jan 2024 03:04:05 +08",
      "Tue, 02 Jan 2024 03:04:05 +08:00",
      "Tue, 02 Jan 2024 03:04:05 +2400",
      "Tue, 02 Jan 2024 03:04:05 +0060",
      "Tue, 02 Jan 2024 24:00:00 GMT",
      "Tue, 02 Jan 2024 03:60:00 GMT",
      "Tue, 02 Jan 2024 12:00:60 GMT",
      "Tue, 02 Jan 2024 3:04:05 GMT",
      "Tue, 02 Jan 2024 03:4:05 GMT",
      "Tue, 02 Jan 2024 03:04:05 GMT trailing",
      "Tue, 02 Jan 2024 03:04:05 GMT (unterminated",
      "Tue, 02 Jan 2024 03:04:05 GMT )",
      "2024-01-02T03:04:05Z",
      "Mon, 01 Jan 1600 00:00:00 GMT",  // outside what SystemTime holds
  };
  for (const char* text : cases) {
    auto parsed = parse_rfc2822(text);
    ASSERT_FALSE(parsed.has_value()) << text << " gave " << format_rfc3339(*parsed, 9);
    EXPECT_EQ(parsed.error().code, Errc::parse) << text;
    EXPECT_NE(parsed.error().message.find('"' + std::string(text) + '"'), std::string::npos)
        << parsed.error().message;
  }
}

TEST(TimeParse, FormattedTextsReadBackToTheSameInstant) {
  const std::vector<SystemTime> instants = {
      SystemTime{},
      at(2024y / 1 / 2, 3h + 4min + 5s + 123456789ns),
      at(1999y / 12 / 31, 23h + 59min + 59s + 999999999ns),
      at(2024y / 2 / 29, 12h + 1ns),
      SystemTime{} - 1ns,
      at(1700y / 3 / 1),
      at(2262y / 1 / 1, 7h),
  };
  for (SystemTime t : instants) {
    SCOPED_TRACE(format_rfc3339(t, 9));
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t, 9)), t);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t, 3)), floor<milliseconds>(t));
    EXPECT_EQ(parse_rfc2822(format_rfc1123(t)), floor<seconds>(t));
  }
}

TEST(TimeParse, LongInputIsShortenedInTheMessage) {
  const std::string text = "Tue, 02 Jan 2024 03:04:05 GMT" + std::string(10000, 'x');
  auto parsed = parse_rfc2822(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_LT(parsed.error().message.size(), 300u);
  EXPECT_NE(parsed.error().message.find("Tue, 02 Jan 2024"), std::string::npos);
}

TEST(TimeClock, WallClockReadersAgree) {
  const std::int64_t before = to_unix_millis(now_utc());
  const std::int64_t millis = unix_millis();
  const std::int64_t nanos = unix_nanos();
  const std::int64_t after = to_unix_millis(now_utc());
  EXPECT_LE(before, millis);
  EXPECT_LE(millis, nanos / 1'000'000);
  EXPECT_LE(nanos / 1'000'000, after);
  // A date well after the code was written: the clock is the wall clock.
  EXPECT_GT(millis, to_unix_millis(at(2024y / 1 / 1)));
  EXPECT_EQ(to_unix_millis(SystemTime{} - 1ns), -1);
  EXPECT_EQ(to_unix_millis(SystemTime{} + 1999999ns), 1);
}

TEST(TimeClock, MonotonicClockNeverRunsBackwards) {
  const MonotonicTime start = monotonic_now();
  const auto first = elapsed_since(start);
  const auto second = elapsed_since(start);
  EXPECT_GE(first.count(), 0);
  EXPECT_GE(second, first);
}

}  // namespace
}  // namespace platform
