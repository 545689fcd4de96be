// The storage-client interface's shared parts: the checks of
// get_uploaded_part, the refusal messages and the choice of rate limiter.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/core_test_support.h"
#include "yorvnativeclient_core/backend/uni_client.h"

namespace yorvnativeclient_core::uni_client {
namespace {

using testing::run;
using testing::test_runtime;

// A backend that refuses everything except the read of an uploaded part,
// which it records.
class PartReader final : public UniClient {
 public:
  // The arguments as the read received them. The first three members are all strings, so swapping
  // two of them would still compile; the test that passes every argument tells them apart by
  // giving each a different value.
  struct Call {
    std::string bucket, key, upload_id;
    std::int64_t part_number = 0;
    std::optional<std::string> range;
    bool limited = false;
    std::optional<SSEType> sse;
  };
  // Mutable because the read that fills it is a const method. It stays empty until that read runs,
  // and this is how a test tells that an argument check refused the call first.
  mutable std::optional<Call> call;

  // Tests reach this through get_uploaded_part, which checks the upload id and part number first
  // and calls here only when both pass. The parameters are taken by value, so the coroutine's
  // frame owns them for as long as it runs.
  Future<GetObjectReply> do_get_uploaded_part(std::string bucket, std::string key,
                                              std::string upload_id, std::int64_t part_number,
                                              std::optional<std::string> range,
                                              std::optional<RateLimiter> rate_limiter,
                                              std::optional<SSEType> sse) const override {
    // Only the presence of a limiter is kept. A limiter of another backend would be recorded as
    // false too, because yorv_limiter gives null for it.
    call = Call{bucket, key, upload_id, part_number, range, yorv_limiter(rate_limiter) != nullptr,
                sse};
    // Fixed values that the caller can recognise: a size of 10 and the request id "r" coming back
    // show that the reply went through get_uploaded_part unchanged.
    GetObjectReply reply;
    reply.result.size = 10;
    reply.response.request_id = "r";
    co_return std::move(reply);
  }

// Defines an override that does nothing but fail. #name turns the method's name into text, so
// get_bucket_quota fails with "get_bucket_quota not supported for yorv client". The parameter
// types come last because __VA_ARGS__ takes in their commas; a result type with a comma outside
// parentheses would be split into two macro arguments.
#define REFUSE(name, result, ...)                                          \
  Future<result> name(__VA_ARGS__) const override {                        \
    co_return std::unexpected(unsupported_operation(#name, kYorvBackend)); \
  }
  using S = std::string;
  using OS = std::optional<std::string>;
  using OL = std::optional<RateLimiter>;
  using OSse = std::optional<SSEType>;
  using OMeta = std::optional<MetaParameters>;
  // Since each line expands to an override, the compiler rejects it once its parameter types no
  // longer match a virtual method of UniClient. The tests also create PartReader objects, so a
  // pure virtual method left out here would stop the build.
  REFUSE(create_bucket, ResponseInfo, S, S)
  REFUSE(delete_bucket, ResponseInfo, S)
  REFUSE(head_bucket, WithResponse<YorvBucket>, S)
  REFUSE(get_bucket_type, WithResponse<yorv_sdk::BucketType>, S)
  REFUSE(get_bucket_quota, WithResponse<BucketQuota>, S)
  REFUSE(list_buckets, WithResponse<std::vector<YorvBucket>>, OS, OS)
  REFUSE(list_namespaces, WithResponse<NamespaceList>, S, std::int64_t, S, S, S)
  REFUSE(list_objects, WithResponse<ObjectList>, S, S, std::int64_t, S, S, S)
  REFUSE(list_versions, WithResponse<VersionList>, S, S, std::int64_t, S, S, S)
  REFUSE(head_object, WithResponse<YorvObject>, S, S, OS, OSse)
  REFUSE(get_file_status, WithResponse<FileStatus>, S, S)
  REFUSE(delete_object, ResponseInfo, S, S, OS, OS, bool)
  REFUSE(delete_multi_objects, ResponseInfo, S, std::vector<S>)
  REFUSE(get_object, GetObjectReply, S, S, OS, OS, OS, OL, OSse)
  REFUSE(put_object_from_buffer, WithResponse<PutResult>, S, S, std::optional<ChunkSequence>,
         std::int64_t, WriteParameters, OMeta, OL, std::optional<std::uint64_t>)
  REFUSE(put_object_from_stream, WithResponse<PutResult>, S, S, std::optional<ByteStream>,
         std::int64_t, WriteParameters, OMeta, OL)
  REFUSE(put_object_from_file, WithResponse<PutResult>, S, S, S, std::int64_t, OS, WriteParameters,
         OMeta, OL)
  REFUSE(append_object_from_file, WithResponse<AppendResult>, S, S, S, std::int64_t,
         std::optional<std::int64_t>, std::optional<std::uint64_t>, WriteParameters, OL)
  REFUSE(append_object_from_buffer, WithResponse<AppendResult>, S, S, std::optional<ChunkSequence>,
         std::int64_t, std::optional<std::int64_t>, std::optional<std::uint64_t>, WriteParameters,
         OL)
  REFUSE(rename_object, ResponseInfo, S, S, S, bool, bool)
  REFUSE(rename_folder, ResponseInfo, S, S, S, bool, bool)
  REFUSE(copy_object, WithResponse<CopyResult>, S, S, S, S, OS, OS, WriteParameters, OMeta, OSse)
  REFUSE(set_object_meta, ResponseInfo, S, S, OS, MetaParameters)
  REFUSE(create_multipart_upload, WithResponse<std::string>, S, S, WriteParameters, OMeta)
  REFUSE(upload_part_from_buffer, WithResponse<UploadPartResult>, S, S, S, std::int64_t,
         std::optional<ChunkSequence>, std::int64_t, OL, OSse, std::optional<std::uint64_t>)
  REFUSE(upload_part_from_stream, WithResponse<UploadPartResult>, S, S, S, std::int64_t,
         std::optional<ByteStream>, std::int64_t, OL, OSse)
  REFUSE(upload_part_from_file, WithResponse<UploadPartResult>, S, S, S, std::int64_t, S,
         std::int64_t, OS, OL, OSse)
  REFUSE(upload_part_copy, WithResponse<UploadPartCopyResult>, S, S, S, S, S, std::int64_t, OS, OS,
         OSse, OSse)
  REFUSE(complete_multipart_upload, WithResponse<CompleteUploadResult>, S, S, S,
         std::vector<CompletedPart>, bool, OS)
  REFUSE(abort_multipart_upload, ResponseInfo, S, S, S)
  REFUSE(list_multipart_uploads, WithResponse<MultipartUploadList>, S, S, S, S, std::int64_t)
  REFUSE(put_object_tags, ResponseInfo, S, S, StringMap)
  REFUSE(get_object_tags, WithResponse<StringMap>, S, S)
  REFUSE(delete_object_tags, ResponseInfo, S, S)
  REFUSE(pre_signed_url, SignedUrl, S, S, S, std::int64_t, StringMap, StringMap, S,
         std::optional<bool>, bool)
  REFUSE(refresh_credential, void, S, S, OS)
#undef REFUSE

  asio::awaitable<void> shutdown() const override {
    // The co_return makes this function a coroutine. With an empty body it would be a plain
    // function that ends without returning its awaitable.
    co_return;
  }
  std::string_view folder_key() const noexcept override {
    return kYorvFolderKey;
  }
  std::uint8_t cloud_type() const noexcept override {
    return kCloudTypeYorv;
  }
};

// Each case must fail with the exact client error and leave the backend's record empty, which
// shows that the check ran before the backend's read.
TEST(GetUploadedPart, RefusesBadArgumentsBeforeAnyRequest) {
  auto runtime = test_runtime(1);
  struct Case {
    std::string upload_id;
    std::int64_t part_number;
    std::string message;
  };
  // Zero is refused with the same text as a negative number, so 1 is the lowest part number
  // accepted; the next test reads part 1 successfully.
  const Case cases[] = {
      {"", -1, "get_uploaded_part::upload_id is empty"},  // the upload id is checked first
      {"", 1, "get_uploaded_part::upload_id is empty"},
      {"u", 0, "get_uploaded_part::part_number is less than 0"},
      {"u", -5, "get_uploaded_part::part_number is less than 0"},
  };
  for (const Case& c : cases) {
    // A new backend for each case, so that an empty record speaks for this case alone.
    auto backend = std::make_shared<PartReader>();
    auto reply =
        run(*runtime, backend->get_uploaded_part("b", "k", c.upload_id, c.part_number, std::nullopt,
                                                 std::nullopt, std::nullopt));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), yorv_sdk::YorvError::client_error(c.message));
    EXPECT_FALSE(backend->call.has_value()) << c.message;
  }
}

// Follows one valid call in both directions: the arguments down to the backend's read, and the
// reply back up to the caller.
TEST(GetUploadedPart, PassesEveryArgumentToTheBackendsRead) {
  auto runtime = test_runtime(1);
  auto backend = std::make_shared<PartReader>();
  // It has to be the yorv alternative, since PartReader looks the limiter up with yorv_limiter. A
  // DrellLimiter here would leave `limited` false.
  RateLimiter limiter = YorvLimiter{std::make_shared<yorv_sdk::RateLimiter>(1000, 1000)};
  auto reply = run(*runtime, backend->get_uploaded_part("bkt", "key", "up-1", 1, "bytes=0-9",
                                                        limiter, SSEType::KmsKey{"kid"}));
  // An ASSERT rather than an EXPECT, because reading the value of a failed result below would be
  // undefined behaviour.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->result.size, 10);
  EXPECT_EQ(reply->response.request_id, "r");
  ASSERT_TRUE(backend->call.has_value());
  EXPECT_EQ(backend->call->bucket, "bkt");
  EXPECT_EQ(backend->call->key, "key");
  EXPECT_EQ(backend->call->upload_id, "up-1");
  EXPECT_EQ(backend->call->part_number, 1);
  EXPECT_EQ(backend->call->range, "bytes=0-9");
  EXPECT_TRUE(backend->call->limited);
  EXPECT_EQ(backend->call->sse, SSEType(SSEType::KmsKey{"kid"}));
}

// Pins the two message forms. A refused operation reads "name not supported for backend client";
// refused arguments read "name::arguments is not supported for backend client".
TEST(Refusals, MessagesNameOperationArgumentsAndBackend) {
  struct Case {
    yorv_sdk::YorvError error;
    std::string message;
  };
  // Several arguments are joined with "|" in the order given: forbid_overwrite, if_match and sse
  // become "forbid_overwrite|if_match|sse". A single argument gets no separator.
  const Case cases[] = {
      {unsupported_operation("get_bucket_quota", kYorvBackend),
       "get_bucket_quota not supported for yorv client"},
      {unsupported_operation("list_namespaces", kQorvelYorvBackend),
       "list_namespaces not supported for qorvel_yorv client"},
      {unsupported_arguments("append_object_from_file", {"sse"}, kYorvBackend),
       "append_object_from_file::sse is not supported for yorv client"},
      {unsupported_arguments("put_object_from_buffer", {"forbid_overwrite", "if_match", "sse"},
                             kDrellBackend),
       "put_object_from_buffer::forbid_overwrite|if_match|sse is not supported for drell client"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, yorv_sdk::YorvError::client_error(c.message));
}

// Here the message comes out of an awaited call instead of straight from unsupported_operation, so
// it also covers the method name that REFUSE puts in.
TEST(Refusals, ARefusedOperationFailsWithItsMessage) {
  auto runtime = test_runtime(1);
  auto backend = std::make_shared<PartReader>();
  auto quota = run(*runtime, backend->get_bucket_quota("b"));
  ASSERT_FALSE(quota.has_value());
  EXPECT_EQ(quota.error().message(), "get_bucket_quota not supported for yorv client");
  EXPECT_EQ(backend->folder_key(), "x-yorv-directory");
  EXPECT_EQ(backend->cloud_type(), 0);
}

// Each accessor returns the limiter when the optional holds its own backend's alternative. It
// returns null for another backend's alternative, and yorv_limiter is also checked with an empty
// optional, so a caller needs just one null check.
TEST(UniRateLimiter, EachBackendSeesOnlyItsOwnAlternative) {
  // The shared pointers are kept so that the comparisons below are by address: an accessor must
  // hand back this very limiter, not an equal one.
  auto yorv = std::make_shared<yorv_sdk::RateLimiter>(100, 100);
  auto drell = std::make_shared<DrellRateLimiter>(0, 0);
  auto qorvel = std::make_shared<QorvelYorvRateLimiter>(0, 0);
  const std::optional<RateLimiter> none;
  const std::optional<RateLimiter> as_yorv = RateLimiter(YorvLimiter{yorv});
  const std::optional<RateLimiter> as_drell = RateLimiter(DrellLimiter{drell});
  const std::optional<RateLimiter> as_qorvel = RateLimiter(QorvelYorvLimiter{qorvel});

  EXPECT_EQ(yorv_limiter(as_yorv), yorv);
  EXPECT_EQ(yorv_limiter(as_drell), nullptr);
  EXPECT_EQ(yorv_limiter(as_qorvel), nullptr);
  EXPECT_EQ(yorv_limiter(none), nullptr);
  EXPECT_EQ(drell_limiter(as_drell), drell);
  EXPECT_EQ(drell_limiter(as_yorv), nullptr);
  EXPECT_EQ(qorvel_yorv_limiter(as_qorvel), qorvel);
  EXPECT_EQ(qorvel_yorv_limiter(as_drell), nullptr);

  // Copies share the one limiter.
  const std::optional<RateLimiter> copy = as_yorv;
  // Copying the optional copies the shared pointer inside it and not the limiter, so requests that
  // are given copies still draw on one common budget.
  EXPECT_EQ(yorv_limiter(copy).get(), yorv.get());
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client
