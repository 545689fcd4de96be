#pragma once
// Where copy and rename hand their work over: the copy of one object, the
// rename of one object, and the folder roads.
//
// Seam: the copy engine (a copy job per object, with multipart copies of
// large objects), the folder copy and the folder rename come with their own
// subsystems. Until then one object is copied with a single server-side
// copy request, and the folder roads refuse with a client error that says
// so; the entry points call nothing else, so those subsystems plug in here.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/common/sse_type.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}  // namespace yorvnativeclient_core::yorv_client

namespace yorvnativeclient_core::fs {

inline constexpr std::string_view kFolderCopyUnavailable =
    "copy of a folder is not available in this build";
inline constexpr std::string_view kFolderRenameUnavailable =
    "rename of a folder is not available in this build";

// Copies src_bucket/src_key to bucket/key on the service side and waits for
// the outcome: the destination's etag, or the error. Refuses, in this
// order, an empty src_key ("src_key is empty"), an empty key ("key is
// empty"), the same bucket and key on both sides ("both bucket and key are
// same"). src_etag, src_size and src_crc64 are what the caller's lookup of
// the source found (empty, -1, 0 when unknown).
asio::awaitable<yorv_sdk::Result<std::string>> copy_object_and_wait(
    const yorv_client::YorvClient& client, std::string bucket, std::string key,
    std::string src_bucket, std::string src_key, std::string src_etag, std::int64_t src_size,
    std::uint64_t src_crc64, bool copy_metadata, bool forbid_overwrite,
    std::optional<SSEType> sse, std::optional<SSEType> src_sse);

// Renames one object: in the same bucket the service's rename first; on a
// flat bucket, after a server error of it, copy and delete; across buckets,
// copy and delete at once. The source is deleted only after a successful
// copy. Refuses the same bucket and key ("both bucket and key are same").
asio::awaitable<yorv_sdk::Result<void>> rename_object(
    const yorv_client::YorvClient& client, std::string bucket, std::string key,
    std::string src_bucket, std::string src_key, std::string src_etag, std::int64_t src_size,
    std::uint64_t src_crc64, std::optional<SSEType> sse, std::optional<SSEType> src_sse,
    bool copy_metadata, bool forbid_overwrite);

// The folder roads, refused for now with kFolderCopyUnavailable and
// kFolderRenameUnavailable.
asio::awaitable<yorv_sdk::Result<void>> copy_folder(
    yorv_client::YorvClient& client, std::string bucket, std::string key, std::string src_bucket,
    std::string src_key, std::optional<std::int64_t> max_depth, bool copy_metadata,
    bool forbid_overwrite, std::optional<SSEType> sse, std::optional<SSEType> src_sse);
asio::awaitable<yorv_sdk::Result<void>> rename_folder(
    yorv_client::YorvClient& client, std::string bucket, std::string key, std::string src_bucket,
    std::string src_key, std::optional<SSEType> sse, std::optional<SSEType> src_sse,
    bool copy_metadata, bool forbid_overwrite, bool recursive_mkdir);

}  // namespace yorvnativeclient_core::fs
