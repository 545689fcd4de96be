// The tagging records: the three requests, the tag-set document of a
// replace with its digest and length, and the decoding of a read answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "stop_test.h"
#include "support/records_test_support.h"
#include "yorv_sdk/object/tagging_records.h"
#include "yorv_sdk/request/json_decode.h"

namespace yorv_sdk {
namespace {

using records_testing::drain_body;
using records_testing::one_worker_runtime;

// The bucket carries a blank and a newline and the key carries blanks, so each test built on this
// input also shows that the bucket is trimmed and the key is not.
template <class Input>
Input input_for(std::string version_id) {
  Input input;
  input.bucket = " bkt\n";
  input.key = " k ";
  input.version_id = std::move(version_id);
  return input;
}

TEST(ObjectTaggingTranslation, ReadAndDeleteAddressTheTagsOfAKey) {
  struct Case {
    std::string version_id;
    StringMap query;
  };
  // An empty version id leaves versionId out altogether. The blank in "v 1" stays as it is,
  // because the query map holds unencoded values.
  const Case cases[] = {
      {"", {{"tagging", ""}}},
      {"v 1", {{"tagging", ""}, {"versionId", "v 1"}}},
  };
  for (const Case& c : cases) {
    Result<HttpRequest> get = input_for<GetObjectTaggingInput>(c.version_id).trans(ConfigHolder{});
    Result<HttpRequest> remove =
        input_for<DeleteObjectTaggingInput>(c.version_id).trans(ConfigHolder{});
    ASSERT_TRUE(get.has_value());
    ASSERT_TRUE(remove.has_value());
    EXPECT_EQ(get->operation, "GetObjectTagging");
    EXPECT_EQ(get->method, HttpMethodType::GET);
    EXPECT_EQ(remove->operation, "DeleteObjectTagging");
    EXPECT_EQ(remove->method, HttpMethodType::DELETE);
    // Pointers into the two results let one set of checks serve both requests; the results outlive
    // the loop.
    for (const HttpRequest* request : {&*get, &*remove}) {
      EXPECT_EQ(request->bucket, "bkt");
      EXPECT_EQ(request->key, " k ");
      EXPECT_EQ(request->query, c.query);
      EXPECT_TRUE(request->header.empty());
      EXPECT_EQ(request->body, nullptr);
    }
  }
}

TEST(ObjectTaggingTranslation, ReplaceSendsTheSetWithDigestAndLength) {
  struct Case {
    std::vector<Tag> tags;
    std::string body;
    std::string md5;
  };
  // An empty set still sends a document, {"TagSet":{}}, with Tags left out instead of written as
  // an empty list. In the last row the quotes and the tab are escaped, while the UTF-8 bytes stand
  // unescaped.
  const Case cases[] = {
      {{}, R"({"TagSet":{}})", "AzfkXTvCAOBzPSpVi4bq1g=="},
      {{{"a", "b"}, {"c", "d"}},
       R"({"TagSet":{"Tags":[{"Key":"a","Value":"b"},{"Key":"c","Value":"d"}]}})",
       "GfEWGEwjjJMvRJn3vxtqng=="},
      // Escapes and non-ASCII text are part of what the digest covers.
      {{{"q", "say \"hi\"\t\xe4\xb8\xad"}},
       "{\"TagSet\":{\"Tags\":[{\"Key\":\"q\",\"Value\":\"say \\\"hi\\\"\\t\xe4\xb8\xad\"}]}}",
       "Xm2dNkdgWla4MqnzrzgaTg=="},
  };
  for (const Case& c : cases) {
    PutObjectTaggingInput input = input_for<PutObjectTaggingInput>("v1");
    input.tag_set.tags = c.tags;
    Result<HttpRequest> request = input.trans(ConfigHolder{});
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    EXPECT_EQ(request->operation, "PutObjectTagging");
    EXPECT_EQ(request->method, HttpMethodType::PUT);
    EXPECT_EQ(request->bucket, "bkt");
    EXPECT_EQ(request->key, " k ");
    EXPECT_EQ(request->query, (StringMap{{"tagging", ""}, {"versionId", "v1"}}));
    // The length counts bytes, not characters: 13 for the empty set, and the non-ASCII character
    // of the last row counts as three.
    EXPECT_EQ(request->header, (StringMap{{"Content-MD5", c.md5},
                                          {"Content-Length", std::to_string(c.body.size())}}));
    // Compares the bytes really sent, so the document, its digest and its length are checked
    // against each other's row.
    EXPECT_EQ(drain_body(request->body), c.body);
  }
}

TEST(ObjectTaggingTranslation, ReplaceRefusesTextsThatAreNotUtf8) {
  // The byte 0xff never occurs in UTF-8, and e4 b8 is a three-byte sequence with its last byte cut
  // off. One spoils a key, the other a value.
  for (const Tag& tag : {Tag{"k\xff", "v"}, Tag{"k", "\xe4\xb8"}}) {
    PutObjectTaggingInput input = input_for<PutObjectTaggingInput>("");
    // A valid tag comes first, so the refusal cannot depend on looking at the first tag alone.
    input.tag_set.tags = {Tag{"fine", "fine"}, tag};
    Result<HttpRequest> request = input.trans(ConfigHolder{});
    ASSERT_FALSE(request.has_value());
    // Writing fails with "trans json error", reading with "parse json error"; the cause has the
    // same kind in both.
    EXPECT_EQ(request.error().message(), "trans json error");
    ASSERT_NE(request.error().source(), nullptr);
    EXPECT_EQ(request.error().source()->kind, GenericErrorKind::JsonError);
  }
}

TEST(ObjectTaggingDecoding, TagSetIsReadLeniently) {
  struct Case {
    const char* body;
    std::vector<Tag> tags;
  };
  // A TagSet or Tags that is missing, null or of the wrong type counts as no tags and not as an
  // error. Unknown members are skipped at each level shown, and the tags keep their order.
  const Case cases[] = {
      {"{}", {}},
      {R"({"TagSet":null})", {}},
      {R"({"TagSet":{}})", {}},
      {R"({"TagSet":{"Tags":[]}})", {}},
      {R"({"TagSet":"x"})", {}},
      {R"({"TagSet":{"Tags":{}}})", {}},
      {R"({"Other":[1],"TagSet":{"Tags":[{"Key":"a","Value":"b","Color":"red"}]}})", {{"a", "b"}}},
      {R"({"TagSet":{"Tags":[{"Key":"a","Value":"1"},{"Key":"b","Value":"2"}]}})",
       {{"a", "1"}, {"b", "2"}}},
  };
  for (const Case& c : cases) {
    Result<GetObjectTaggingOutput> output = parse_json_by_buf<GetObjectTaggingOutput>(c.body);
    ASSERT_TRUE(output.has_value()) << c.body << "\n" << output.error().to_string();
    EXPECT_EQ(output->tag_set.tags, c.tags) << c.body;
  }
}

// The leniency ends at the outermost value: it must be a single object with at most one TagSet. An
// array is refused even when its element has the shape of a tag set.
TEST(ObjectTaggingDecoding, MalformedAnswersFailAsJsonErrors) {
  struct Case {
    const char* body;
    const char* reader_text;
  };
  // An empty reader_text accepts any cause text, since every string starts with the empty one;
  // those rows check only the message and the kind.
  const Case cases[] = {
      {"", ""},
      {"{} {}", ""},
      {R"({"TagSet":{},"TagSet":{}})", "duplicate field `TagSet`"},
      {"[]", "invalid type: array, expected struct GetObjectTaggingOutput"},
      {R"([{"Tags":[{"Key":"a","Value":"b"}]}])",
       "invalid type: array, expected struct GetObjectTaggingOutput"},
      {R"("tags")", "invalid type: string `tags`, expected struct GetObjectTaggingOutput"},
      {"null", "invalid type: null, expected struct GetObjectTaggingOutput"},
  };
  for (const Case& c : cases) {
    Result<GetObjectTaggingOutput> output = parse_json_by_buf<GetObjectTaggingOutput>(c.body);
    ASSERT_FALSE(output.has_value()) << c.body;
    EXPECT_EQ(output.error().message(), "parse json error");
    const GenericError* cause = output.error().source();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind, GenericErrorKind::JsonError);
    // Only the beginning is compared, which leaves room for further text after the reader's
    // message.
    EXPECT_TRUE(cause->text.starts_with(c.reader_text)) << c.body << "\n" << cause->text;
  }
}

}  // namespace
}  // namespace yorv_sdk
