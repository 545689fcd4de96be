/*
 * Runs a multipart upload step by step as coroutines on a borrowed client. The upload id returned
 * by create_multipart_upload goes into the part, complete and abort inputs. The caller collects
 * each part's number and ETag into the PartInfo list that completes the upload.
 */
#pragma once
// The multipart operations of a client. The input is borrowed: it must
// outlive the call.
#include "platform/runtime/async.h"
#include "qorvel_yorv_sdk/client/client.h"
#include "qorvel_yorv_sdk/multipart/records.h"

namespace qorvel_yorv_sdk {

asio::awaitable<Result<CreateMultipartUploadOutput>> create_multipart_upload(
    const YorvClientImpl& client, const CreateMultipartUploadInput& input);
// A part from a stream: sent once, never repeated.
asio::awaitable<Result<UploadPartOutput>> upload_part(const YorvClientImpl& client,
                                                      const UploadPartInput& input);
asio::awaitable<Result<UploadPartOutput>> upload_part_from_buffer(
    const YorvClientImpl& client, const UploadPartFromBufferInput& input);
// Offset 100 with part_size 50 covers bytes 100 to 149; the defaults, 0 and -1, cover the whole
// file.
asio::awaitable<Result<UploadPartOutput>> upload_part_from_file(
    const YorvClientImpl& client, const UploadPartFromFileInput& input);
// The range is unsigned, so a negative part_size cannot mean "to the end" here.
asio::awaitable<Result<UploadPartCopyOutput>> upload_part_copy(const YorvClientImpl& client,
                                                               const UploadPartCopyInput& input);
// Parts go out in list order, so callers gathering concurrent uploads must order them first.
asio::awaitable<Result<CompleteMultipartUploadOutput>> complete_multipart_upload(
    const YorvClientImpl& client, const CompleteMultipartUploadInput& input);
asio::awaitable<Result<AbortMultipartUploadOutput>> abort_multipart_upload(
    const YorvClientImpl& client, const AbortMultipartUploadInput& input);
// One page.
asio::awaitable<Result<ListMultipartUploadsOutput>> list_multipart_uploads(
    const YorvClientImpl& client, const ListMultipartUploadsInput& input);

}  // namespace qorvel_yorv_sdk
