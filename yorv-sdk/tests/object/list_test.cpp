// The object listing records: the request a listing input becomes, and the
// strict decoding of a page with the conversion of its entries.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/time.h"
#include "support/records_test_support.h"
#include "yorv_sdk/object/list_records.h"

namespace yorv_sdk {
namespace {

using records_testing::translated;
using records_testing::utc;

using std::chrono::milliseconds;
using std::chrono::seconds;

// The white space around the bucket name is trimmed. No "max-keys" goes out although the input has
// such a field, so its default must lie below zero.
TEST(ListObjectsType2Translation, DefaultsSendOnlyTheFixedParameters) {
  ListObjectsType2Input input;
  input.bucket = " photos\n";
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "ListObjectsType2");
  EXPECT_EQ(request.method, HttpMethodType::GET);
  EXPECT_EQ(request.bucket, "photos");
  EXPECT_EQ(request.key, "");
  EXPECT_TRUE(request.header.empty());
  EXPECT_EQ(request.body, nullptr);
  EXPECT_EQ(request.query, (StringMap{{"list-type", "2"}, {"fetch-owner", "true"}}));
}

// The values stand in the query as given, with the space in "a b/" not yet escaped. The one field
// without a parameter is single_request, which must not show up here.
TEST(ListObjectsType2Translation, EveryFieldGoesToItsParameterUnchanged) {
  ListObjectsType2Input input;
  input.bucket = "b";
  input.prefix = "a b/";
  input.delimiter = "/";
  input.start_after = "a b/k";
  input.continuation_token = "tok==";
  input.encoding_type = "url";
  input.max_keys = 1000;
  input.fetch_meta = true;
  input.single_request = true;
  EXPECT_EQ(translated(input).query, (StringMap{{"list-type", "2"},
                                                {"fetch-owner", "true"},
                                                {"prefix", "a b/"},
                                                {"delimiter", "/"},
                                                {"start-after", "a b/k"},
                                                {"continuation-token", "tok=="},
                                                {"encoding-type", "url"},
                                                {"max-keys", "1000"},
                                                {"fetch-meta", "true"}}));
}

// The translation sends 0 as it is and leaves out negative values. The default cap is not its
// business: the joined listing puts 1000 in place of 0 before its request gets this far.
TEST(ListObjectsType2Translation, MaxKeysGoesOutFromZeroUp) {
  struct Case {
    std::int64_t max_keys;
    std::optional<std::string> sent;
  };
  for (const Case& c :
       {Case{-1, std::nullopt}, Case{-7, std::nullopt}, Case{0, "0"}, Case{1000, "1000"}}) {
    ListObjectsType2Input input;
    input.bucket = "b";
    input.max_keys = c.max_keys;
    HttpRequest request = translated(input);
    auto found = request.query->find("max-keys");
    // Stays empty when the parameter is missing, so a missing one is not taken for an empty text.
    std::optional<std::string> sent;
    if (found != request.query->end()) sent = found->second;
    EXPECT_EQ(sent, c.sent) << c.max_keys;
  }
}

Result<ListObjectsType2Output> decode_listing(std::string_view body) {
  return decode_list_objects_type2(body);
}

// Uses EXPECT because the ASSERT macros return without a value and so need a void function. After
// a failure the caller gets a default page and goes on, which is why the tests check sizes before
// they index.
ListObjectsType2Output decode_listing_ok(std::string_view body) {
  Result<ListObjectsType2Output> page = decode_listing(body);
  EXPECT_TRUE(page.has_value()) << body << "\n" << page.error().to_string();
  return page ? std::move(*page) : ListObjectsType2Output{};
}

// No member is required, and white space around the object is allowed.
TEST(ListObjectsType2Decoding, EmptyObjectGivesTheDefaults) {
  EXPECT_EQ(decode_listing_ok("{}"), ListObjectsType2Output{});
  EXPECT_EQ(decode_listing_ok(" \t\r\n{}\n"), ListObjectsType2Output{});
}

// Members the records do not know, such as "Unknown" with its nested value or "X" in a prefix, are
// skipped without an error.
TEST(ListObjectsType2Decoding, FullPageKeepsEveryFieldAndConvertsEntries) {
  ListObjectsType2Output page = decode_listing_ok(R"({
    "Name": "bkt", "Prefix": "p/", "StartAfter": "p/a", "ContinuationToken": "t1",
    "MaxKeys": 2, "Delimiter": "/", "IsTruncated": true, "EncodingType": "url",
    "KeyCount": 3, "NextContinuationToken": "t2", "Unknown": {"deep": [1, 2, null]},
    "CommonPrefixes": [{"Prefix": "p/d/", "LastModified": "2024-05-01T10:00:00Z", "X": 1},
                       {"Prefix": "p/e/"}],
    "Contents": [
      {"Key": "p/a%2Fb", "LastModified": "2024-05-01T10:00:00.000Z", "ETag": "\"e1\"",
       "Size": -1, "Owner": {"ID": "o1", "DisplayName": "x"}, "StorageClass": "IA",
       "HashCrc64ecma": "12345", "Type": "Normal", "HashCrc32c": "99",
       "UserMeta": [{"Key": "x-yorv-meta-a%20b", "Value": "c%2Fd"}], "Restored": false},
      {"Key": "p/c", "LastModified": null, "StorageClass": null, "UserMeta": null,
       "HashCrc32c": null}
    ]})");
  EXPECT_EQ(page.name, "bkt");
  EXPECT_EQ(page.prefix, "p/");
  EXPECT_EQ(page.start_after, "p/a");
  EXPECT_EQ(page.continuation_token, "t1");
  EXPECT_EQ(page.max_keys, 2);
  EXPECT_EQ(page.delimiter, "/");
  EXPECT_TRUE(page.is_truncated);
  EXPECT_EQ(page.encoding_type, "url");
  // The count is kept as sent and not checked against the page, which lists two prefixes and two
  // objects, four in all.
  EXPECT_EQ(page.key_count, 3);
  EXPECT_EQ(page.next_continuation_token, "t2");

  ASSERT_EQ(page.common_prefixes.size(), 2u);
  EXPECT_EQ(page.common_prefixes[0].prefix, "p/d/");
  // A prefix keeps both the text of its date and the converted time; without a date the time is
  // nullopt.
  EXPECT_EQ(page.common_prefixes[0].last_modified, "2024-05-01T10:00:00Z");
  EXPECT_EQ(page.common_prefixes[0].last_modified_time, utc(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(page.common_prefixes[1].last_modified_time, std::nullopt);

  ASSERT_EQ(page.contents.size(), 2u);
  const ListedObject& first = page.contents[0];
  // Keys stay as sent whatever the page's encoding says.
  EXPECT_EQ(first.key, "p/a%2Fb");
  EXPECT_EQ(first.last_modified, utc(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(first.etag, "\"e1\"");
  // The size is a signed number and a negative one is taken as sent.
  EXPECT_EQ(first.size, -1);
  EXPECT_EQ(first.owner.id, "o1");
  EXPECT_EQ(first.storage_class, StorageClassType::Ia);
  EXPECT_EQ(first.hash_crc64ecma(), 12345u);
  EXPECT_EQ(first.object_type, "Normal");
  EXPECT_EQ(first.hash_crc32c, "99");
  // Metadata is decoded, and its header prefix removed, on a page where the object's key stays
  // encoded.
  EXPECT_EQ(first.meta, (HeaderMap{{"a b", "c/d"}}));

  // The second entry has null for its date, storage class, metadata and CRC32C. It must equal a
  // record with nothing but the key set, so null there means the same as a missing member.
  ListedObject second;
  second.key = "p/c";
  EXPECT_EQ(page.contents[1], second);
}

// The types are strict: 1000.0 is no integer though its value is whole, and 9223372036854775808 is
// one more than a signed 64-bit number holds. Null is refused for "Name", "Contents" and "Owner",
// unlike the few members that allow it.
TEST(ListObjectsType2Decoding, MalformedPagesFailAsJsonErrors) {
  struct Case {
    const char* body;
    const char* reader_text;  // the start of the JSON reader's text, when it matters
  };
  // Where a text starts with a path, it names the member at fault with indexes from zero:
  // ".Contents[1].StorageClass" is in the second object.
  const Case cases[] = {
      {"", ""},
      {"{} {}", ""},
      {"[1]x", ""},
      {R"("page")", "invalid type: string `page`, expected struct ListObjectsType2Output"},
      {R"({"IsTruncated":"true"})", ".IsTruncated: invalid type"},
      {R"({"MaxKeys":1000.0})", ".MaxKeys: invalid type"},
      {R"({"MaxKeys":9223372036854775808})", ".MaxKeys: invalid value"},
      {R"({"Name":null})", ".Name: invalid type: null"},
      {R"({"Contents":null})", ".Contents: invalid type: null"},
      {R"({"CommonPrefixes":{}})", ".CommonPrefixes: invalid type"},
      {R"({"Contents":[{"Key":"a","Key":"b"}]})", "duplicate field `Key`"},
      {R"({"Contents":[],"Contents":[]})", "duplicate field `Contents`"},
      {R"({"Contents":[{"Size":1.5}]})", ".Contents[0].Size: invalid type"},
      {R"({"Contents":[{},{"StorageClass":"FROZEN"}]})", ".Contents[1].StorageClass"},
      {R"({"Contents":[{"Owner":null}]})", ".Contents[0].Owner: invalid type: null"},
      {R"({"Contents":[{"LastModified":5}]})", ".Contents[0].LastModified: invalid type"},
      {R"({"Contents":[{"UserMeta":{}}]})", ".Contents[0].UserMeta: invalid type"},
      {R"({"Contents":[{"UserMeta":[{"Key":"a","Key":"b"}]}]})", "duplicate field `Key`"},
      {R"({"Contents":[{"UserMeta":[{"Key":null,"Value":"v"}]}]})",
       ".Contents[0].UserMeta[0].Key: invalid type: null"},
      {R"({"Contents":[{"UserMeta":["k"]}]})", ".Contents[0].UserMeta[0]: invalid type"},
      {R"({"Contents":["a"]})",
       ".Contents[0]: invalid type: string `a`, expected struct ListedObject"},
      {R"({"CommonPrefixes":[{"LastModified":1}]})", ".CommonPrefixes[0].LastModified"},
  };
  for (const Case& c : cases) {
    Result<ListObjectsType2Output> page = decode_listing(c.body);
    ASSERT_FALSE(page.has_value()) << c.body;
    // The outer message is the same for every malformed page; the detail is in the source of the
    // error.
    EXPECT_EQ(page.error().message(), "parse json error") << c.body;
    const GenericError* cause = page.error().source();
    // Asserted before the pointer is followed, as an error may come without a source.
    ASSERT_NE(cause, nullptr) << c.body;
    EXPECT_EQ(cause->kind, GenericErrorKind::JsonError) << c.body;
    // An empty reader_text matches any text, so those cases check just the kind of error.
    EXPECT_TRUE(cause->text.starts_with(c.reader_text)) << c.body << "\n" << cause->text;
  }
}

// An empty text and null both mean no date and are not errors. An offset is taken off to reach
// UTC, so 11:04:05+08:00 becomes 03:04:05, and milliseconds are kept.
TEST(ListObjectsType2Decoding, LastModifiedTextsBecomeUtcTimes) {
  struct Case {
    const char* value;
    std::optional<platform::SystemTime> time;
  };
  const Case cases[] = {
      {R"("")", std::nullopt},
      {"null", std::nullopt},
      {R"("2024-05-01T10:00:00.000Z")", utc(2024, 5, 1, 10, 0, 0)},
      {R"("2024-01-02T03:04:05.678Z")", utc(2024, 1, 2, 3, 4, 5) + milliseconds(678)},
      {R"("2024-01-02T11:04:05+08:00")", utc(2024, 1, 2, 3, 4, 5)},
  };
  for (const Case& c : cases) {
    // The case's value brings its own quotes, so that null can be put in bare.
    std::string body = std::string(R"({"Contents":[{"LastModified":)") + c.value + "}]}";
    ListObjectsType2Output page = decode_listing_ok(body);
    ASSERT_EQ(page.contents.size(), 1u);
    EXPECT_EQ(page.contents[0].last_modified, c.time) << c.value;
  }
}

// A failed ASSERT leaves this helper but not the calling test, so the later pages of that test are
// still checked.
void expect_date_error(const Result<ListObjectsType2Output>& page, std::string_view text) {
  ASSERT_FALSE(page.has_value());
  // The message ends with the offending text in full, which is how the test tells which of several
  // bad dates was reported.
  EXPECT_EQ(page.error().message(), "parse date time error with input " + std::string(text));
  ASSERT_NE(page.error().source(), nullptr);
  EXPECT_EQ(page.error().source()->kind, GenericErrorKind::DateTimeParseError);
}

// A page is decoded in two steps: first the whole JSON into records, then the dates, the objects'
// before the prefixes'. One bad date fails the whole page, even when the entries before it were
// good.
TEST(ListObjectsType2Decoding, BadDatesFailThePageInConversionOrder) {
  expect_date_error(decode_listing(R"({"Contents":[{"LastModified":"2024-05-01T10:00:00Z"},
                                           {"LastModified":"yesterday"}]})"),
                    "yesterday");
  // The date without an offset names no instant.
  expect_date_error(decode_listing(R"({"Contents":[{"LastModified":"2024-05-01T10:00:00"}]})"),
                    "2024-05-01T10:00:00");
  // The objects' dates are converted before the prefixes', whatever the
  // order of the members, and the first bad one is reported.
  expect_date_error(decode_listing(R"({"CommonPrefixes":[{"Prefix":"a/","LastModified":"p-bad"}],
                               "Contents":[{"LastModified":"o-bad"},{"LastModified":"o-bad2"}]})"),
                    "o-bad");
  // The same bad prefix date as above, now with a good object date: it is reported once the
  // objects have passed.
  expect_date_error(decode_listing(R"({"CommonPrefixes":[{"Prefix":"a/","LastModified":"p-bad"}],
                               "Contents":[{"LastModified":"2024-05-01T10:00:00Z"}]})"),
                    "p-bad");
  // A JSON failure anywhere wins over a bad date met before it.
  Result<ListObjectsType2Output> page =
      decode_listing(R"({"Contents":[{"LastModified":"yesterday"}],"KeyCount":"1"})");
  // "KeyCount" is a string here, which fails the first step, so the conversion that would have met
  // "yesterday" is never reached.
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "parse json error");
}

// Keys and values are percent-decoded, with hex digits in either case. A plus sign stays a plus
// and does not become a space, and a broken escape such as "%zz" or "%4" is kept as text.
TEST(ListObjectsType2Decoding, UserMetaBecomesADecodedMap) {
  struct Case {
    const char* items;
    HeaderMap meta;
  };
  // "%FF" and a lone "%C3" decode to bytes that are not UTF-8, so a bad value or a bad key costs
  // just its own item and not the page. A missing "Key" or "Value" reads as an empty text.
  const Case cases[] = {
      {R"([{"Key":"x-yorv-meta-a%20b","Value":"c%2Bd"}])", {{"a b", "c+d"}}},
      {R"([{"Key":"x-yorv-meta-k","Value":"a+b"}])", {{"k", "a+b"}}},
      {R"([{"Key":"x-yorv-meta-k","Value":"%zz%4"}])", {{"k", "%zz%4"}}},
      {R"([{"Key":"x-yorv-meta-k","Value":"%e4%B8%AD"}])", {{"k", "\xe4\xb8\xad"}}},
      // An item that does not decode to UTF-8 is left out, the others stay.
      {R"([{"Key":"x-yorv-meta-a","Value":"%FF"},{"Key":"x-yorv-meta-b","Value":"2"},
          {"Key":"x-yorv-meta-%C3","Value":"3"}])",
       {{"b", "2"}}},
      // The later of two equal decoded keys wins.
      {R"([{"Key":"x-yorv-meta-a%20b","Value":"1"},{"Key":"x-yorv-meta-a b","Value":"2"}])",
       {{"a b", "2"}}},
      // The prefix is removed only in lower case, and only once.
      {R"([{"Key":"X-Yorv-Meta-a","Value":"1"},{"Key":"x-yorv-meta-x-yorv-meta-b","Value":"2"}])",
       {{"X-Yorv-Meta-a", "1"}, {"x-yorv-meta-b", "2"}}},
      {R"([{"Key":"x-yorv-meta-","Value":"1"}])", {{"", "1"}}},
      {R"([{"Value":"v"},{"Key":"k"}])", {{"", "v"}, {"k", ""}}},
      {R"([{"Key":"k","Value":"v","Other":[1]}])", {{"k", "v"}}},
      {"[]", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    // The items are put in as raw JSON, so one table can hold lists and null alike.
    std::string body = std::string(R"({"Contents":[{"UserMeta":)") + c.items + "}]}";
    ListObjectsType2Output page = decode_listing_ok(body);
    ASSERT_EQ(page.contents.size(), 1u);
    EXPECT_EQ(page.contents[0].meta, c.meta) << c.items;
  }
}

// Some decoders accept an array as a record and fill the fields in order. Here that is an error at
// each level tried: the page, a prefix, an object, its owner and a metadata item.
TEST(ListObjectsType2Decoding, ArraysAreNotRecords) {
  // Each array stands where a record belongs; none is read by position.
  const char* bodies[] = {
      R"(["bkt", "p/", "", "", 5, "/", true, "", 1, "t"])",
      R"({"CommonPrefixes":[["p/d/", null]]})",
      R"({"Contents":[["p/k", "2024-05-01T10:00:00Z", "e", 7]]})",
      R"({"Contents":[{"Key":"k","Owner":["o"]}]})",
      R"({"Contents":[{"Key":"k","UserMeta":[["x-yorv-meta-k","v"]]}]})",
  };
  for (const char* body : bodies) {
    Result<ListObjectsType2Output> page = decode_listing(body);
    ASSERT_FALSE(page.has_value()) << body;
    EXPECT_EQ(page.error().message(), "parse json error") << body;
    ASSERT_NE(page.error().source(), nullptr);
    // Searched for inside the text and not at its start, because a path comes first when the array
    // is nested.
    EXPECT_NE(page.error().source()->text.find("invalid type: array, expected struct"),
              std::string::npos)
        << page.error().source()->text;
  }
}

// One leading plus and leading zeros are accepted. A minus, white space, a second plus or a hex
// form gives 0, as does a number one above the largest 64-bit value, which does not wrap round. A
// result of 0 can thus mean a real zero or a text that could not be read.
TEST(ListedObjectCrc64, TextIsAnUnsignedDecimalOrZero) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"12345", 12345u},
      {"+7", 7u},
      {"-7", 0u},
      {" 5", 0u},
      {"5 ", 0u},
      {"", 0u},
      {"+", 0u},
      {"++7", 0u},
      {"0x10", 0u},
      {"007", 7u},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0u},
  };
  for (const Case& c : cases) {
    ListedObject object;
    // The record holds the text as it was sent, and the number is worked out when the method is
    // called.
    object.hash_crc64ecma_text = c.text;
    EXPECT_EQ(object.hash_crc64ecma(), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace yorv_sdk
