// The multipart operations that open, close and list uploads.
#include "yorv_sdk/multipart/ops.h"

#include "yorv_sdk/request/attempt.h"

namespace yorv_sdk {

// This is a plain function that returns the awaitable of do_request. It takes client and input by
// reference, so the caller should keep both alive until the awaited result is there.
asio::awaitable<Result<CreateMultipartUploadOutput>> create_multipart_upload(
    const YorvClientImpl& client, const CreateMultipartUploadInput& input) {
  return do_request<CreateMultipartUploadOutput>(client, input);
}

asio::awaitable<Result<CompleteMultipartUploadOutput>> complete_multipart_upload(
    const YorvClientImpl& client, const CompleteMultipartUploadInput& input) {
  return do_request<CompleteMultipartUploadOutput>(client, input);
}

asio::awaitable<Result<AbortMultipartUploadOutput>> abort_multipart_upload(
    const YorvClientImpl& client, const AbortMultipartUploadInput& input) {
  return do_request<AbortMultipartUploadOutput>(client, input);
}

// The output type given to do_request selects how the response is read, here the JSON decoding of
// ListMultipartUploadsOutput.
asio::awaitable<Result<ListMultipartUploadsOutput>> list_multipart_uploads(
    const YorvClientImpl& client, const ListMultipartUploadsInput& input) {
  return do_request<ListMultipartUploadsOutput>(client, input);
}

}  // namespace yorv_sdk
