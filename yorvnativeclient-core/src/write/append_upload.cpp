// Append mode: each staged part is appended at the object's current end,
// one at a time, with the object's CRC-64 chained from append to append.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "yorvnativeclient_core/client/abortable_request.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/crc.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/write/part_body.h"
#include "yorvnativeclient_core/write/upload_context.h"

namespace yorvnativeclient_core::write_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::write_stream";

}  // namespace

asio::awaitable<void> UploadContext::sync_upload(
    store::StoreItem item, std::shared_ptr<common::TokenAcquirer> part_acquirer,
    std::shared_ptr<common::TokenAcquirer> shared_part_acquirer) {
  auto permit = co_await acquire_permit(part_acquirer, shared_part_acquirer);
  if (!permit) co_return co_await item.release();
  auto content = item.take_content();
  if (!content || std::holds_alternative<store::CopyPartContext>(*content)) co_return;

  const WriteParam& param = *write_param_;
  const ObjectInfo before = object_info();
  std::optional<std::uint64_t> part_crc;
  std::int64_t length = 0;
  std::optional<yorv_sdk::Result<uni_client::WithResponse<AppendResult>>> outcome;
  const auto start = std::chrono::steady_clock::now();
  if (auto* memory = std::get_if<store::MemoryContent>(&*content)) {
    part_crc = memory->crc64;
    auto body = part_body(std::move(memory->pieces), memory->pool, length);
    content.reset();
    auto append = client_->async_append_object_from_buffer(param.bucket, param.key,
                                                          std::move(body), length, before.size,
                                                          before.crc64, param.write_parameters);
    outcome = co_await yorv_client::abortable_request(abort_token_, std::move(append));
  } else {
    auto& file = std::get<store::FileContent>(*content);
    part_crc = file.crc64;
    length = file.size;
    auto append = client_->async_append_object_from_file(param.bucket, param.key,
                                                        file.file.path(), length, before.size,
                                                        before.crc64, param.write_parameters);
    outcome = co_await yorv_client::abortable_request(abort_token_, std::move(append));
    item.set_content(std::move(content));
    co_await item.release();
  }
  if (!outcome) {
    YORV_INFO(common::get_common_log(), kModule,
              "[write_stream] append object in bucket {} with key {} aborted", param.bucket,
              param.key);
    co_return;
  }
  count_request(start);
  if (!*outcome) {
    co_return co_await fail(
        fmt::format("[write_stream] append object in bucket {} with key {} failed, {}",
                    param.bucket, param.key, outcome->error().to_string()));
  }
  const AppendResult& appended = (*outcome)->first;
  if (part_crc) {
    const std::uint64_t expected =
        common::combine_crc64(before.crc64, *part_crc, static_cast<std::uint64_t>(length));
    if (expected != appended.crc64) {
      co_return co_await fail(fmt::format(
          "[write_stream] append object encounter mismatch crc64, expected {}, actual {}, "
          "bucket {}, key {}",
          expected, appended.crc64, param.bucket, param.key));
    }
  }
  if (auto guard = co_await get_checkpoint_sender()) {
    // The object's new size, as every other completed-object checkpoint.
    send_if_changed(*guard, resumable_upload::UploadedInfo{
                                std::nullopt, std::nullopt,
                                resumable_upload::CompletedObject{
                                    "", appended.next_append_offset, appended.crc64}});
  }
  set_object_info(true, appended.next_append_offset, appended.crc64, "");
}

}  // namespace yorvnativeclient_core::write_stream
