/*
 * Gives each step of a multipart upload a free function that hands the client and a typed input to
 * the shared request runner, with the output type as template argument. No state is kept here
 * between calls, so the caller carries the upload id from the create step into the part, complete
 * and abort inputs. Nothing here copies the two reference arguments, so keep both alive until the
 * returned awaitable has finished.
 */
#include "qorvel_yorv_sdk/multipart/ops.h"

#include "qorvel_yorv_sdk/request/attempt.h"

namespace qorvel_yorv_sdk {

asio::awaitable<Result<CreateMultipartUploadOutput>> create_multipart_upload(
    const YorvClientImpl& client, const CreateMultipartUploadInput& input) {
  return do_request<CreateMultipartUploadOutput>(client, input);
}

asio::awaitable<Result<UploadPartOutput>> upload_part(const YorvClientImpl& client,
                                                      const UploadPartInput& input) {
  return do_request<UploadPartOutput>(client, input);
}

asio::awaitable<Result<UploadPartOutput>> upload_part_from_buffer(
    const YorvClientImpl& client, const UploadPartFromBufferInput& input) {
  return do_request<UploadPartOutput>(client, input);
}

asio::awaitable<Result<UploadPartOutput>> upload_part_from_file(
    const YorvClientImpl& client, const UploadPartFromFileInput& input) {
  // This input builds its request in trans_async, which has to wait for the file to open; the
  // other inputs have a plain trans.
  return do_request_async<UploadPartOutput>(client, input);
}

asio::awaitable<Result<UploadPartCopyOutput>> upload_part_copy(const YorvClientImpl& client,
                                                               const UploadPartCopyInput& input) {
  return do_request<UploadPartCopyOutput>(client, input);
}

asio::awaitable<Result<CompleteMultipartUploadOutput>> complete_multipart_upload(
    const YorvClientImpl& client, const CompleteMultipartUploadInput& input) {
  return do_request<CompleteMultipartUploadOutput>(client, input);
}

asio::awaitable<Result<AbortMultipartUploadOutput>> abort_multipart_upload(
    const YorvClientImpl& client, const AbortMultipartUploadInput& input) {
  return do_request<AbortMultipartUploadOutput>(client, input);
}

asio::awaitable<Result<ListMultipartUploadsOutput>> list_multipart_uploads(
    const YorvClientImpl& client, const ListMultipartUploadsInput& input) {
  return do_request<ListMultipartUploadsOutput>(client, input);
}

}  // namespace qorvel_yorv_sdk
