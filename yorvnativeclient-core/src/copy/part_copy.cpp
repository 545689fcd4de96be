// One part copy task: a ranged server-side copy of the source into the
// job's multipart upload, under the permit it was spawned with.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "copy/timing.h"
#include "platform/log/log.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/copy/rename_handler.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::rename_handler {

asio::awaitable<RenameHandler::PartOutcome> RenameHandler::part_task(
    std::shared_ptr<RenameHandler> self, Permit permit, PartItem item) {
  co_return co_await self->upload_part_copy(std::move(permit), item);
}

asio::awaitable<RenameHandler::PartOutcome> RenameHandler::upload_part_copy(Permit permit,
                                                                            PartItem item) {
  if (is_aborted()) co_return std::nullopt;
  // The upload as it was when the part started, for the request and its
  // failure line alike.
  std::shared_ptr<const std::string> upload_id = upload_id_.load();
  const auto start = std::chrono::steady_clock::now();
  auto copied = co_await client_->async_upload_part_copy(
      bucket_, key_, src_bucket_, src_key_, *upload_id, item.part_number,
      fmt::format("bytes={}-{}", item.start, item.end), copy_source_if_match(), sse_, src_sse_);
  count_request(static_cast<std::uint64_t>(whole_millis_since(start)));
  if (copied) co_return PartOutcome(std::move(copied->first));
  // A part that fails once the job is aborted may have failed because of
  // the abort ("no such upload"); the first failure of a running job is
  // what the job reports.
  if (!is_aborted()) note_failure_cause(copied.error());
  YORV_ERROR(common::get_common_log(), kModule,
             "[rename_handler] upload part copy in bucket {} with key {} failed, upload id {}, "
             "part number {}, {}",
             bucket_, key_, *upload_id, item.part_number, copied.error().to_string());
  // The permit stays held until the job is aborted.
  co_await abort();
  co_return PartOutcome(std::unexpected(std::move(copied.error())));
}

}  // namespace yorvnativeclient_core::rename_handler
