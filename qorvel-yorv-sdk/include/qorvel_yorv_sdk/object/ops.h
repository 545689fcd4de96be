#pragma once
// The object operations of a client. Each checks its input once, then runs
// the attempt loop (request/attempt.h) with the input's translation and its
// output's parse. The input is borrowed: it must outlive the call.
#include "platform/runtime/async.h"
#include "qorvel_yorv_sdk/client/client.h"
#include "qorvel_yorv_sdk/object/list_records.h"
#include "qorvel_yorv_sdk/object/meta_records.h"
#include "qorvel_yorv_sdk/object/read_records.h"
#include "qorvel_yorv_sdk/object/write_records.h"

namespace qorvel_yorv_sdk {

// Completes once the response head is parsed; the caller reads the body
// from the output.
asio::awaitable<Result<GetObjectOutput>> get_object(const YorvClientImpl& client,
                                                    const GetObjectInput& input);
asio::awaitable<Result<HeadObjectOutput>> head_object(const YorvClientImpl& client,
                                                      const HeadObjectInput& input);
asio::awaitable<Result<PutObjectOutput>> put_object(const YorvClientImpl& client,
                                                    const PutObjectInput& input);
asio::awaitable<Result<PutObjectOutput>> put_object_from_buffer(const YorvClientImpl& client,
                                                                const PutObjectFromBufferInput& input);
asio::awaitable<Result<PutObjectOutput>> put_object_from_file(const YorvClientImpl& client,
                                                              const PutObjectFromFileInput& input);
asio::awaitable<Result<AppendObjectOutput>> append_object_from_buffer(
    const YorvClientImpl& client, const AppendObjectFromBufferInput& input);
asio::awaitable<Result<AppendObjectOutput>> append_object_from_file(
    const YorvClientImpl& client, const AppendObjectFromFileInput& input);
asio::awaitable<Result<CopyObjectOutput>> copy_object(const YorvClientImpl& client,
                                                      const CopyObjectInput& input);
asio::awaitable<Result<DeleteObjectOutput>> delete_object(const YorvClientImpl& client,
                                                          const DeleteObjectInput& input);
asio::awaitable<Result<GetFileStatusOutput>> get_file_status(const YorvClientImpl& client,
                                                             const GetFileStatusInput& input);
asio::awaitable<Result<SetObjectMetaOutput>> set_object_meta(const YorvClientImpl& client,
                                                             const SetObjectMetaInput& input);
// One page with single_request; otherwise pages are followed and merged
// up to max_keys entries (1000 when below 1).
asio::awaitable<Result<ListObjectsType2Output>> list_objects_type2(
    const YorvClientImpl& client, const ListObjectsType2Input& input);
asio::awaitable<Result<ListObjectVersionsOutput>> list_object_versions(
    const YorvClientImpl& client, const ListObjectVersionsInput& input);

}  // namespace qorvel_yorv_sdk
