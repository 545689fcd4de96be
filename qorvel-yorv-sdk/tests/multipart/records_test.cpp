/*
 * Checks how multipart inputs become requests and how the JSON answers are read back, without a
 * server. The trans methods validate an input and fill in the operation, query, headers and body.
 * The file variant runs as a coroutine, since its length depends on the file. The parsing tests
 * fix which member names count, which nulls are tolerated and which answers are refused.
 */
#include "qorvel_yorv_sdk/multipart/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qorvel_yorv_sdk/request/response.h"
#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using testing::run;

TEST(MultipartRecordsTest, PartQueries) {
  UploadPartFromBufferInput part;
  part.key = "k";
  // Both the number and the upload id are bad at this point, so the message reveals which check
  // runs first.
  part.part_number = -1;
  EXPECT_EQ(part.trans(0).error().message(), "empty upload id") << "the upload id is tested first";
  part.upload_id = "up";
  EXPECT_EQ(part.trans(0).error().message(), "invalid part number");
  // Zero passes the check that refused -1, and it is sent as written.
  part.part_number = 0;
  auto request = part.trans(0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->operation, "UploadPartFromBuffer");
  EXPECT_EQ(*request->query, (FieldMap{{"partNumber", "0"}, {"uploadID", "up"}}));
  // With no content set, the request carries neither a body nor a length, which differs from
  // sending an empty body.
  EXPECT_FALSE(request->body);
  EXPECT_FALSE(request->header.contains("Content-Length"));

  part.content = platform::Bytes::copy_from(std::string_view("hello"));
  EXPECT_EQ(part.trans(0)->header["Content-Length"], "5");
  // A declared length wins over the real size of the content: "hello" has 5 bytes but the header
  // says 7. Building the request does not compare the two.
  part.content_length = 7;
  EXPECT_EQ(part.trans(0)->header["Content-Length"], "7");

  UploadPartCopyInput copy;
  copy.key = "k";
  copy.upload_id = "up";
  copy.src_key = "src";
  copy.part_size = 5242880;
  auto copied = copy.trans(0);
  ASSERT_TRUE(copied);
  // The part number and start offset were not set, so they appear with their defaults, 1 and 0.
  // The optional conditions below leave no header at all when unset.
  EXPECT_EQ(*copied->query, (FieldMap{{"partNumber", "1"}, {"partSize", "5242880"},
                                      {"startOffset", "0"}, {"uploadID", "up"}}));
  EXPECT_FALSE(copied->header.contains("x-yorv-copy-source-if-match"));
  EXPECT_FALSE(copied->header.contains("Range"));
  EXPECT_EQ(copied->copy_source->key, "src");
}

TEST(MultipartRecordsTest, PartFromFile) {
  char name[] = "/tmp/qorvel_part_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name, std::ios::binary) << std::string(100, 'x');
  const ConfigHolder config;
  struct Case {
    std::int64_t offset, part_size;
    std::string file;
    // Holds the expected Content-Length when the request is built, and the expected error message
    // when it is not.
    std::string_view length_or_error;
  };
  // The file has 100 bytes and a part size of -1 means up to its end, so offset 40 leaves 60.
  // Offset 100 is still valid and gives an empty part; 101 is the first offset refused.
  const Case cases[] = {
      {40, -1, name, "60"},
      {40, 10, name, "10"},
      {100, -1, name, "0"},
      {101, -1, name, "offset exceeds file size"},
      {-1, -1, name, "invalid offset for upload part"},
      {0, -1, "", "empty file path"},
  };
  for (const Case& c : cases) {
    UploadPartFromFileInput input;
    input.key = "k";
    input.upload_id = "up";
    input.offset = c.offset;
    input.part_size = c.part_size;
    input.file_path = c.file;
    auto request = run(input.trans_async(config, 0));
    if (request) {
      EXPECT_EQ(request->header["Content-Length"], c.length_or_error) << c.offset;
      EXPECT_EQ(request->operation, "UploadPartFromFile");
    } else {
      EXPECT_EQ(request.error().message(), c.length_or_error) << c.offset;
    }
  }
  std::filesystem::remove(name);
}

TEST(MultipartRecordsTest, Completion) {
  // Parts are written in the order given, without sorting, and a part with an empty etag is
  // reduced to its bare number.
  EXPECT_EQ(complete_document({{2, "b"}, {1, "a"}, {3, ""}}), "2:b,1:a,3");
  CompleteMultipartUploadInput input;
  input.key = "k";
  input.upload_id = "up";
  EXPECT_EQ(input.trans(0).error().message(), "empty parts for complete multipart upload");
  input.parts = {{1, "a"}, {2, "b"}};
  input.forbid_overwrite = true;
  auto request = input.trans(0);
  ASSERT_TRUE(request);
  // The body is "1:a,2:b", which is 7 characters long.
  EXPECT_EQ(request->header["Content-Length"], "7");
  EXPECT_EQ(request->header["x-yorv-forbid-overwrite"], "true");
  EXPECT_EQ(*request->query, (FieldMap{{"uploadID", "up"}}));
  input.upload_id.clear();
  EXPECT_EQ(input.trans(0).error().message(), "empty upload id");
}

TEST(MultipartRecordsTest, UploadsListing) {
  ListMultipartUploadsInput input;
  EXPECT_EQ(*input.trans(0)->query, (FieldMap{{"uploads", ""}}));
  // An explicit 0 is sent, so unset and zero are different states for this field.
  input.max_uploads = 0;
  EXPECT_EQ(input.trans(0)->query->at("max-uploads"), "0");

  // The list is read from "Upload", so "Uploads" is ignored like any unknown member. Names are
  // matched by case, which is why the second entry ends up with an empty key. Null is accepted for
  // EncodingType and Initiated.
  auto page = parse_json_by_buf<ListMultipartUploadsOutput>(R"({"MaxUploads": -1, "EncodingType": null,
      "Uploads": [{"Key": "ignored"}],
      "Upload": [{"Key": "k", "Owner": {"ID": "o", "DisplayName": "d"}, "Initiated": null},
                 {"key": "camel"}]})");
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->max_uploads, -1);
  EXPECT_FALSE(page->encoding_type);
  ASSERT_EQ(page->uploads.size(), 2u);
  EXPECT_EQ(page->uploads[0].owner.id, "o");
  EXPECT_EQ(page->uploads[1].key, "");
  // Null is not accepted for the list or for an owner. A fraction for an integer, a number for a
  // boolean and a repeated member also fail the whole page.
  for (std::string_view bad : {R"({"Upload": null})", R"({"MaxUploads": 1.5})", R"({"IsTruncated": 1})",
                               R"({"Upload": [{"Owner": null}]})", R"({"Upload": [{"Key": "a", "Key": "b"}]})"}) {
    EXPECT_FALSE(parse_json_by_buf<ListMultipartUploadsOutput>(bad)) << bad;
  }
}

TEST(MultipartRecordsTest, StartAnswerNeedsAnUploadId) {
  auto envelope = parse_json_by_buf<CreateMultipartUploadEnvelope>(R"({"success": 0, "payload": {"uploadID": "abc"}})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->payload->upload_id, "abc");
  auto spelled = parse_json_by_buf<CreateMultipartUploadEnvelope>(R"({"payload": {"uploadId": "abc"}})");
  ASSERT_TRUE(spelled);
  EXPECT_EQ(spelled->payload->upload_id, "") << "only uploadID names the id";
  // A missing payload parses and stays unset, while an explicit null is a parse error.
  EXPECT_FALSE(parse_json_by_buf<CreateMultipartUploadEnvelope>(R"({})")->payload);
  EXPECT_FALSE(parse_json_by_buf<CreateMultipartUploadEnvelope>(R"({"payload": null})"));

  struct Case {
    std::string_view body;
    std::string_view id_or_error;
  };
  // A positive success value such as 7 still yields the id, and -1 fails even though an id is
  // present. A missing payload and an empty id end in the same error.
  for (const Case& c : {Case{R"({"success": 0, "payload": {"uploadID": "abc"}})", "abc"},
                        Case{R"({"success": 7, "payload": {"uploadID": "abc"}})", "abc"},
                        Case{R"({"success": 0})", "create multipart upload answered no upload id"},
                        Case{R"({"payload": {"uploadID": ""}})", "create multipart upload answered no upload id"},
                        Case{R"({"success": -1, "payload": {"uploadID": "abc"}})",
                             "create multipart upload failed, success -1"}}) {
    auto id = created_upload_id(*parse_json_by_buf<CreateMultipartUploadEnvelope>(c.body));
    EXPECT_EQ(id ? *id : id.error().message(), c.id_or_error) << c.body;
  }
}

}  // namespace
}  // namespace qorvel_yorv_sdk
