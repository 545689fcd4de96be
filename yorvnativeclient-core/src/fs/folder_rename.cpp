// The rename of a folder: the service's folder rename in one hierarchical
// bucket; otherwise a folder copy, then the delete of exactly the source
// keys it copied.
#include <fmt/format.h>

#include <utility>

#include "fs/batch_delete.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/copy/folder_copy.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

std::string described(const yorv_sdk::Result<WithResponse<YorvObject>>& head) {
  if (head) return "is there";
  if (has_status(head.error(), 404)) return "is missing";
  return fmt::format("could not be looked up ({})", head.error().to_string());
}

// A folder rename whose answer was lost: done when the destination folder
// is there and the source folder gone; not done when the source folder is
// there and the destination is missing.
asio::awaitable<Finding<ResponseInfo>> look_at_folder_rename(const YorvClient& client,
                                                             const std::string& bucket,
                                                             const std::string& folder,
                                                             const std::string& src_folder) {
  using Found = Finding<ResponseInfo>;
  auto target = co_await client.async_head_object(bucket, folder, std::nullopt, std::nullopt);
  auto source = co_await client.async_head_object(bucket, src_folder, std::nullopt, std::nullopt);
  const bool target_missing = !target && has_status(target.error(), 404);
  const bool source_missing = !source && has_status(source.error(), 404);
  if (target && source_missing) co_return Found::done(std::move(target->second));
  if (source && target_missing) co_return Found::not_done();
  co_return Found::unknown(fmt::format("the destination folder {} and the source folder {}",
                                       described(target), described(source)));
}

}  // namespace

Future<void> YorvClient::async_rename_folder(std::string bucket, std::string folder,
                                             std::string src_bucket, std::string src_folder,
                                             std::optional<SSEType> sse,
                                             std::optional<SSEType> src_sse, bool copy_metadata,
                                             bool forbid_overwrite, bool recursive_mkdir) {
  if (src_folder.empty()) co_return std::unexpected(common::new_yorv_error("src_folder is empty"));
  if (auto refused =
          folder_copy::refuse_folder_into_itself(bucket, folder, src_bucket, src_folder)) {
    co_return std::unexpected(std::move(*refused));
  }
  if (!src_folder.ends_with('/')) src_folder.push_back('/');
  if (!folder.empty() && !folder.ends_with('/')) folder.push_back('/');
  auto self = shared_from_this();

  std::optional<yorv_sdk::BucketType> known_bucket_type;
  if (bucket == src_bucket) {
    auto kind = co_await async_get_bucket_type(src_bucket);
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    if (kind->first == yorv_sdk::BucketType::Hns) {
      // Never repeated blindly: after it took effect a repeat finds no
      // source. When its answer is lost both folders tell.
      auto send = [&]() {
        return async_rename_folder_directly(bucket, src_folder, folder, recursive_mkdir,
                                            forbid_overwrite);
      };
      auto look = [&]() { return look_at_folder_rename(*this, bucket, folder, src_folder); };
      const std::string call =
          fmt::format("rename folder {} to {} in bucket {}", src_folder, folder, bucket);
      auto renamed = co_await send_confirmed<ResponseInfo>(*this, call, send, look);
      if (!renamed) co_return std::unexpected(std::move(renamed.error()));
      co_return yorv_sdk::Result<void>();
    }
    known_bucket_type = yorv_sdk::BucketType::Fns;
  }

  folder_copy::FolderCopyRequest request;
  request.bucket = std::move(bucket);
  request.key = std::move(folder);
  request.src_bucket = src_bucket;
  request.src_key = std::move(src_folder);
  request.sse = std::move(sse);
  request.src_sse = std::move(src_sse);
  request.copy_metadata = copy_metadata;
  request.forbid_overwrite = forbid_overwrite;
  request.known_bucket_type = known_bucket_type;
  request.moves_source = true;
  request.keep_copied_keys = true;
  auto copied = co_await folder_copy::copy_folder(self, std::move(request));
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // Not a fresh listing: an object written below the source meanwhile
  // was not copied and stays.
  co_return co_await fs::delete_copied_keys(*this, src_bucket, std::move(*copied));
}

}  // namespace yorvnativeclient_core::yorv_client
