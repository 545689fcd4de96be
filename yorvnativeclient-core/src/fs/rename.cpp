// The rename entry point: what the source is, where a file lands, and who
// renames it (object_rename.cpp, folder_rename.cpp).
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/names.h"

namespace yorvnativeclient_core::yorv_client {

// Looks the source up first and decides by what it finds: a folder goes to async_rename_folder, a
// file to async_rename_object under a key settled here. A failed lookup of either side ends the
// call before anything is renamed.
Future<void> YorvClient::async_rename(std::string bucket, std::string key, std::string src_key,
                                      bool recursive, bool copy_metadata,
                                      std::optional<std::string> src_bucket,
                                      bool recursive_mkdir, bool forbid_overwrite,
                                      std::optional<SSEType> sse,
                                      std::optional<SSEType> src_sse) {
  // Keeps the client alive across the awaits below, even if the caller drops its last pointer
  // meanwhile.
  auto self = shared_from_this();
  // Without src_bucket the rename stays in one bucket; bucket is copied because the destination
  // still needs it.
  std::string source_bucket = src_bucket ? std::move(*src_bucket) : bucket;
  auto source = co_await async_lookup(source_bucket, src_key, false);
  if (!source) co_return std::unexpected(std::move(source.error()));
  YorvInode& inode = **source;

  if (!inode.is_file) {
    // A folder needs an explicit recursive; its key is passed on as given, without the slash and
    // target handling below.
    if (!recursive) {
      co_return yorv_sdk::client_error("rename folder is not allowed",
                                       yorv_sdk::GenericError::default_error("-3"));
    }
    co_return co_await async_rename_folder(std::move(bucket), std::move(key),
                                           std::move(source_bucket), std::move(src_key),
                                           std::move(sse), std::move(src_sse), copy_metadata,
                                           forbid_overwrite, recursive_mkdir);
  }

  // A trailing slash means "into this folder": the source's base name is added and no target
  // lookup is made.
  if (!key.empty() && key.ends_with('/')) {
    key.append(common::get_base_object_name(src_key));
  } else {
    // This lookup passes true where the source's passed false: a result without an inode is
    // accepted here, and key then stays as given, as it does for an existing file. Only an
    // existing folder takes the object inside it.
    auto target = co_await async_lookup(bucket, key, true);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (*target && !(*target)->is_file) {
      key.push_back('/');
      key.append(common::get_base_object_name(src_key));
    }
  }
  // The etag, size and checksum come from the source lookup; inode refers into source, which must
  // outlive this use.
  co_return co_await async_rename_object(std::move(bucket), std::move(key),
                                         std::move(source_bucket), std::move(src_key),
                                         std::move(inode.etag), inode.size, inode.crc64,
                                         std::move(sse), std::move(src_sse), copy_metadata,
                                         forbid_overwrite);
}

yorv_sdk::Result<void> YorvClient::rename(std::string bucket, std::string key,
                                          std::string src_key, bool recursive,
                                          bool copy_metadata,
                                          std::optional<std::string> src_bucket,
                                          bool recursive_mkdir, bool forbid_overwrite,
                                          std::optional<SSEType> sse,
                                          std::optional<SSEType> src_sse) {
  return run_blocking(async_rename(std::move(bucket), std::move(key), std::move(src_key),
                                   recursive, copy_metadata, std::move(src_bucket),
                                   recursive_mkdir, forbid_overwrite, std::move(sse),
                                   std::move(src_sse)));
}

}  // namespace yorvnativeclient_core::yorv_client
