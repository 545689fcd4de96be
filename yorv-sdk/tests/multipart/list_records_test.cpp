// Records of listing open multipart uploads and of aborting one.
#include "yorv_sdk/multipart/list_records.h"

#include <gtest/gtest.h>

#include <string>

#include "multipart/test_support.h"
#include "yorv_sdk/request/name_check.h"

namespace yorv_sdk {
namespace {

using testing::response_info;
using testing::translated;
using testing::translation_error;

// Checks how the inputs for listing and aborting uploads turn into requests, and how the body of a
// listing answer turns into a page. An input goes through translated, whose request is compared
// field by field, or through translation_error and check_bucket_and_key when it should be refused.
// A body goes through ListMultipartUploadsOutput::from_body together with a response info for
// status 200, and gives either a whole page or one error. The tests share no state, so they can
// run in any order.
TEST(MultipartListRecords, ListingSendsUploadsAndTheFieldsGiven) {
  ListMultipartUploadsInput input;
  input.bucket = " bkt ";
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "ListMultipartUploads");
  EXPECT_EQ(request.method, HttpMethodType::GET);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.key, "");
  EXPECT_TRUE(request.header.empty());
  EXPECT_EQ(request.query, (StringMap{{"uploads", ""}}));

  // The bucket was trimmed above, but a prefix of one blank is a real prefix and goes out as it
  // is. The marker keeps its %2F without a second round of encoding.
  input.prefix = " ";
  input.delimiter = "/";
  input.key_marker = "a%2Fb";
  input.upload_id_marker = "u-1";
  input.encoding_type = "url";
  // Zero is a value to send, not a mark for unset. A negative number, as below, leaves the field
  // out of the query.
  input.max_uploads = 0;
  EXPECT_EQ(translated(input).query, (StringMap{{"uploads", ""},
                                                {"prefix", " "},
                                                {"delimiter", "/"},
                                                {"key-marker", "a%2Fb"},
                                                {"upload-id-marker", "u-1"},
                                                {"encoding-type", "url"},
                                                {"max-uploads", "0"}}));
  input.max_uploads = -7;
  EXPECT_FALSE(translated(input).query->contains("max-uploads"));

  // No key is checked or sent; the bucket is.
  auto names = check_bucket_and_key(input, false);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->key, "");
  // 64 letters are one past the upper limit of 63, so it is the length that is refused and not a
  // character.
  input.bucket = std::string(64, 'a');
  EXPECT_EQ(check_bucket_and_key(input, false).error().message(),
            "invalid bucket name, the length must be [3, 63]");
}

TEST(MultipartListRecords, PageReadsEveryFieldAndConvertsInitiated) {
  auto page = ListMultipartUploadsOutput::from_body(
      R"({"Bucket":"bkt","Prefix":"p%2F","KeyMarker":"a","UploadIdMarker":"u0","MaxUploads":2,)"
      R"("Delimiter":"/","IsTruncated":true,"EncodingType":"url","NextKeyMarker":"c%20d",)"
      R"("NextUploadIdMarker":"u2","CommonPrefixes":[{"Prefix":"p/x/"}],"Uploads":[)"
      R"({"Key":"p/a","UploadId":"u1","Owner":{"ID":"o"},"StorageClass":"IA",)"
      R"("Initiated":"2024-03-05T14:07:08.5+08:00","Extra":{}},)"
      R"({"Key":"p/b","UploadId":"u2","StorageClass":null,"Initiated":""},{"Key":"p/c"}]})",
      response_info(200));
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(page->request_info, response_info(200));
  EXPECT_EQ(page->bucket, "bkt");
  // Texts stay as sent, whatever the encoding type.
  EXPECT_EQ(page->prefix, "p%2F");
  EXPECT_EQ(page->key_marker, "a");
  EXPECT_EQ(page->upload_id_marker, "u0");
  EXPECT_EQ(page->max_uploads, 2);
  EXPECT_EQ(page->delimiter, "/");
  EXPECT_TRUE(page->is_truncated);
  EXPECT_EQ(page->encoding_type, "url");
  EXPECT_EQ(page->next_key_marker, "c%20d");
  EXPECT_EQ(page->next_upload_id_marker, "u2");
  ASSERT_EQ(page->common_prefixes.size(), 1u);
  EXPECT_EQ(page->common_prefixes[0].prefix, "p/x/");
  ASSERT_EQ(page->uploads.size(), 3u);
  const ListedUpload& first = page->uploads[0];
  EXPECT_EQ(first.key, "p/a");
  EXPECT_EQ(first.upload_id, "u1");
  EXPECT_EQ(first.owner.id, "o");
  EXPECT_EQ(first.storage_class, StorageClassType::Ia);
  // 14:07:08.5 at +08:00 is 06:07:08.5 UTC, which is 1709618828 seconds after the start of 1970
  // plus 500 ms, so both the offset and the fraction must be honoured.
  EXPECT_EQ(first.initiated, platform::SystemTime(std::chrono::seconds(1709618828)) +
                                 std::chrono::milliseconds(500));
  EXPECT_FALSE(first.initiated_text.has_value());
  // An empty or absent time is no time.
  EXPECT_FALSE(page->uploads[1].initiated.has_value());
  EXPECT_FALSE(page->uploads[1].storage_class.has_value());
  EXPECT_FALSE(page->uploads[2].initiated.has_value());

  // An empty object still makes a page: the number falls back to 0, the flag to false and the
  // lists to empty.
  auto empty = ListMultipartUploadsOutput::from_body("{}", response_info(200));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->max_uploads, 0);
  EXPECT_FALSE(empty->is_truncated);
  EXPECT_TRUE(empty->uploads.empty());
  EXPECT_TRUE(empty->common_prefixes.empty());
}

TEST(MultipartListRecords, PageFailsAsAWhole) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The bodies up to the last fail as JSON or by a field's type or value: no text, a string for a
  // flag, 1000.0 for a whole number, null for a list, an unknown storage class, a repeated key.
  // The last body is well formed and only its second upload has a bad time, yet the good first one
  // is not handed out. Its error quotes the text that did not parse.
  const Case cases[] = {
      {"", "parse json error"},
      {R"({"IsTruncated":"true"})", "parse json error"},
      {R"({"MaxUploads":1000.0})", "parse json error"},
      {R"({"Uploads":null})", "parse json error"},
      {R"({"Uploads":[{"StorageClass":"GLACIER"}]})", "parse json error"},
      {R"({"Uploads":[{"Key":"a","Key":"b"}]})", "parse json error"},
      {R"({"Uploads":[{"Initiated":"2024-03-05T06:07:08Z"},{"Initiated":"March"}]})",
       "parse date time error with input March"},
  };
  for (const Case& c : cases) {
    auto page = ListMultipartUploadsOutput::from_body(c.body, response_info(200));
    ASSERT_FALSE(page.has_value()) << c.body;
    EXPECT_EQ(page.error().message(), c.message) << c.body;
  }
}

TEST(MultipartListRecords, AbortNamesTheUploadOnly) {
  AbortMultipartUploadInput input(" bkt ", "dir/k", "u-1");
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "AbortMultipartUpload");
  EXPECT_EQ(request.method, HttpMethodType::DELETE);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.key, "dir/k");
  EXPECT_EQ(request.query, (StringMap{{"uploadId", "u-1"}}));
  EXPECT_TRUE(request.header.empty());
  EXPECT_EQ(request.body, nullptr);

  // The upload id is checked when the request is translated, while an empty key is refused by the
  // name check already.
  input.upload_id = "";
  EXPECT_EQ(translation_error(input), "empty upload id");
  input.key = "";
  EXPECT_EQ(check_bucket_and_key(input, false).error().message(), "invalid object name");
}

}  // namespace
}  // namespace yorv_sdk
