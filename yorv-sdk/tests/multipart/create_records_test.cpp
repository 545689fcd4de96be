// Records of creating and completing a multipart upload: the request each
// input becomes, the order of its checks, and the two shapes of the
// completion answer.
#include "yorv_sdk/multipart/create_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "multipart/test_support.h"

namespace yorv_sdk {
namespace {

using platform::http::Header;
using testing::body_text;
using testing::response_info;
using testing::translated;
using testing::translation_error;

// First the bare input, then one with nearly all optional fields, then fields whose values stand
// for unset. Comparing complete maps catches an extra header as well as a missing one.
TEST(MultipartCreateRecords, CreateSendsTheUploadsQueryAndTheSetFields) {
  CreateMultipartUploadInput plain(" bkt\t", "dir/obj.bin");
  HttpRequest request = translated(plain);
  EXPECT_EQ(request.operation, "CreateMultipartUpload");
  EXPECT_EQ(request.method, HttpMethodType::POST);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.key, "dir/obj.bin");
  // The "uploads" parameter is sent with an empty value, so it must stay in the map although there
  // is nothing to put in it.
  EXPECT_EQ(request.query, (StringMap{{"uploads", ""}}));
  EXPECT_TRUE(request.header.empty());
  EXPECT_FALSE(request.meta.has_value());
  EXPECT_EQ(request.body, nullptr);

  // The customer key fields are left out on purpose: combined with the service-side algorithm set
  // below they would be refused, as the encryption test shows. They get their own request there.
  CreateMultipartUploadInput full("bkt", "k");
  full.encoding_type = "url";
  full.cache_control = "no-cache";
  // The bytes outside ASCII are escaped in the header, while the space, semicolon and equals sign
  // of the disposition stay as they are.
  full.content_disposition = "attachment; filename=\xE4\xB8\xAD.txt";
  full.content_encoding = "gzip";
  full.content_language = "en";
  full.content_type = "text/plain";
  full.expires = platform::SystemTime(std::chrono::seconds(1709618828));  // 2024-03-05 06:07:08
  full.acl = ACLType::PublicRead;
  full.grant_read = "id=2";
  full.server_side_encryption = "kms";
  full.server_side_encryption_key_id = "key-1";
  full.meta = {{"color", "red blue"}, {"x-yorv-meta-size", "1"}};
  full.website_redirect_location = "/other";
  full.storage_class = StorageClassType::Ia;
  full.tagging = "a=1";
  full.forbid_overwrite = true;
  full.if_match = "\"e1\"";
  full.if_none_match = "*";
  // Zero counts as a set value and is sent as "0"; the unset marker is -1, checked at the end of
  // this test.
  full.object_expires = 0;
  request = translated(full);
  EXPECT_EQ(request.query, (StringMap{{"uploads", ""}, {"encoding-type", "url"}}));
  // The names are not uniform: the match condition travels as "x-yorv-if-match" but its
  // counterpart as the standard "If-None-Match". Metadata is absent from this map because it is
  // kept in request.meta.
  EXPECT_EQ(request.header,
            (StringMap{{"Cache-Control", "no-cache"},
                       {"Content-Disposition", "attachment; filename=%E4%B8%AD.txt"},
                       {"Content-Encoding", "gzip"},
                       {"Content-Language", "en"},
                       {"Content-Type", "text/plain"},
                       {"Expires", "Tue, 05 Mar 2024 06:07:08 GMT"},
                       {"x-yorv-acl", "public-read"},
                       {"x-yorv-grant-read", "id=2"},
                       {"x-yorv-server-side-encryption", "kms"},
                       {"x-yorv-server-side-encryption-kms-key-id", "key-1"},
                       {"x-yorv-website-redirect-location", "/other"},
                       {"x-yorv-storage-class", "IA"},
                       {"x-yorv-tagging", "a=1"},
                       {"x-yorv-forbid-overwrite", "true"},
                       {"x-yorv-if-match", "\"e1\""},
                       {"If-None-Match", "*"},
                       {"x-yorv-object-expires", "0"}}));
  // A name with the prefix already is not prefixed twice.
  EXPECT_EQ(request.meta,
            (StringMap{{"x-yorv-meta-color", "red%20blue"}, {"x-yorv-meta-size", "1"}}));

  // The metadata-encoding switch leaves the disposition as given.
  ConfigHolder unencoded = ConfigHolder::default_config();
  unencoded.skip_metadata_encoding = true;
  EXPECT_EQ(translated(full, unencoded).header.at("Content-Disposition"), full.content_disposition);

  // Unset numbers and flags send nothing, never "false" or "-1".
  CreateMultipartUploadInput unset("bkt", "k");
  unset.forbid_overwrite = false;
  unset.object_expires = -1;
  // A key id without its algorithm is dropped silently instead of being refused, so the header map
  // below stays empty.
  unset.server_side_encryption_key_id = "key-without-algorithm";
  EXPECT_TRUE(translated(unset).header.empty());
}

TEST(MultipartCreateRecords, CreateEncryptionChecksComeInOrder) {
  struct Case {
    std::string sse;
    std::string ssec;
    std::string key;
    std::string md5;
    std::string error;  // "" when the translation succeeds
  };
  // Algorithm names are matched with their case: "AES256" and "kms" pass on the service side,
  // "aes256" and "KMS" do not. Two accepted algorithms, one from each side, give the "both" error.
  // In the "rsa" row both sides are set too, yet the message is about the algorithm, so the value
  // check runs before the conflict check. A customer algorithm needs the key and the MD5; lacking
  // either one gives the same message.
  const Case cases[] = {
      {"AES256", "", "", "", ""},
      {"aes256", "", "", "", "invalid encryption-decryption algorithm"},
      {"KMS", "", "", "", "invalid encryption-decryption algorithm"},
      {"", "AES256", "k", "m", ""},
      {"", "aes256", "k", "m", "invalid encryption-decryption algorithm"},
      {"AES256", "AES256", "k", "m", "both ssec and server side encryption are set"},
      {"kms", "AES256", "k", "m", "both ssec and server side encryption are set"},
      // The service-side value is examined first.
      {"rsa", "AES256", "k", "m", "invalid encryption-decryption algorithm"},
      {"", "AES256", "k", "", "empty ssec key or ssec key md5"},
      {"", "AES256", "", "m", "empty ssec key or ssec key md5"},
  };
  for (const Case& c : cases) {
    CreateMultipartUploadInput input("bkt", "k");
    input.server_side_encryption = c.sse;
    input.ssec_algorithm = c.ssec;
    input.ssec_key = c.key;
    input.ssec_key_md5 = c.md5;
    EXPECT_EQ(translation_error(input), c.error) << c.sse << "/" << c.ssec;
  }
  // With a customer algorithm alone, the three values go out unchanged and no service-side header
  // joins them.
  CreateMultipartUploadInput customer("bkt", "k");
  customer.ssec_algorithm = "AES256";
  customer.ssec_key = "a2V5";
  customer.ssec_key_md5 = "bWQ1";
  EXPECT_EQ(translated(customer).header,
            (StringMap{{"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
                       {"x-yorv-server-side-encryption-customer-key", "a2V5"},
                       {"x-yorv-server-side-encryption-customer-key-md5", "bWQ1"}}));
}

TEST(MultipartCreateRecords, CreateAnswerReadsBodyAndEncryptionHeaders) {
  // The MD5 header is spelled in mixed case here and still has to be found, so header names are
  // looked up without regard to case.
  const std::vector<Header> headers = {
      {"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
      {"X-Yorv-Server-Side-Encryption-Customer-Key-MD5", "bWQ1"},
      {"x-yorv-server-side-encryption", "kms"},
      {"x-yorv-server-side-encryption-kms-key-id", "key-1"}};
  // The "Extra" member holds a nested array and object to show that unknown members are skipped
  // whatever their shape.
  auto output = CreateMultipartUploadOutput::from_parts(
      headers, R"({"Bucket":"bkt","Key":"k","UploadId":"u-1","EncodingType":"url","Extra":[1,{}]})",
      response_info(200));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->request_info, response_info(200));
  EXPECT_EQ(output->bucket, "bkt");
  EXPECT_EQ(output->key, "k");
  EXPECT_EQ(output->upload_id, "u-1");
  EXPECT_EQ(output->encoding_type, "url");
  EXPECT_EQ(output->ssec_algorithm, "AES256");
  EXPECT_EQ(output->ssec_key_md5, "bWQ1");
  EXPECT_EQ(output->server_side_encryption, "kms");
  EXPECT_EQ(output->server_side_encryption_key_id, "key-1");

  // No upload id is no error here; the part uploads refuse it later.
  auto without_id =
      CreateMultipartUploadOutput::from_parts({}, R"({"Bucket":"bkt"})", response_info(200));
  ASSERT_TRUE(without_id.has_value());
  EXPECT_EQ(without_id->upload_id, "");

  // An array is no answer, though its third string would fall on the upload
  // id if read by position.
  for (const char* bad : {"", "null", R"({"UploadId":1})", R"({"UploadId":"a","UploadId":"b"})",
                          R"(["b","k","u1"])"}) {
    // The refused bodies are no text, a null, an id of the wrong type, an id given twice and an
    // array. All of them end in the same message, so a caller cannot tell them apart by it.
    auto refused = CreateMultipartUploadOutput::from_parts({}, bad, response_info(200));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message(), "parse json error") << bad;
  }
}

TEST(MultipartCreateRecords, PartListIsSortedStablyAndWrittenCompactly) {
  struct Case {
    std::vector<UploadedPart> parts;
    std::string json;
  };
  // Rows are compared as exact text, which fixes the member order and the absence of blanks. In
  // the second row the input 2/a, 1/x, 2/b must become x, a, b; a sort that is not stable could
  // put b before a. The numbers -1 and 0 are written like others, so this function makes no range
  // check on them.
  const Case cases[] = {
      {{{3, "c"}, {1, "a"}, {2, "b"}},
       R"({"Parts":[{"PartNumber":1,"ETag":"a"},{"PartNumber":2,"ETag":"b"},)"
       R"({"PartNumber":3,"ETag":"c"}]})"},
      // Equal numbers keep their order and are both sent.
      {{{2, "a"}, {1, "x"}, {2, "b"}},
       R"({"Parts":[{"PartNumber":1,"ETag":"x"},{"PartNumber":2,"ETag":"a"},)"
       R"({"PartNumber":2,"ETag":"b"}]})"},
      {{{-1, "n"}, {0, "z"}},
       R"({"Parts":[{"PartNumber":-1,"ETag":"n"},{"PartNumber":0,"ETag":"z"}]})"},
      // Only number and etag go out.
      {{UploadedPart{1, "\"abc\""}}, R"({"Parts":[{"PartNumber":1,"ETag":"\"abc\""}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_complete_parts_json(c.parts), c.json);
}

TEST(MultipartCreateRecords, CompleteSendsThePartsOrTheCompleteAllHeader) {
  CompleteMultipartUploadInput input(" bkt ", "k", "u-1");
  // The parts are given in descending order, so the body below shows that completion sorts them.
  // The second etag carries its own quotes, which the JSON has to escape.
  input.parts = {{2, "e2"}, UploadedPart{1, "\"abc\""}};
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "CompleteMultipartUpload");
  EXPECT_EQ(request.method, HttpMethodType::POST);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.query, (StringMap{{"uploadId", "u-1"}}));
  const std::string body = body_text(request);
  EXPECT_EQ(body, R"({"Parts":[{"PartNumber":1,"ETag":"\"abc\""},{"PartNumber":2,"ETag":"e2"}]})");
  // The length is that of the JSON text after escaping, and it is the sole header while no option
  // is set.
  EXPECT_EQ(request.header, (StringMap{{"Content-Length", std::to_string(body.size())}}));
  // The input's own list is not reordered.
  EXPECT_EQ(input.parts[0].part_number, 2);

  // The single quoted part of 45 bytes.
  input.parts = {UploadedPart{1, "\"abc\""}};
  request = translated(input);
  // Counted by pieces: 10 bytes for {"Parts":[, 16 for the part number member with its brace and
  // comma, 7 for "ETag":, 9 for the etag and 3 for the closing }]}. The etag takes 9 because each
  // of its two quotes is written with a backslash.
  EXPECT_EQ(request.header.at("Content-Length"), "45");
  EXPECT_EQ(body_text(request).size(), 45u);

  input.callback = "cb";
  input.callback_var = "var";
  input.if_match = "\"e\"";
  input.if_none_match = "*";
  input.forbid_overwrite = true;
  // The list still holds a part at this point, yet the switch wins: there is no body, and with it
  // the Content-Length goes away. The flag is sent as "yes", unlike forbid_overwrite, which is
  // sent as "true".
  input.complete_all = true;
  request = translated(input);
  EXPECT_EQ(request.body, nullptr);
  EXPECT_EQ(request.header, (StringMap{{"x-yorv-complete-all", "yes"},
                                       {"x-yorv-callback", "cb"},
                                       {"x-yorv-callback-var", "var"},
                                       {"x-yorv-if-match", "\"e\""},
                                       {"If-None-Match", "*"},
                                       {"x-yorv-forbid-overwrite", "true"}}));
  // Without parts the input is still accepted, since the empty-list check does not apply when
  // complete_all is set.
  input.parts.clear();
  EXPECT_EQ(translation_error(input), "");
}

TEST(MultipartCreateRecords, CompleteChecksPartsBeforeTheUploadId) {
  struct Case {
    std::vector<UploadedPart> parts;
    bool complete_all;
    std::string upload_id;
    std::string error;
  };
  // The first row lacks both parts and upload id and reports the parts, which fixes the order.
  // Setting complete_all skips the parts check but not the one for the upload id. In the last row
  // the byte FF cannot occur in UTF-8, so the etag cannot be written as JSON and the translation
  // fails instead of sending a damaged body.
  const Case cases[] = {
      {{}, false, "", "empty parts for complete multipart upload"},
      {{}, false, "u-1", "empty parts for complete multipart upload"},
      {{{1, "e"}}, false, "", "empty upload id"},
      {{}, true, "", "empty upload id"},
      {{{1, "bad\xFF"}}, false, "u-1", "trans json error"},
  };
  for (const Case& c : cases) {
    CompleteMultipartUploadInput input("bkt", "k", c.upload_id);
    input.parts = c.parts;
    input.complete_all = c.complete_all;
    EXPECT_EQ(translation_error(input), c.error) << c.error;
  }
}

// The answer is read in the light of this request: its callback decides how the body is
// understood, and with a callback the bucket and key are taken from it. Setting complete_all lets
// the input translate without a part list.
HttpRequest sent_completion(std::string callback) {
  CompleteMultipartUploadInput input(" bkt ", "dir/k", "u-1");
  input.complete_all = true;
  input.callback = std::move(callback);
  return translated(input);
}

TEST(MultipartCreateRecords, CompletionAnswerWithoutCallbackReadsTheDocument) {
  const HttpRequest request = sent_completion("");
  // The checksum is the largest value 64 bits can hold, 2^64 - 1, and has blanks around it. It
  // must be trimmed and must not pass through a signed type.
  const std::vector<Header> headers = {{"x-yorv-version-id", "v1"},
                                       {"x-yorv-hash-crc64ecma", " 18446744073709551615 "},
                                       {"x-yorv-server-side-encryption", "AES256"},
                                       {"x-yorv-server-side-encryption-kms-key-id", "key-1"}};
  auto output = CompleteMultipartUploadOutput::from_parts(
      request, headers,
      R"({"Bucket":"bkt","Key":"dir/k","ETag":"\"e\"","Location":"/bkt/dir/k",)"
      R"("CompletedParts":[{"PartNumber":1,"ETag":"a","Size":5,"LastModified":"2024"},)"
      R"({"PartNumber":2,"ETag":"b"}]})",
      response_info(200));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->request_info, response_info(200));
  EXPECT_EQ(output->bucket, "bkt");
  EXPECT_EQ(output->key, "dir/k");
  EXPECT_EQ(output->etag, "\"e\"");
  EXPECT_EQ(output->location, "/bkt/dir/k");
  // Size and modification time are filled for the first part alone; the second must compare equal
  // to a part with defaults. The time stays plain text here, so "2024" is kept and not parsed.
  UploadedPart first{1, "a"};
  first.size = 5;
  first.last_modified = "2024";
  EXPECT_EQ(output->completed_parts, (std::vector<UploadedPart>{first, UploadedPart{2, "b"}}));
  EXPECT_EQ(output->callback_result, "");
  EXPECT_EQ(output->version_id, "v1");
  EXPECT_EQ(output->hash_crc64ecma, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(output->server_side_encryption, "AES256");
  EXPECT_EQ(output->server_side_encryption_key_id, "key-1");

  auto bare =
      CompleteMultipartUploadOutput::from_parts(request, {}, R"({"ETag":"e"})", response_info(200));
  ASSERT_TRUE(bare.has_value());
  // A missing checksum header reads as 0, so this field alone does not tell "not reported" from a
  // checksum of zero. The part list does make that distinction: it is an optional and stays
  // without a value.
  EXPECT_EQ(bare->hash_crc64ecma, 0u);
  EXPECT_FALSE(bare->completed_parts.has_value());

  auto empty = CompleteMultipartUploadOutput::from_parts(request, {}, "", response_info(200));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "parse json error");
}

TEST(MultipartCreateRecords, CompletionCrcHeaderMustBeADecimal) {
  const HttpRequest request = sent_completion("");
  // One value for each way to fail: trailing text, a minus sign, a sign without digits, and 2^64,
  // one more than fits. The overflow is refused, not wrapped to 0 or cut to the maximum, and the
  // message repeats the offending text.
  for (const char* bad : {"12x", "-1", "+", "18446744073709551616"}) {
    auto output = CompleteMultipartUploadOutput::from_parts(
        request, {{"x-yorv-hash-crc64ecma", bad}}, R"({"ETag":"e"})", response_info(200));
    ASSERT_FALSE(output.has_value()) << bad;
    EXPECT_EQ(output.error().message(), std::string("parse value error with input ") + bad);
  }
  // A leading plus is accepted, so "+42" gives 42.
  auto plus = CompleteMultipartUploadOutput::from_parts(request, {{"x-yorv-hash-crc64ecma", "+42"}},
                                                        R"({"ETag":"e"})", response_info(200));
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->hash_crc64ecma, 42u);
}

TEST(MultipartCreateRecords, SuccessStatusWithAnErrorDocumentIsAServerError) {
  const HttpRequest request = sent_completion("");
  // The status is 200 and the body is valid JSON; the missing ETag is what makes this an error.
  // Code, message and the other details come from the body, the status and the two ids from the
  // response info, and the URL stays empty at this stage.
  auto output = CompleteMultipartUploadOutput::from_parts(
      request, {},
      R"({"Code":"InvalidPart","Message":"part 2 missing","HostId":"h","EC":"0003-1","Key":"k"})",
      response_info(200));
  ASSERT_FALSE(output.has_value());
  const YorvServerError* error = output.error().server();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->status_code, 200);
  EXPECT_EQ(error->code, "InvalidPart");
  EXPECT_EQ(error->message, "part 2 missing");
  EXPECT_EQ(error->host_id, "h");
  EXPECT_EQ(error->ec, "0003-1");
  EXPECT_EQ(error->key, "k");
  EXPECT_EQ(error->request_id, "rid-1");
  EXPECT_EQ(error->id2, "id2-1");
  EXPECT_EQ(error->request_url, "");

  // An etag means the object exists: error members beside it are ignored.
  auto both = CompleteMultipartUploadOutput::from_parts(request, {}, R"({"ETag":"e","Code":"Odd"})",
                                                        response_info(200));
  EXPECT_TRUE(both.has_value());
}

TEST(MultipartCreateRecords, CompletionAnswerWithCallback) {
  const HttpRequest request = sent_completion("eyJ1cmwiOiJ4In0=");
  // With a callback the body belongs to the callback's reply, so etag and location have to arrive
  // as headers.
  const std::vector<Header> headers = {
      {"ETag", "\"e\""}, {"Location", "/bkt/dir/k"}, {"x-yorv-hash-crc64ecma", "7"}};
  struct Case {
    std::int64_t status;
    std::string body;
    std::string error_code;  // "-" when the answer is an output
  };
  // The status decides first. At 200 the body is handed over verbatim, even when it looks like an
  // error document. At 203 a JSON object is taken as an error: {"other":1} has no Code and gives
  // an empty one. Text that is not JSON, and JSON that is no object such as [1], is still handed
  // over as the callback's result.
  const Case cases[] = {
      {200, "callback says ok", "-"},
      {200, R"({"Code":"NotAnError"})", "-"},
      {203, R"({"Code":"CallbackFailed","Message":"m"})", "CallbackFailed"},
      {203, R"({"other":1})", ""},
      {203, "plain text", "-"},
      {203, "[1]", "-"},
  };
  for (const Case& c : cases) {
    auto output = CompleteMultipartUploadOutput::from_parts(request, headers, c.body,
                                                            response_info(c.status));
    if (c.error_code == "-") {
      ASSERT_TRUE(output.has_value()) << c.body << ": " << output.error().to_string();
      EXPECT_EQ(output->callback_result, c.body);
      // Neither the headers nor the bodies name the bucket, so it comes from the sent request,
      // already trimmed from " bkt ".
      EXPECT_EQ(output->bucket, "bkt");
      EXPECT_EQ(output->key, "dir/k");
      EXPECT_EQ(output->etag, "\"e\"");
      EXPECT_EQ(output->location, "/bkt/dir/k");
      EXPECT_EQ(output->hash_crc64ecma, 7u);
      EXPECT_FALSE(output->completed_parts.has_value());
    } else {
      ASSERT_FALSE(output.has_value()) << c.body;
      ASSERT_TRUE(output.error().is_server_error()) << c.body;
      EXPECT_EQ(output.error().server()->status_code, 203);
      EXPECT_EQ(output.error().server()->code, c.error_code);
    }
  }
  // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. The callback's reply is
  // returned as text, so bytes that are not valid UTF-8 fail even at status 200, with a message
  // different from the JSON one.
  auto not_text =
      CompleteMultipartUploadOutput::from_parts(request, headers, "\xC3\x28", response_info(200));
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().message(), "trans string error");
}

}  // namespace
}  // namespace yorv_sdk
