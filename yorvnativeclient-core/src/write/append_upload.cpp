// Append mode: each staged part is appended at the object's current end,
// one at a time, with the object's CRC-64 chained from append to append.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/codec/crc.h"
#include "yorvnativeclient_core/client/abortable_request.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/crc.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/write/part_body.h"
#include "yorvnativeclient_core/write/upload_context.h"

namespace yorvnativeclient_core::write_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::write_stream";

}  // namespace

// Sends one staged part as an append and waits for its outcome. The caller must await each call
// before the next, because the offset and checksum sent come from the object state that the
// previous call stored.
asio::awaitable<void> UploadContext::sync_upload(
    store::StoreItem item, std::shared_ptr<common::TokenAcquirer> part_acquirer,
    std::shared_ptr<common::TokenAcquirer> shared_part_acquirer) {
  // Without a permit nothing is sent, and the item goes back with its content still inside.
  auto permit = co_await acquire_permit(part_acquirer, shared_part_acquirer);
  if (!permit) co_return co_await item.release();
  auto content = item.take_content();
  if (!content || std::holds_alternative<store::CopyPartContext>(*content)) co_return;

  const WriteParam& param = *write_param_;
  const WriteParameters parameters = commit_parameters();
  // One snapshot serves the request, the lookup after a lost answer and the final checks; all of
  // them must argue from the same starting offset.
  const ObjectInfo before = object_info();
  std::optional<std::uint64_t> part_crc;
  std::int64_t length = 0;
  std::optional<yorv_sdk::Result<uni_client::WithResponse<AppendResult>>> outcome;
  const auto start = std::chrono::steady_clock::now();
  // An append is never repeated blindly: one that took effect moved the
  // offset. When its answer is lost the object tells whether it grew by
  // these bytes (client/lost_answer.h).
  std::optional<uni_client::ChunkSequence> body;
  std::string file_path;
  if (auto* memory = std::get_if<store::MemoryContent>(&*content)) {
    part_crc = memory->crc64;
    // The body takes over the pieces, and length receives their total. Clearing content afterwards
    // marks that there is no file to hand back below.
    body = part_body(std::move(memory->pieces), memory->pool, length);
    content.reset();
    // The checksum is needed even when the part was staged without one, as look could otherwise
    // not tell whether the append took effect.
    if (!part_crc) {
      platform::Crc64 digest;
      for (const platform::Bytes& piece : *body) digest.update(piece.span());
      part_crc = digest.value();
    }
  } else {
    // content is kept for a file part, since the request reads the file by its path and the file
    // must outlive it.
    auto& file = std::get<store::FileContent>(*content);
    part_crc = file.crc64;
    length = file.size;
    file_path = file.file.path();
  }
  // body is passed without a move, so it is still there if send is called again.
  auto send = [&]() -> uni_client::Future<uni_client::WithResponse<AppendResult>> {
    if (body) {
      co_return co_await client_->async_append_object_from_buffer(
          param.bucket, param.key, body, length, before.size, before.crc64, parameters);
    }
    co_return co_await client_->async_append_object_from_file(
        param.bucket, param.key, file_path, length, before.size, before.crc64, parameters);
  };
  auto look = [&]() -> asio::awaitable<yorv_client::Finding<uni_client::WithResponse<AppendResult>>> {
    using Found = yorv_client::Finding<uni_client::WithResponse<AppendResult>>;
    if (!part_crc) co_return Found::unknown("no CRC-64 of the appended bytes to compare");
    // The state to expect if the append took effect. With 100 bytes before and a part of 20, that
    // is size 120 and the checksum of both runs combined; finding size 100 and the old checksum
    // means that it did not.
    const yorv_client::ObjectState after{
        before.size + length,
        common::combine_crc64(before.crc64, *part_crc, static_cast<std::uint64_t>(length))};
    const std::optional<yorv_client::ObjectState> unchanged =
        yorv_client::ObjectState{before.size, before.crc64};
    auto found = yorv_client::write_finding(
        co_await yorv_client::look_at_object(*client_, param.bucket, param.key,
                                             param.write_parameters.sse, after, unchanged),
        before.size == 0);
    if (found.seen != yorv_client::Seen::Done) {
      co_return Found{found.seen, std::nullopt, std::move(found.why)};
    }
    co_return Found::done({AppendResult{found.value->first.size, found.value->first.crc64},
                           std::move(found.value->second)});
  };
  const std::string call =
      fmt::format("append object {} in bucket {} at {}", param.key, param.bucket, before.size);
  auto confirmed = yorv_client::send_confirmed<uni_client::WithResponse<AppendResult>>(
      *client_, call, send, look, yorv_client::answer_crc64_differs);
  outcome = co_await yorv_client::abortable_request(abort_token_, std::move(confirmed));
  // Only a file part still has content here. It is put back into the item so that release can give
  // up the file, whatever the outcome was.
  if (content) {
    item.set_content(std::move(content));
    co_await item.release();
  }
  // An empty outcome means the abort came first, which is neither counted as a request nor
  // reported as a failure.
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
  AppendResult appended = (*outcome)->first;
  // The sum is known locally, so the answer can be checked against it instead of being believed.
  const std::int64_t next_offset = before.size + length;
  if (part_crc) {
    const std::uint64_t expected =
        common::combine_crc64(before.crc64, *part_crc, static_cast<std::uint64_t>(length));
    if (expected != appended.crc64 || appended.next_append_offset != next_offset) {
      // The answer's CRC-64 or next offset (absent reads as 0), or the
      // stored bytes, are wrong: the object tells.
      const yorv_client::ObjectState sent{next_offset, expected};
      auto found = co_await yorv_client::look_at_object(
          *client_, param.bucket, param.key, param.write_parameters.sse, sent, std::nullopt);
      if (found.holds == yorv_client::Holds::After) {
        appended = AppendResult{found.head->first.size, found.head->first.crc64};
      }
    }
    // Reached with the object's own values if the lookup confirmed them, otherwise with those of
    // the answer. A difference that remains ends the stream.
    if (expected != appended.crc64) {
      co_return co_await fail(fmt::format(
          "[write_stream] append object encounter mismatch crc64, expected {}, actual {}, "
          "bucket {}, key {}",
          expected, appended.crc64, param.bucket, param.key));
    }
  }
  // Tested separately because a file part may carry no checksum, in which case the block above is
  // skipped.
  if (appended.next_append_offset != next_offset) {
    co_return co_await fail(fmt::format(
        "[write_stream] append object answered next offset {}, expected {}, bucket {}, key {}",
        appended.next_append_offset, next_offset, param.bucket, param.key));
  }
  // Carrying a completed object makes send_if_changed publish it each time, unless an error was
  // published before.
  if (auto guard = co_await get_checkpoint_sender()) {
    // The object's new size, as every other completed-object checkpoint.
    send_if_changed(*guard, resumable_upload::UploadedInfo{
                                std::nullopt, std::nullopt,
                                resumable_upload::CompletedObject{
                                    "", appended.next_append_offset, appended.crc64}});
  }
  // Becomes the snapshot that the next append starts from, so it is set only after all checks have
  // passed.
  set_object_info(true, appended.next_append_offset, appended.crc64, "");
}

}  // namespace yorvnativeclient_core::write_stream
