#pragma once
// The multipart-upload operations of the SDK client, in the order of a
// write: create, part uploads or part copies, then complete or abort; and
// the listing of uploads still open. Each runs the attempt loop
// (attempt.h) once; the client and the input must stay alive until the
// returned operation completes.
//
// Retries follow the operation names: create, complete and abort are not
// idempotent (no retry after 408 or a transport failure); a part from a
// stream is sent once and never retried; parts from buffers or a file,
// part copies and listings are retried like any idempotent request.
#include "platform/runtime/async.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/multipart/copy_records.h"
#include "yorv_sdk/multipart/create_records.h"
#include "yorv_sdk/multipart/list_records.h"
#include "yorv_sdk/multipart/upload_part_records.h"

namespace yorv_sdk {

asio::awaitable<Result<CreateMultipartUploadOutput>> create_multipart_upload(
    const YorvClientImpl& client, const CreateMultipartUploadInput& input);

// Takes the input's stream out: a second call has no body to send.
asio::awaitable<Result<UploadPartOutput>> upload_part(const YorvClientImpl& client,
                                                      const UploadPartInput& input);
asio::awaitable<Result<UploadPartOutput>> upload_part_from_buffer(
    const YorvClientImpl& client, const UploadPartFromBufferInput& input);
// Opens the file anew for every attempt.
asio::awaitable<Result<UploadPartOutput>> upload_part_from_file(
    const YorvClientImpl& client, const UploadPartFromFileInput& input);

asio::awaitable<Result<UploadPartCopyOutput>> upload_part_copy(const YorvClientImpl& client,
                                                               const UploadPartCopyInput& input);

asio::awaitable<Result<CompleteMultipartUploadOutput>> complete_multipart_upload(
    const YorvClientImpl& client, const CompleteMultipartUploadInput& input);

asio::awaitable<Result<AbortMultipartUploadOutput>> abort_multipart_upload(
    const YorvClientImpl& client, const AbortMultipartUploadInput& input);

// One page; the caller follows the markers.
asio::awaitable<Result<ListMultipartUploadsOutput>> list_multipart_uploads(
    const YorvClientImpl& client, const ListMultipartUploadsInput& input);

}  // namespace yorv_sdk
