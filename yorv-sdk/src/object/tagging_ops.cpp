/*
 * Sends the requests that get, put and delete an object's tags. Each function only picks the
 * output type, whose parse is to read the reply, and returns do_request's awaitable without
 * awaiting it.
 */
#include "yorv_sdk/object/tagging_ops.h"

#include "yorv_sdk/request/attempt.h"

namespace yorv_sdk {

asio::awaitable<Result<GetObjectTaggingOutput>> get_object_tagging(
    const YorvClientImpl& client, const GetObjectTaggingInput& input) {
  return do_request<GetObjectTaggingOutput>(client, input);
}

asio::awaitable<Result<PutObjectTaggingOutput>> put_object_tagging(
    const YorvClientImpl& client, const PutObjectTaggingInput& input) {
  return do_request<PutObjectTaggingOutput>(client, input);
}

asio::awaitable<Result<DeleteObjectTaggingOutput>> delete_object_tagging(
    const YorvClientImpl& client, const DeleteObjectTaggingInput& input) {
  return do_request<DeleteObjectTaggingOutput>(client, input);
}

}  // namespace yorv_sdk
