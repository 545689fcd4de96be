/*
 * Starts the calls that fetch an object or just its headers. Both functions return do_request's
 * awaitable without waiting on it, and differ in the input and output types they pass.
 */
#include "yorv_sdk/object/get_ops.h"

#include "yorv_sdk/request/attempt.h"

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
