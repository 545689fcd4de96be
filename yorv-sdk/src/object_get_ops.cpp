/*
 * Forwards object reads and head requests to the shared do_request template, whose explicit output
 * type argument decides what the awaited Result holds; both calls run as coroutines.
 */
#include "yorv_sdk/object_get_ops.h"

#include "yorv_sdk/attempt.h"

namespace yorv_sdk {

asio::awaitable<Result<GetObjectOutput>> get_object(const YorvClientImpl& client,
                                                    const GetObjectInput& input) {
  return do_request<GetObjectOutput>(client, input);
}

asio::awaitable<Result<HeadObjectOutput>> head_object(const YorvClientImpl& client,
                                                      const HeadObjectInput& input) {
  return do_request<HeadObjectOutput>(client, input);
}

}  // namespace yorv_sdk
