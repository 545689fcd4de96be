/*
 * Copies or renames one object through a client that the caller passes in, with the outcome given
 * back as a result value. A rename inside one bucket first tries the service's own rename, and if
 * its answer is lost, heads of both names decide what happened. A rename across buckets, or one
 * refused by a flat bucket, becomes a copy followed by a delete of the source. No state is kept
 * between calls, and the client is held by reference, so it must outlive the awaited operation.
 */
#include "fs/object_transfer.h"

#include <utility>

#include <fmt/format.h>

#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::fs {

// Gives back the etag from the copy's answer. The copy is one request awaited here, so a
// successful return means that the service has answered it.
asio::awaitable<yorv_sdk::Result<std::string>> copy_object_and_wait(
    const yorv_client::YorvClient& client, std::string bucket, std::string key,
    std::string src_bucket, std::string src_key, std::string src_etag, std::int64_t src_size,
    std::uint64_t src_crc64, bool copy_metadata, bool forbid_overwrite,
    std::optional<SSEType> sse, std::optional<SSEType> src_sse) {
  // These checks come before any request, so a refused call has changed nothing. The same key in
  // two different buckets is allowed.
  if (src_key.empty()) co_return std::unexpected(common::new_yorv_error("src_key is empty"));
  if (key.empty()) co_return std::unexpected(common::new_yorv_error("key is empty"));
  if (src_bucket == bucket && src_key == key) {
    co_return std::unexpected(common::new_yorv_error("both bucket and key are same"));
  }
  WriteParameters parameters;
  parameters.sse = std::move(sse);
  parameters.forbid_overwrite = forbid_overwrite;
  // This head costs one more request and is sent only with copy_metadata. It reads the source with
  // src_sse, which is passed as a copy because the copy request below still needs it.
  if (copy_metadata) {
    // The copy carries the source's metadata; its storage class and
    // redirect location are named on the request.
    auto source = co_await client.async_head_object(src_bucket, src_key, std::nullopt, src_sse);
    if (!source) co_return std::unexpected(std::move(source.error()));
    const YorvObject& object = source->first;
    // A source without a storage class leaves the parameter unset, so the request names none.
    if (object.storage_class) {
      parameters.storage_class = std::string(yorv_sdk::as_text(*object.storage_class));
    }
    if (!object.website_redirect_location.empty()) {
      parameters.website_redirect_location = object.website_redirect_location;
    }
  }
  (void)src_size;
  (void)src_crc64;
  // A known etag ties the copy to that state of the source. An empty one sends no condition at
  // all, not a condition on an empty etag.
  std::optional<std::string> if_match;
  if (!src_etag.empty()) if_match = std::move(src_etag);
  std::optional<std::string> directive("COPY");
  auto copied = co_await client.async_copy_object_directly(
      std::move(bucket), std::move(key), std::move(src_bucket), std::move(src_key),
      std::move(if_match), std::move(directive), std::move(parameters), std::nullopt,
      std::move(src_sse));
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return std::move(copied->first.etag);
}

namespace {

// The order protects the data: the source is deleted only after the copy has succeeded. If the
// delete fails, its error is returned and the copy stays in place.
asio::awaitable<yorv_sdk::Result<void>> copy_and_delete(
    const yorv_client::YorvClient& client, std::string bucket, std::string key,
    std::string src_bucket, std::string src_key, std::string src_etag, std::int64_t src_size,
    std::uint64_t src_crc64, std::optional<SSEType> sse, std::optional<SSEType> src_sse,
    bool copy_metadata, bool forbid_overwrite) {
  // The source names are passed as copies, since the delete below still needs them.
  auto copied = co_await copy_object_and_wait(
      client, std::move(bucket), std::move(key), src_bucket, src_key, std::move(src_etag),
      src_size, src_crc64, copy_metadata, forbid_overwrite, std::move(sse), std::move(src_sse));
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  auto deleted = co_await client.async_delete_object(std::move(src_bucket), std::move(src_key),
                                                     std::nullopt, std::nullopt, false);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return yorv_sdk::Result<void>();
}

// What a head of one side of a rename found, in words.
std::string described(const yorv_sdk::Result<uni_client::WithResponse<YorvObject>>& head, bool is_source) {
  if (head) return is_source ? "holds the source object" : "holds another object";
  if (yorv_client::has_status(head.error(), 404)) return "is missing";
  return fmt::format("could not be looked up ({})", head.error().to_string());
}

// A rename whose answer was lost: done when the destination holds the
// source object (its etag, or its size and CRC-64 when no etag is known)
// and the source is gone; not done when the source is still there and the
// destination does not hold it.
asio::awaitable<yorv_client::Finding<ResponseInfo>> look_at_rename(
    const yorv_client::YorvClient& client, const std::string& bucket, const std::string& key,
    const std::string& src_key, const std::string& src_etag, std::int64_t src_size,
    std::uint64_t src_crc64, const std::optional<SSEType>& sse,
    const std::optional<SSEType>& src_sse) {
  using Found = yorv_client::Finding<ResponseInfo>;
  // The destination is asked with sse and the source with src_sse, as the two may differ.
  auto target = co_await client.async_head_object(bucket, key, std::nullopt, sse);
  auto source = co_await client.async_head_object(bucket, src_key, std::nullopt, src_sse);
  // A known etag decides alone. Without one, a CRC-64 of 0 counts as not known and matches
  // nothing: with no etag and CRC 0, even an object of the right size is no match, and the finding
  // ends as unknown.
  auto is_source = [&](const yorv_sdk::Result<uni_client::WithResponse<YorvObject>>& head) {
    if (!head) return false;
    const YorvObject& object = head->first;
    if (!src_etag.empty()) return object.etag == src_etag;
    return src_crc64 != 0 && object.size == src_size && object.crc64 == src_crc64;
  };
  const bool moved = is_source(target);
  const bool source_kept = is_source(source);
  const bool source_gone = !source && yorv_client::has_status(source.error(), 404);
  // The head's response information stands in for the rename answer that was lost.
  if (moved && source_gone) co_return Found::done(std::move(target->second));
  // The destination must have been seen, either missing or holding something else. A head that
  // failed in another way proves nothing and leads to unknown, as does a matching object under
  // both names.
  if (source_kept && !moved && (target || yorv_client::has_status(target.error(), 404))) {
    co_return Found::not_done();
  }
  co_return Found::unknown(fmt::format("the destination {} and the source {}",
                                       described(target, moved), described(source, source_kept)));
}

}  // namespace

// Within one bucket the service's rename is tried first; between buckets control goes straight to
// the copy and delete.
asio::awaitable<yorv_sdk::Result<void>> rename_object(
    const yorv_client::YorvClient& client, std::string bucket, std::string key,
    std::string src_bucket, std::string src_key, std::string src_etag, std::int64_t src_size,
    std::uint64_t src_crc64, std::optional<SSEType> sse, std::optional<SSEType> src_sse,
    bool copy_metadata, bool forbid_overwrite) {
  if (bucket == src_bucket) {
    if (key == src_key) {
      co_return std::unexpected(common::new_yorv_error("both bucket and key are same"));
    }
    // A rename is never repeated blindly: after it took effect a repeat
    // finds no source. When its answer is lost both names tell.
    auto send = [&]() {
      return client.async_rename_object_directly(bucket, src_key, key, false, forbid_overwrite);
    };
    auto look = [&]() {
      return look_at_rename(client, bucket, key, src_key, src_etag, src_size, src_crc64, sse,
                            src_sse);
    };
    const std::string call =
        fmt::format("rename object {} to {} in bucket {}", src_key, key, bucket);
    auto renamed = co_await yorv_client::send_confirmed<ResponseInfo>(client, call, send, look);
    if (renamed) co_return yorv_sdk::Result<void>();
    // A client error ends the call here, without a copy. Only other errors go on to the question
    // of the bucket type.
    if (renamed.error().is_client_error()) co_return std::unexpected(std::move(renamed.error()));
    // A flat bucket may refuse to rename, and then the object is copied instead. For a
    // hierarchical bucket the refusal is final, and the rename's own error is returned.
    auto kind = co_await client.async_get_bucket_type(src_bucket);
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    if (kind->first == yorv_sdk::BucketType::Hns) {
      co_return std::unexpected(std::move(renamed.error()));
    }
  }
  // Reached for two different buckets, or after a refusal in a flat one. The lambdas are no longer
  // used, so the arguments can be moved now.
  co_return co_await copy_and_delete(client, std::move(bucket), std::move(key),
                                     std::move(src_bucket), std::move(src_key),
                                     std::move(src_etag), src_size, src_crc64, std::move(sse),
                                     std::move(src_sse), copy_metadata, forbid_overwrite);
}

// Sends no request and reads none of its arguments: the awaited result is an error with the text
// of kFolderCopyUnavailable.
asio::awaitable<yorv_sdk::Result<void>> copy_folder(
    yorv_client::YorvClient&, std::string, std::string, std::string, std::string,
    std::optional<std::int64_t>, bool, bool, std::optional<SSEType>, std::optional<SSEType>) {
  co_return std::unexpected(common::new_yorv_error(kFolderCopyUnavailable));
}

// Like the folder copy above, it answers with an error value and leaves both folders untouched.
asio::awaitable<yorv_sdk::Result<void>> rename_folder(
    yorv_client::YorvClient&, std::string, std::string, std::string, std::string,
    std::optional<SSEType>, std::optional<SSEType>, bool, bool, bool) {
  co_return std::unexpected(common::new_yorv_error(kFolderRenameUnavailable));
}

}  // namespace yorvnativeclient_core::fs
