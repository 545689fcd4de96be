#include "yorv_sdk/object/status_ops.h"

#include <utility>

#include "yorv_sdk/request/attempt.h"
#include "yorv_sdk/bucket/ops.h"
#include "yorv_sdk/object/get_ops.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined here, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace yorv_sdk {

GetFileStatusOutput file_status_from_head(HeadObjectOutput head, std::string key) {
  GetFileStatusOutput status;
  status.request_info = std::move(head.request_info);
  status.key = std::move(key);
  status.size = head.content_length;
  status.last_modified = head.last_modified;
  status.crc64 = std::to_string(head.hash_crc64ecma);
  status.etag = std::move(head.etag);
  status.object_type = std::move(head.object_type);
  return status;
}

namespace {

asio::awaitable<Result<GetFileStatusOutput>> look_up_file_status(const YorvClientImpl& client,
                                                                 const GetFileStatusInput& input) {
  // The derived requests carry the caller's host and date, not its extra
  // headers and query parameters.
  GetBucketTypeInput lookup;
  lookup.bucket = input.bucket;
  lookup.generic_input.request_host = input.generic_input.request_host;
  lookup.generic_input.request_date = input.generic_input.request_date;
  Result<GetBucketTypeOutput> bucket_type = co_await get_bucket_type(client, lookup);
  if (!bucket_type) co_return std::unexpected(std::move(bucket_type.error()));
  if (bucket_type->bucket_type != BucketType::Hns) {
    co_return co_await do_request<GetFileStatusOutput>(client, input);
  }
  HeadObjectInput head_input(input.bucket, input.key);
  head_input.generic_input.request_host = input.generic_input.request_host;
  head_input.generic_input.request_date = input.generic_input.request_date;
  Result<HeadObjectOutput> head = co_await head_object(client, head_input);
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return file_status_from_head(std::move(*head), input.key);
}

}  // namespace

asio::awaitable<Result<GetFileStatusOutput>> get_file_status(const YorvClientImpl& client,
                                                             const GetFileStatusInput& input) {
  // Two requests: a cancellation between them unwinds at the second.
  return cancellation_as_error(look_up_file_status(client, input));
}

asio::awaitable<Result<SetObjectMetaOutput>> set_object_meta(const YorvClientImpl& client,
                                                             const SetObjectMetaInput& input) {
  return do_request<SetObjectMetaOutput>(client, input);
}

}  // namespace yorv_sdk
