// The rename of one object: the service's rename within a bucket, else a
// copy job and, once it succeeded, the delete of the source.
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/copy/rename_handler.h"

namespace yorvnativeclient_core::yorv_client {

Future<void> YorvClient::async_rename_object(std::string bucket, std::string key,
                                             std::string src_bucket, std::string src_key,
                                             std::string src_etag, std::int64_t src_size,
                                             std::uint64_t src_crc64, std::optional<SSEType> sse,
                                             std::optional<SSEType> src_sse, bool copy_metadata,
                                             bool forbid_overwrite) const {
  if (bucket == src_bucket) {
    if (key == src_key) {
      co_return std::unexpected(common::new_yorv_error("both bucket and key are same"));
    }
    auto renamed =
        co_await async_rename_object_directly(bucket, src_key, key, false, forbid_overwrite);
    if (renamed) co_return yorv_sdk::Result<void>();
    if (renamed.error().is_client_error()) co_return std::unexpected(std::move(renamed.error()));
    // The service refused: a flat bucket may not rename, and then the
    // object is copied; a hierarchical one meant it.
    auto kind = co_await async_get_bucket_type(src_bucket);
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    if (kind->first == yorv_sdk::BucketType::Hns) {
      co_return std::unexpected(std::move(renamed.error()));
    }
  }
  co_return co_await do_async_rename_object(std::move(bucket), std::move(key),
                                            std::move(src_bucket), std::move(src_key),
                                            std::move(src_etag), src_size, src_crc64,
                                            std::move(sse), std::move(src_sse), copy_metadata,
                                            forbid_overwrite);
}

Future<void> YorvClient::do_async_rename_object(std::string bucket, std::string key,
                                                std::string src_bucket, std::string src_key,
                                                std::string src_etag, std::int64_t src_size,
                                                std::uint64_t src_crc64,
                                                std::optional<SSEType> sse,
                                                std::optional<SSEType> src_sse,
                                                bool copy_metadata, bool forbid_overwrite) const {
  auto job = co_await async_copy_object(std::move(bucket), std::move(key), src_bucket, src_key,
                                        std::move(src_etag), src_size, src_crc64, copy_metadata,
                                        forbid_overwrite, std::move(sse), std::move(src_sse));
  if (!job) co_return std::unexpected(std::move(job.error()));
  // Only success matters: the etag may be empty.
  auto copied = co_await (*job)->get_result();
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  auto deleted = co_await async_delete_object(std::move(src_bucket), std::move(src_key),
                                              std::nullopt, std::nullopt, false);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::yorv_client
