// The public backend's multipart uploads against the emulator: starting an
// upload, parts from every body form and from copies, completion, abort and
// the listing of open uploads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/codec/crc.h"
#include "support/uni_client_yorv_test_support.h"

namespace yorvnativeclient_core::uni_client_yorv::testing {
namespace {

// 300 bytes: "000 001 002 ... " cut to length, different at every offset.
std::string numbered_bytes(std::size_t size) {
  // Each number gives four bytes. Adding 1000 and cutting the first digit keeps the leading zeros:
  // for i = 12, "1012" becomes "012" and then "012 ". A size of 300 takes 75 groups, "000 " to
  // "074 ". The groups start to repeat at i = 1000, so the text is free of repeats up to 4000
  // bytes.
  std::string out;
  for (int i = 0; out.size() < size; ++i) out += std::to_string(1000 + i).substr(1) + " ";
  // Trims the last group when the size is not a multiple of four: for 10, the loop stops at 12
  // bytes and two are cut off.
  out.resize(size);
  return out;
}

// Searches anywhere in the name, so it finds the headers for the target as well as those for a
// copy source. The match is case sensitive.
bool sends_encryption(const LoggedRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.find("server-side-encryption") != std::string::npos) return true;
  }
  return false;
}

// The helpers follow the life of an upload: start returns the id that each part and the completion
// must present, and the etags of the parts are collected for the completion.
class YorvBackendMultipartTest : public YorvBackendTest {
 protected:
  // Returns a string, so it cannot use a fatal assertion; on failure it records the error and
  // returns an empty id, which tests can check. It does not clear the log, so callers that inspect
  // the request do that first.
  std::string start(const std::string& key, WriteParameters parameters = {},
                    std::optional<MetaParameters> meta = std::nullopt) {
    auto created = run(backend_->create_multipart_upload(std::string(kBucket), key,
                                                         std::move(parameters), std::move(meta)));
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
    return created ? created->first : std::string();
  }

  std::string write_file(const std::string& name, std::string_view content) {
    const std::string path = ::testing::TempDir() + "/" + name;
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before its path is handed out. Binary mode keeps the bytes unchanged on
    // Windows.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Passes a length of -1 and no MD5. Clearing the log first leaves this part's request as the one
  // to inspect, but also drops the request that started the upload.
  yorv_sdk::Result<WithResponse<UploadPartResult>> part_from_buffer(
      const std::string& key, const std::string& upload_id, std::int64_t number,
      std::optional<ChunkSequence> content, std::optional<SSEType> sse = std::nullopt) {
    clear_log();
    return run(backend_->upload_part_from_buffer(std::string(kBucket), key, upload_id, number,
                                                 std::move(content), -1, std::nullopt,
                                                 std::move(sse)));
  }
};

TEST_F(YorvBackendMultipartTest, PartsOfEveryFormCompleteIntoOneObject) {
  const std::string data = numbered_bytes(300);
  // Stored directly in the emulator, as the source for the two part copies further down.
  ASSERT_TRUE(emulator_->put_object(kBucket, "source.bin", data));
  const std::string path = write_file("parts-source.bin", data);
  const std::string upload_id = start("assembled.bin");
  ASSERT_FALSE(upload_id.empty());
  // These two grow together, one entry and one piece of content per part, in order of part number.
  // At the end, expected holds 4 + 9 + 9 + 300 + 100 + 100 + 300 = 822 bytes.
  std::vector<CompletedPart> parts;
  std::string expected;

  // Two chunks form one part: the checksum covers "abcd", not the chunks separately.
  auto from_buffer = part_from_buffer("assembled.bin", upload_id, 1, chunks({"ab", "cd"}));
  ASSERT_TRUE(from_buffer.has_value()) << from_buffer.error().to_string();
  LoggedRequest request = only_request("UploadPart");
  EXPECT_EQ(request.query_value("uploadId"), upload_id);
  EXPECT_EQ(request.query_value("partNumber"), "1");
  EXPECT_EQ(from_buffer->first.part_number, 1);
  EXPECT_EQ(from_buffer->first.crc64, platform::crc64(0, "abcd"));
  EXPECT_EQ(from_buffer->first.etag, from_buffer->second.headers.at("etag"));
  EXPECT_EQ(from_buffer->second.request_id, request.request_id);
  parts.push_back({1, from_buffer->first.etag});
  expected += "abcd";

  // A length of -1 means unknown and sends no Content-Length; 9 is the true size of the three
  // chunks, 3 + 3 + 3, and is sent. They become parts 2 and 3.
  for (std::int64_t length : {-1, 9}) {
    clear_log();
    // Made anew in each round, because an upload reads its stream to the end.
    ByteStream stream = std::make_shared<ChunkStream>(chunks({"str", "eam", "ed!"}));
    const std::int64_t number = length < 0 ? 2 : 3;
    auto from_stream =
        run(backend_->upload_part_from_stream(std::string(kBucket), "assembled.bin", upload_id,
                                              number, stream, length, std::nullopt, std::nullopt));
    ASSERT_TRUE(from_stream.has_value()) << from_stream.error().to_string();
    EXPECT_EQ(from_stream->first.part_number, number);
    EXPECT_EQ(from_stream->first.crc64, platform::crc64(0, "streamed!"));
    EXPECT_EQ(only_request("UploadPart").header("Content-Length"),
              length < 0 ? std::nullopt : std::optional<std::string>("9"));
    parts.push_back({number, from_stream->first.etag});
    expected += "streamed!";
  }

  // From the file's first byte: the whole file, or the length given.
  for (std::int64_t length : {-1, 100}) {
    const std::int64_t number = length < 0 ? 4 : 5;
    clear_log();
    auto from_file = run(backend_->upload_part_from_file(std::string(kBucket), "assembled.bin",
                                                         upload_id, number, path, length,
                                                         std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(from_file.has_value()) << from_file.error().to_string();
    const std::string sent = length < 0 ? data : data.substr(0, 100);
    EXPECT_EQ(from_file->first.crc64, platform::crc64(0, sent));
    // Even with -1 a length goes out, unlike for the stream: the header carries the file's 300
    // bytes, or the 100 asked for.
    EXPECT_EQ(only_request("UploadPart").header("Content-Length"), std::to_string(sent.size()));
    parts.push_back({number, from_file->first.etag});
    expected += sent;
  }

  // Copies: a range of the source, or the whole of it.
  for (const std::optional<std::string>& range :
       {std::optional<std::string>("bytes=0-99"), std::optional<std::string>()}) {
    // The range counts both ends, so bytes=0-99 is 100 bytes and matches substr(0, 100). Without a
    // range, the header must be absent and the part is the whole source.
    const std::int64_t number = range ? 6 : 7;
    clear_log();
    auto copied = run(backend_->upload_part_copy(
        std::string(kBucket), "assembled.bin", std::string(kBucket), "source.bin", upload_id,
        number, range, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
    request = only_request("UploadPartCopy");
    EXPECT_EQ(request.header("x-yorv-copy-source-range"), range);
    EXPECT_EQ(copied->first.part_number, number);
    EXPECT_FALSE(copied->first.etag.empty());
    EXPECT_EQ(copied->second.request_id, request.request_id);
    parts.push_back({number, copied->first.etag});
    expected += range ? data.substr(0, 100) : data;
  }

  clear_log();
  // The list was built in ascending part number, the order in which the contents are joined.
  auto completed = run(backend_->complete_multipart_upload(std::string(kBucket), "assembled.bin",
                                                           upload_id, parts, false, std::nullopt));
  ASSERT_TRUE(completed.has_value()) << completed.error().to_string();
  request = only_request("CompleteMultipartUpload");
  EXPECT_EQ(completed->second.request_id, request.request_id);
  EXPECT_FALSE(request.header("x-yorv-forbid-overwrite").has_value());
  // The checksum in the answer is that of the assembled object, so it must equal one computed over
  // the joined contents of the seven parts.
  EXPECT_EQ(completed->first.crc64, platform::crc64(0, expected));
  EXPECT_EQ(emulator_->get_object(kBucket, "assembled.bin"), expected);
  auto head =
      run(backend_->head_object(std::string(kBucket), "assembled.bin", std::nullopt, std::nullopt));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(completed->first.etag, head->first.etag);
}

TEST_F(YorvBackendMultipartTest, StartTakesTheWriteSettingsAndTheMetadata) {
  struct Case {
    std::optional<std::string> write_type;
    std::optional<std::string> meta_type;
    std::string sent;
  };
  // The write settings' type wins when it has a value, and an empty string counts as none: in the
  // third case "" gives way to the metadata's text/plain.
  const std::vector<Case> cases = {
      {std::nullopt, "text/plain", "text/plain"},
      {"application/json", "text/plain", "application/json"},
      {"", "text/plain", "text/plain"},
  };
  for (const Case& c : cases) {
    WriteParameters parameters;
    parameters.content_type = c.write_type;
    MetaParameters meta;
    meta.content_type = c.meta_type.value_or("");
    clear_log();
    ASSERT_FALSE(start("typed.bin", parameters, meta).empty());
    EXPECT_EQ(only_request("CreateMultipartUpload").header("Content-Type"), c.sent);
  }

  WriteParameters parameters;
  parameters.storage_class = "INTELLIGENT_TIERING";
  parameters.forbid_overwrite = true;
  parameters.website_redirect_location = "/r";
  // No object named settings.bin exists, so this condition makes the service refuse the upload.
  // The request is logged all the same, and its headers are what the test is after.
  parameters.if_match = "\"etag\"";
  MetaParameters meta;
  meta.cache_control = "no-cache";
  meta.content_language = "it";
  meta.user_meta = {{"k", "v"}};
  clear_log();
  // The condition fails at the service: there is no object yet.
  auto conditional = run(
      backend_->create_multipart_upload(std::string(kBucket), "settings.bin", parameters, meta));
  ASSERT_FALSE(conditional.has_value());
  ASSERT_TRUE(conditional.error().is_server_error());
  EXPECT_EQ(conditional.error().server()->status_code, 412);
  LoggedRequest request = only_request("CreateMultipartUpload");
  EXPECT_EQ(request.header("x-yorv-storage-class"), "INTELLIGENT_TIERING");
  EXPECT_EQ(request.header("x-yorv-forbid-overwrite"), "true");
  EXPECT_EQ(request.header("x-yorv-website-redirect-location"), "/r");
  EXPECT_EQ(request.header("x-yorv-if-match"), "\"etag\"");
  EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  EXPECT_EQ(request.header("Content-Language"), "it");
  EXPECT_EQ(request.header("x-yorv-meta-k"), "v");

  // No metadata, an unknown class: neither is sent, nothing fails.
  WriteParameters odd;
  // Class names are matched with their case, so "standard" in lower case is not recognised and is
  // left out.
  odd.storage_class = "standard";
  clear_log();
  ASSERT_FALSE(start("plain.bin", odd).empty());
  request = only_request("CreateMultipartUpload");
  EXPECT_FALSE(request.header("x-yorv-storage-class").has_value());
  EXPECT_FALSE(request.header("Cache-Control").has_value());
  // Neither the settings nor any metadata named a type, so the backend's request carries this
  // default.
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
}

TEST_F(YorvBackendMultipartTest, TheUploadTakesEveryEncryptionItsPartsOnlyACustomerKey) {
  const SSEType::CustomerKey key = test_customer_key();
  // An unset header value means that the header must be absent. A customer key shows in the
  // algorithm header alone, the other two kinds in the plain one.
  struct Case {
    SSEType sse;
    std::optional<std::string> sse_header;
    std::optional<std::string> algorithm_header;
  };
  const std::vector<Case> cases = {
      {key, std::nullopt, "AES256"},
      {SSEType::KmsKey{"kms-1"}, "kms", std::nullopt},
      {SSEType::ServiceManaged{}, "AES256", std::nullopt},
  };
  for (const Case& c : cases) {
    WriteParameters parameters;
    parameters.sse = c.sse;
    clear_log();
    const std::string upload_id = start("sealed.bin", parameters);
    ASSERT_FALSE(upload_id.empty());
    LoggedRequest request = only_request("CreateMultipartUpload");
    EXPECT_EQ(request.header("x-yorv-server-side-encryption"), c.sse_header);
    EXPECT_EQ(request.header("x-yorv-server-side-encryption-customer-algorithm"),
              c.algorithm_header);

    // A part presents the key of an upload made with one; the other kinds
    // send nothing and fail nothing.
    auto part = part_from_buffer("sealed.bin", upload_id, 1, chunks({"x"}), c.sse);
    ASSERT_TRUE(part.has_value()) << part.error().to_string();
    request = only_request("UploadPart");
    if (c.sse.customer_key() != nullptr) {
      EXPECT_EQ(request.header("x-yorv-server-side-encryption-customer-key"), key.key);
      EXPECT_EQ(request.header("x-yorv-server-side-encryption-customer-key-md5"), key.key_md5);
    } else {
      EXPECT_FALSE(sends_encryption(request));
    }
  }
}

TEST_F(YorvBackendMultipartTest, PartDetailsAndTheSdksChecks) {
  const std::string upload_id = start("details.bin");
  // No content: an empty part.
  auto empty = part_from_buffer("details.bin", upload_id, 1, std::nullopt);
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_EQ(only_request("UploadPart").header("Content-Length"), "0");
  EXPECT_EQ(empty->first.crc64, 0u);

  const std::string path = write_file("md5-part.bin", "md5 part");
  // Content-MD5 is the base64 form of the raw digest, not of its hexadecimal text. The backend is
  // expected to send the value exactly as given.
  const std::string md5 = platform::base64_encode(platform::md5(std::string_view("md5 part")));
  clear_log();
  auto with_md5 =
      run(backend_->upload_part_from_file(std::string(kBucket), "details.bin", upload_id, 2, path,
                                          -1, md5, std::nullopt, std::nullopt));
  ASSERT_TRUE(with_md5.has_value()) << with_md5.error().to_string();
  EXPECT_EQ(only_request("UploadPart").header("Content-MD5"), md5);

  clear_log();
  // From here on the calls fail with client errors. The messages are compared so that each refusal
  // is known to come from the argument under test.
  auto no_upload = part_from_buffer("details.bin", "", 1, chunks({"x"}));
  ASSERT_FALSE(no_upload.has_value());
  expect_client_error(no_upload.error(), "empty upload id");
  auto negative = part_from_buffer("details.bin", upload_id, -1, chunks({"x"}));
  ASSERT_FALSE(negative.has_value());
  expect_client_error(negative.error(), "invalid part number");
  // The range lacks the "bytes=" that a valid one such as "bytes=0-99" begins with, so its format
  // is refused.
  auto bad_range = run(backend_->upload_part_copy(
      std::string(kBucket), "details.bin", std::string(kBucket), "source.bin", upload_id, 3, "0-99",
      std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(bad_range.has_value());
  expect_client_error(bad_range.error(), "invalid copy source range format");
  // A completion needs at least one part; an empty list is refused for that reason, although the
  // upload id is valid.
  auto no_parts = run(backend_->complete_multipart_upload(std::string(kBucket), "details.bin",
                                                          upload_id, {}, false, std::nullopt));
  ASSERT_FALSE(no_parts.has_value());
  expect_client_error(no_parts.error(), "empty parts for complete multipart upload");
  EXPECT_TRUE(logged_requests().empty());
}

TEST_F(YorvBackendMultipartTest, PartCopiesPresentTheKeysOfBothSides) {
  const SSEType::CustomerKey source_key = test_customer_key('s');
  WriteParameters encrypted;
  encrypted.sse = source_key;
  // The source must be stored under its own key first, so that the copy has something to unlock
  // with source_key.
  ASSERT_TRUE(run(backend_->put_object_from_buffer(std::string(kBucket), "sealed-source",
                                                   chunks({"sealed data"}), -1, encrypted,
                                                   std::nullopt, std::nullopt))
                  .has_value());
  const SSEType::CustomerKey target_key = test_customer_key('t');
  WriteParameters target;
  target.sse = target_key;
  // The upload is started with the target key, and the part copy below has to present that key
  // again.
  const std::string upload_id = start("sealed-target", target);
  clear_log();
  // The last two arguments are the target's key and then the source's. They have the same type, so
  // the compiler would not notice a swap; the header checks below do.
  auto copied = run(backend_->upload_part_copy(std::string(kBucket), "sealed-target",
                                               std::string(kBucket), "sealed-source", upload_id, 1,
                                               std::nullopt, std::nullopt, target_key, source_key));
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  LoggedRequest request = only_request("UploadPartCopy");
  EXPECT_EQ(request.header("x-yorv-server-side-encryption-customer-key"), target_key.key);
  EXPECT_EQ(request.header("x-yorv-copy-source-server-side-encryption-customer-algorithm"),
            "AES256");
  EXPECT_EQ(request.header("x-yorv-copy-source-server-side-encryption-customer-key"),
            source_key.key);
  EXPECT_EQ(request.header("x-yorv-copy-source-server-side-encryption-customer-key-md5"),
            source_key.key_md5);

  // A source setting of another kind is not presented.
  ASSERT_TRUE(emulator_->put_object(kBucket, "plain-source", "plain"));
  const std::string plain_upload = start("plain-target");
  clear_log();
  // The made-up etag makes the service refuse the copy, which is enough here, as the request alone
  // is examined. No target setting is passed, so any encryption header could come just from the
  // KMS setting of the source.
  auto plain = run(backend_->upload_part_copy(
      std::string(kBucket), "plain-target", std::string(kBucket), "plain-source", plain_upload, 1,
      std::nullopt, "\"no-such-etag\"", std::nullopt, SSEType::KmsKey{"kms-1"}));
  ASSERT_FALSE(plain.has_value());  // the source condition fails at the service
  request = only_request("UploadPartCopy");
  EXPECT_FALSE(sends_encryption(request));
  EXPECT_EQ(request.header("x-yorv-copy-source-if-match"), "\"no-such-etag\"");
}

TEST_F(YorvBackendMultipartTest, CompletionConditionsGoOut) {
  // An object already stands under the key, so forbidding an overwrite makes the completion fail
  // while the upload and its part are in order.
  ASSERT_TRUE(emulator_->put_object(kBucket, "exists.bin", "old"));
  const std::string upload_id = start("exists.bin");
  auto part = part_from_buffer("exists.bin", upload_id, 1, chunks({"new"}));
  ASSERT_TRUE(part.has_value());
  clear_log();
  auto refused = run(backend_->complete_multipart_upload(
      std::string(kBucket), "exists.bin", upload_id, {{1, part->first.etag}}, true, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is_server_error());
  EXPECT_EQ(only_request("CompleteMultipartUpload").header("x-yorv-forbid-overwrite"), "true");

  clear_log();
  // Tries the same upload id and part again, now with overwriting allowed but tied to an etag that
  // the existing object does not have.
  auto guarded =
      run(backend_->complete_multipart_upload(std::string(kBucket), "exists.bin", upload_id,
                                              {{1, part->first.etag}}, false, "\"not-the-etag\""));
  ASSERT_FALSE(guarded.has_value());
  EXPECT_EQ(only_request("CompleteMultipartUpload").header("x-yorv-if-match"), "\"not-the-etag\"");
  // Neither refused completion touched the stored object.
  EXPECT_EQ(emulator_->get_object(kBucket, "exists.bin"), "old");
}

TEST_F(YorvBackendMultipartTest, AbortAndTheListingOfOpenUploads) {
  // Three uploads are left open without parts; two share the prefix logs/ and the third lies
  // outside it.
  const std::string first = start("logs/a");
  const std::string second = start("logs/b");
  const std::string other = start("other");
  clear_log();

  auto all = run(backend_->list_multipart_uploads(std::string(kBucket), "", "", "", -1));
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  LoggedRequest request = only_request("ListMultipartUploads");
  EXPECT_EQ(request.query_names(), std::vector<std::string>{"uploads"});
  EXPECT_EQ(all->second.request_id, request.request_id);
  // The whole list is compared in order, by key. Each entry must carry the id that its start
  // returned.
  EXPECT_EQ(all->first.uploads, (std::vector<YorvMultipartUpload>{
                                    {"logs/a", first}, {"logs/b", second}, {"other", other}}));
  EXPECT_FALSE(all->first.is_truncated);

  clear_log();
  auto page = run(backend_->list_multipart_uploads(std::string(kBucket), "logs/", "", "", 1));
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(page->first.uploads, (std::vector<YorvMultipartUpload>{{"logs/a", first}}));
  // One of the two uploads under logs/ fits, so the page is truncated, and its markers name the
  // last upload returned.
  EXPECT_TRUE(page->first.is_truncated);
  EXPECT_EQ(page->first.next_key_marker, "logs/a");
  EXPECT_EQ(page->first.next_upload_id_marker, first);
  request = only_request("ListMultipartUploads");
  EXPECT_EQ(request.query_value("prefix"), "logs/");
  EXPECT_EQ(request.query_value("max-uploads"), "1");

  clear_log();
  // Both markers are passed on to continue after logs/a. The limit of 0 is sent as "0", whereas
  // the -1 of the first listing sent no max-uploads.
  auto next = run(backend_->list_multipart_uploads(std::string(kBucket), "logs/",
                                                   page->first.next_key_marker,
                                                   page->first.next_upload_id_marker, 0));
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  request = only_request("ListMultipartUploads");
  EXPECT_EQ(request.query_value("key-marker"), "logs/a");
  EXPECT_EQ(request.query_value("upload-id-marker"), first);
  EXPECT_EQ(request.query_value("max-uploads"), "0");

  clear_log();
  auto aborted = run(backend_->abort_multipart_upload(std::string(kBucket), "logs/a", first));
  ASSERT_TRUE(aborted.has_value()) << aborted.error().to_string();
  EXPECT_EQ(aborted->request_id, only_request("AbortMultipartUpload").request_id);
  auto after = run(backend_->list_multipart_uploads(std::string(kBucket), "logs/", "", "", -1));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->first.uploads, (std::vector<YorvMultipartUpload>{{"logs/b", second}}));

  // A second abort of the same upload is not smoothed over: the service's 404 reaches the caller
  // as an error.
  auto again = run(backend_->abort_multipart_upload(std::string(kBucket), "logs/a", first));
  ASSERT_FALSE(again.has_value());
  ASSERT_TRUE(again.error().is_server_error());
  EXPECT_EQ(again.error().server()->status_code, 404);
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_yorv::testing
