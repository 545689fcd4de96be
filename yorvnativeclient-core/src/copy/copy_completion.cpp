// The completion of a copy part by part. A completion must not reach
// storage twice (client/lost_answer.h): when its answer is lost, or tells a
// CRC-64 other than the source's, the destination tells whether it holds
// the copy.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "copy/timing.h"
#include "platform/log/log.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/copy/rename_handler.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::rename_handler {

using yorv_client::Finding;
using yorv_client::Holds;

asio::awaitable<RenameHandler::Outcome> RenameHandler::complete(
    std::vector<uni_client::CompletedPart> parts, std::uint64_t source_crc64) {
  std::shared_ptr<const std::string> upload_id = upload_id_.load();
  const std::uint64_t expected = enable_crc_ ? src_crc64_ : 0;
  const yorv_client::ObjectState copied{src_size_, source_crc64};
  auto send = [&]() -> uni_client::Future<CompleteUploadResult> {
    auto completed = co_await client_->async_complete_multipart_upload(
        bucket_, key_, *upload_id, parts, forbid_overwrite_, std::nullopt);
    if (!completed) co_return std::unexpected(std::move(completed.error()));
    co_return std::move(completed->first);
  };
  bool seen_done = false;
  auto look = [&](bool gone) -> asio::awaitable<Finding<CompleteUploadResult>> {
    using Found = Finding<CompleteUploadResult>;
    if (source_crc64 == 0) co_return Found::unknown("the source's CRC-64 is not known");
    yorv_client::ObjectLook found = co_await yorv_client::look_at_object(
        *client_, bucket_, key_, sse_, copied, std::nullopt);
    if (found.holds == Holds::Unreadable) co_return Found::unknown(std::move(found.why));
    if (found.holds == Holds::After && !found.head->first.etag.empty()) {
      seen_done = true;
      co_return Found::done(CompleteUploadResult{found.head->first.etag, found.head->first.crc64});
    }
    // Once a repeat found the upload gone, as many bytes with another
    // CRC-64 may be this completion's under a wrong answer to the look.
    if (gone && found.holds == Holds::Other && found.head->first.size == src_size_) {
      co_return Found::unknown(std::move(found.why));
    }
    co_return Found::not_done();
  };
  const std::string call = fmt::format("complete multipart upload of copy {} in bucket {}, "
                                       "upload id {}",
                                       key_, bucket_, *upload_id);
  auto gone = [](const yorv_sdk::YorvError& error) { return yorv_client::has_status(error, 404); };
  const auto start = std::chrono::steady_clock::now();
  auto completed =
      co_await yorv_client::send_confirmed<CompleteUploadResult>(*client_, call, send, look, gone);
  count_request(static_cast<std::uint64_t>(whole_millis_since(start)));
  if (!completed) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[rename_handler] complete multipart upload in bucket {} with key {} failed, "
               "upload id {}, {}",
               bucket_, key_, *upload_id, completed.error().to_string());
    co_await abort();
    co_return std::unexpected(std::move(completed.error()));
  }
  // The destination may have held these bytes before: an upload that a
  // look took for completed is aborted all the same (a completed one is
  // no longer there to abort).
  if (seen_done) co_await abort_upload(upload_id);
  upload_id_.store(std::string());

  if (expected != 0 && expected != completed->crc64) {
    // The answer's CRC-64 or the copied bytes are wrong: the object tells.
    const yorv_client::ObjectState told{src_size_, completed->crc64};
    yorv_client::ObjectLook found = co_await yorv_client::look_at_object(
        *client_, bucket_, key_, sse_, copied, told);
    if (found.holds == Holds::After && !found.head->first.etag.empty()) {
      co_return std::move(found.head->first.etag);
    }
    std::string message =
        found.holds == Holds::Before
            ? fmt::format("[rename_handler] mismatched crc64, expected {}, actual {}, bucket {} "
                          "with key {}, upload id {}",
                          expected, completed->crc64, bucket_, key_, *upload_id)
            : fmt::format("[rename_handler] complete multipart upload in bucket {} with key {}: "
                          "outcome unknown, {}; the answer told crc64 {}, the source's is {}, "
                          "upload id {}",
                          bucket_, key_, found.why, completed->crc64, expected, *upload_id);
    YORV_ERROR(common::get_common_log(), kModule, "{}", message);
    co_return std::unexpected(common::new_yorv_error_with_string(std::move(message)));
  }
  co_return std::move(completed->etag);
}

}  // namespace yorvnativeclient_core::rename_handler
