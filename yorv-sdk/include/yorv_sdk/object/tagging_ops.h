#pragma once
// Reading, replacing and deleting the tag set of an object.
#include "platform/runtime/async.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/object/tagging_records.h"

namespace yorv_sdk {

// Each is one request through the attempt loop (a retried replace sends
// the same body). The client and the input must outlive the returned
// operation.
asio::awaitable<Result<GetObjectTaggingOutput>> get_object_tagging(
    const YorvClientImpl& client, const GetObjectTaggingInput& input);
asio::awaitable<Result<PutObjectTaggingOutput>> put_object_tagging(
    const YorvClientImpl& client, const PutObjectTaggingInput& input);
asio::awaitable<Result<DeleteObjectTaggingOutput>> delete_object_tagging(
    const YorvClientImpl& client, const DeleteObjectTaggingInput& input);

}  // namespace yorv_sdk
