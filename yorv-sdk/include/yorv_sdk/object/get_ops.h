#pragma once
// Reading an object and its metadata. Each operation is the attempt loop
// and nothing more: the input's check, one fresh translation per attempt,
// the response check and parse, the log line and the retry rule of the
// ordinary class (408, 429, 5xx and transport failures are retried).
//
// The input is borrowed: it must stay alive and unchanged until the
// returned operation completes or is dropped.
#include "platform/runtime/async.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/object/get_records.h"

namespace yorv_sdk {

// The output holds the live body: its attempt (and log line) covers the
// response head only; the length and CRC-64 checks run while the caller
// reads the body.
asio::awaitable<Result<GetObjectOutput>> get_object(const YorvClientImpl& client,
                                                    const GetObjectInput& input);

asio::awaitable<Result<HeadObjectOutput>> head_object(const YorvClientImpl& client,
                                                      const HeadObjectInput& input);

}  // namespace yorv_sdk
