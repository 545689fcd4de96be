#pragma once
// Listing one page of a bucket's version history.
#include "platform/runtime/async.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/object/versions_records.h"

namespace yorv_sdk {

// One request through the attempt loop; the page is returned as parsed,
// truncated or not. Paging is the caller's: put the page's next markers
// into the next input. The client and the input must outlive the returned
// operation.
asio::awaitable<Result<ListObjectVersionsOutput>> list_object_versions(
    const YorvClientImpl& client, const ListObjectVersionsInput& input);

}  // namespace yorv_sdk
