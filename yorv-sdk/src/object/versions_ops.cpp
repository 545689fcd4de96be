/*
 * Sends a version listing through do_request, with ListObjectVersionsOutput as the type that
 * parses the reply.
 */
#include "yorv_sdk/object/versions_ops.h"

#include "yorv_sdk/request/attempt.h"

namespace yorv_sdk {

asio::awaitable<Result<ListObjectVersionsOutput>> list_object_versions(
    const YorvClientImpl& client, const ListObjectVersionsInput& input) {
  return do_request<ListObjectVersionsOutput>(client, input);
}

}  // namespace yorv_sdk
