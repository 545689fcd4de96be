#pragma once
// The failure a copy answer stands for when its status said success but its
// body named no etag: single copies and part copies alike.
#include "yorv_sdk/records/common_records.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk::internal {

// The server error the body describes, with the answer's status, request id
// and headers. A body that describes none (no "Message") is told as what it
// is: the answer to `request` (its call, bucket, key and part) named no etag.
YorvError copy_answer_failure(TempCopyResult result, const HttpRequest& request,
                              RequestInfo request_info);

}  // namespace yorv_sdk::internal
