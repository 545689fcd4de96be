// The start of every server-side copy of one object: the argument checks,
// then a copy job with the client's copy settings, running at once.
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/copy/rename_handler.h"

namespace yorvnativeclient_core::yorv_client {

// Checks the arguments before any job exists, then returns a job whose copy has already been
// spawned. Success here means started, not finished: the caller gets the outcome from the job's
// get_result().
Future<std::shared_ptr<rename_handler::RenameHandler>> YorvClient::async_copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string src_etag, std::int64_t src_size, std::uint64_t src_crc64, bool copy_metadata,
    bool forbid_overwrite, std::optional<SSEType> sse, std::optional<SSEType> src_sse) const {
  if (src_key.empty()) co_return std::unexpected(common::new_yorv_error("src_key is empty"));
  if (key.empty()) co_return std::unexpected(common::new_yorv_error("key is empty"));
  // Only an exact match of both is refused; a/x to a/y within one bucket passes.
  if (src_bucket == bucket && src_key == key) {
    co_return std::unexpected(common::new_yorv_error("both bucket and key are same"));
  }
  // The job keeps a shared_ptr to this client, so the client outlives a copy still running after
  // the caller has dropped its reference.
  auto job = rename_handler::RenameHandler::create(
      std::move(bucket), std::move(key), std::move(src_bucket), std::move(src_key),
      std::move(src_etag), src_size, src_crc64, runtime, shared_from_this(),
      shared_upload_part_copy_semaphore, enable_crc, copy_metadata, forbid_overwrite,
      std::move(sse), std::move(src_sse));
  job->copy(copy_part_size, max_upload_part_copy_tasks);
  co_return job;
}

}  // namespace yorvnativeclient_core::yorv_client
