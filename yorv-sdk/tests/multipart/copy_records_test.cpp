// Records of a part copy: the copy-source header and range, the two sets
// of customer keys, and the answer whose 2xx body may report an error.
#include "yorv_sdk/multipart/copy_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multipart/test_support.h"

namespace yorv_sdk {
namespace {

using platform::http::Header;
using testing::response_info;
using testing::translated;
using testing::translation_error;

// The blanks around the bucket and the space inside the source key are deliberate: the expected
// requests below show the first trimmed to "bkt" and the second written as %20. Nothing optional
// is set, so a test changes just the fields it is about.
UploadPartCopyInput copy_input() {
  return UploadPartCopyInput(" bkt ", "dst", "src-bkt", "a b", "u-1");
}

// Query and headers are compared as whole maps, so a field that starts sending something by
// default fails here even when the listed entries are still right.
TEST(MultipartCopyRecords, DefaultInputSendsSourceAndQueryOnly) {
  HttpRequest request = translated(copy_input());
  EXPECT_EQ(request.operation, "UploadPartCopy");
  EXPECT_EQ(request.method, HttpMethodType::PUT);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.key, "dst");
  EXPECT_EQ(request.body, nullptr);
  // copy_input() leaves the part number alone, so the "1" is the default of the record itself.
  EXPECT_EQ(request.query, (StringMap{{"uploadId", "u-1"}, {"partNumber", "1"}}));
  EXPECT_EQ(request.header, (StringMap{{"x-yorv-copy-source", "src-bkt/a%20b"}}));
}

TEST(MultipartCopyRecords, CopySourceNamesBucketKeyAndVersionWithoutLeadingSlash) {
  struct Case {
    std::string src_bucket;
    std::string src_key;
    std::string version;
    std::string header;  // or the error
  };
  // Slashes in the key stay, while a space becomes %20, a plus %2B and other bytes are escaped one
  // by one, E4 B8 AD giving %E4%B8%AD. The version is appended as given, so "v/1+2" keeps its
  // slash and plus, and an empty version drops the whole "?versionId=" suffix. The last row
  // empties both names and expects the object error, which pins the key check before the bucket
  // check.
  const Case cases[] = {
      {" src-bkt ", "dir/a b+c.txt", "abc", "src-bkt/dir/a%20b%2Bc.txt?versionId=abc"},
      {"b", "dir/\xE4\xB8\xAD.txt", "", "b/dir/%E4%B8%AD.txt"},
      {"b", "k", "v/1+2", "b/k?versionId=v/1+2"},
      {"  ", "k", "", "invalid source bucket name"},
      {"", "", "", "invalid source object name"},
  };
  for (const Case& c : cases) {
    UploadPartCopyInput input = copy_input();
    input.src_bucket = c.src_bucket;
    input.src_key = c.src_key;
    input.src_version_id = c.version;
    // trans() is called directly because the table mixes accepted and refused names; the header or
    // the error message then lands in one string that is compared with the row.
    Result<HttpRequest> request = input.trans(ConfigHolder::default_config());
    const std::string got =
        request ? request->header.at("x-yorv-copy-source") : request.error().message();
    EXPECT_EQ(got, c.header) << c.src_key;
  }
}

TEST(MultipartCopyRecords, RangeTextWinsOverStartAndEnd) {
  struct Case {
    std::string text;
    std::int64_t start;
    std::int64_t end;
    std::optional<std::string> header;  // nullopt: no header
    std::string error;
  };
  // Both ends are inclusive: 0-99 is a hundred bytes and 0-0 a single one. A pair that is no
  // range, such as 100-99 or a start of -1, is dropped without an error. Text is held to the exact
  // prefix "bytes=", case included, and the bare prefix passes, so what follows it is not
  // required. The "bytes=5-9" row also sets 0 and 99 to show that the numbers lose.
  const Case cases[] = {
      {"", 0, 99, "bytes=0-99", ""},
      {"", 0, 0, "bytes=0-0", ""},
      {"", 100, 99, std::nullopt, ""},
      {"", -1, 99, std::nullopt, ""},
      {"", -1, -1, std::nullopt, ""},
      {"bytes=5-9", 0, 99, "bytes=5-9", ""},
      {"bytes=", -1, -1, "bytes=", ""},
      {"5-9", -1, -1, std::nullopt, "invalid copy source range format"},
      {"Bytes=5-9", -1, -1, std::nullopt, "invalid copy source range format"},
      {"bytes5-9", -1, -1, std::nullopt, "invalid copy source range format"},
  };
  for (const Case& c : cases) {
    UploadPartCopyInput input = copy_input();
    input.copy_source_range = c.text;
    input.copy_source_range_start = c.start;
    input.copy_source_range_end = c.end;
    EXPECT_EQ(translation_error(input), c.error) << c.text;
    // A refused input has no request whose headers could be looked up.
    if (!c.error.empty()) continue;
    HttpRequest request = translated(input);
    auto found = request.header.find("x-yorv-copy-source-range");
    // An absent header is mapped to nullopt, which keeps "not sent" apart from "sent empty".
    // Wrapping the found value in std::optional gives both branches of the conditional a common
    // type.
    EXPECT_EQ(found == request.header.end() ? std::nullopt : std::optional(found->second), c.header)
        << c.text << " " << c.start << "-" << c.end;
  }
}

TEST(MultipartCopyRecords, ConditionsKeysAndLimit) {
  UploadPartCopyInput input = copy_input();
  // Zero is a part number that goes out as "0", not a sign for unset; the order test below shows
  // -1 being refused.
  input.part_number = 0;
  input.copy_source_if_match = "\"e\"";
  input.copy_source_if_none_match = "\"f\"";
  // The two times lie one second apart, so the expected texts end in 06:07:08 and 06:07:09 and
  // exchanged headers would show.
  input.copy_source_if_modified_since = platform::SystemTime(std::chrono::seconds(1709618828));
  input.copy_source_if_unmodified_since = platform::SystemTime(std::chrono::seconds(1709618829));
  input.ssec_algorithm = "AES256";
  input.ssec_key = "k1";
  input.ssec_key_md5 = "m1";
  // The source has its own key set under its own header prefix. The values k1/m1 and k2/m2 differ
  // so that a mix-up between the target's keys and the source's cannot pass.
  input.copy_source_ssec_algorithm = "AES256";
  input.copy_source_ssec_key = "k2";
  input.copy_source_ssec_key_md5 = "m2";
  input.traffic_limit = 100;
  HttpRequest request = translated(input);
  EXPECT_EQ(request.query, (StringMap{{"uploadId", "u-1"}, {"partNumber", "0"}}));
  EXPECT_EQ(request.header,
            (StringMap{{"x-yorv-copy-source", "src-bkt/a%20b"},
                       {"x-yorv-copy-source-if-match", "\"e\""},
                       {"x-yorv-copy-source-if-none-match", "\"f\""},
                       {"x-yorv-copy-source-if-modified-since", "Tue, 05 Mar 2024 06:07:08 GMT"},
                       {"x-yorv-copy-source-if-unmodified-since", "Tue, 05 Mar 2024 06:07:09 GMT"},
                       {"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
                       {"x-yorv-server-side-encryption-customer-key", "k1"},
                       {"x-yorv-server-side-encryption-customer-key-md5", "m1"},
                       {"x-yorv-copy-source-server-side-encryption-customer-algorithm", "AES256"},
                       {"x-yorv-copy-source-server-side-encryption-customer-key", "k2"},
                       {"x-yorv-copy-source-server-side-encryption-customer-key-md5", "m2"},
                       {"x-yorv-traffic-limit", "100"}}));
}

TEST(MultipartCopyRecords, ChecksComeInOrder) {
  struct Case {
    std::string range;
    std::string src_key;
    std::string ssec;
    std::string ssec_md5;
    std::string source_ssec;
    std::string source_md5;
    std::string upload_id;
    std::int64_t part_number;
    std::string error;
  };
  // Each row mends what the row before was refused for and leaves the later faults in place, so
  // the expected message names the next check. The order is range text, source key, target
  // algorithm, target key and MD5, source algorithm, source key and MD5, upload id, part number.
  // Moving a check changes which message a caller with several faults gets.
  const Case cases[] = {
      {"5-9", "", "x", "", "x", "", "", -1, "invalid copy source range format"},
      {"", "", "x", "", "x", "", "", -1, "invalid source object name"},
      {"", "k", "aes256", "", "x", "", "", -1, "invalid encryption-decryption algorithm"},
      {"", "k", "AES256", "", "x", "", "", -1, "empty ssec key or ssec key md5"},
      // Key fields without an algorithm send nothing and are not checked.
      {"", "k", "", "", "x", "", "", -1, "invalid copy source encryption-decryption algorithm"},
      {"", "k", "", "", "AES256", "", "", -1, "empty copy source ssec key or ssec key md5"},
      {"", "k", "", "", "", "", "", -1, "empty upload id"},
      {"", "k", "", "", "", "", "u", -1, "invalid part number"},
      {"", "k", "AES256", "m", "AES256", "m", "u", 0, ""},
  };
  for (const Case& c : cases) {
    UploadPartCopyInput input = copy_input();
    input.copy_source_range = c.range;
    input.src_key = c.src_key;
    input.ssec_algorithm = c.ssec;
    // Both keys are filled in every row, so the "empty ssec key or ssec key md5" rows fail on the
    // MD5 alone.
    input.ssec_key = "key";
    input.ssec_key_md5 = c.ssec_md5;
    input.copy_source_ssec_algorithm = c.source_ssec;
    input.copy_source_ssec_key = "key";
    input.copy_source_ssec_key_md5 = c.source_md5;
    input.upload_id = c.upload_id;
    input.part_number = c.part_number;
    EXPECT_EQ(translation_error(input), c.error) << c.error;
  }
}

// The answer is parsed together with the request it belongs to. Part number 4 differs from the
// default 1 and from the 9 in the body below, so its origin can be told.
HttpRequest sent_copy() {
  UploadPartCopyInput input = copy_input();
  input.part_number = 4;
  return translated(input);
}

TEST(MultipartCopyRecords, AnswerReadsBodyHeadersAndTheSentPartNumber) {
  const std::vector<Header> headers = {
      {"x-yorv-copy-source-version-id", "v9"},
      {"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
      {"x-yorv-server-side-encryption-customer-key-md5", "m1"},
      {"x-yorv-server-side-encryption", "AES256"},
      {"x-yorv-server-side-encryption-kms-key-id", "key-1"}};
  auto output = UploadPartCopyOutput::from_parts(
      sent_copy(), headers,
      R"({"ETag":"\"0123abcd\"","LastModified":"2024-03-05T06:07:08.000Z","PartNumber":9})",
      response_info(200));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->request_info, response_info(200));
  // The number comes from the sent request; the body's "PartNumber":9 has no effect.
  EXPECT_EQ(output->part_number, 4);
  EXPECT_EQ(output->etag, "\"0123abcd\"");
  EXPECT_EQ(output->last_modified, platform::SystemTime(std::chrono::seconds(1709618828)));
  EXPECT_EQ(output->copy_source_version_id, "v9");
  EXPECT_EQ(output->ssec_algorithm, "AES256");
  EXPECT_EQ(output->ssec_key_md5, "m1");
  EXPECT_EQ(output->server_side_encryption, "AES256");
  EXPECT_EQ(output->server_side_encryption_key_id, "key-1");

  // A missing and an empty LastModified both leave the time unset, whereas unreadable text is an
  // error in the next test. The third body shows that an ETag settles success: the Code beside it
  // is not turned into an error.
  for (const char* body : {R"({"ETag":"e"})", R"({"ETag":"e","LastModified":""})",
                           R"({"ETag":"e","Code":"Ignored"})"}) {
    auto plain = UploadPartCopyOutput::from_parts(sent_copy(), {}, body, response_info(200));
    ASSERT_TRUE(plain.has_value()) << body;
    EXPECT_FALSE(plain->last_modified.has_value()) << body;
  }
}

TEST(MultipartCopyRecords, AnswerFailures) {
  struct Case {
    std::string body;
    bool server_error;
    std::string message;  // of the client error, or the server error's code
  };
  // A document that parses but has no ETag is a server error, even "{}", whose code is then empty.
  // A body that cannot be read as the expected document is a client error: no text at all, an ETag
  // that is a number, or an ETag given twice, where neither value is picked.
  const Case cases[] = {
      {R"({"Code":"NoSuchKey","Message":"m","HostId":"h","EC":"0026-1","Resource":"/r","Key":"k"})",
       true, "NoSuchKey"},
      {"{}", true, ""},
      {"", false, "parse json error"},
      {R"({"ETag":5})", false, "parse json error"},
      {R"({"ETag":"a","ETag":"b"})", false, "parse json error"},
      {R"({"ETag":"e","LastModified":"yesterday"})", false,
       "parse date time error with input yesterday"},
  };
  for (const Case& c : cases) {
    auto output = UploadPartCopyOutput::from_parts(sent_copy(), {}, c.body, response_info(200));
    ASSERT_FALSE(output.has_value()) << c.body;
    if (!c.server_error) {
      EXPECT_EQ(output.error().message(), c.message);
      continue;
    }
    const YorvServerError* error = output.error().server();
    ASSERT_NE(error, nullptr) << c.body;
    EXPECT_EQ(error->code, c.message);
    // The 2xx status and the response's ids, no URL yet.
    EXPECT_EQ(error->status_code, 200);
    // These ids are not in any of the bodies; they come from the response info passed to
    // from_parts().
    EXPECT_EQ(error->request_id, "rid-1");
    EXPECT_EQ(error->id2, "id2-1");
    EXPECT_EQ(error->request_url, "");
    // The "{}" row has no members to compare, so the detail checks run for the filled document
    // alone.
    if (!c.message.empty()) {
      EXPECT_EQ(error->message, "m");
      EXPECT_EQ(error->host_id, "h");
      EXPECT_EQ(error->ec, "0026-1");
      EXPECT_EQ(error->resource, "/r");
      EXPECT_EQ(error->key, "k");
    }
  }
}

}  // namespace
}  // namespace yorv_sdk
