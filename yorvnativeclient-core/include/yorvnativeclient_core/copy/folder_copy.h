#pragma once
// The copy of a folder tree, server-side: the source folder is listed (or
// walked, with a depth) and every entry gets one detached task on the
// client's runtime that copies its object (a copy job each), or puts the
// empty folder marker at the destination.
//
// Tasks run under a limiter: the client-wide part-copy budget when the
// client has one, else 10 tokens of the folder copy's own. The first task
// that fails stores its error and stops the others (a put in flight is
// dropped, a copy job waited for is aborted); no task starts a request
// after that, no page is read any more, and once every task has ended the
// error stored last is the outcome. A listing that fails stops the tasks
// the same way and waits for them before its error is returned: no request
// of this folder copy runs on once the call has returned. A caller that
// stops waiting (cancellation) leaves the spawned tasks running.
//
// Refused before any request: the same bucket and folder as passed ("both
// bucket and folder are same"), and, in one bucket, a destination folder
// that is the source folder or lies inside it once both end in "/" (the
// listing would return the copies, and a rename would then delete them).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/common/sse_type.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}  // namespace yorvnativeclient_core::yorv_client

namespace yorvnativeclient_core::folder_copy {

// Tokens of a folder copy's own limiter, when the client has no shared
// part-copy budget.
inline constexpr std::size_t kOwnTaskLimit = 10;
inline constexpr std::int64_t kKeysPerPage = 1000;
inline constexpr std::int64_t kPagesAhead = 10;
inline constexpr std::string_view kSameFolder = "both bucket and folder are same";

struct FolderCopyRequest {
  std::string bucket;      // destination
  std::string key;         // destination folder; empty: the bucket's top level
  std::string src_bucket;
  std::string src_key;     // source folder; empty: the whole bucket
  // Above 0: walk the source to this depth; else list all of it.
  std::optional<std::int64_t> max_depth;
  std::optional<SSEType> sse;
  std::optional<SSEType> src_sse;
  bool copy_metadata = false;
  bool forbid_overwrite = false;
  // The source bucket's type as the caller knows it.
  std::optional<yorv_sdk::BucketType> known_bucket_type;
  // Only a rename sets it: an object of the destination bucket, on a bucket
  // known as hierarchical, is then renamed directly instead of copied. A
  // copy never moves its source.
  bool moves_source = false;
  // Keep the keys of the source objects that were copied (and of folder
  // markers recreated), for a rename that deletes exactly those.
  bool keep_copied_keys = false;
};

// The refusal of a copy or rename of the folder src_key onto key: in one
// bucket, the same texts as passed (kSameFolder), or, once both end in "/",
// a destination that is the source or lies inside it. Nothing when the
// pair is fine.
std::optional<yorv_sdk::YorvError> refuse_folder_into_itself(std::string_view bucket,
                                                             std::string_view key,
                                                             std::string_view src_bucket,
                                                             std::string_view src_key);

// The copied source keys (empty unless keep_copied_keys), or the error.
asio::awaitable<yorv_sdk::Result<std::vector<std::string>>> copy_folder(
    std::shared_ptr<yorv_client::YorvClient> client, FolderCopyRequest request);

}  // namespace yorvnativeclient_core::folder_copy
