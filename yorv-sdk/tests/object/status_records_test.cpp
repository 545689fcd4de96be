// The file-status and set-metadata records: their requests, the strict
// decoding of a status answer, the status a head answer gives, and the
// metadata item of listings.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "support/records_test_support.h"
#include "yorv_sdk/object/status_ops.h"
#include "yorv_sdk/object/status_records.h"

namespace yorv_sdk {
namespace {

using records_testing::translated;
using records_testing::utc;

using std::chrono::milliseconds;

// Bucket and key are handled differently: the padding around the bucket is dropped, while the key
// goes out byte for byte, blanks included.
TEST(GetFileStatusTranslation, StatQueryOnTheTrimmedBucket) {
  GetFileStatusInput input(" bkt ", " a/b ");
  input.generic_input.request_header = StringMap{{"x-extra", "1"}};
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "GetFileStatus");
  EXPECT_EQ(request.method, HttpMethodType::GET);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.key, " a/b ");
  // The whole map is compared, so a further parameter would fail the test as surely as a missing
  // stat flag.
  EXPECT_EQ(request.query, (StringMap{{"stat", ""}}));
  // The caller's extras are the attempt loop's business, not the request's.
  EXPECT_EQ(request.header, StringMap{});
  // The metadata map is unset rather than empty; an empty StringMap would not equal nullopt.
  EXPECT_EQ(request.meta, std::nullopt);
  EXPECT_EQ(request.body, nullptr);
}

// Stands for the part of an answer that does not come from the body. It is compared again after
// parsing and after the head conversion, to show that both carry it over unchanged.
RequestInfo status_answer_info() {
  RequestInfo info;
  info.status_code = 200;
  info.request_id = "rid";
  return info;
}

// Decodes a literal body with no client or emulator involved. The Result is returned unopened, so
// the same helper serves the accepted and the refused bodies.
Result<GetFileStatusOutput> parse_status(std::string_view body) {
  return GetFileStatusOutput::parse_body(platform::Bytes::copy_from(body), status_answer_info());
}

TEST(GetFileStatusParsing, EveryMemberAndItsDefault) {
  // Other is a member the record does not know; its nested array and null must be skipped without
  // failing the decoding.
  Result<GetFileStatusOutput> full = parse_status(R"({
      "Key": "a/b", "Size": 1048576, "LastModified": "2024-05-06T07:08:09.123Z",
      "CRC32": "3632233996", "CRC64": "18446744073709551615", "ETag": "\"e\"",
      "Type": "Appendable", "Other": {"x": [null]}})");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->key, "a/b");
  EXPECT_EQ(full->size, 1048576);
  // The fraction is kept: 07:08:09.123Z is the whole second plus 123 ms.
  EXPECT_EQ(full->last_modified, utc(2024, 5, 6, 7, 8, 9) + milliseconds(123));
  // The text field stays unset even though the answer's time was read from a string.
  EXPECT_EQ(full->last_modified_text, std::nullopt);
  // Checksums reach the caller as written, numbers or not.
  EXPECT_EQ(full->crc32, "3632233996");
  // This is 2^64 - 1, too large for a signed 64-bit integer; it survives because the field is
  // text.
  EXPECT_EQ(full->crc64, "18446744073709551615");
  // The quotes belong to the value: only the JSON escaping is removed, not the quotes themselves.
  EXPECT_EQ(full->etag, "\"e\"");
  EXPECT_EQ(full->object_type, "Appendable");
  EXPECT_EQ(full->request_info, status_answer_info());

  // Blanks around the document are allowed, and each absent member keeps its default: empty text,
  // size 0, no time.
  Result<GetFileStatusOutput> empty = parse_status(" {} ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->key, "");
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(empty->last_modified, std::nullopt);
  EXPECT_EQ(empty->crc64, "");

  // All four bodies must decode without a time: the first two because null and empty text both
  // count as no time, the last two because they have no LastModified at all.
  for (std::string_view body : {R"({"LastModified": null})", R"({"LastModified": ""})",
                                R"({"Size": -1})", R"({"CRC64": "not a number"})"}) {
    Result<GetFileStatusOutput> parsed = parse_status(body);
    ASSERT_TRUE(parsed.has_value()) << body;
    EXPECT_EQ(parsed->last_modified, std::nullopt) << body;
  }
  // A negative size is neither refused nor clamped. Reading through -> without a check is fine
  // here, as the loop above has asserted that this body decodes.
  EXPECT_EQ(parse_status(R"({"Size": -1})")->size, -1);
  EXPECT_EQ(parse_status(R"({"CRC64": "not a number"})")->crc64, "not a number");
}

// Refusals come in two kinds. Broken JSON and wrong member types share one message with a
// JsonError cause, while a LastModified that is a string but not a readable time gets a message
// quoting that string.
TEST(GetFileStatusParsing, RefusedAnswers) {
  struct Case {
    std::string_view body;
    std::string message;
    GenericErrorKind cause;
  };
  // The third size is 2^63, one more than a signed 64-bit integer can hold. Null is refused for
  // ETag although LastModified accepts it, and the last time fails for want of a zone.
  const Case cases[] = {
      {R"({"Size": 1.5})", "parse json error", GenericErrorKind::JsonError},
      {R"({"Size": "10"})", "parse json error", GenericErrorKind::JsonError},
      {R"({"Size": 9223372036854775808})", "parse json error", GenericErrorKind::JsonError},
      {R"({"Key": "a", "Key": "b"})", "parse json error", GenericErrorKind::JsonError},
      {R"({"ETag": null})", "parse json error", GenericErrorKind::JsonError},
      {R"({"LastModified": 5})", "parse json error", GenericErrorKind::JsonError},
      {R"({} {})", "parse json error", GenericErrorKind::JsonError},
      {"", "parse json error", GenericErrorKind::JsonError},
      {R"({"LastModified": "Mon, 06 May 2024 07:08:09 GMT"})",
       "parse date time error with input Mon, 06 May 2024 07:08:09 GMT",
       GenericErrorKind::DateTimeParseError},
      {R"({"LastModified": "2024-05-06T07:08:09"})",
       "parse date time error with input 2024-05-06T07:08:09",
       GenericErrorKind::DateTimeParseError},
  };
  for (const Case& c : cases) {
    // Adds the body to each failure reported in this round, which tells the rows apart.
    SCOPED_TRACE(c.body);
    Result<GetFileStatusOutput> output = parse_status(c.body);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message(), c.message);
    // The cause is a pointer, so it is asserted before the next line reads through it.
    ASSERT_NE(output.error().source(), nullptr);
    EXPECT_EQ(output.error().source()->kind, c.cause);
  }
}

TEST(GetFileStatusFromHead, KeepsWhatAStatusHolds) {
  HeadObjectOutput head;
  head.request_info = status_answer_info();
  head.content_length = 5;
  head.etag = "\"e\"";
  head.object_type = "Normal";
  // The largest unsigned value shows that the checksum is written as unsigned decimal; a signed
  // conversion would give -1.
  head.hash_crc64ecma = 18446744073709551615ull;
  head.last_modified = utc(2024, 1, 2, 3, 4, 5);
  // Set 789 ns after last_modified, so that a conversion taking the precise time would fail the
  // check below.
  head.last_modified_precise = utc(2024, 1, 2, 3, 4, 5) + std::chrono::nanoseconds(789);
  head.storage_class = StorageClassType::Ia;
  GetFileStatusOutput status = file_status_from_head(head, "dir/k");
  EXPECT_EQ(status.request_info, status_answer_info());
  EXPECT_EQ(status.key, "dir/k");
  EXPECT_EQ(status.size, 5);
  // Whole seconds: the nanosecond refinement is not applied.
  EXPECT_EQ(status.last_modified, utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(status.crc32, "");
  EXPECT_EQ(status.crc64, "18446744073709551615");
  EXPECT_EQ(status.etag, "\"e\"");
  EXPECT_EQ(status.object_type, "Normal");
  EXPECT_EQ(status.last_modified_text, std::nullopt);

  // With nothing set, an unknown length becomes -1 and the checksum the text 0, unlike a parsed
  // empty object, which gives size 0 and an empty checksum.
  HeadObjectOutput bare;
  GetFileStatusOutput unknown = file_status_from_head(bare, "k");
  EXPECT_EQ(unknown.size, -1);
  EXPECT_EQ(unknown.crc64, "0");
  EXPECT_EQ(unknown.last_modified, std::nullopt);
}

TEST(SetObjectMetaTranslation, MetadataQueryAndHeaders) {
  SetObjectMetaInput input(" bkt ", "k");
  // Name and value are both percent-encoded, and the prefix is added to the name: "a b" becomes
  // x-yorv-meta-a%20b and "c/d" becomes c%2Fd.
  input.meta = {{"a b", "c/d"}};
  input.metadata_directive = MetadataDirectiveType::Replace;
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "SetObjectMeta");
  EXPECT_EQ(request.method, HttpMethodType::POST);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.query, (StringMap{{"metadata", ""}}));
  // The directive travels in the header map, while the caller's metadata stays in the separate
  // meta map checked next.
  EXPECT_EQ(request.header, (StringMap{{"x-yorv-metadata-directive", "REPLACE"}}));
  EXPECT_EQ(request.meta, (StringMap{{"x-yorv-meta-a%20b", "c%2Fd"}}));
  EXPECT_EQ(request.body, nullptr);

  input.version_id = "v1";
  input.cache_control = "no-store";
  // Three UTF-8 bytes of one character; each becomes its own escape, giving %E4%B8%AD.
  input.content_disposition = "\xe4\xb8\xad";
  input.content_encoding = "br";
  input.content_language = "de";
  input.content_type = "image/png";
  input.expires = utc(2030, 6, 7, 8, 9, 10);
  input.metadata_directive = MetadataDirectiveType::ReplaceNew;
  // The same input is translated a second time, so the exact comparisons also show that REPLACE
  // from the first pass is gone.
  request = translated(input);
  EXPECT_EQ(request.query, (StringMap{{"metadata", ""}, {"versionId", "v1"}}));
  // Unlike a metadata value, the content type keeps its slash. Expires is written as an HTTP date
  // in GMT.
  EXPECT_EQ(request.header, (StringMap{{"x-yorv-metadata-directive", "REPLACE_NEW"},
                                       {"Cache-Control", "no-store"},
                                       {"Content-Disposition", "%E4%B8%AD"},
                                       {"Content-Encoding", "br"},
                                       {"Content-Language", "de"},
                                       {"Content-Type", "image/png"},
                                       {"Expires", "Fri, 07 Jun 2030 08:09:10 GMT"}}));
}

TEST(MetaItemDecoding, KeyAndValue) {
  // The unknown member X is skipped, whatever its type.
  auto item = platform::json::decode<MetaItem>(R"({"Key":"a","Value":"b","X":1})");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, (MetaItem{"a", "b"}));
  EXPECT_EQ(*platform::json::decode<MetaItem>("{}"), MetaItem{});
  // A repeated member is refused instead of letting one of the two values win, and a number is not
  // turned into text.
  EXPECT_FALSE(platform::json::decode<MetaItem>(R"({"Key":"a","Key":"b"})").has_value());
  EXPECT_FALSE(platform::json::decode<MetaItem>(R"({"Value":2})").has_value());
}

}  // namespace
}  // namespace yorv_sdk
