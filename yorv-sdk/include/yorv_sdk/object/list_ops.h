#pragma once
// Listing the objects of a bucket, one page or several joined into one.
#include <functional>

#include "platform/runtime/async.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/object/list_records.h"

namespace yorv_sdk {

// With `single_request` set: one request through the attempt loop, its page
// returned as parsed, truncated or not.
//
// Otherwise the pages are joined: a copy of the input, whose `max_keys`
// (1000 when 0 or less) is the cap, is sent again and again with the last
// page's continuation token and the cap less the entries counted so far
// (the service's count, or the entries held when they are more) as its
// "max-keys", while the page is truncated and both the entries held and
// the service's count stay below the cap. The joined page keeps the first
// page's fields, adds up "KeyCount" (stopping at the ends of its range),
// appends the entries in order and takes "IsTruncated" and the next token
// of the last page. It also stops, returning what it holds, when a
// truncated page brings no next token or one already asked with: asking
// again would go round the same pages without end. The error of any page
// ends the listing; pages joined before are dropped.
//
// The client and the input must outlive the returned operation.
asio::awaitable<Result<ListObjectsType2Output>> list_objects_type2(
    const YorvClientImpl& client, const ListObjectsType2Input& input);

namespace internal {

// One page of a joined listing: the input as the next request sends it.
using ListPageFetcher = std::function<asio::awaitable<Result<ListObjectsType2Output>>(
    const ListObjectsType2Input& input)>;

// The joining of list_objects_type2 (whatever `single_request` says), each
// page asked of `fetch`, which must outlive the returned operation.
asio::awaitable<Result<ListObjectsType2Output>> join_listing_pages(
    const ListObjectsType2Input& input, const ListPageFetcher& fetch);

}  // namespace internal

}  // namespace yorv_sdk
