/*
 * Pins down the small helpers that check and convert request fields: bucket and key checks,
 * metadata and character encoding, typed reads from headers and query maps, dates and
 * percent-decoding. The tests call free functions on literal input, so no client or server takes
 * part. Refusals come back as results whose message text is compared exactly, which makes a
 * changed wording a test failure. Where a response is needed, response_with supplies one with an
 * empty body.
 */
#include "qorvel_yorv_sdk/request/fields.h"

#include <gtest/gtest.h>

#include <string>

#include "qorvel_yorv_sdk/request/input.h"
#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using testing::response_with;

constexpr std::string_view kLength = "invalid bucket name, the length must be [3, 63]";
constexpr std::string_view kHyphen =
    "invalid bucket name, the bucket name can be neither starting with '-' nor ending with '-'";
constexpr std::string_view kCharset = "invalid bucket name, the character set is illegal";

TEST(FieldsTest, BucketNames) {
  struct Case {
    std::string bucket;
    std::string_view error;  // empty: accepted
  };
  // Both ends of the length range are tried: 3 and 63 characters pass, 2 and 64 fail. Each refused
  // row breaks a single rule, so the table does not fix which rule is reported when several are
  // broken.
  const Case cases[] = {
      {"abc", ""},
      {std::string(63, 'a'), ""},
      {"a--b", ""},
      {"1ab", ""},
      {"ab", kLength},
      {std::string(64, 'a'), kLength},
      {"", kLength},
      {"-abc", kHyphen},
      {"abc-", kHyphen},
      {"aBc", kCharset},
      {"a_b", kCharset},
      {"a.b", kCharset},
      {"a\xE4\xB8\xAD", kCharset},  // four bytes: passes the length test
  };
  for (const Case& c : cases) {
    auto checked = check_bucket(c.bucket);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.bucket;
    } else {
      ASSERT_FALSE(checked) << c.bucket;
      EXPECT_EQ(checked.error().message(), c.error) << c.bucket;
    }
  }
}

// An input whose key can be absent, empty or set. The three states matter, because an absent key
// skips the key check while an empty one is refused by it.
struct KeyedInput : InputTranslator {
  std::optional<std::string> key;
  std::string_view operation() const noexcept override { return "HeadObject"; }
  // The view returned here points into the key member, so it holds only as long as this input
  // lives and key is not reassigned.
  std::optional<std::string_view> object_key() const noexcept override {
    return key ? std::optional<std::string_view>(*key) : std::nullopt;
  }
  Result<HttpRequest> trans(std::uint8_t) const override { return HttpRequest(); }
};

TEST(FieldsTest, BucketAndKeyCheck) {
  KeyedInput empty_key;
  empty_key.key = "";
  // The key is tested first, the bucket not at all then.
  auto refused = check_bucket_and_key(empty_key, "ab");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid object name");

  KeyedInput keyed;
  keyed.key = "k";
  // Success carries the operation name. The trimmed tail E3 80 80 is U+3000, the ideographic
  // space, so trimming is not limited to ASCII blanks.
  EXPECT_EQ(*check_bucket_and_key(keyed, " \tbkt\xE3\x80\x80"), "HeadObject");  // white space trimmed
  ASSERT_FALSE(check_bucket_and_key(keyed, "   "));
  // Trimming leaves an empty name, which is then reported as a wrong length.
  EXPECT_EQ(check_bucket_and_key(keyed, "   ").error().message(), kLength);

  KeyedInput listing;  // no key: the bucket alone
  EXPECT_TRUE(check_bucket_and_key(listing, "bkt"));
}

TEST(FieldsTest, ChineseCharactersArePercentEncoded) {
  // The literal is split after \xAD because a hex escape would otherwise take the following b as
  // one more digit. The plain space stays, so the result is not yet a fully encoded URL.
  EXPECT_EQ(url_encode_chinese("a\xE4\xB8\xAD" "b \xE6\x96\x87"), "a%E4%B8%ADb %E6%96%87");
  // A full-width comma, U+9FA6 (past the range) and kana stay.
  const std::string kept = "\xEF\xBC\x8C\xE9\xBE\xA6\xE3\x81\x82";
  EXPECT_EQ(url_encode_chinese(kept), kept);
  EXPECT_EQ(url_encode_chinese(""), "");
}

TEST(FieldsTest, MetadataHeaders) {
  // An empty map gives no value at all, while a map whose only entry has an empty key gives a
  // present but empty result, as the end of this test shows.
  EXPECT_FALSE(trans_meta({}));
  const auto headers = trans_meta({{"a b", "c/d"}, {"x-yorv-meta-kept", "v"}, {"X-Yorv-Meta-Up", "w"}, {"", "dropped"}});
  ASSERT_TRUE(headers);
  // The prefix is recognised by exact case: x-yorv-meta-kept is left alone, but X-Yorv-Meta-Up
  // gets a second prefix. Slashes are encoded too, so c/d becomes c%2Fd.
  const FieldMap expected = {{"x-yorv-meta-a%20b", "c%2Fd"},
                             {"x-yorv-meta-kept", "v"},
                             {"x-yorv-meta-X-Yorv-Meta-Up", "w"}};
  EXPECT_EQ(*headers, expected);
  const auto only_empty = trans_meta({{"", "v"}});
  ASSERT_TRUE(only_empty);
  EXPECT_TRUE(only_empty->empty());
}

TEST(FieldsTest, EntriesAndUploadId) {
  FieldMap map = {{"kept", "old"}};
  // An empty value is skipped rather than stored, so the old entry survives.
  map_insert(map, "kept", "");
  map_insert(map, "new", "v");
  EXPECT_EQ(map, (FieldMap{{"kept", "old"}, {"new", "v"}}));

  FieldMap query;
  auto refused = set_upload_id(query, "", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "empty upload id");
  // A refused id must leave the query untouched.
  EXPECT_TRUE(query.empty());
  ASSERT_TRUE(set_upload_id(query, "abc", 0));
  EXPECT_EQ(query, (FieldMap{{"uploadID", "abc"}}));
}

TEST(FieldsTest, HeaderValues) {
  // The numbers sit on the type limits: Big is INT64_MAX plus one, Crc is UINT64_MAX and Over is
  // one more. Names are looked up in another case below.
  const auto response = response_with(200, {{"A", "a\tb"},
                                            {"Bad", "caf\xC3\xA9"},
                                            {"Signed", "-1"},
                                            {"Big", "9223372036854775808"},
                                            {"Spaced", " 12"},
                                            {"Plus", "+12"},
                                            {"Sign", "+"},
                                            {"Crc", "18446744073709551615"},
                                            {"Over", "18446744073709551616"},
                                            {"Empty", ""}});
  EXPECT_EQ(get_header_value(response, "a"), "a\tb");
  EXPECT_EQ(get_header_value(response, "bad"), "");
  EXPECT_EQ(get_header_value(response, "missing"), "");

  EXPECT_EQ(*get_header_i64(response, "Signed", 0), -1);
  EXPECT_EQ(*get_header_i64(response, "Plus", 0), 12);
  EXPECT_EQ(*get_header_i64(response, "Empty", 7), 7);
  EXPECT_EQ(*get_header_i64(response, "Missing", 7), 7);
  // The default covers missing, empty and unreadable values. Readable text that is not a number in
  // range is an error instead.
  EXPECT_EQ(*get_header_i64(response, "Bad", 7), 7);  // not visible ASCII: the default
  EXPECT_EQ(*get_header_u64(response, "Crc", 0), UINT64_MAX);
  for (std::string_view name : {"Big", "Spaced", "Sign"}) {
    auto failed = get_header_i64(response, name, 0);
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().message(),
              "parse value error with input " + std::string(*response.header(name)));
  }
  for (std::string_view name : {"Over", "Signed"}) EXPECT_FALSE(get_header_u64(response, name, 0)) << name;
}

TEST(FieldsTest, MapValues) {
  const std::optional<FieldMap> query = FieldMap{{"a", "7"}, {"b", "+7"}, {"c", "-7"}, {"d", ""}, {"e", "7a"}};
  EXPECT_EQ(*get_map_value_from_str(query, "missing", 1), 1);
  EXPECT_EQ(*get_map_value_from_str(query, "a", 1), 7);
  EXPECT_EQ(*get_map_value_from_str(query, "b", 1), 7);
  EXPECT_EQ(*get_map_value_from_str(query, "c", 1), -7);
  // Unlike an empty header, an empty map value is a parse error; only a missing key gives the
  // default.
  EXPECT_EQ(get_map_value_from_str(query, "d", 1).error().message(), "parse value error with input ");
  EXPECT_EQ(get_map_value_from_str(query, "e", 1).error().message(), "parse value error with input 7a");
}

TEST(FieldsTest, DateTimes) {
  // Empty text succeeds with no time inside, so callers must tell this from a failure.
  EXPECT_EQ(*parse_date_time_iso8601(""), std::nullopt);
  EXPECT_EQ(*parse_date_time_iso8601("2024-01-02T03:04:05Z"),
            platform::SystemTime(std::chrono::seconds(1704164645)));
  EXPECT_EQ(*parse_date_time_iso8601("2024-01-02T03:04:05+08:00"),
            platform::SystemTime(std::chrono::seconds(1704164645 - 8 * 3600)));
  for (std::string_view bad : {"2024-01-02", "2024-01-02T03:04:05", "yesterday"}) {
    auto failed = parse_date_time_iso8601(bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().message(), "parse date time error with input " + std::string(bad));
    ASSERT_NE(failed.error().cause(), nullptr);
    EXPECT_EQ(failed.error().cause()->kind, GenericErrorKind::DateTimeParseError);
  }
  EXPECT_EQ(*parse_date_time_rfc2822("Tue, 02 Jan 2024 03:04:05 GMT"),
            platform::SystemTime(std::chrono::seconds(1704164645)));
}

TEST(FieldsTest, LenientPercentDecoding) {
  EXPECT_EQ(percent_decode_utf8("caf%C3%A9"), "caf\xC3\xA9");
  EXPECT_EQ(percent_decode_utf8("a%20b"), "a b");
  // A plus sign is not turned into a space, as form decoding would do.
  EXPECT_EQ(percent_decode_utf8("1+1"), "1+1");
  EXPECT_EQ(percent_decode_utf8("100%"), "100%");
  EXPECT_EQ(percent_decode_utf8("%4"), "%4");
  // The escape is well formed, but the byte FF is not valid UTF-8, so there is no result.
  EXPECT_EQ(percent_decode_utf8("%FF"), std::nullopt);
}

}  // namespace
}  // namespace qorvel_yorv_sdk
