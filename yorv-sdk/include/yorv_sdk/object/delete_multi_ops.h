#pragma once
// Deleting many keys of one bucket with one request.
#include "platform/runtime/async.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/object/delete_multi_records.h"

namespace yorv_sdk {

// One request through the attempt loop; every retry sends the same body.
// Keys the service failed to delete come back in the output's `error`
// list: the caller must read it. The client and the input must outlive
// the returned operation.
asio::awaitable<Result<DeleteMultiObjectsOutput>> delete_multi_objects(
    const YorvClientImpl& client, const DeleteMultiObjectsInput& input);

}  // namespace yorv_sdk
