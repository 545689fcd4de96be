// The storage requests a random-write stream makes for the whole object:
// its multipart upload (create once, complete, abort), part copies and
// object copies from the stored object, and the empty put. Each goes
// through one basic operation of the client (which records its metrics),
// logs its own failure once and keeps upload_id in step with the service.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/random_write/write_context.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {

constexpr std::string_view kModule = "yorvnativeclient_core::random_write_stream";

// An empty string stands for no condition, and the client is then given none instead of an empty
// one to match.
std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// Does nothing when an upload is already open, so callers may ask for it before each use. The
// overwrite rule and if_match count only for the call that really creates the upload; the others
// succeed without their values being looked at.
asio::awaitable<yorv_sdk::Result<void>> WriteContext::create_multipart_upload(
    bool forbid_overwrite, std::string if_match) {
  if (!upload_id().empty()) co_return yorv_sdk::Result<void>();
  // Held across the request, so that callers arriving meanwhile wait for its outcome instead of
  // opening a second upload. After a failure the id is still empty, and the next one waiting sends
  // its own request.
  auto locked = co_await create_lock.lock();
  // Another caller may have created it while this one waited.
  if (!upload_id().empty()) co_return yorv_sdk::Result<void>();
  auto created = co_await client->async_create_multipart_upload(
      write_param.bucket, key(), build_write_parameters(forbid_overwrite, if_match), std::nullopt);
  if (!created) {
    // Logged before the return, which moves the error out.
    YORV_ERROR(common::get_common_log(), kModule,
               "[random_read_write_stream] create multipart upload in bucket {} with key {} "
               "failed, {}",
               write_param.bucket, key(), created.error().to_string());
    co_return std::unexpected(std::move(created.error()));
  }
  store_upload_id(std::move(created->first));
  co_return yorv_sdk::Result<void>();
}

// Returns the key the request was sent with next to the result. The arguments are taken by value
// because the coroutine may be suspended after the caller's own copies are gone.
asio::awaitable<yorv_sdk::Result<std::pair<std::string, CompleteUploadResult>>>
WriteContext::complete_multipart_upload(std::vector<uni_client::CompletedPart> parts,
                                        bool forbid_overwrite, std::string if_match) {
  const std::string id = upload_id();
  if (id.empty()) co_return std::unexpected(common::new_yorv_error("upload_id is empty"));
  // Read once before the wait, so the returned key is the one sent even if key() gives another by
  // then.
  std::string sent_key = key();
  auto completed = co_await client->async_complete_multipart_upload(
      write_param.bucket, sent_key, id, std::move(parts), forbid_overwrite, unless_empty(if_match));
  if (!completed) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[random_read_write_stream] complete multipart upload {} in bucket {} with key {} "
               "failed, {}",
               id, write_param.bucket, key(), completed.error().to_string());
    co_return std::unexpected(std::move(completed.error()));
  }
  // Cleared only on success: a later create then opens a new upload and an abort has nothing to
  // do. After a failure the id stays, so the upload can still be completed or aborted.
  store_upload_id("");
  co_return std::pair(std::move(sent_key), std::move(completed->first));
}

// Having no upload counts as success, so this may be called after a complete or a second time. A
// failed abort keeps the id and can be repeated.
asio::awaitable<yorv_sdk::Result<void>> WriteContext::abort_multipart_upload() {
  const std::string id = upload_id();
  if (id.empty()) co_return yorv_sdk::Result<void>();
  // The client's abort of its own uploads: sent after the client closed
  // too, so that a stream thrown away then leaves no upload open.
  auto aborted = co_await client->async_abort_own_multipart_upload(write_param.bucket, key(), id);
  if (!aborted) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[random_read_write_stream] abort multipart upload {} in bucket {} with key {} "
               "failed, {}",
               id, write_param.bucket, key(), aborted.error().to_string());
    co_return std::unexpected(std::move(aborted.error()));
  }
  store_upload_id("");
  co_return yorv_sdk::Result<void>();
}

// The upload_id parameter hides the member function of that name: the part goes to the upload the
// caller names, and the stored id is neither read nor changed.
asio::awaitable<yorv_sdk::Result<std::pair<std::string, UploadPartCopyResult>>>
WriteContext::upload_part_copy(std::string source_if_match, std::string upload_id,
                               std::string source_key, std::int64_t length,
                               std::int64_t part_number, std::int64_t start) {
  std::string sent_key = key();
  // Both ends of the byte range are inclusive: start 10 and length 5 give "bytes=10-14". The
  // length must be at least 1, as 0 would put the end before the start.
  auto copied = co_await client->async_upload_part_copy(
      write_param.bucket, sent_key, write_param.bucket, std::move(source_key), upload_id,
      part_number, fmt::format("bytes={}-{}", start, start + length - 1),
      unless_empty(source_if_match), write_param.sse, write_param.source_sse);
  if (!copied) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[random_read_write_stream] upload part copy in bucket {} with key {} failed, "
               "upload id {}, part number {}, {}",
               write_param.bucket, key(), upload_id, part_number, copied.error().to_string());
    co_return std::unexpected(std::move(copied.error()));
  }
  co_return std::pair(std::move(sent_key), std::move(copied->first));
}

// Source and target lie in the same bucket. if_match goes into the write parameters for the
// target, source_if_match is the condition on the source; either may be empty.
asio::awaitable<yorv_sdk::Result<std::pair<std::string, CopyResult>>> WriteContext::copy_object(
    std::string if_match, std::string source_key, std::string source_if_match) {
  std::string sent_key = key();
  // Overwriting is never forbidden here.
  auto copied = co_await client->async_copy_object_directly(
      write_param.bucket, sent_key, write_param.bucket, std::move(source_key),
      unless_empty(source_if_match), std::nullopt, build_write_parameters(false, if_match),
      write_param.meta, write_param.source_sse);
  if (!copied) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[random_read_write_stream] copy object in bucket {} with key {} failed, {}",
               write_param.bucket, key(), copied.error().to_string());
    co_return std::unexpected(std::move(copied.error()));
  }
  co_return std::pair(std::move(sent_key), std::move(copied->first));
}

// Works without a multipart upload and leaves the stored id alone; the object's metadata is sent
// along although there is no content.
asio::awaitable<yorv_sdk::Result<std::pair<std::string, PutResult>>>
WriteContext::put_empty_object(bool forbid_overwrite, std::string if_match) {
  std::string sent_key = key();
  auto put = co_await client->async_put_object_from_buffer(
      write_param.bucket, sent_key, std::nullopt, 0,
      build_write_parameters(forbid_overwrite, if_match), write_param.meta);
  if (!put) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[random_read_write_stream] put object in bucket {} with key {} failed, {}",
               write_param.bucket, key(), put.error().to_string());
    co_return std::unexpected(std::move(put.error()));
  }
  co_return std::pair(std::move(sent_key), std::move(put->first));
}

}  // namespace yorvnativeclient_core::random_write_stream
