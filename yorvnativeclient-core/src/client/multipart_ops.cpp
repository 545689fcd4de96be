// Multipart uploads and server-side copies through the core client. Only
// the target bucket and key are recorded; a part copy moves no bytes
// through the client, so it counts no traffic.
#include <fmt/format.h>

#include <utility>

#include "platform/text/time.h"
#include "client/recording.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client {

// Opens an upload. Like the other requests here, it refuses a closed client first, then builds the
// record, then the backend request, and finally awaits the two together through detail::recorded.
Future<WithResponse<std::string>> YorvClient::async_create_multipart_upload(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters) const {
  if (is_closed()) co_return detail::closed_error();
  // The record holds string views into bucket and key, not copies. Both parameters live in this
  // coroutine's frame and must stay unchanged until the recording is done.
  const detail::RequestRecord record{"create_multipart_upload", bucket, key,
                                     platform::unix_millis()};
  // bucket and key are passed without std::move, because the record still views them. The write
  // and meta parameters have no later use here and can be moved.
  auto request = uni_client->create_multipart_upload(bucket, key, std::move(write_parameters),
                                                     std::move(meta_parameters));
  // The recording is finished before the id is checked, so an answer without an upload id is still
  // recorded as a successful request although the caller gets an error.
  auto created = co_await detail::recorded(*this, record, std::move(request));
  // Every later request of the upload is addressed by its id: parts sent
  // under none would go nowhere, and a completion of none would find
  // nothing to commit, so an answer that names no upload is no upload.
  if (created && created->first.empty()) {
    // bucket and key were never moved from, so the message can still name them.
    co_return std::unexpected(common::new_yorv_error(fmt::format(
        "create multipart upload in bucket {} with key {}: the answer named no upload id",
        bucket, key)));
  }
  // A backend failure or a cancelled error also leaves here, unchanged.
  co_return created;
}

// Copies a range of a source object into one part of an open upload. The source names and the
// upload id are not part of the record, so they can be moved into the request.
Future<WithResponse<UploadPartCopyResult>> YorvClient::async_upload_part_copy(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
    std::optional<std::string> copy_source_if_match, std::optional<SSEType> sse,
    std::optional<SSEType> src_sse) const {
  if (is_closed()) co_return detail::closed_error();
  // With written left unset, the request is recorded through record_by_yorv_error and not as a
  // write of some size.
  const detail::RequestRecord record{"upload_part_copy", bucket, key, platform::unix_millis()};
  auto request = uni_client->upload_part_copy(bucket, key, std::move(src_bucket),
                                              std::move(src_key), std::move(upload_id), part_number,
                                              std::move(copy_source_range),
                                              std::move(copy_source_if_match), std::move(sse),
                                              std::move(src_sse));
  // The co_await is needed here: detail::recorded takes the record by reference, so this frame,
  // which owns the record and the strings it views, must outlive the whole operation.
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// Commits the upload from the given parts. The list goes to the backend in the caller's order,
// with no sorting and no check for an empty list at this level.
Future<WithResponse<CompleteUploadResult>> YorvClient::async_complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<CompletedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"complete_multipart_upload", bucket, key,
                                     platform::unix_millis()};
  auto request = uni_client->complete_multipart_upload(bucket, key, std::move(upload_id),
                                                       std::move(parts), forbid_overwrite,
                                                       std::move(if_match));
  // A caller cancelled meanwhile gets the cancelled error even if the backend had already answered
  // with success, so that error does not prove that the upload was left uncommitted.
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// Adds the closed check to async_abort_own_multipart_upload, which does the request and its
// recording.
Future<ResponseInfo> YorvClient::async_abort_multipart_upload(std::string bucket,
                                                              std::string key,
                                                              std::string upload_id) const {
  if (is_closed()) co_return detail::closed_error();
  // Moving bucket and key is fine at this point: no record views them yet, and the called
  // coroutine builds its record from its own parameters.
  co_return co_await async_abort_own_multipart_upload(std::move(bucket), std::move(key),
                                                      std::move(upload_id));
}

// Leaves out the closed check, so an abort can still be sent after the client was closed. The
// backend client must still be present.
Future<ResponseInfo> YorvClient::async_abort_own_multipart_upload(std::string bucket,
                                                                  std::string key,
                                                                  std::string upload_id) const {
  const detail::RequestRecord record{"abort_multipart_upload", bucket, key,
                                     platform::unix_millis()};
  auto request = uni_client->abort_multipart_upload(bucket, key, std::move(upload_id));
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// Copies a whole object in a single backend request, without an upload id or parts. The write and
// meta parameters apply to the target, and src_sse goes along with the source names.
Future<WithResponse<CopyResult>> YorvClient::async_copy_object_directly(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> copy_source_if_match, std::optional<std::string> meta_directive,
    WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
    std::optional<SSEType> src_sse) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"copy_object", bucket, key, platform::unix_millis()};
  auto request = uni_client->copy_object(bucket, key, std::move(src_bucket), std::move(src_key),
                                         std::move(copy_source_if_match), std::move(meta_directive),
                                         std::move(write_parameters), std::move(meta_parameters),
                                         std::move(src_sse));
  co_return co_await detail::recorded(*this, record, std::move(request));
}

}  // namespace yorvnativeclient_core::yorv_client
