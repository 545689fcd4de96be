#pragma once
// Copy, rename and delete of one object. Each is the attempt loop
// (attempt.h) run once with its input: no request of its own before or
// after. The client and the input must stay alive until the returned
// operation completes.
//
// A copy or a delete is retried like any read; a rename is not idempotent
// and is retried only on answers that say it was not applied (429, 503,
// other 5xx), never after a transport failure or a 408.
#include "platform/runtime/async.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/object/copy_records.h"

namespace yorv_sdk {

// Only the target bucket and key are checked before the first attempt; the
// source is checked by each attempt's translation.
asio::awaitable<Result<CopyObjectOutput>> copy_object(const YorvClientImpl& client,
                                                      const CopyObjectInput& input);
asio::awaitable<Result<RenameObjectOutput>> rename_object(const YorvClientImpl& client,
                                                          const RenameObjectInput& input);
asio::awaitable<Result<DeleteObjectOutput>> delete_object(const YorvClientImpl& client,
                                                          const DeleteObjectInput& input);

}  // namespace yorv_sdk
