#pragma once
// Whole-object uploads from a caller's stream, from memory and from a local
// file. Each is the attempt loop and nothing more; the attempt computes the
// CRC-64 of the bytes it sends (with CRC checking on) and the parse compares
// it with the service's.
//
// Retries: a stream put is never retried (its body is gone once sent); the
// buffer and file puts resend their whole body on 408, 429, 5xx and
// transport failures. A CRC-64 mismatch is never retried.
//
// The input is borrowed: it must stay alive and unchanged until the
// returned operation completes or is dropped.
#include "platform/runtime/async.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/object/put_records.h"

namespace yorv_sdk {

// Takes the stream out of the input's cell: a second call with the same
// input sends no body.
asio::awaitable<Result<PutObjectOutput>> put_object(const YorvClientImpl& client,
                                                    const PutObjectInput& input);

asio::awaitable<Result<PutObjectOutput>> put_object_from_buffer(
    const YorvClientImpl& client, const PutObjectFromBufferInput& input);

// Every attempt opens the file again and sends it from its first byte.
asio::awaitable<Result<PutObjectOutput>> put_object_from_file(const YorvClientImpl& client,
                                                              const PutObjectFromFileInput& input);

}  // namespace yorv_sdk
