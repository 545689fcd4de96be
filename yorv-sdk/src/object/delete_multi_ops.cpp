/*
 * Deletes several objects in one request by returning do_request's awaitable for the output type
 * chosen here.
 */
#include "yorv_sdk/object/delete_multi_ops.h"

#include "yorv_sdk/request/attempt.h"

namespace yorv_sdk {

asio::awaitable<Result<DeleteMultiObjectsOutput>> delete_multi_objects(
    const YorvClientImpl& client, const DeleteMultiObjectsInput& input) {
  return do_request<DeleteMultiObjectsOutput>(client, input);
}

}  // namespace yorv_sdk
