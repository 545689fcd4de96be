// Response header and value readers, date-time parsing and CRC-64
// combination.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/codec/crc.h"
#include "support/records_test_support.h"
#include "yorv_sdk/request/value_readers.h"

namespace yorv_sdk::internal {
namespace {

using records_testing::utc;

// Checks how response headers, request maps, date texts and checksums are turned into values,
// mostly by running tables of inputs against the readers. This helper supplies the header tests
// with two entries that differ just in the case of their name. A reader must therefore ignore case
// and take the first entry, since the text "second" is never an expected result. That also holds
// when the first value is unreadable: the reader gives empty text or the default and does not move
// on to the next entry.
ResponseHeaders headers_with(std::string value) {
  return {{"X-Test", std::move(value)}, {"x-test", "second"}};
}

TEST(HeaderText, ReadableValuesOnly) {
  struct Case {
    std::string value;
    std::string text;
  };
  // Readable means tab or the printable ASCII characters from space to tilde. A single other byte,
  // such as 0x7F or 0x01, empties the whole result. Spaces at the ends are kept at this level; the
  // integer readers trim them later.
  const Case cases[] = {
      {"plain", "plain"}, {" 42 ", " 42 "},    {"a\tb", "a\tb"},
      {"~!", "~!"},       {"caf\xC3\xA9", ""},  // a character outside ASCII spoils the whole value
      {"a\x7F", ""},      {"a\x01", ""},       {"", ""},
  };
  for (const Case& c : cases) {
    const ResponseHeaders headers = headers_with(c.value);
    EXPECT_EQ(get_header_value(headers, "x-TEST"), c.text) << c.value;
    EXPECT_EQ(get_header_value_str(headers, "X-Test"), c.text) << c.value;
    EXPECT_EQ(trans_header_value(c.value), c.text) << c.value;
  }
  EXPECT_EQ(get_header_value({}, "x-test"), "");
}

TEST(HeaderText, UrlDecoded) {
  struct Case {
    std::string value;
    std::string decoded;
  };
  // A plus sign stays a plus, unlike in form decoding. An escape that is cut short or has no hex
  // digits is kept as it stands, so 50% and %zz1 come back unchanged, but decoded bytes that are
  // not UTF-8, as from %FF, give empty text.
  const Case cases[] = {
      {"a%20b+c", "a b+c"},
      {"100%25", "100%"},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%e4%b8%ad", "\xE4\xB8\xAD"},
      {"%FF", ""},  // not UTF-8
      {"50%", "50%"},
      {"%2", "%2"},
      {"%zz1", "%zz1"},
      {"\xE4\xB8\xAD", ""},  // unreadable before decoding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_header_value_url_decoded(headers_with(c.value), "x-test"), c.decoded) << c.value;
  }
}

TEST(HeaderIntegers, SignedAndUnsigned) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> signed_value;  // absent: error
    std::optional<std::uint64_t> unsigned_value;
    std::string error_input;
  };
  // Spaces around the number are dropped and one leading sign is allowed. The two largest unsigned
  // rows show the limits: 18446744073709551615 is 2^64 - 1, too large for the signed type but
  // valid unsigned, and one more fails for both.
  const Case cases[] = {
      {" 42 ", 42, 42u, ""},
      {"+7", 7, 7u, ""},
      {"-1", -1, std::nullopt, "-1"},
      {"+", std::nullopt, std::nullopt, "+"},
      {"-", std::nullopt, std::nullopt, "-"},
      {"+-1", std::nullopt, std::nullopt, "+-1"},
      {"1 2", std::nullopt, std::nullopt, "1 2"},
      {"0x10", std::nullopt, std::nullopt, "0x10"},
      {"18446744073709551615", std::nullopt, UINT64_MAX, "18446744073709551615"},
      {"18446744073709551616", std::nullopt, std::nullopt, "18446744073709551616"},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u, ""},
      {"-9223372036854775808", INT64_MIN, std::nullopt, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    const ResponseHeaders headers = headers_with(c.value);
    // The defaults, -5 and 5, match no row, so a reader that returned its default for a malformed
    // number would be noticed.
    auto signed_result = get_header_value_from_str<std::int64_t>(headers, "x-test", -5);
    auto unsigned_result = get_header_value_from_str<std::uint64_t>(headers, "x-test", 5);
    if (c.signed_value) {
      EXPECT_EQ(signed_result, *c.signed_value) << c.value;
    } else {
      ASSERT_FALSE(signed_result.has_value()) << c.value;
      EXPECT_EQ(signed_result.error().message(), "parse value error with input " + c.error_input);
      EXPECT_EQ(signed_result.error().source(), nullptr);
    }
    if (c.unsigned_value) {
      EXPECT_EQ(unsigned_result, *c.unsigned_value) << c.value;
    } else {
      ASSERT_FALSE(unsigned_result.has_value()) << c.value;
      EXPECT_EQ(unsigned_result.error().message(), "parse value error with input " + c.error_input);
    }
  }
}

TEST(HeaderIntegers, DefaultForAbsentBlankOrUnreadable) {
  // The last input starts with a digit but holds non-ASCII bytes, so it reads as empty text and
  // yields the default. Readable text that is no number, such as a lone plus sign, is an error
  // instead.
  for (const ResponseHeaders& headers :
       {ResponseHeaders{}, headers_with(""), headers_with("   "), headers_with("4\xC3\xA9")}) {
    EXPECT_EQ(get_header_value_from_str<std::int64_t>(headers, "x-test", -1), -1);
    EXPECT_EQ(get_header_value_from_str<std::uint64_t>(headers, "x-test", 0), 0u);
  }
}

TEST(RequestMaps, ValuesAndPartNumber) {
  const StringMap header = {{"x-yorv-callback", "cb"}};
  EXPECT_EQ(get_map_value_str(header, "x-yorv-callback"), "cb");
  // Request maps are looked up by exact name, unlike response headers.
  EXPECT_EQ(get_map_value_str(header, "X-Yorv-Callback"), "");
  EXPECT_EQ(get_map_value_str(std::optional<StringMap>(), "x"), "");

  // A missing partNumber means part 1, and a missing map counts as an empty one. A partNumber that
  // is present but empty is an error, not 1.
  EXPECT_EQ(get_map_value_from_str(StringMap{}), 1);
  EXPECT_EQ(get_map_value_from_str(std::optional<StringMap>()), 1);
  EXPECT_EQ(get_map_value_from_str(StringMap{{"partNumber", "3"}}), 3);
  EXPECT_EQ(get_map_value_from_str(StringMap{{"partNumber", ""}}).error().message(),
            "parse value error with input ");
  // Query values are not trimmed.
  EXPECT_EQ(get_map_value_from_str(StringMap{{"partNumber", " 3"}}).error().message(),
            "parse value error with input  3");
}

TEST(DateTimes, Rfc1123AndIso8601) {
  const platform::SystemTime instant = utc(2024, 1, 2, 3, 4, 5);
  using Parsed = std::optional<platform::SystemTime>;
  // Empty text is a success without a date, not an error: value() finds a result, and the optional
  // inside it is empty.
  EXPECT_EQ(parse_date_time_rfc1123("").value(), Parsed());
  EXPECT_EQ(parse_date_time_iso8601("").value(), Parsed());
  EXPECT_EQ(parse_date_time_rfc1123("Tue, 02 Jan 2024 03:04:05 GMT").value(), instant);
  // The offset is taken off to reach UTC: 11:04:05 at +08:00 is 03:04:05, the same instant as the
  // other forms.
  EXPECT_EQ(parse_date_time_iso8601("2024-01-02T11:04:05+08:00").value(), instant);
  EXPECT_EQ(parse_date_time_iso8601("2024-01-02T03:04:05.000Z").value(), instant);

  // The inputs lack a time of day, lack a zone, or are in the other parser's format. None may be
  // completed by guessing.
  for (auto [text, parse] : {std::pair{"Tue, 02 Jan 2024", &parse_date_time_rfc1123},
                             std::pair{"2024-01-02T03:04:05", &parse_date_time_iso8601},
                             std::pair{"2024-01-02T03:04:05Z", &parse_date_time_rfc1123}}) {
    auto result = parse(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message(), std::string("parse date time error with input ") + text);
    // Date errors carry a source with its kind and text, while the signed integer errors above
    // have none. The pointer must be checked before the next lines follow it.
    ASSERT_NE(result.error().source(), nullptr);
    EXPECT_EQ(result.error().source()->kind, GenericErrorKind::DateTimeParseError);
    EXPECT_FALSE(result.error().source()->text.empty());
  }
}

TEST(CombineCrc64, KnownValuesAndRandomSplits) {
  const std::uint64_t crc_123 = platform::crc64(0, "123");
  const std::uint64_t crc_456789 = platform::crc64(0, "456789");
  // The third argument is the byte length of the second part, here 6 for 456789. The expected
  // number is the CRC of the joined text 123456789.
  EXPECT_EQ(combine_crc64(crc_123, crc_456789, 6), 0x995DC9BBDF1939FAull);
  // With a length of 0 the second checksum is ignored, whatever it holds. In the next line the
  // first part is empty, with checksum 0, and the second checksum comes back unchanged.
  EXPECT_EQ(combine_crc64(crc_123, 0xDEADBEEF, 0), crc_123);
  EXPECT_EQ(combine_crc64(0, crc_123, 3), crc_123);

  std::string data(3000, '\0');
  // The i / 7 term keeps the data from repeating every 256 bytes, as i * 131 alone would once cut
  // to a byte. For i = 7 the sum is 917 + 1 = 918, stored as 150.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  // The splits 0 and 3000 leave one side empty, and 2999 leaves a single byte for the second part.
  // Each must combine to the checksum of the undivided data.
  for (std::size_t split : {0u, 1u, 7u, 8u, 255u, 1024u, 2999u, 3000u}) {
    const std::string_view a = std::string_view(data).substr(0, split);
    const std::string_view b = std::string_view(data).substr(split);
    EXPECT_EQ(combine_crc64(platform::crc64(0, a), platform::crc64(0, b), b.size()),
              platform::crc64(0, data))
        << split;
  }
}

}  // namespace
}  // namespace yorv_sdk::internal
