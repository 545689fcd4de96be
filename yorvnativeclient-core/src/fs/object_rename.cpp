// The rename of one object: the service's rename within a bucket, else a
// copy job and, once it succeeded, the delete of the source.
#include <utility>

#include <fmt/format.h>

#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/copy/rename_handler.h"

namespace yorvnativeclient_core::yorv_client {

namespace {

// What a head of one side of a rename found, in words.
std::string described(const yorv_sdk::Result<uni_client::WithResponse<YorvObject>>& head,
                      bool is_source) {
  if (head) return is_source ? "holds the source object" : "holds another object";
  if (has_status(head.error(), 404)) return "is missing";
  return fmt::format("could not be looked up ({})", head.error().to_string());
}

// A rename whose answer was lost: done when the destination holds the
// source object (its etag, or its size and CRC-64 when no etag is known)
// and the source is gone; not done while the source is still there, as no
// rename has ended then, whatever the destination holds: a copy of the
// same bytes from before, or one a backend that renames by copy and
// delete made before its delete failed. Sent again, it ends the rename.
asio::awaitable<Finding<ResponseInfo>> look_at_rename(
    const YorvClient& client, const std::string& bucket, const std::string& key,
    const std::string& src_key, const std::string& src_etag, std::int64_t src_size,
    std::uint64_t src_crc64, const std::optional<SSEType>& sse,
    const std::optional<SSEType>& src_sse) {
  using Found = Finding<ResponseInfo>;
  auto target = co_await client.async_head_object(bucket, key, std::nullopt, sse);
  auto source = co_await client.async_head_object(bucket, src_key, std::nullopt, src_sse);
  auto is_source = [&](const yorv_sdk::Result<uni_client::WithResponse<YorvObject>>& head) {
    if (!head) return false;
    const YorvObject& object = head->first;
    if (!src_etag.empty()) return object.etag == src_etag;
    return src_crc64 != 0 && object.size == src_size && object.crc64 == src_crc64;
  };
  const bool moved = is_source(target);
  const bool source_kept = is_source(source);
  const bool source_gone = !source && has_status(source.error(), 404);
  if (moved && source_gone) co_return Found::done(std::move(target->second));
  if (source_kept && (target || has_status(target.error(), 404))) {
    co_return Found::not_done();
  }
  co_return Found::unknown(fmt::format("the destination {} and the source {}",
                                       described(target, moved), described(source, source_kept)));
}

}  // namespace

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
    // A rename is never repeated blindly: after it took effect a repeat
    // finds no source. When its answer is lost both names tell.
    auto send = [&]() {
      return async_rename_object_directly(bucket, src_key, key, false, forbid_overwrite);
    };
    auto look = [&]() {
      return look_at_rename(*this, bucket, key, src_key, src_etag, src_size, src_crc64, sse,
                            src_sse);
    };
    const std::string call =
        fmt::format("rename object {} to {} in bucket {}", src_key, key, bucket);
    auto renamed = co_await send_confirmed<ResponseInfo>(*this, call, send, look);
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
                                        src_etag, src_size, src_crc64, copy_metadata,
                                        forbid_overwrite, std::move(sse), std::move(src_sse));
  if (!job) co_return std::unexpected(std::move(job.error()));
  // Only success matters: the etag may be empty.
  auto copied = co_await (*job)->get_result();
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // The copy took the source of that etag: a source rewritten since is not
  // the one copied, and deleting it would lose it. The rename then fails
  // with the refusal, both objects in place.
  std::optional<std::string> copied_version;
  if (!src_etag.empty()) copied_version = src_etag;
  auto deleted = co_await async_delete_object(std::move(src_bucket), std::move(src_key),
                                              std::nullopt, std::move(copied_version), false);
  // A conditional delete that finds no source has nothing left to do: the
  // copy is in place and the source gone, as when a repeat of the delete
  // follows one whose answer was lost.
  if (!deleted && !has_status(deleted.error(), 404)) {
    co_return std::unexpected(std::move(deleted.error()));
  }
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::yorv_client
