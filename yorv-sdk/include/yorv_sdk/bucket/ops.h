#pragma once
// The bucket operations of the SDK client. Each runs the attempt loop
// (attempt.h) once; the client and the input must stay alive until the
// returned operation completes.
#include <functional>

#include "platform/runtime/async.h"
#include "platform/text/time.h"
#include "yorv_sdk/bucket/records.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"

namespace yorv_sdk {

asio::awaitable<Result<HeadBucketOutput>> head_bucket(const YorvClientImpl& client,
                                                      const HeadBucketInput& input);
asio::awaitable<Result<ListBucketsOutput>> list_buckets(const YorvClientImpl& client,
                                                        const ListBucketsInput& input);
asio::awaitable<Result<CreateBucketOutput>> create_bucket(const YorvClientImpl& client,
                                                          const CreateBucketInput& input);
asio::awaitable<Result<DeleteBucketOutput>> delete_bucket(const YorvClientImpl& client,
                                                          const DeleteBucketInput& input);

// The bucket's type and the rest of its head answer, from the client's
// cache when an answer there has not expired, else from one HeadBucket
// that is then cached for 600 + 60·r seconds (r uniform in 0..4). The
// name is checked as given, untrimmed, whatever the custom-domain setting.
// Errors are not cached.
//
// At most one HeadBucket per bucket is in flight: concurrent misses of one
// bucket wait for it and then read its answer (or, after a failure, try
// again themselves). No lock is held while a request runs, so lookups of
// other buckets, hits and misses alike, never wait for it. A caller
// cancelled while it waits gets the cancelled error (cancelled.h).
asio::awaitable<Result<GetBucketTypeOutput>> get_bucket_type(const YorvClientImpl& client,
                                                             const GetBucketTypeInput& input);
// The same with the UTC clock given (tests).
asio::awaitable<Result<GetBucketTypeOutput>> get_bucket_type_with_clock(
    const YorvClientImpl& client, const GetBucketTypeInput& input,
    std::function<platform::SystemTime()> now);

}  // namespace yorv_sdk
