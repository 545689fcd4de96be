// Folder delete: only an empty folder (one probe, one delete of its
// marker), or a folder with everything below it (one request on a
// hierarchical bucket; a listing and batch deletes on a flat one).
#include <algorithm>
#include <utility>
#include <vector>

#include "fs/batch_delete.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/listing/list_stream.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

constexpr std::int64_t kKeysPerPage = 1000;
constexpr std::int64_t kPagesAhead = 10;

bool names_the_root(const std::string& folder) {
  return std::all_of(folder.begin(), folder.end(), [](char c) { return c == '/'; });
}

// Every key the stream lists, page by page, in batch deletes. The stream is
// closed at the end, and released unclosed after an error.
asio::awaitable<yorv_sdk::Result<void>> delete_listed(const YorvClient& client,
                                                      const std::string& bucket,
                                                      list_stream::ListStream& listing) {
  for (;;) {
    auto page = co_await listing.async_next();
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!*page) break;
    std::vector<std::string> keys;
    keys.reserve((*page)->objects.size());
    for (YorvObject& object : (*page)->objects) keys.push_back(std::move(object.key));
    auto deleted = co_await fs::delete_in_batches(client, bucket, std::move(keys));
    if (!deleted) co_return deleted;
  }
  co_await listing.async_close();
  co_return yorv_sdk::Result<void>();
}

// The whole of a hierarchical bucket, without a delete of its root: the
// objects at the top level in batch deletes, each top-level folder by one
// recursive delete.
asio::awaitable<yorv_sdk::Result<void>> delete_top_level(std::shared_ptr<YorvClient> client,
                                                         const std::string& bucket) {
  auto listing = list_stream::ListStream::create(
      client->runtime, client, bucket, std::string(), "/", false, kKeysPerPage, std::string(),
      std::string(), kPagesAhead, 0, false, false, std::nullopt, std::nullopt);
  for (;;) {
    auto page = co_await listing->async_next();
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (!*page) break;
    std::vector<std::string> keys;
    for (YorvObject& object : (*page)->objects) keys.push_back(std::move(object.key));
    auto deleted = co_await fs::delete_in_batches(*client, bucket, std::move(keys));
    if (!deleted) co_return deleted;
    if (!(*page)->common_prefixes) continue;
    for (std::string& folder : *(*page)->common_prefixes) {
      auto removed = co_await client->async_delete_object(bucket, std::move(folder), std::nullopt,
                                                          std::nullopt, true);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
  }
  co_await listing->async_close();
  co_return yorv_sdk::Result<void>();
}

}  // namespace

Future<void> YorvClient::async_delete_folder(std::string bucket, std::string folder,
                                             bool recursive) {
  co_return co_await do_async_delete_folder(std::move(bucket), std::move(folder), recursive,
                                            std::nullopt);
}

Future<void> YorvClient::do_async_delete_folder(std::string bucket, std::string folder,
                                                bool recursive, std::optional<bool> is_hns) {
  // The empty name is the whole bucket. A name made only of "/" is taken
  // for it too where it could reach the bucket's root: never without
  // recursive, and never as a delete request of its own.
  const bool root = names_the_root(folder);
  if (root && !recursive) {
    co_return std::unexpected(common::new_yorv_error("cannot delete root folder"));
  }
  if (!folder.empty() && !folder.ends_with('/')) folder.push_back('/');
  auto self = shared_from_this();

  if (!recursive) {
    // The folder's own marker lists under its prefix and sorts first: two
    // keys tell whether anything else is there.
    std::optional<std::string> delimiter("/");
    auto probe = co_await async_list_objects_no_stream(bucket, folder, 2, std::move(delimiter),
                                                       std::nullopt, std::nullopt);
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    const auto& page = probe->first;
    const bool has_entries =
        std::any_of(page.objects.begin(), page.objects.end(),
                    [&](const YorvObject& object) { return object.key != folder; }) ||
        std::any_of(page.common_prefixes.begin(), page.common_prefixes.end(),
                    [&](const YorvCommonPrefix& common) { return common.prefix != folder; });
    if (has_entries) {
      co_return std::unexpected(common::new_yorv_error("cannot delete not empty folder"));
    }
    auto deleted = co_await async_delete_object(std::move(bucket), std::move(folder),
                                                std::nullopt, std::nullopt, false);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return yorv_sdk::Result<void>();
  }

  if (!is_hns) {
    auto asked = co_await async_get_bucket_type(bucket);
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    is_hns = asked->first == yorv_sdk::BucketType::Hns;
  }
  if (*is_hns) {
    if (root) co_return co_await delete_top_level(self, bucket);
    auto deleted = co_await async_delete_object(std::move(bucket), std::move(folder),
                                                std::nullopt, std::nullopt, true);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return yorv_sdk::Result<void>();
  }

  // The in-house service lists level by level; the others list every key
  // below the prefix in one flat sequence.
  const bool by_level = uni_client->cloud_type() == uni_client::kCloudTypeQorvelYorv;
  auto listing = list_stream::ListStream::create(
      runtime, self, bucket, folder, by_level ? "/" : "", by_level, kKeysPerPage, std::string(),
      std::string(), kPagesAhead, 0, false, false, std::nullopt, std::nullopt);
  co_return co_await delete_listed(*this, bucket, *listing);
}

yorv_sdk::Result<void> YorvClient::delete_folder(std::string bucket, std::string folder,
                                                 bool recursive) {
  return run_blocking(async_delete_folder(std::move(bucket), std::move(folder), recursive));
}

}  // namespace yorvnativeclient_core::yorv_client
