// The public backend's uploads and appends against the emulator: the
// headers each write setting becomes, the bodies that arrive and the
// results built from the answers.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/codec/crc.h"
#include "support/uni_client_yorv_test_support.h"
#include "yorv_sdk/body/rate_limiter.h"

namespace yorvnativeclient_core::uni_client_yorv::testing {
namespace {

// Uploads go through the backend's buffer, stream and file entry points, and each test then
// compares the logged request, the bytes the emulator holds and the checksum in the result.
// Appends build on each other: the length and checksum returned by one call are passed as offset
// and starting checksum to the next. The kind of bucket decides which operations an append turns
// into. The request log is shared within a test and is cleared before a call whose request is to
// be looked up.
class YorvBackendWritesTest : public YorvBackendTest {
 protected:
  std::string write_file(const std::string& name, std::string_view content) {
    const std::string path = ::testing::TempDir() + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. Binary mode keeps the bytes as given, so checksums over
    // the content hold on every platform.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Puts "payload" under `key` from memory with these settings; the put's
  // request from the log.
  LoggedRequest put_with(const std::string& key, WriteParameters parameters,
                         std::optional<MetaParameters> meta = std::nullopt) {
    // Cleared first, not last, so that helper calls can follow one another in a loop and each
    // finds its own PutObject.
    clear_log();
    auto put =
        run(backend_->put_object_from_buffer(std::string(kBucket), key, chunks({"payload"}), -1,
                                             std::move(parameters), std::move(meta), std::nullopt));
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // put the helper goes on to look up the request, which may well have been sent.
    EXPECT_TRUE(put.has_value()) << key << ": " << put.error().to_string();
    return only_request("PutObject");
  }

  // With no offset the append starts a new object. The default content length of -1 means that the
  // length is not stated, and the metadata and limiter stay out of these tests.
  yorv_sdk::Result<WithResponse<AppendResult>> append(const std::string& bucket,
                                                      const std::string& key, std::string_view data,
                                                      std::optional<std::int64_t> offset,
                                                      std::optional<std::uint64_t> pre_crc64,
                                                      WriteParameters parameters = {},
                                                      std::int64_t content_length = -1) {
    return run(backend_->append_object_from_buffer(bucket, key, chunks({data}), content_length,
                                                   offset, pre_crc64, std::move(parameters),
                                                   std::nullopt));
  }
};

// The length is passed as -1, yet the request carries 6: the chunks are in memory, so their sizes
// can be added up, 2 + 2 + 2. The checksum over \"abcdef\" would differ if the chunks arrived in
// another order.
TEST_F(YorvBackendWritesTest, PutFromBuffersSendsTheChunksInOrder) {
  auto put = run(backend_->put_object_from_buffer(std::string(kBucket), "joined.bin",
                                                  chunks({"ab", "cd", "ef"}), -1, {}, std::nullopt,
                                                  std::nullopt));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  EXPECT_EQ(emulator_->get_object(kBucket, "joined.bin"), "abcdef");
  EXPECT_EQ(put->first.crc64, platform::crc64(0, "abcdef"));
  EXPECT_EQ(put->first.etag, put->second.headers.at("etag"));
  EXPECT_EQ(put->second.status_code, 200);
  LoggedRequest request = only_request("PutObject");
  EXPECT_EQ(put->second.request_id, request.request_id);
  EXPECT_EQ(request.header("Content-Length"), "6");
}

TEST_F(YorvBackendWritesTest, TheWriteSettingsContentTypeWinsUnlessAbsentOrEmpty) {
  struct Case {
    std::string key;
    std::optional<std::string> write_type;
    std::optional<std::string> meta_type;
    std::string sent;
  };
  // Each row gives the key, the type in the write settings, the type in the metadata and the
  // header expected. For b.bin both are given and the write setting wins; for c.bin the write
  // setting is an empty text, which counts as absent, so the metadata's type is sent.
  const std::vector<Case> cases = {
      {"a.bin", std::nullopt, "text/plain", "text/plain"},
      {"b.bin", "application/json", "text/plain", "application/json"},
      {"c.bin", "", "text/plain", "text/plain"},
      {"d.bin", "application/json", std::nullopt, "application/json"},
      // Nothing given: the SDK recognises the key's extension.
      {"e.html", std::nullopt, std::nullopt, "text/html"},
  };
  for (const Case& c : cases) {
    WriteParameters parameters;
    parameters.content_type = c.write_type;
    std::optional<MetaParameters> meta;
    // emplace creates the metadata only when the row has a type for it, so the d.bin and e.html
    // rows also cover a put with no metadata at all.
    if (c.meta_type) meta.emplace().content_type = *c.meta_type;
    EXPECT_EQ(put_with(c.key, parameters, meta).header("Content-Type"), c.sent) << c.key;
  }
}

TEST_F(YorvBackendWritesTest, PutsSendEveryKindOfEncryption) {
  const SSEType::CustomerKey customer = test_customer_key();
  struct Case {
    SSEType sse;
    Pairs sent;
  };
  // Customer keys take three headers, KMS two and service-managed encryption one. The value AES256
  // appears under different names in the first and the last case, so the names matter as much as
  // the values.
  const std::vector<Case> cases = {
      {customer,
       {{"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
        {"x-yorv-server-side-encryption-customer-key", customer.key},
        {"x-yorv-server-side-encryption-customer-key-md5", customer.key_md5}}},
      {SSEType::KmsKey{"key-1"},
       {{"x-yorv-server-side-encryption", "kms"},
        {"x-yorv-server-side-encryption-kms-key-id", "key-1"}}},
      {SSEType::ServiceManaged{}, {{"x-yorv-server-side-encryption", "AES256"}}},
  };
  for (const Case& c : cases) {
    WriteParameters parameters;
    parameters.sse = c.sse;
    LoggedRequest request = put_with("encrypted", parameters);
    Pairs sent;
    for (const auto& [name, value] : request.headers) {
      // Collects every encryption header and not just the expected ones, so a header left over
      // from another kind makes the comparison fail.
      if (name.find("server-side-encryption") != std::string::npos) sent.emplace_back(name, value);
    }
    // Both lists are sorted because the order in which headers are logged is not part of what is
    // checked.
    std::ranges::sort(sent);
    Pairs expected = c.sent;
    std::ranges::sort(expected);
    EXPECT_EQ(sent, expected);
  }
}

TEST_F(YorvBackendWritesTest, PutsSendTheOtherWriteSettingsAndTheMetadata) {
  WriteParameters parameters;
  parameters.storage_class = "IA";
  parameters.forbid_overwrite = true;
  parameters.website_redirect_location = "/moved";
  parameters.write_part_size = 1024;
  MetaParameters meta;
  meta.cache_control = "max-age=60";
  meta.content_disposition = "inline";
  meta.content_encoding = "identity";
  meta.content_language = "fr";
  // Seconds since 1970: 1893456000 is the start of 1 January 2030, and the remaining 97445 are one
  // day, 3 hours, 4 minutes and 5 seconds. That gives the HTTP date expected below, 2 January at
  // 03:04:05 GMT.
  meta.expires = platform::SystemTime(std::chrono::seconds(1893553445));
  meta.user_meta = {{"owner", "me"}};
  // A directive plays no part in an upload.
  meta.metadata_directive = yorv_sdk::MetadataDirectiveType::Replace;
  LoggedRequest request = put_with("settings.txt", parameters, meta);
  EXPECT_EQ(request.header("x-yorv-storage-class"), "IA");
  EXPECT_EQ(request.header("x-yorv-forbid-overwrite"), "true");
  EXPECT_EQ(request.header("x-yorv-website-redirect-location"), "/moved");
  EXPECT_EQ(request.header("Cache-Control"), "max-age=60");
  EXPECT_EQ(request.header("Content-Disposition"), "inline");
  EXPECT_EQ(request.header("Content-Encoding"), "identity");
  EXPECT_EQ(request.header("Content-Language"), "fr");
  EXPECT_EQ(request.header("Expires"), "Wed, 02 Jan 2030 03:04:05 GMT");
  EXPECT_EQ(request.header("x-yorv-meta-owner"), "me");
  EXPECT_FALSE(request.header("x-yorv-metadata-directive").has_value());

  // The existing object: forbid-overwrite now fails with the service's error.
  clear_log();
  // The parameters were copied into put_with, so they still forbid overwriting here. The earlier
  // put stored settings.txt, which makes this second one a conflict, 409.
  auto again =
      run(backend_->put_object_from_buffer(std::string(kBucket), "settings.txt", chunks({"x"}), -1,
                                           parameters, std::nullopt, std::nullopt));
  ASSERT_FALSE(again.has_value());
  ASSERT_TRUE(again.error().is_server_error());
  EXPECT_EQ(again.error().server()->status_code, 409);

  // A class the service does not name sends none and fails nothing.
  for (const char* unknown : {"ia", "MOON"}) {
    WriteParameters odd;
    odd.storage_class = unknown;
    EXPECT_FALSE(put_with("odd-class", odd).header("x-yorv-storage-class").has_value()) << unknown;
  }

  // If-match on a write goes out as the service's own condition.
  WriteParameters conditional;
  // The etag cannot match the stored object, so the put is refused. On a write the header is
  // x-yorv-if-match, not the plain If-Match that a get sends.
  conditional.if_match = "\"not-the-etag\"";
  clear_log();
  auto refused =
      run(backend_->put_object_from_buffer(std::string(kBucket), "settings.txt", chunks({"x"}), -1,
                                           conditional, std::nullopt, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(only_request("PutObject").header("x-yorv-if-match"), "\"not-the-etag\"");
}

TEST_F(YorvBackendWritesTest, AbsentContentSendsAnEmptyBodyWithTheGivenLength) {
  // No content is different from an empty list of chunks: the argument itself is absent. The
  // stated length of 0 must still reach the service as a header.
  auto from_buffer = run(backend_->put_object_from_buffer(
      std::string(kBucket), "empty-1", std::nullopt, 0, {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(from_buffer.has_value()) << from_buffer.error().to_string();
  EXPECT_EQ(only_request("PutObject").header("Content-Length"), "0");
  // The stream variant sends a PutObject too, so the first one has to leave the log before the
  // second is looked up.
  clear_log();
  auto from_stream = run(backend_->put_object_from_stream(
      std::string(kBucket), "empty-2", std::nullopt, 0, {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(from_stream.has_value()) << from_stream.error().to_string();
  EXPECT_EQ(only_request("PutObject").header("Content-Length"), "0");
  EXPECT_EQ(emulator_->get_object(kBucket, "empty-1"), "");
  EXPECT_EQ(emulator_->get_object(kBucket, "empty-2"), "");
}

TEST_F(YorvBackendWritesTest, PutFromAStreamWithOrWithoutALength) {
  // A stream's length cannot be known in advance. With -1 no Content-Length is sent; with 9, the
  // sum of three chunks of three bytes, it is sent as given. Content and checksum must come out
  // the same both ways.
  for (std::int64_t length : {-1, 9}) {
    clear_log();
    // Built anew in each round, because the put reads the stream to its end and nothing would be
    // left for a second one.
    ByteStream stream = std::make_shared<ChunkStream>(chunks({"str", "eam", "ed!"}));
    auto put = run(backend_->put_object_from_stream(std::string(kBucket), "streamed", stream,
                                                    length, {}, std::nullopt, std::nullopt));
    ASSERT_TRUE(put.has_value()) << length << ": " << put.error().to_string();
    EXPECT_EQ(emulator_->get_object(kBucket, "streamed"), "streamed!");
    EXPECT_EQ(put->first.crc64, platform::crc64(0, "streamed!"));
    EXPECT_EQ(only_request("PutObject").header("Content-Length"),
              length < 0 ? std::nullopt : std::optional<std::string>("9"));
  }
}

TEST_F(YorvBackendWritesTest, PutFromAFileSendsItsContentMd5WhenGiven) {
  const std::string path = write_file("put-source.txt", "from a file");
  const platform::Md5Digest digest = platform::md5(std::string_view("from a file"));
  // Content-MD5 carries the 16 raw digest bytes in base64, not the usual hexadecimal text.
  const std::string md5 = platform::base64_encode(digest);
  for (const std::optional<std::string>& content_md5 :
       {std::optional<std::string>(), std::optional<std::string>(md5)}) {
    clear_log();
    auto put = run(backend_->put_object_from_file(std::string(kBucket), "from-file.txt", path, -1,
                                                  content_md5, {}, std::nullopt, std::nullopt));
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
    EXPECT_EQ(put->first.crc64, platform::crc64(0, "from a file"));
    LoggedRequest request = only_request("PutObject");
    // Compares two optionals, so one line covers both rounds: no header when no digest was given,
    // and the exact text when one was.
    EXPECT_EQ(request.header("Content-MD5"), content_md5);
    EXPECT_EQ(request.header("Content-Type"), "text/plain");  // from the key's extension
  }
  EXPECT_EQ(emulator_->get_object(kBucket, "from-file.txt"), "from a file");

  // A file that cannot be opened is reported as a client error, since the failure arises on this
  // side and not in an answer from the service.
  auto missing =
      run(backend_->put_object_from_file(std::string(kBucket), "nowhere.txt", "/nonexistent/file",
                                         -1, std::nullopt, {}, std::nullopt, std::nullopt));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_client_error());
}

TEST_F(YorvBackendWritesTest, OnlyThePublicServiceLimiterPacesAnUpload) {
  // Time moves only through sleep, which returns at once, so the paced upload does not slow the
  // test. The members are public, so whoever reads the count from outside must take the mutex
  // itself.
  class CountingClock final : public yorv_sdk::RateLimiterClock {
   public:
    platform::MonotonicTime now() override {
      std::lock_guard lock(mutex_);
      ++reads;
      return now_;
    }
    asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
      std::lock_guard lock(mutex_);
      now_ += duration;
      co_return;
    }
    std::mutex mutex_;
    platform::MonotonicTime now_{};
    int reads = 0;
  };
  auto clock = std::make_shared<CountingClock>();
  auto limiter = std::make_shared<yorv_sdk::RateLimiter>(4, 4, clock);
  // Eight bytes in two chunks go through a limiter set up with 4, so the upload has to consult the
  // clock.
  auto paced = run(backend_->put_object_from_buffer(std::string(kBucket), "paced",
                                                    chunks({"0123", "4567"}), -1, {}, std::nullopt,
                                                    RateLimiter(uni_client::YorvLimiter{limiter})));
  ASSERT_TRUE(paced.has_value()) << paced.error().to_string();
  {
    // The braces around this keep the lock short: it is released before the next upload begins.
    std::lock_guard lock(clock->mutex_);
    EXPECT_GT(clock->reads, 0);
  }
  // A limiter made for another backend, built with zeros, must not stop or fail the upload.
  auto unpaced = run(backend_->put_object_from_buffer(
      std::string(kBucket), "unpaced", chunks({"0123"}), -1, {}, std::nullopt,
      RateLimiter(uni_client::DrellLimiter{std::make_shared<uni_client::DrellRateLimiter>(0, 0)})));
  ASSERT_TRUE(unpaced.has_value()) << unpaced.error().to_string();
}

TEST_F(YorvBackendWritesTest, AppendsOnAFlatBucketContinueTheObjectAndItsChecksum) {
  WriteParameters parameters;
  parameters.forbid_overwrite = true;  // appends have no such flag
  parameters.storage_class = "COLD_ARCHIVE";
  parameters.content_type = "text/x-log";
  auto first = append(std::string(kBucket), "log", "abc", std::nullopt, std::nullopt, parameters);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The first number is the object's length after the append, which is also the offset for the
  // next one; the second is the checksum of the whole object so far.
  EXPECT_EQ(first->first, (AppendResult{3, platform::crc64(0, "abc")}));
  LoggedRequest request = only_request("AppendObject");
  // The offset was left out by the caller, yet the request needs one, so it goes out as 0.
  EXPECT_EQ(request.query_value("offset"), "0");
  EXPECT_FALSE(request.header("x-yorv-forbid-overwrite").has_value());
  EXPECT_EQ(request.header("x-yorv-storage-class"), "COLD_ARCHIVE");
  EXPECT_EQ(request.header("Content-Type"), "text/x-log");
  EXPECT_EQ(first->second.request_id, request.request_id);

  clear_log();
  // Continues at offset 3 and passes on the checksum of \"abc\". The result must equal a checksum
  // computed over \"abcdef\" in one go, which shows that the old value was carried forward and not
  // restarted from 0.
  auto second = append(std::string(kBucket), "log", "def", 3, first->first.crc64);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->first, (AppendResult{6, platform::crc64(0, "abcdef")}));
  EXPECT_EQ(only_request("AppendObject").query_value("offset"), "3");

  // From a file, continuing the same object.
  const std::string path = write_file("append-source.txt", "ghi");
  clear_log();
  // The file variant joins the same chain: offset 6 is the length after the second append, and
  // three more bytes bring it to 9.
  auto from_file = run(backend_->append_object_from_file(std::string(kBucket), "log", path, -1, 6,
                                                         second->first.crc64, {}, std::nullopt));
  ASSERT_TRUE(from_file.has_value()) << from_file.error().to_string();
  EXPECT_EQ(from_file->first, (AppendResult{9, platform::crc64(0, "abcdefghi")}));
  EXPECT_EQ(emulator_->get_object(kBucket, "log"), "abcdefghi");
}

TEST_F(YorvBackendWritesTest, AppendErrorsPassUnchanged) {
  ASSERT_TRUE(append(std::string(kBucket), "log", "abc", std::nullopt, std::nullopt).has_value());
  // A stale offset: the service's answer.
  auto stale = append(std::string(kBucket), "log", "x", 1, std::nullopt);
  ASSERT_FALSE(stale.has_value());
  ASSERT_TRUE(stale.error().is_server_error());
  EXPECT_EQ(stale.error().server()->status_code, 409);
  // A negative offset: the SDK's check, before any append goes out.
  clear_log();
  auto negative = append(std::string(kBucket), "log", "x", -1, std::nullopt);
  ASSERT_FALSE(negative.has_value());
  expect_client_error(negative.error(), "invalid offset for append object");
  // Checks for the absence of one operation instead of an empty log, so other requests made ahead
  // of the append do not fail the test.
  for (const std::string& operation : logged_operations()) EXPECT_NE(operation, "AppendObject");
}

// On this kind of bucket the first append becomes a PutObject and later ones a ModifyObject at the
// given offset. The caller sees the same lengths and checksums as on a flat bucket.
TEST_F(YorvBackendWritesTest, AppendsOnAHierarchicalBucketCreateThenModify) {
  create_hierarchical_bucket("tree");
  // Creating the object by a put takes a known length.
  auto created = append("tree", "dir/log", "abc", std::nullopt, std::nullopt, {}, 3);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(created->first, (AppendResult{3, platform::crc64(0, "abc")}));
  // Looks at the last operation alone, since other requests may come before the one that writes
  // the data.
  EXPECT_EQ(logged_operations().back(), "PutObject");

  clear_log();
  // The object exists now, so the content length can go back to its default of -1. Offset 3 and
  // the checksum come from the creating call, just as in a flat bucket's chain.
  auto modified = append("tree", "dir/log", "def", 3, created->first.crc64);
  ASSERT_TRUE(modified.has_value()) << modified.error().to_string();
  EXPECT_EQ(modified->first, (AppendResult{6, platform::crc64(0, "abcdef")}));
  EXPECT_EQ(logged_operations().back(), "ModifyObject");

  const std::string path = write_file("modify-source.txt", "ghi");
  clear_log();
  auto from_file = run(backend_->append_object_from_file("tree", "dir/log", path, -1, 6,
                                                         modified->first.crc64, {}, std::nullopt));
  ASSERT_TRUE(from_file.has_value()) << from_file.error().to_string();
  EXPECT_EQ(from_file->first, (AppendResult{9, platform::crc64(0, "abcdefghi")}));
  EXPECT_EQ(logged_operations().back(), "ModifyObject");
  // Reads the object back from the emulator: the put and both modifications must have landed end
  // to end, with no gap and nothing overwritten.
  EXPECT_EQ(emulator_->get_object("tree", "dir/log"), "abcdefghi");
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_yorv::testing
