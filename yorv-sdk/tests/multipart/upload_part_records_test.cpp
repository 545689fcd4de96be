// Records of one part upload: the checks and headers shared by the three
// inputs, how stream and buffer bodies go into a request, and how the
// answer is checked against the CRC-64 of what was sent.
#include "yorv_sdk/multipart/upload_part_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multipart/test_support.h"
#include "yorv_sdk/request/name_check.h"

namespace yorv_sdk {
namespace {

using platform::Bytes;
using platform::http::Header;
using testing::body_text;
using testing::response_info;
using testing::translated;
using testing::translation_error;

// The tab and the space around the bucket name are there on purpose: translation has to trim them,
// and the tests expect "bkt". The two buffers hold 3 and 5 bytes, which is where the
// Content-Length of 8 in the tests below comes from.
UploadPartFromBufferInput upload_part_input() {
  UploadPartFromBufferInput input("\tbkt ", "dir/k", "u-1");
  input.set_content_with_bytes_list({Bytes::copy_from("abc"), Bytes::copy_from("defgh")});
  return input;
}

// Translates one input three times with changed fields. The header and query maps are compared
// whole, so a header that should have been left out fails the test just as a missing one does.
TEST(MultipartUploadPartRecords, BasicFieldsBecomeHeadersAndQuery) {
  UploadPartFromBufferInput input = upload_part_input();
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "UploadPartFromBuffer");
  EXPECT_EQ(request.method, HttpMethodType::PUT);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.key, "dir/k");
  // The part number is 1 until set.
  EXPECT_EQ(request.query, (StringMap{{"uploadId", "u-1"}, {"partNumber", "1"}}));
  EXPECT_EQ(request.header, (StringMap{{"Content-Length", "8"}}));
  // With neither a limiter nor a listener set, no context is created at all, rather than an empty
  // one.
  EXPECT_FALSE(request.request_context.has_value());

  // Zero is a valid part number and must reach the query as "0"; it is not read as "unset" and
  // replaced by the default of 1.
  input.part_number = 0;
  input.content_md5 = "bWQ1";
  input.traffic_limit = 819200;
  input.ssec_algorithm = "AES256";
  input.ssec_key = "a2V5";
  input.ssec_key_md5 = "a21k";
  request = translated(input);
  EXPECT_EQ(request.query, (StringMap{{"uploadId", "u-1"}, {"partNumber", "0"}}));
  EXPECT_EQ(request.header,
            (StringMap{{"Content-Length", "8"},
                       {"Content-MD5", "bWQ1"},
                       {"x-yorv-traffic-limit", "819200"},
                       {"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
                       {"x-yorv-server-side-encryption-customer-key", "a2V5"},
                       {"x-yorv-server-side-encryption-customer-key-md5", "a21k"}}));

  // No algorithm: no customer-key header, whatever the key fields hold;
  // a limit of 0 or below: no limit header.
  input.ssec_algorithm = "";
  // The key fields and the MD5 keep their values from above, so the comparison shows that the
  // customer-key headers hang on the algorithm alone, while Content-MD5 stays.
  input.traffic_limit = -5;
  EXPECT_EQ(translated(input).header,
            (StringMap{{"Content-Length", "8"}, {"Content-MD5", "bWQ1"}}));
}

// When several fields are wrong, the first check in a fixed order decides the message: the
// encryption algorithm, then its key fields, then the upload id, then the part number.
TEST(MultipartUploadPartRecords, ChecksComeInOrder) {
  struct Case {
    std::string ssec;
    std::string key;
    std::string upload_id;
    std::int64_t part_number;
    std::string error;
  };
  // Most rows carry more than one fault to pin the order. In the third, "aes256", the empty upload
  // id and part number -1 are all wrong, and the algorithm is reported; it also shows that the
  // name is matched by case. The last row is valid with part number 0.
  const Case cases[] = {
      {"", "", "u-1", -1, "invalid part number"},
      {"", "", "", -1, "empty upload id"},
      {"aes256", "k", "", -1, "invalid encryption-decryption algorithm"},
      {"AES256", "", "", -1, "empty ssec key or ssec key md5"},
      {"AES256", "k", "", 1, "empty upload id"},
      {"AES256", "k", "u-1", 0, ""},
  };
  for (const Case& c : cases) {
    UploadPartFromBufferInput input = upload_part_input();
    input.ssec_algorithm = c.ssec;
    // One value fills both the key and its MD5, so a row has either both or neither.
    input.ssec_key = c.key;
    input.ssec_key_md5 = c.key;
    input.upload_id = c.upload_id;
    input.part_number = c.part_number;
    // translation_error gives "" on success, so the valid row needs no branch of its own.
    EXPECT_EQ(translation_error(input), c.error) << c.error;
  }
  // An empty key is refused before any translation.
  UploadPartFromBufferInput keyless("bkt", "", "u-1");
  // The key check is a separate function from trans, so it is called directly here.
  EXPECT_EQ(check_bucket_and_key(keyless, false).error().message(), "invalid object name");
}

// Covers how the declared length and the buffers combine. A length of -1 means "not given": the
// header is then the sum of the buffers, 3 + 5 = 8, or is left out when there is no content. A
// length of 0 or more is sent as it stands, even with no body, as the last row's "0" shows.
TEST(MultipartUploadPartRecords, BufferBodyIsResentFromTheInput) {
  struct Case {
    bool with_content;
    std::int64_t content_length;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {true, -1, "8"},
      {true, 8, "8"},
      {true, 4, "4"},  // the body reader cuts at the declared length
      {false, -1, std::nullopt},
      {false, 0, "0"},
  };
  for (const Case& c : cases) {
    UploadPartFromBufferInput input =
        c.with_content ? upload_part_input() : UploadPartFromBufferInput("bkt", "k", "u");
    input.content_length = c.content_length;
    HttpRequest request = translated(input);
    auto length = request.header.find("Content-Length");
    // Turns a missing header into nullopt, so that "no header" and a header of "0" stay different
    // results.
    EXPECT_EQ(length == request.header.end() ? std::nullopt : std::optional(length->second),
              c.header)
        << c.content_length;
    EXPECT_EQ(request.body != nullptr, c.with_content);
  }
  // Every translation reads the buffers again, in order.
  UploadPartFromBufferInput input = upload_part_input();
  // Both requests are made before either body is read, so neither translation depends on the other
  // being drained first.
  HttpRequest first = translated(input);
  HttpRequest second = translated(input);
  EXPECT_EQ(body_text(first), "abcdefgh");
  EXPECT_EQ(body_text(second), "abcdefgh");
}

// A stream, unlike buffers, can be handed to one request only. The test follows it through a
// refused translation, which must leave it in place, and through a successful one, which takes it.
TEST(MultipartUploadPartRecords, StreamGoesOutOnceAndStaysAfterARefusal) {
  UploadPartInput input = UploadPartInput::new_with_part_number("bkt", "k", "u-1", 2);
  input.set_content(std::make_shared<MultiBytes>(Bytes::copy_from("12345")));
  // The declared length is one below the 5 bytes of the stream, so the header value 4 can only
  // have come from this field.
  input.content_length = 4;
  input.upload_id = "";
  EXPECT_EQ(translation_error(input), "empty upload id");
  // The field checks run before the stream is taken out. In the other order, a caller who corrects
  // the upload id would have nothing left to send.
  EXPECT_TRUE(input.content->has_stream());

  input.upload_id = "u-1";
  // Copies share the cell.
  const UploadPartInput copy = input;
  HttpRequest first = translated(copy);
  EXPECT_EQ(first.operation, "UploadPart");
  EXPECT_EQ(first.query, (StringMap{{"uploadId", "u-1"}, {"partNumber", "2"}}));
  EXPECT_EQ(first.header, (StringMap{{"Content-Length", "4"}}));
  ASSERT_NE(first.body, nullptr);
  // The copy was translated, yet the original has lost its stream too, because both point at the
  // same cell.
  EXPECT_FALSE(input.content->has_stream());

  HttpRequest second = translated(input);
  // A second translation is not an error: it gives a request without a body that still declares
  // length 4, since the header comes from the field and not from the stream.
  EXPECT_EQ(second.body, nullptr);
  EXPECT_EQ(second.header, (StringMap{{"Content-Length", "4"}}));

  // An unknown length declares none.
  input.set_content(std::make_shared<MultiBytes>(Bytes::copy_from("xy")));
  input.content_length = -1;
  HttpRequest unsized = translated(input);
  EXPECT_TRUE(unsized.header.empty());
  EXPECT_EQ(body_text(unsized), "xy");
}

// A request context appears as soon as a limiter or a listener is set. The first half sets only
// the asynchronous listener; the second adds the blocking one and the limiter.
TEST(MultipartUploadPartRecords, RequestContextCarriesLimiterAndOneListener) {
  auto [async_sender, async_receiver] = platform::make_channel<DataTransferStatus>(16);
  auto [sync_sender, sync_receiver] = platform::make_channel<DataTransferStatus>(16);
  auto limiter = std::make_shared<RateLimiter>(1 << 20, 1 << 20);

  UploadPartFromBufferInput input = upload_part_input();
  input.async_data_transfer_listener = async_sender;
  HttpRequest request = translated(input);
  ASSERT_TRUE(request.request_context.has_value());
  EXPECT_TRUE(request.request_context->async_data_transfer_listener.has_value());
  EXPECT_EQ(request.request_context->rate_limiter, nullptr);

  // With both channels only the blocking one counts, and nothing reports
  // to it.
  input.data_transfer_listener = SyncDataTransferSender{sync_sender};
  // The asynchronous listener is still set on the input at this point, so its absence from the
  // second context is the effect of the blocking one.
  input.rate_limiter = limiter;
  request = translated(input);
  ASSERT_TRUE(request.request_context.has_value());
  EXPECT_FALSE(request.request_context->async_data_transfer_listener.has_value());
  EXPECT_EQ(request.request_context->rate_limiter, limiter);
}

// Builds the request as it stands after sending, since from_head reads the part number from the
// query and the computed CRC-64 from the context. Without a computed value no context is made,
// which is how checking is turned off.
HttpRequest sent_part(std::optional<std::uint64_t> computed_crc64, std::string part_number = "3") {
  HttpRequest request;
  request.operation = "UploadPartFromBuffer";
  request.query = StringMap{{"uploadId", "u-1"}, {"partNumber", std::move(part_number)}};
  if (computed_crc64) request.request_context.emplace().computed_crc64 = computed_crc64;
  return request;
}

// In the mismatch message "expect" is the service's value and "actual" the one computed while
// sending. The rows also show that a header that is not a number fails even with checking off.
TEST(MultipartUploadPartRecords, AnswerIsCheckedAgainstTheCrcSent) {
  struct Case {
    std::optional<std::uint64_t> computed;
    std::optional<std::string> header;
    std::string error;  // "" for an output
    std::uint64_t crc64;
  };
  const Case cases[] = {
      {123, "123", "", 123},
      {123, " 123", "", 123},
      {123, "124", "expect crc64 124, actual crc64 123", 0},
      // No header while checking: the service's value reads as 0.
      {123, std::nullopt, "expect crc64 0, actual crc64 123", 0},
      {0, std::nullopt, "", 0},  // an empty part
      // Checking off: any value is taken as reported.
      {std::nullopt, "999", "", 999},
      {std::nullopt, std::nullopt, "", 0},
      {std::nullopt, "12a", "parse value error with input 12a", 0},
  };
  for (const Case& c : cases) {
    std::vector<Header> headers = {{"ETag", "\"e3\""}};
    if (c.header) headers.push_back({"x-yorv-hash-crc64ecma", *c.header});
    auto output = UploadPartOutput::from_head(sent_part(c.computed), headers, response_info(200));
    if (!c.error.empty()) {
      ASSERT_FALSE(output.has_value()) << c.error;
      // A mismatch is found on this side after a 200 answer, so it counts as a client error, not a
      // server error.
      EXPECT_TRUE(output.error().is_client_error());
      EXPECT_EQ(output.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    EXPECT_EQ(output->hash_crc64ecma, c.crc64);
    // The answer has no part number; 3 comes from the sent request's query.
    EXPECT_EQ(output->part_number, 3);
    EXPECT_EQ(output->etag, "\"e3\"");
  }
}

TEST(MultipartUploadPartRecords, AnswerNamesEtagAndEncryption) {
  // The tag header is written "etag" here and "ETag" in the test above; both must be found, so
  // names are matched without regard to case.
  auto output =
      UploadPartOutput::from_head(sent_part(7),
                                  {{"etag", "\"e\""},
                                   {"x-yorv-hash-crc64ecma", "7"},
                                   {"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
                                   {"x-yorv-server-side-encryption-customer-key-md5", "a21k"},
                                   {"x-yorv-server-side-encryption", "kms"},
                                   {"x-yorv-server-side-encryption-kms-key-id", "key-1"}},
                                  response_info(200));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->request_info, response_info(200));
  EXPECT_EQ(output->etag, "\"e\"");
  EXPECT_EQ(output->ssec_algorithm, "AES256");
  EXPECT_EQ(output->ssec_key_md5, "a21k");
  EXPECT_EQ(output->server_side_encryption, "kms");
  EXPECT_EQ(output->server_side_encryption_key_id, "key-1");

  // Without an etag the part cannot be completed: the upload fails.
  auto no_etag = UploadPartOutput::from_head(sent_part(7), {{"x-yorv-hash-crc64ecma", "7"}},
                                             response_info(200));
  // The CRC-64 values match here, 7 and 7, so the missing tag is the sole reason for the failure.
  ASSERT_FALSE(no_etag.has_value());
  EXPECT_EQ(no_etag.error().message(), "no etag in upload part response");

  // Checking is off and a tag is present, so the part number "x1" is the one thing left to fail.
  auto bad_number = UploadPartOutput::from_head(sent_part(std::nullopt, "x1"), {{"ETag", "e"}},
                                                response_info(200));
  ASSERT_FALSE(bad_number.has_value());
  EXPECT_EQ(bad_number.error().message(), "parse value error with input x1");
}

}  // namespace
}  // namespace yorv_sdk
