// The copy entry point: what the source is, where it lands, and who copies
// it (a copy job for a file, the folder copy for a folder).
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/names.h"
#include "yorvnativeclient_core/copy/rename_handler.h"

namespace yorvnativeclient_core::yorv_client {

// Settles the final target key, then hands the work over. A single file goes to a copy job that is
// awaited to its end; a folder goes to do_async_copy_folder, and only when recursive is set.
// Without src_bucket, the copy stays within bucket.
Future<void> YorvClient::async_copy(std::string bucket, std::string key, std::string src_key,
                                    bool recursive, bool copy_metadata, bool forbid_overwrite,
                                    std::optional<std::string> src_bucket,
                                    std::optional<std::int64_t> max_depth, bool with_src_parent,
                                    std::optional<SSEType> sse, std::optional<SSEType> src_sse) {
  // Keeps the client alive while the coroutine is suspended.
  auto self = shared_from_this();
  std::string source_bucket = src_bucket ? std::move(*src_bucket) : bucket;
  auto source = co_await async_lookup(source_bucket, src_key, false);
  if (!source) co_return std::unexpected(std::move(source.error()));
  YorvInode& inode = **source;

  if (inode.is_file) {
    // A trailing "/" already says that the target is a folder, so no lookup is needed: "b/" gets
    // the source's base name appended.
    if (!key.empty() && key.ends_with('/')) {
      key.append(common::get_base_object_name(src_key));
    } else {
      auto target = co_await async_lookup(bucket, key, true);
      if (!target) co_return std::unexpected(std::move(target.error()));
      // A null target means that nothing exists under the key, and the key is used as given. If
      // "b" turns out to be a folder, the file lands under "b/" instead.
      if (*target && !(*target)->is_file) {
        key.push_back('/');
        key.append(common::get_base_object_name(src_key));
      }
    }
    // The etag, size and crc64 come from the lookup above, so the job works with the source as it
    // was found then. The base name had to be taken before src_key is moved here.
    auto job = co_await async_copy_object(std::move(bucket), std::move(key),
                                          std::move(source_bucket), std::move(src_key),
                                          std::move(inode.etag), inode.size, inode.crc64,
                                          copy_metadata, forbid_overwrite, std::move(sse),
                                          std::move(src_sse));
    if (!job) co_return std::unexpected(std::move(job.error()));
    // Creating the job and finishing it can fail separately; success is reported only after the
    // result is in.
    auto copied = co_await (*job)->get_result();
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    co_return yorv_sdk::Result<void>();
  }

  if (!recursive) {
    co_return yorv_sdk::client_error("copy folder is not allowed",
                                     yorv_sdk::GenericError::default_error("-2"));
  }
  // An empty source key has no folder name to put under the target, so key stays as it is.
  if (!src_key.empty()) {
    if (!with_src_parent) {
      // Asked only when the caller did not already request the parent: copying "a" to "b" gives
      // "b/" plus the name of "a" if "b" exists, and fills "b" directly if it does not.
      auto target = co_await async_lookup(bucket, key, true);
      if (!target) co_return std::unexpected(std::move(target.error()));
      // A source written with a trailing "/" copies its contents into an
      // existing destination; without one, the folder itself goes there.
      if (*target && !src_key.ends_with('/')) with_src_parent = true;
    }
    if (with_src_parent) {
      // An empty key gets no slash, so the folder name starts the target key.
      if (!key.empty() && !key.ends_with('/')) key.push_back('/');
      key.append(common::get_base_folder_name(src_key));
    }
  }
  co_return co_await do_async_copy_folder(std::move(bucket), std::move(key),
                                          std::move(source_bucket), std::move(src_key), max_depth,
                                          std::move(sse), std::move(src_sse), copy_metadata,
                                          forbid_overwrite, std::nullopt);
}

// Waits for async_copy to end and returns its result; the rules for the target key are the same.
yorv_sdk::Result<void> YorvClient::copy(std::string bucket, std::string key, std::string src_key,
                                        bool recursive, bool copy_metadata,
                                        bool forbid_overwrite,
                                        std::optional<std::string> src_bucket,
                                        std::optional<std::int64_t> max_depth,
                                        bool with_src_parent, std::optional<SSEType> sse,
                                        std::optional<SSEType> src_sse) {
  return run_blocking(async_copy(std::move(bucket), std::move(key), std::move(src_key), recursive,
                                 copy_metadata, forbid_overwrite, std::move(src_bucket),
                                 max_depth, with_src_parent, std::move(sse),
                                 std::move(src_sse)));
}

}  // namespace yorvnativeclient_core::yorv_client
