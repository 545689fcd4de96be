// Committing what a stream wrote: the flush that commits mid-stream (and
// rebuilds the pipeline), and the close of the pipeline.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/write/object_uploader.h"

namespace yorvnativeclient_core::write_stream {
namespace {

std::unexpected<yorv_sdk::YorvError> reason_error(const std::string& reason) {
  return std::unexpected(common::new_yorv_error(reason));
}

}  // namespace

asio::awaitable<yorv_sdk::Result<void>> ObjectUploader::flush(bool flush_to_remote) {
  if (auto reason = check_aborted(); !reason->empty()) co_return reason_error(*reason);
  if (!flush_to_remote) co_return yorv_sdk::Result<void>();
  co_return co_await write_to_remote();
}

asio::awaitable<yorv_sdk::Result<void>> ObjectUploader::write_to_remote() {
  auto flushed = co_await flush_current();
  // Part 1's task waits for this before the drain can end.
  multipart_upload_context->kick_off(MultipartUploadContext::kMultipart);
  if (!flushed) co_return flushed;
  co_await close_dispatch_and_store();
  if (auto reason = check_aborted(); !reason->empty()) co_return reason_error(*reason);

  if (!is_use_append()) {
    auto completed = co_await upload_context->complete_multipart_upload(metrics);
    if (!completed) co_return completed;
    const WriteParam& param = upload_context->write_param();
    auto type = co_await upload_context->client()->async_get_bucket_type(param.bucket);
    if (!type) co_return std::unexpected(std::move(type.error()));
    // Drell's folders are hierarchical but it has no appends: its streams
    // go on as on a flat bucket, writing the object anew from what is stored.
    bool appends = type->first == yorv_sdk::BucketType::Hns &&
                   upload_context->client()->uni_client->cloud_type() !=
                       uni_client::kCloudTypeDrell;
    if (appends && next_write_offset == 0 && !is_created()) {
      // Nothing of this stream is stored yet: appends from offset 0 fit a
      // key that holds no object. Over an object the stream stays a put,
      // so that its close replaces that object.
      auto head = co_await upload_context->client()->async_head_object(param.bucket, param.key,
                                                                       std::nullopt, param.sse);
      if (head) {
        appends = false;
      } else if (!yorv_client::has_status(head.error(), 404)) {
        co_return std::unexpected(std::move(head.error()));
      }
    }
    if (appends) {
      upload_context->set_use_append();
    } else {
      if (next_write_offset >= max_size) {
        co_return std::unexpected(common::new_yorv_error(
            fmt::format("exceed the max size, max size is [{}]", max_size)));
      }
      const std::int64_t remote = upload_context->size();
      if (remote != next_write_offset) {
        co_return std::unexpected(common::new_yorv_error(fmt::format(
            "mismatched size, next_write_offset {}, remote size {}", next_write_offset, remote)));
      }
      if (next_write_offset > 0) {
        upload_context->disable_crc();
        need_combine = true;
      }
      if (current_part) current_part->release();
      current_part.reset();
      dispatch_task.reset();
      execute_task.reset();
      multipart_upload_context = std::make_shared<MultipartUploadContext>();
      part_acquirer = common::TokenAcquirer::create(part_task_limit);
      // The next upload counts its own copies of the existing content.
      max_size = part_size * kMaxParts;
    }
  }
  init_dispatcher();
  auto made = co_await init_store();
  if (!made) {
    // Without a store no task can run: fail the stream rather than let its
    // next writes wait for tasks that never start.
    dispatcher->close();
    co_await upload_context->cancel(made.error().to_string());
    co_return made;
  }
  dispatch();
  execute();
  co_return yorv_sdk::Result<void>();
}

asio::awaitable<yorv_sdk::Result<void>> ObjectUploader::release() {
  yorv_sdk::Result<void> result = co_await flush_current();
  multipart_upload_context->kick_off(MultipartUploadContext::kClosing);
  co_await close_dispatch_and_store();
  if (result && !upload_context->is_aborted() && !upload_context->is_use_append()) {
    result = co_await upload_context->complete_multipart_upload(metrics);
  }
  co_await drain_leftovers();
  part_acquirer->close();
  co_await upload_context->close();
  if (result) {
    if (auto reason = check_aborted(); !reason->empty()) result = reason_error(*reason);
  }
  co_return result;
}

}  // namespace yorvnativeclient_core::write_stream
