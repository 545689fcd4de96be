// The multi-object delete records: the JSON request document with its
// digest and length, and the decoding of the answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "stop_test.h"
#include "support/records_test_support.h"
#include "yorv_sdk/object/delete_multi_records.h"
#include "yorv_sdk/request/json_decode.h"

namespace yorv_sdk {
namespace {

using records_testing::drain_body;
using records_testing::one_worker_runtime;

// Checks the multi-object delete records on their own, without a client or an emulator. The first
// half calls trans() on an input and inspects the resulting HttpRequest: query, headers and the
// exact bytes of the JSON body, whose digest and length must agree with it. The second half feeds
// answer texts to the JSON parser and compares the decoded output. input_of() supplies a valid
// bucket, so a test varies just the part it is about. Failures are checked by their message and by
// the kind of the underlying error.
DeleteMultiObjectsInput input_of(std::vector<ObjectTobeDeleted> objects) {
  DeleteMultiObjectsInput input;
  input.bucket = "bkt";
  input.objects = std::move(objects);
  return input;
}

TEST(DeleteMultiObjectsTranslation, OneKeyMakesTheSmallestDocument) {
  DeleteMultiObjectsInput input = input_of({{"a", ""}});
  // White space around the bucket name is trimmed during translation, so the request carries plain
  // "bkt".
  input.bucket = "\t bkt ";
  Result<HttpRequest> request = input.trans(ConfigHolder{});
  ASSERT_TRUE(request.has_value()) << request.error().to_string();
  EXPECT_EQ(request->operation, "DeleteMultiObjects");
  EXPECT_EQ(request->method, HttpMethodType::POST);
  EXPECT_EQ(request->bucket, "bkt");
  EXPECT_EQ(request->key, "");
  // The digest is the Base64 form of the MD5 over the 39 body bytes checked below. Any change to
  // the document, even to its spacing or member order, changes this value.
  EXPECT_EQ(request->header,
            (StringMap{{"Content-MD5", "RYVK7VsfEDa7evKp5O2PXw=="}, {"Content-Length", "39"}}));
  ASSERT_NE(request->body, nullptr);
  EXPECT_EQ(request->body->length(), 39u);
  // An empty version id leaves VersionId out of the entry, while Quiet is written even when false.
  EXPECT_EQ(drain_body(request->body), R"({"Objects":[{"Key":"a"}],"Quiet":false})");
  EXPECT_EQ(request->query, (StringMap{{"delete", ""}}));
}

TEST(DeleteMultiObjectsTranslation, VersionsQuietAndEscapesReachTheDocument) {
  // The key mixes a quote and a newline, which JSON must escape, with a two-byte UTF-8 character,
  // which goes through unescaped.
  DeleteMultiObjectsInput input = input_of({{"a\"b\nc\xc3\xa9", "v1"}, {"k2", ""}});
  input.quiet = true;
  Result<HttpRequest> request = input.trans(ConfigHolder{});
  ASSERT_TRUE(request.has_value()) << request.error().to_string();
  // The digest and length cover the escaped bytes.
  EXPECT_EQ(drain_body(request->body),
            "{\"Objects\":[{\"Key\":\"a\\\"b\\nc\xc3\xa9\",\"VersionId\":\"v1\"},{\"Key\":\"k2\"}],"
            "\"Quiet\":true}");
  // The raw key has 7 bytes and its escaped form 9, one more for the quote and one for the
  // newline. A length taken before escaping would give 74 instead of 76.
  EXPECT_EQ(request->header.at("Content-Length"), "76");
  EXPECT_EQ(request->header.at("Content-MD5"), "8NXf2GquDq78B9tZv2GzMw==");
}

// Both switches travel in the query and not in the document. One that is off is absent rather than
// sent as "false".
TEST(DeleteMultiObjectsTranslation, SwitchesAddTheirParameters) {
  struct Case {
    bool recursive;
    bool skip_trash;
    StringMap query;
  };
  const Case cases[] = {
      {false, false, {{"delete", ""}}},
      {true, false, {{"delete", ""}, {"recursive", "true"}}},
      {false, true, {{"delete", ""}, {"skipTrash", "true"}}},
      {true, true, {{"delete", ""}, {"recursive", "true"}, {"skipTrash", "true"}}},
  };
  for (const Case& c : cases) {
    DeleteMultiObjectsInput input = input_of({{"a", ""}});
    input.recursive = c.recursive;
    input.skip_trash = c.skip_trash;
    Result<HttpRequest> request = input.trans(ConfigHolder{});
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->query, c.query) << c.recursive << c.skip_trash;
  }
}

TEST(DeleteMultiObjectsTranslation, RefusesWhatCannotBeSent) {
  struct Case {
    std::vector<ObjectTobeDeleted> objects;
    const char* message;
    // The kind of the wrapped error, or nullopt when the message stands alone without a source.
    std::optional<GenericErrorKind> cause;
  };
  // JSON text has to be valid UTF-8. The byte 0xff never occurs in UTF-8, and 0xc3 opens a
  // two-byte character that is cut off here. One bad key or version id fails the whole request,
  // even after a good entry.
  const Case cases[] = {
      {{}, "empty objects for delete", std::nullopt},
      {{{"a", ""}, {"b\xff", ""}}, "trans json error", GenericErrorKind::JsonError},
      {{{"a", "v\xc3"}}, "trans json error", GenericErrorKind::JsonError},
  };
  for (const Case& c : cases) {
    Result<HttpRequest> request = input_of(c.objects).trans(ConfigHolder{});
    ASSERT_FALSE(request.has_value()) << c.message;
    EXPECT_EQ(request.error().message(), c.message);
    const GenericError* cause = request.error().source();
    // source() is null for the empty list, so the pointer is turned into an optional before the
    // comparison; that way one line covers cases with and without a cause.
    EXPECT_EQ(cause ? std::optional(cause->kind) : std::nullopt, c.cause) << c.message;
  }
}

Result<DeleteMultiObjectsOutput> decode_delete_multi(std::string_view body) {
  return parse_json_by_buf<DeleteMultiObjectsOutput>(body);
}

// Members the records don't know, at the top level (Other) or in an entry (Extra), are skipped.
// Members that are missing keep their defaults: "b" has no version and no marker.
TEST(DeleteMultiObjectsDecoding, ListsDeletedAndFailedEntries) {
  Result<DeleteMultiObjectsOutput> output = decode_delete_multi(R"({
    "Deleted": [{"Key": "a", "VersionId": "v1", "DeleteMarker": true,
                 "DeleteMarkerVersionId": "m1", "Extra": 1},
                {"Key": "b"}],
    "Error": [{"Key": "c", "VersionId": "v3", "Code": "AccessDenied", "Message": "denied"},
              {"Key": "d", "Code": "InternalError", "Message": "try again"}],
    "Other": {"x": [null]}})");
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->deleted, (std::vector<Deleted>{{"a", "v1", true, "m1"}, {"b", "", false, ""}}));
  EXPECT_EQ(output->error, (std::vector<DeleteError>{{"c", "v3", "AccessDenied", "denied"},
                                                     {"d", "", "InternalError", "try again"}}));
  // Both lists may be absent, so an empty object is a valid answer that equals a default output.
  Result<DeleteMultiObjectsOutput> empty = decode_delete_multi("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, DeleteMultiObjectsOutput{});
}

// Being lenient about absent and unknown members does not extend to wrong ones. Refused are an
// empty body, text after the document, null or an object in place of a list, a value of the wrong
// type, a known member given twice, and an entry or document that isn't an object. An absent Error
// is fine, but "Error": null is not.
TEST(DeleteMultiObjectsDecoding, MalformedAnswersFailAsJsonErrors) {
  for (const char* body :
       {"", "{} x", R"({"Error":null})", R"({"Deleted":{}})",
        R"({"Deleted":[{"DeleteMarker":"true"}]})", R"({"Deleted":[{"Key":1}]})",
        R"({"Error":[{"Code":null}]})", R"({"Error":[],"Error":[]})",
        R"({"Deleted":[{"Key":"a","Key":"b"}]})", R"({"Deleted":["a"]})", "null"}) {
    Result<DeleteMultiObjectsOutput> output = decode_delete_multi(body);
    ASSERT_FALSE(output.has_value()) << body;
    EXPECT_EQ(output.error().message(), "parse json error") << body;
    ASSERT_NE(output.error().source(), nullptr);
    EXPECT_EQ(output.error().source()->kind, GenericErrorKind::JsonError);
  }
}

}  // namespace
}  // namespace yorv_sdk
