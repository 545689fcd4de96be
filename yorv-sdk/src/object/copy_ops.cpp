/*
 * Sends copy, rename and delete calls by handing the client and input to do_request, with the
 * output type as its template argument. These are plain functions, not coroutines: they return
 * do_request's awaitable, and nothing here waits on it.
 */
#include "yorv_sdk/object/copy_ops.h"

#include "yorv_sdk/request/attempt.h"

namespace yorv_sdk {

asio::awaitable<Result<CopyObjectOutput>> copy_object(const YorvClientImpl& client,
                                                      const CopyObjectInput& input) {
  return do_request<CopyObjectOutput>(client, input);
}

asio::awaitable<Result<RenameObjectOutput>> rename_object(const YorvClientImpl& client,
                                                          const RenameObjectInput& input) {
  return do_request<RenameObjectOutput>(client, input);
}

asio::awaitable<Result<DeleteObjectOutput>> delete_object(const YorvClientImpl& client,
                                                          const DeleteObjectInput& input) {
  return do_request<DeleteObjectOutput>(client, input);
}

}  // namespace yorv_sdk
