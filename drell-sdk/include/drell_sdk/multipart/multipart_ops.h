#pragma once
// The operations of a multipart upload: start, part upload, part copy,
// completion and abort.
#include "drell_sdk/client/client.h"
#include "drell_sdk/types/multipart.h"
#include "drell_sdk/types/uploads.h"

namespace drell_sdk::multipart {

using client::Client;
template <class T>
using Future = asio::awaitable<error::Result<T>>;

// Without a content type the path's extension names one (when the client
// does that). Empty path fields of the answer take the request's.
Future<types::InitiateMultipartUploadOutput> initiate_multipart_upload(
    const Client& client, types::InitiateMultipartUploadInput input);
// PUT of one part, "application/octet-stream". The CRC-64 of the bytes
// sent must equal the answer's.
Future<types::UploadPartOutput> upload_part(const Client& client, types::UploadPartInput input);
Future<types::UploadPartCopyOutput> upload_part_copy(const Client& client,
                                                     types::UploadPartCopyInput input);
Future<types::CompleteMultipartUploadOutput> complete_multipart_upload(
    const Client& client, types::CompleteMultipartUploadInput input);
Future<types::AbortMultipartUploadOutput> abort_multipart_upload(
    const Client& client, types::AbortMultipartUploadInput input);

}  // namespace drell_sdk::multipart
