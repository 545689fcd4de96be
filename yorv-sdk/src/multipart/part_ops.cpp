// The multipart operations that fill parts: uploads and server-side copies.
#include "yorv_sdk/request/attempt.h"
#include "yorv_sdk/multipart/ops.h"

namespace yorv_sdk {

asio::awaitable<Result<UploadPartOutput>> upload_part(const YorvClientImpl& client,
                                                      const UploadPartInput& input) {
  return do_request<UploadPartOutput>(client, input);
}

// Stream, buffer and file uploads share UploadPartOutput, so the same checksum, part number and
// etag checks apply to all three.
asio::awaitable<Result<UploadPartOutput>> upload_part_from_buffer(
    const YorvClientImpl& client, const UploadPartFromBufferInput& input) {
  return do_request<UploadPartOutput>(client, input);
}

// The file input goes in the last argument, the place for inputs that are translated
// asynchronously. The null stands where a synchronous input would go.
asio::awaitable<Result<UploadPartOutput>> upload_part_from_file(
    const YorvClientImpl& client, const UploadPartFromFileInput& input) {
  return do_request_common<UploadPartOutput>(client, nullptr, &input);
}

asio::awaitable<Result<UploadPartCopyOutput>> upload_part_copy(const YorvClientImpl& client,
                                                               const UploadPartCopyInput& input) {
  return do_request<UploadPartCopyOutput>(client, input);
}

}  // namespace yorv_sdk
