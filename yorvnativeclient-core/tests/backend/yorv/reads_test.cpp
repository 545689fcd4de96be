// The public backend's object reads against the emulator: gets with their
// body streams, gets of uploaded parts, heads, file status and tags.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/codec/crc.h"
#include "support/uni_client_yorv_test_support.h"
#include "yorv_sdk/body/rate_limiter.h"

namespace yorvnativeclient_core::uni_client_yorv::testing {
namespace {

// Each test starts from one stored ten-byte object and an empty request log, calls the backend
// through the fixture's helpers, then checks two sides: the reply handed back and the request the
// emulator logged. The log is shared state within a test, so it has to be cleared between two
// calls of the same operation before only_request can single one out. Body streams are drained
// with read_all, and run drives each coroutine to its result. Injected header changes stand in for
// answers the emulator would not give by itself.
constexpr std::string_view kData = "0123456789";

// A limiter clock that moves only when someone waits on it, and counts how
// often it is read.
class CountingClock final : public yorv_sdk::RateLimiterClock {
 public:
  // Counting here is what lets a test tell that a limiter was consulted at all, without measuring
  // real time.
  platform::MonotonicTime now() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return now_;
  }
  // Adds the wait to the clock and finishes without suspending, so a paced read costs no real
  // time. Without the addition, a limiter that checks the clock again after its wait would see no
  // time pass.
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    now_ += duration;
    co_return;
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  // Guards both fields below; now, sleep and reads each take it for their whole body.
  std::mutex mutex_;
  platform::MonotonicTime now_{};
  int reads_ = 0;
};

// Matches on a substring, so the customer-key, KMS and service-managed header names are all caught
// by one test. The search is case-sensitive and expects names logged in lower case.
bool sends_encryption_headers(const LoggedRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.find("server-side-encryption") != std::string::npos) return true;
  }
  return false;
}

class YorvBackendReadsTest : public YorvBackendTest {
 protected:
  // The object goes straight into the emulator and not through the backend, so a broken upload
  // path cannot disturb these tests. The log is cleared afterwards so that a test sees just its
  // own requests.
  void SetUp() override {
    YorvBackendTest::SetUp();
    ASSERT_TRUE(emulator_->put_object(kBucket, "data.bin", kData));
    clear_log();
  }

  // Gathers the many optional arguments of get_object in an order that puts the often used ones
  // first; note that the range comes before the version here but after it in the backend call. An
  // argument left out reaches the backend as nullopt, and the bucket is fixed to kBucket.
  yorv_sdk::Result<GetObjectReply> get(std::optional<std::string> range = std::nullopt,
                                       std::optional<std::string> version_id = std::nullopt,
                                       std::optional<std::string> if_match = std::nullopt,
                                       std::optional<RateLimiter> limiter = std::nullopt,
                                       std::optional<SSEType> sse = std::nullopt,
                                       std::string key = "data.bin") {
    return run(backend_->get_object(std::string(kBucket), std::move(key), std::move(version_id),
                                    std::move(if_match), std::move(range), std::move(limiter),
                                    std::move(sse)));
  }

  // Puts `data` under `key` with these settings through the backend.
  void put(const std::string& key, std::string_view data, WriteParameters parameters = {},
           std::optional<MetaParameters> meta = std::nullopt) {
    auto put =
        run(backend_->put_object_from_buffer(std::string(kBucket), key, chunks({data}), -1,
                                             std::move(parameters), std::move(meta), std::nullopt));
    // A failed assertion leaves this helper but not the calling test, which carries on with the
    // log uncleared. The error text is built only when the put failed, so error() is not touched
    // on a success.
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
    clear_log();
  }
};

TEST_F(YorvBackendReadsTest, GetOfTheWholeObjectStreamsItsBody) {
  // No range, or an empty one, and empty condition texts send nothing.
  for (const std::optional<std::string>& range :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Both rounds send a GetObject, so the log must be emptied for only_request to find exactly
    // one in the second round.
    clear_log();
    // The two empty strings are the version id and the if-match condition. An empty text has to
    // count as absent: sent as it stands, it would show up as a versionId in the query or as an
    // If-Match header, which the checks below rule out.
    auto reply = get(range, "", "");
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    EXPECT_EQ(run(read_all(reply->body)), kData);
    EXPECT_EQ(reply->result.content_range, "");
    EXPECT_EQ(reply->result.size, 10);
    // The checksum starts from 0 and runs over the whole ten bytes, so it matches only if the
    // service's value for the full object was passed on.
    EXPECT_EQ(reply->result.crc64, platform::crc64(0, kData));
    EXPECT_EQ(reply->result.etag, reply->response.headers.at("etag"));
    EXPECT_EQ(reply->response.status_code, 200);
    LoggedRequest request = only_request("GetObject");
    EXPECT_EQ(reply->response.request_id, request.request_id);
    EXPECT_FALSE(request.header("Range").has_value());
    EXPECT_FALSE(request.header("If-Match").has_value());
    EXPECT_TRUE(request.query.empty());
  }
}

TEST_F(YorvBackendReadsTest, RangedGetReportsTheRangeAndItsLength) {
  auto reply = get("bytes=2-5");
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  // Both ends of a range are inclusive: 2-5 covers 5 - 2 + 1 = 4 bytes, \"2345\". The size is that
  // of the part returned, while the 10 after the slash is the whole object's length.
  EXPECT_EQ(reply->result.content_range, "bytes 2-5/10");
  EXPECT_EQ(reply->result.size, 4);
  EXPECT_EQ(reply->response.status_code, 206);
  // The metadata outlives the body stream: read the body last.
  EXPECT_EQ(run(read_all(std::move(reply->body))), "2345");
  EXPECT_EQ(only_request("GetObject").header("Range"), "bytes=2-5");
}

TEST_F(YorvBackendReadsTest, SdkRefusalsAndServiceErrorsPassUnchanged) {
  // The range lacks its \"bytes=\" prefix. The empty log shows that the refusal comes before
  // anything is sent.
  auto bad_range = get("2-5");
  ASSERT_FALSE(bad_range.has_value());
  expect_client_error(bad_range.error(), "invalid range format");
  EXPECT_TRUE(logged_requests().empty());

  auto bad_key = get(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "");
  ASSERT_FALSE(bad_key.has_value());
  expect_client_error(bad_key.error(), "invalid object name");
  EXPECT_TRUE(logged_requests().empty());

  // No clearing is needed before this call, as the two refused ones above left the log empty. The
  // stored object has another etag, so the condition fails with 412.
  auto mismatch = get(std::nullopt, std::nullopt, "\"other-etag\"");
  ASSERT_FALSE(mismatch.has_value());
  ASSERT_TRUE(mismatch.error().is_server_error());
  EXPECT_EQ(mismatch.error().server()->status_code, 412);
  EXPECT_EQ(only_request("GetObject").header("If-Match"), "\"other-etag\"");

  // The log now holds the earlier GetObject as well, so this case checks the error alone and does
  // not call only_request.
  auto missing = get(std::nullopt, "v1", std::nullopt, std::nullopt, std::nullopt, "missing");
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().is_server_error());
  EXPECT_EQ(missing.error().server()->status_code, 404);
}

// A customer key must accompany each read, since the service needs it to decrypt. The other kinds
// of encryption are settings for writing, so a read that is handed one has to drop it and still
// succeed.
TEST_F(YorvBackendReadsTest, ReadsPresentOnlyACustomerKey) {
  const SSEType::CustomerKey key = test_customer_key();
  WriteParameters encrypted;
  encrypted.sse = key;
  put("secret.bin", "hidden", encrypted);

  auto reply = get(std::nullopt, std::nullopt, std::nullopt, std::nullopt, key, "secret.bin");
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(run(read_all(reply->body)), "hidden");
  LoggedRequest request = only_request("GetObject");
  EXPECT_EQ(request.header("x-yorv-server-side-encryption-customer-algorithm"), "AES256");
  EXPECT_EQ(request.header("x-yorv-server-side-encryption-customer-key"), key.key);
  EXPECT_EQ(request.header("x-yorv-server-side-encryption-customer-key-md5"), key.key_md5);

  auto head = run(backend_->head_object(std::string(kBucket), "secret.bin", std::nullopt, key));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  // The GetObject from above is still in the log; only_request picks by operation name, so it does
  // not get in the way.
  EXPECT_EQ(only_request("HeadObject").header("x-yorv-server-side-encryption-customer-key"),
            key.key);

  // Reads the unencrypted data.bin with a KMS key and then with service-managed encryption. The
  // loop over the log covers the get and the head of each round together.
  for (const SSEType& other :
       {SSEType(SSEType::KmsKey{"kms-id"}), SSEType(SSEType::ServiceManaged{})}) {
    clear_log();
    auto plain = get(std::nullopt, std::nullopt, std::nullopt, std::nullopt, other);
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    EXPECT_EQ(run(read_all(plain->body)), kData);
    auto plain_head =
        run(backend_->head_object(std::string(kBucket), "data.bin", std::nullopt, other));
    ASSERT_TRUE(plain_head.has_value()) << plain_head.error().to_string();
    for (const LoggedRequest& request : logged_requests()) {
      EXPECT_FALSE(sends_encryption_headers(request)) << request.operation;
    }
  }
}

// The body is longer than the limiter's 4, and the fake clock lets the waits pass at once. A count
// above zero proves that the limiter was asked, while the exact number of reads is left open.
TEST_F(YorvBackendReadsTest, OnlyThePublicServiceLimiterPacesTheBody) {
  auto clock = std::make_shared<CountingClock>();
  auto limiter = std::make_shared<yorv_sdk::RateLimiter>(4, 4, clock);
  auto paced =
      get(std::nullopt, std::nullopt, std::nullopt, RateLimiter(uni_client::YorvLimiter{limiter}));
  ASSERT_TRUE(paced.has_value()) << paced.error().to_string();
  EXPECT_EQ(run(read_all(paced->body)), kData);
  EXPECT_GT(clock->reads(), 0);

  // These limiters belong to other backends. Each is built with zeros, and the body must still
  // arrive whole, so being given one must neither fail the get nor cut it short.
  const std::vector<RateLimiter> foreign = {
      uni_client::DrellLimiter{std::make_shared<uni_client::DrellRateLimiter>(0, 0)},
      uni_client::QorvelYorvLimiter{std::make_shared<uni_client::QorvelYorvRateLimiter>(0, 0)}};
  for (const RateLimiter& limiter : foreign) {
    auto unpaced = get(std::nullopt, std::nullopt, std::nullopt, limiter);
    ASSERT_TRUE(unpaced.has_value()) << unpaced.error().to_string();
    EXPECT_EQ(run(read_all(unpaced->body)), kData);
  }
}

TEST_F(YorvBackendReadsTest, UploadedPartsAreReadByUploadIdAndPartNumber) {
  auto created =
      run(backend_->create_multipart_upload(std::string(kBucket), "parts.bin", {}, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const std::string upload_id = created->first;
  // Two parts of different content are uploaded, so that a reply with the wrong part would show in
  // the body.
  for (std::int64_t number : {1, 2}) {
    auto part = run(backend_->upload_part_from_buffer(
        std::string(kBucket), "parts.bin", upload_id, number,
        chunks({number == 1 ? "first-part" : "second-part"}), -1, std::nullopt, std::nullopt));
    ASSERT_TRUE(part.has_value()) << part.error().to_string();
  }
  clear_log();

  // The range applies within the part, not within the finished object: bytes 0-5 of
  // \"second-part\" are the six letters \"second\". The upload is never completed, and the read
  // goes out as a GetObject told apart by its two query values.
  auto reply = run(backend_->get_uploaded_part(std::string(kBucket), "parts.bin", upload_id, 2,
                                               "bytes=0-5", std::nullopt, std::nullopt));
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(run(read_all(reply->body)), "second");
  EXPECT_EQ(reply->result.size, 6);
  LoggedRequest request = only_request("GetObject");
  EXPECT_EQ(request.query_value("uploadId"), upload_id);
  EXPECT_EQ(request.query_value("partNumber"), "2");
  EXPECT_EQ(request.header("Range"), "bytes=0-5");

  // Part number 0 is not sent at all (the shared checks never pass it).
  clear_log();
  // Calls the do_ method directly, because the checked entry point would stop a part number of 0.
  // Its result is ignored: the logged request is what matters.
  run(backend_->do_get_uploaded_part(std::string(kBucket), "parts.bin", upload_id, 0, std::nullopt,
                                     std::nullopt, std::nullopt));
  std::vector<LoggedRequest> requests = logged_requests();
  // Asserted rather than expected, since front() on an empty vector would be undefined.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().query_value("uploadId"), upload_id);
  EXPECT_FALSE(requests.front().query_value("partNumber").has_value());
}

// Stores an object with every setting the head is to report, then compares field by field. The
// empty version id must be left out of the query, as for a get.
TEST_F(YorvBackendReadsTest, HeadBuildsTheObjectFromTheAnswerAndTheRequestsNames) {
  WriteParameters parameters;
  parameters.content_type = "text/plain";
  parameters.storage_class = "IA";
  parameters.website_redirect_location = "/elsewhere";
  MetaParameters meta;
  meta.cache_control = "no-cache";
  meta.content_disposition = "attachment; filename=\"a b.txt\"";
  meta.content_encoding = "identity";
  meta.content_language = "en";
  meta.expires = platform::SystemTime(std::chrono::seconds(1893553445));
  meta.user_meta = {{"color", "blue"}, {"size", "xl"}};
  put("described.txt", "payload", parameters, meta);

  auto head = run(backend_->head_object(std::string(kBucket), "described.txt", "", std::nullopt));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  const YorvObject& object = head->first;
  EXPECT_EQ(object.bucket, kBucket);
  EXPECT_EQ(object.key, "described.txt");
  EXPECT_EQ(object.size, 7);
  EXPECT_EQ(object.etag, head->second.headers.at("etag"));
  EXPECT_EQ(object.crc64, platform::crc64(0, "payload"));
  EXPECT_TRUE(object.last_modified.has_value());
  EXPECT_EQ(object.object_type, "Normal");
  EXPECT_EQ(object.storage_class, yorv_sdk::StorageClassType::Ia);
  EXPECT_EQ(object.website_redirect_location, "/elsewhere");
  // The content type was given among the write parameters, but a head reports it as part of the
  // metadata. The expected value is therefore the metadata as put plus that one field, compared as
  // a whole.
  MetaParameters expected_meta = meta;
  expected_meta.content_type = "text/plain";
  EXPECT_EQ(object.meta_parameters, expected_meta);
  EXPECT_FALSE(only_request("HeadObject").query_value("versionId").has_value());
}

TEST_F(YorvBackendReadsTest, HeadWithoutLengthChecksumOrKnownClassGivesTheDefaults) {
  // Changes the answer to the head request: three headers are removed and the storage class
  // becomes a name the SDK does not know.
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "HeadObject", "drop_headers": ["Content-Length", "x-yorv-hash-crc64ecma",
          "Last-Modified"], "set_headers": {"x-yorv-storage-class": "MOON"}})"));
  auto head =
      run(backend_->head_object(std::string(kBucket), "data.bin", std::nullopt, std::nullopt));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  // The fallbacks differ by field: 0 for the checksum, no value for the class and the date, and -1
  // for the size. The -1 keeps an unknown length apart from an empty object, whose size is 0.
  EXPECT_EQ(head->first.crc64, 0u);
  EXPECT_FALSE(head->first.storage_class.has_value());
  EXPECT_FALSE(head->first.last_modified.has_value());
  EXPECT_EQ(head->second.headers.count("content-length"), 0u);
  EXPECT_EQ(head->first.size, -1);
}

TEST_F(YorvBackendReadsTest, FileStatusPassesTheChecksumTextsOn) {
  auto status = run(backend_->get_file_status(std::string(kBucket), "data.bin"));
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(status->first.key, "data.bin");
  EXPECT_EQ(status->first.size, 10);
  // Here the checksums are decimal texts, unlike the number a get or head returns, so the expected
  // values go through to_string.
  EXPECT_EQ(status->first.crc64, std::to_string(platform::crc64(0, kData)));
  EXPECT_EQ(status->first.crc32, std::to_string(platform::crc32(0, kData)));
  EXPECT_FALSE(status->first.etag.empty());
  EXPECT_EQ(status->first.object_type, "Normal");
  EXPECT_TRUE(status->first.last_modified.has_value());
  EXPECT_EQ(status->second.status_code, 200);
  // The SDK asks for the bucket's type first, then for the status.
  EXPECT_EQ(logged_operations(), (std::vector<std::string>{"HeadBucket", "GetFileStatus"}));
  EXPECT_EQ(status->second.request_id, only_request("GetFileStatus").request_id);
}

TEST_F(YorvBackendReadsTest, TagsBecomeAMap) {
  // An object without tags is a success with an empty map, not an error.
  auto none = run(backend_->get_object_tags(std::string(kBucket), "data.bin"));
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->first.empty());

  ASSERT_TRUE(
      run(backend_->put_object_tags(std::string(kBucket), "data.bin", {{"a", "1"}, {"b", "2"}}))
          .has_value());
  // The first get_object_tags call above is in the log too; without this, only_request would face
  // two GetObjectTagging requests.
  clear_log();
  auto tags = run(backend_->get_object_tags(std::string(kBucket), "data.bin"));
  ASSERT_TRUE(tags.has_value()) << tags.error().to_string();
  EXPECT_EQ(tags->first, (StringMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(only_request("GetObjectTagging").query_value("versionId").has_value());
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_yorv::testing
