/*
 * Sends the three kinds of object upload. The stream and buffer inputs take the do_request path,
 * while the file input takes do_request_common, as its request is built asynchronously. None of
 * these functions is itself a coroutine: each returns the awaitable of the shared request path.
 */
#include "yorv_sdk/object/put_ops.h"

#include "yorv_sdk/request/attempt.h"

namespace yorv_sdk {

asio::awaitable<Result<PutObjectOutput>> put_object(const YorvClientImpl& client,
                                                    const PutObjectInput& input) {
  return do_request<PutObjectOutput>(client, input);
}

asio::awaitable<Result<PutObjectOutput>> put_object_from_buffer(
    const YorvClientImpl& client, const PutObjectFromBufferInput& input) {
  return do_request<PutObjectOutput>(client, input);
}

asio::awaitable<Result<PutObjectOutput>> put_object_from_file(const YorvClientImpl& client,
                                                              const PutObjectFromFileInput& input) {
  // The caller's extras reach signing although the file input is
  // translated asynchronously.
  return do_request_common<PutObjectOutput>(client, nullptr, &input, AsyncInputExtras::Applied);
}

}  // namespace yorv_sdk
