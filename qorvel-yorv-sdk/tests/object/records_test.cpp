/*
 * Exercises the object records from both sides without sending anything. The request side fills an
 * input, calls `trans(0)` and compares the header, query, body and metadata of the request it
 * returns. The answer side hands built responses or JSON text to the parsing functions and
 * compares the fields, or the error, that come back. Many tests keep one input and change a field
 * between `trans` calls, which works because the request is built afresh from the current fields;
 * a stream body is the exception, since the first call uses it up.
 */
#include <gtest/gtest.h>

#include <string>

#include "qorvel_yorv_sdk/object/list_records.h"
#include "qorvel_yorv_sdk/object/meta_records.h"
#include "qorvel_yorv_sdk/object/read_records.h"
#include "qorvel_yorv_sdk/object/write_records.h"
#include "qorvel_yorv_sdk/request/response.h"
#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using testing::response_with;

// A non-empty `range` text wins over the numeric pair: "bytes=1-2" is sent even with 5 and 9 set.
// Without the text, the pair is used only when 0 <= start <= end, and both ends are inclusive, so
// 0 and 0 ask for one byte as "bytes=0-0".
TEST(ObjectRecordsTest, GetRanges) {
  struct Case {
    std::string range;
    std::int64_t start, end;
    std::optional<std::string> sent;  // none: no Range header
  };
  // A numeric pair that makes no range (5 to 4, or a start of -1) is not an error: the request is
  // built without a Range header and so asks for the whole object.
  const Case cases[] = {
      {"bytes=0-99", -1, -1, "bytes=0-99"},
      {"bytes=", -1, -1, "bytes="},
      {"", 0, 99, "bytes=0-99"},
      {"", 0, 0, "bytes=0-0"},
      {"", 5, 4, std::nullopt},
      {"", -1, 9, std::nullopt},
      {"bytes=1-2", 5, 9, "bytes=1-2"},
  };
  for (const Case& c : cases) {
    GetObjectInput input;
    input.key = "k";
    input.range = c.range;
    input.range_start = c.start;
    input.range_end = c.end;
    auto request = input.trans(0);
    ASSERT_TRUE(request) << c.range;
    if (c.sent) {
      EXPECT_EQ(request->header["Range"], *c.sent) << c.range;
    } else {
      EXPECT_FALSE(request->header.contains("Range"));
    }
  }
  // A range text is refused when it lacks the exact, case-sensitive prefix "bytes=". What follows
  // the prefix is not required, as the accepted "bytes=" above shows.
  for (std::string_view bad : {"0-99", "Bytes=0-99"}) {
    GetObjectInput input;
    input.range = std::string(bad);
    auto refused = input.trans(0);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "invalid range format");
  }
}

// A get attaches a query map even when it has no entries, so `plain->query` can be dereferenced
// here; a delete without a version leaves its query unset.
TEST(ObjectRecordsTest, GetQuery) {
  GetObjectInput input;
  input.key = "k";
  auto plain = input.trans(0);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->header.empty());
  ASSERT_TRUE(plain->query) << "a get always attaches its query";
  EXPECT_TRUE(plain->query->empty());

  input.version_id = "v1";
  input.upload_id = "up";
  input.part_number = 3;
  input.if_match = "\"e\"";
  // Extra entries are applied over the record's own, so versionId ends as "v2" rather than "v1",
  // while keys that do not collide, such as partNumber, stay beside them.
  input.extra_query = {{"versionId", "v2"}};
  input.extra_header = {{"Range", "bytes=5-6"}};
  auto request = input.trans(0);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request->query,
            (FieldMap{{"partNumber", "3"}, {"uploadID", "up"}, {"versionId", "v2"}}));
  EXPECT_EQ(request->header, (FieldMap{{"Range", "bytes=5-6"}, {"x-yorv-if-match", "\"e\""}}));
  // Part numbers start at 1, so zero and negative values count as unset and drop the parameter
  // instead of failing the request.
  for (std::int64_t part : {0, -1}) {
    input.part_number = part;
    EXPECT_FALSE(input.trans(0)->query->contains("partNumber")) << part;
  }
}

// With no content set, a put has no body and also no Content-Length, not even a zero one.
TEST(ObjectRecordsTest, PutHeadersAndBodies) {
  PutObjectFromBufferInput input;
  input.key = "k";
  auto bare = input.trans(0);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->operation, "PutObjectFromBuffer");
  EXPECT_EQ(bare->method, HttpMethod::Put);
  EXPECT_FALSE(bare->body);
  EXPECT_TRUE(bare->header.empty());
  EXPECT_FALSE(bare->meta);

  input.content = platform::Bytes::copy_from(std::string_view("hello"));
  input.content_type = "text/plain";
  input.user_data = "ud";
  input.forbid_overwrite = true;
  // Metadata keys gain the "x-yorv-meta-" prefix and travel in the request's separate `meta` map,
  // which is why the exact header comparison below does not list them.
  input.meta = {{"k", "v"}};
  input.extra_header = {{"Content-Type", "x/y"}, {"Content-Length", "9"}};
  auto request = input.trans(0);
  ASSERT_TRUE(request);
  // The extra headers override the record's; the body's length overrides
  // an extra Content-Length when the record gives none.
  EXPECT_EQ(request->header, (FieldMap{{"Content-Length", "5"},
                                       {"Content-Type", "x/y"},
                                       {"X-Yorv-User-Data", "ud"},
                                       {"x-yorv-forbid-overwrite", "true"}}));
  EXPECT_EQ(*request->meta, (FieldMap{{"x-yorv-meta-k", "v"}}));

  // The explicit 7 is written first and the extra 9 replaces it. The body's own length of 5 is
  // filled in only when the record gives no length, so it does not come back to override the 9.
  input.content_length = 7;
  EXPECT_EQ(input.trans(0)->header["Content-Length"], "9")
      << "an explicit length and then the extras";

  // A length of -1 means none was given, so it is computed again. `content` still holds the five
  // bytes of "hello"; the result 6 is 2 + 4 from the two list pieces, which shows that the buffer
  // is neither used nor added.
  input.content_length = -1;
  input.extra_header.clear();
  input.bytes_list =
      std::vector<platform::Bytes>{platform::Bytes::copy_from(std::string_view("ab")),
                                   platform::Bytes::copy_from(std::string_view("cdef"))};
  EXPECT_EQ(input.trans(0)->header["Content-Length"], "6") << "the list wins over the buffer";
}

TEST(ObjectRecordsTest, StreamBodyIsSentOnce) {
  PutObjectInput input;
  input.key = "k";
  // A stream's length is not known beforehand, so no Content-Length is set, although this one
  // wraps a single byte. Building the request takes the stream out of the input, and a later
  // `trans` on the same input has to fail.
  input.content->stream =
      InternalReader::of_buffer(platform::Bytes::copy_from(std::string_view("x")));
  auto first = input.trans(0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->body);
  EXPECT_FALSE(first->header.contains("Content-Length"));
  auto second = input.trans(0);
  ASSERT_FALSE(second) << "a second request would store an empty object";
  EXPECT_EQ(second.error().message(), "body already consumed");
}

TEST(ObjectRecordsTest, AppendRequests) {
  AppendObjectFromBufferInput input;
  input.key = "k";
  // Zero is a valid offset, the start of the object, so only a negative one is refused.
  input.offset = -1;
  EXPECT_EQ(input.trans(0).error().message(), "invalid offset for append object");
  input.offset = 0;
  input.content_type = "text/plain";
  // The precedence is the reverse of a put's: here the record's "text/plain" beats the extra
  // "x/y". Code that merges headers for both operations must keep the two orders apart.
  input.extra_header = {{"Content-Type", "x/y"}};
  auto request = input.trans(0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, HttpMethod::Post);
  EXPECT_EQ(*request->query, (FieldMap{{"append", ""}, {"offset", "0"}}));
  EXPECT_EQ(request->header["Content-Type"], "text/plain") << "an append's own headers win";
  EXPECT_FALSE(request->request_context) << "no limiter and no prior CRC-64: no context";
  // The CRC-64 of what was appended before seeds the running checksum of this request. That value
  // needs a context to travel in, so setting it makes one appear.
  input.pre_hash_crc64ecma = 42;
  EXPECT_EQ(input.trans(0)->request_context->init_crc64, 42u);
}

// Copy follows append in header precedence: the record's content type wins over the extra one.
TEST(ObjectRecordsTest, CopyDeleteStatusAndMetadata) {
  CopyObjectInput copy;
  copy.key = "dst";
  copy.src_key = "";
  copy.content_type = "text/plain";
  copy.extra_header = {{"Content-Type", "x/y"}};
  auto copied = copy.trans(0);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->header["Content-Type"], "text/plain");
  ASSERT_TRUE(copied->copy_source);
  EXPECT_EQ(copied->copy_source->key, "") << "an empty source key is still a source";
  EXPECT_EQ(*copied->query, (FieldMap{{"copyobject", ""}}));

  DeleteObjectInput del;
  del.key = "k";
  EXPECT_FALSE(del.trans(0)->query) << "no version, no query at all";

  GetFileStatusInput stat;
  stat.key = "k";
  EXPECT_EQ(*stat.trans(0)->query, (FieldMap{{"stat", ""}}));

  SetObjectMetaInput meta;
  meta.key = "k";
  // The value holds six raw UTF-8 bytes after "filename=". Each becomes a percent escape, E4
  // turning into "%E4", while the ASCII part, including its space, semicolon and equals sign, is
  // left as written.
  meta.content_disposition = "attachment; filename=\xE4\xB8\xAD\xE6\x96\x87";
  // The time is written as an HTTP date in GMT. The head test below parses the same date text back
  // to these same seconds, so the two directions are pinned to one another.
  meta.expires = platform::SystemTime(std::chrono::seconds(1704164645));
  auto request = meta.trans(0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header["Content-Disposition"], "attachment; filename=%E4%B8%AD%E6%96%87");
  EXPECT_EQ(request->header["Expires"], "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_FALSE(request->header.contains("Content-Length"));
  EXPECT_EQ(*request->query, (FieldMap{{"metadata", ""}}));
}

TEST(ObjectRecordsTest, ListingQueries) {
  ListObjectsType2Input objects;
  EXPECT_EQ(*objects.trans(0)->query, (FieldMap{{"list-type", "2"}}));
  objects.prefix = "p/";
  objects.start_after = "p/a";
  // Zero is a real limit and is sent as "0". An untouched `max_keys` is absent from the query
  // above, so unset must stay distinguishable from zero.
  objects.max_keys = 0;
  objects.fetch_meta = true;
  EXPECT_EQ(*objects.trans(0)->query, (FieldMap{{"fetch-meta", "true"},
                                                {"list-type", "2"},
                                                {"max-keys", "0"},
                                                {"prefix", "p/"},
                                                {"start-after", "p/a"}}));
  ListObjectVersionsInput versions;
  EXPECT_EQ(*versions.trans(0)->query, (FieldMap{{"versions", ""}}));
}

TEST(ObjectRecordsTest, HeadAndWriteParses) {
  auto head = HeadObjectOutput::parse_by_header(
      response_with(200, {{"ETag", "\"e\""},
                          {"Content-Length", "12"},
                          {"x-yorv-delete-marker", "True"},
                          {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}}),
      {}, {});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->etag, "\"e\"");
  EXPECT_EQ(head->content_length, 12);
  EXPECT_FALSE(head->delete_marker) << "only the exact text true";
  EXPECT_EQ(head->last_modified, platform::SystemTime(std::chrono::seconds(1704164645)));

  // Missing headers do not fail the parse: the length reads as -1, which keeps it apart from an
  // empty object's 0, and the date stays unset. A date that is present but unreadable fails the
  // whole parse.
  auto bare = HeadObjectOutput::parse_by_header(response_with(200, {}), {}, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->content_length, -1);
  EXPECT_FALSE(bare->last_modified);
  auto bad = HeadObjectOutput::parse_by_header(response_with(200, {{"Last-Modified", "yesterday"}}),
                                               {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse date time error with input yesterday");

  HttpRequest sent;
  // The request context holds the checksum computed while sending. With the last argument true it
  // is compared with the answer's header, and an absent header counts as 0, hence "expect crc64 0,
  // actual crc64 7".
  sent.context().crc64 = 7;
  auto mismatch = check_crc64(sent, response_with(200, {}), true);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "expect crc64 0, actual crc64 7");
  EXPECT_EQ(*check_crc64(sent, response_with(200, {{"x-yorv-hash-crc64ecma", "+7"}}), true), 7u);
  // With the last argument false the header's 9 is returned although 7 was computed. The header is
  // still parsed, so "-1", which is no unsigned number, fails even without a comparison.
  EXPECT_EQ(*check_crc64(sent, response_with(200, {{"x-yorv-hash-crc64ecma", "9"}}), false), 9u);
  EXPECT_FALSE(check_crc64(sent, response_with(200, {{"x-yorv-hash-crc64ecma", "-1"}}), false));
}

TEST(ObjectRecordsTest, ListingEnvelope) {
  using Page = Envelope<ListObjectsType2Output>;
  // A missing `success` reads as 0, and whitespace after the closing brace is accepted; other
  // trailing text is refused further down.
  auto empty = parse_json_by_buf<Page>("{\"payload\": {}}  \n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->success, 0);
  EXPECT_FALSE(empty->payload.common_prefix);
  EXPECT_TRUE(empty->payload.objects.empty());

  // Unknown fields such as "Contents" are skipped whatever their type, a null date is tolerated,
  // and the key count is the largest signed 64-bit value. Metadata items may spell their fields
  // "key" or "Key".
  auto page = parse_json_by_buf<Page>(R"({"success": -1, "payload": {
      "isTruncated": true, "keyCount": 9223372036854775807, "nextContinuationToken": "t",
      "commonPrefix": ["a/", "b/"], "Contents": [1],
      "objects": [{"key": "k", "size": -1, "hashCrc64ecma": "+12345", "lastModified": null,
                   "owner": {"ID": "x"}, "userMeta": [{"key": "x-yorv-meta-Foo%20Bar", "value": "a%2Fb"},
                                                      {"Key": "bad", "Value": "%FF"}]}]}})");
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_TRUE(page->payload.is_truncated);
  EXPECT_EQ(page->payload.common_prefix, (std::vector<std::string>{"a/", "b/"}));
  ASSERT_EQ(page->payload.objects.size(), 1u);
  const ListedObject& object = page->payload.objects[0];
  EXPECT_EQ(object.size, -1);
  EXPECT_EQ(object.hash_crc64ecma(), 12345u);
  // The first item loses its prefix, is percent-decoded and lowercased to "foo bar". The second is
  // dropped because %FF does not decode to valid UTF-8; one bad item does not spoil the rest.
  EXPECT_EQ(decode_meta_items(object.user_meta_items), (UserMeta{{"foo bar", "a/b"}}));

  // A null prefix list reads like a missing one and stays unset, whereas an empty array gives a
  // list that is set but empty.
  auto null_lists =
      parse_json_by_buf<Page>(R"({"payload": {"objects": null, "commonPrefix": null}})");
  ASSERT_TRUE(null_lists);
  EXPECT_FALSE(null_lists->payload.common_prefix);
  EXPECT_TRUE(
      parse_json_by_buf<Page>(R"({"payload": {"commonPrefix": []}})")->payload.common_prefix);

  // Types are strict: 2147483648 is one past the 32-bit maximum, and a checksum must be text. A
  // repeated field is refused too, and "Key" with "key" in one metadata item counts as a repeat
  // because both name the same field.
  for (std::string_view bad :
       {R"({"success": true})", R"({"success": 2147483648})", R"({"payload": null})",
        R"({"payload": {"objects": [{"size": 1.5}]}})",
        R"({"payload": {"objects": [{"hashCrc64ecma": 12}]}})",
        R"({"payload": {"objects": [{"key": "a", "key": "b"}]}})",
        R"({"payload": {"objects": [{"userMeta": [{"Key": "a", "key": "b"}]}]}})", R"({} x)",
        R"([0, {}])"}) {
    auto refused = parse_json_by_buf<Page>(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "parse json error") << bad;
    EXPECT_EQ(refused.error().cause()->kind, GenericErrorKind::JsonError);
  }
}

TEST(ObjectRecordsTest, ListedCrcAndMetaRules) {
  ListedObject object;
  // Text that is no unsigned 64-bit number reads as 0 instead of failing, including
  // 18446744073709551616, which is one past the maximum. A result of 0 therefore does not prove
  // that a checksum was listed.
  for (std::string_view text : {"", "abc", "-5", "18446744073709551616"}) {
    object.hash_crc64ecma_text = std::string(text);
    EXPECT_EQ(object.hash_crc64ecma(), 0u) << text;
  }
  // The prefix is matched case-sensitively before lowercasing, so "X-Yorv-Meta-Up" keeps it. Keys
  // that become equal after lowercasing collide and the later item wins, as with "Same" and
  // "same".
  const UserMeta decoded =
      decode_meta_items(std::vector<MetaItemRecord>{{"X-Yorv-Meta-Up", "1"},
                                                    {"Same", "first"},
                                                    {"same", "second"},
                                                    {"x-yorv-meta-", "empty"},
                                                    {"%FF", "dropped"},
                                                    {"\xC3\x89T\xC3\x89", "accented"},
                                                    {"%CE%9F%CE%94%CE%9F%CE%A3", "word"},
                                                    {"%C4%B0D", "dotted"},
                                                    {"A%00%C3%89", "nul"}});
  EXPECT_EQ(decoded, (UserMeta{{"x-yorv-meta-up", "1"},
                               {"same", "second"},
                               {"", "empty"},
                               {"\xC3\xA9t\xC3\xA9", "accented"},
                               {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "word"},
                               {"i\xCC\x87" "d", "dotted"},
                               {std::string("a\0\xC3\xA9", 4), "nul"}}));
}

TEST(ObjectRecordsTest, VersionListingNulls) {
  using Page = Envelope<ListObjectVersionsOutput>;
  // Null is accepted for these two lists, but the same null for `deleteMarkers` is refused below.
  // An empty owner object leaves the id empty, while a null owner is an error.
  auto page = parse_json_by_buf<Page>(R"({"payload": {"objects": null, "commonPrefix": null,
      "deleteMarkers": [{"key": "d", "owner": {}, "isLatest": true}], "maxKeys": 2,
      "Versions": [1]}})");
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_TRUE(page->payload.objects.empty());
  ASSERT_EQ(page->payload.delete_markers.size(), 1u);
  EXPECT_EQ(page->payload.delete_markers[0].owner.id, "");
  for (std::string_view bad :
       {R"({"payload": {"deleteMarkers": null}})", R"({"payload": {"maxKeys": 2147483648}})",
        R"({"payload": {"objects": [{"isLatest": "true"}]}})",
        R"({"payload": {"deleteMarkers": [{"owner": null}]}})",
        R"({"payload": {"deleteMarkers": [{"owner": {"ID": "a", "ID": "b"}}]}})"}) {
    EXPECT_FALSE(parse_json_by_buf<Page>(bad)) << bad;
  }
}

// Drops the page type from the result, so that both instantiations share one function type and can
// sit in the same braced list that the test below loops over.
template <class Page>
Result<void> page_of(std::string_view body) {
  auto page = parse_json_by_buf<Page>(body);
  if (!page) return std::unexpected(std::move(page.error()));
  return {};
}

// An answer without its page is no page: read as an empty, complete one it
// would end a walk or a recursive delete as done having seen nothing.
TEST(ObjectRecordsTest, ListingAnswersWithoutAPayloadAreRefused) {
  for (auto parse :
       {page_of<Envelope<ListObjectsType2Output>>, page_of<Envelope<ListObjectVersionsOutput>>}) {
    for (std::string_view body : {R"({"success": -1})", "{}", R"({"success": 0})"}) {
      auto refused = parse(body);
      ASSERT_FALSE(refused) << body;
      EXPECT_EQ(refused.error().message(), "parse json error") << body;
      ASSERT_TRUE(refused.error().cause()) << body;
      EXPECT_EQ(refused.error().cause()->kind, GenericErrorKind::JsonError) << body;
      // The cause has to name the missing field, since the outer message is the same for every
      // JSON failure.
      EXPECT_NE(refused.error().cause()->text.find("payload"), std::string::npos)
          << refused.error().cause()->text;
    }
    EXPECT_TRUE(parse(R"({"success": -1, "payload": {}})")) << "success is not consulted";
  }
}

// Field names here are matched exactly: "Key" is read and the lowercase "key" is skipped as
// unknown, not treated as a repeat. The checksum stays text, and a numeric one is refused.
TEST(ObjectRecordsTest, FileStatusRecord) {
  auto status = parse_json_by_buf<GetFileStatusOutput>(
      R"({"Key": "k", "Size": -3, "CRC64": "123", "LastModified": "", "key": "skipped"})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->key, "k");
  EXPECT_EQ(status->size, -3);
  EXPECT_EQ(status->crc64, "123");
  for (std::string_view bad :
       {R"({"Size": "12"})", R"({"Size": 12.5})", R"({"Size": null})", R"({"CRC64": 123})"}) {
    EXPECT_FALSE(parse_json_by_buf<GetFileStatusOutput>(bad)) << bad;
  }
}

}  // namespace
}  // namespace qorvel_yorv_sdk
