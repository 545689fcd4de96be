// Throwing a random-write stream away: every part's local data released
// and the multipart upload aborted, in the foreground or (for a background
// recycler) in a detached task. Failures are logged, never returned.
#include "platform/log/log.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/random_write/random_write_stream.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {

constexpr std::string_view kModule = "yorvnativeclient_core::random_write_stream";

// The context comes in by value, so the detached task keeps it alive after the stream is gone.
// Without a permit no request is made.
asio::awaitable<void> abort_upload_in_background(std::shared_ptr<WriteContext> context) {
  auto permit = co_await context->get_permit();
  if (!permit) co_return;
  if (auto aborted = co_await context->abort_multipart_upload(); !aborted) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[random_read_write_stream] try to abort multipart upload failed in background, "
               "bucket {}, key {}, error {}",
               context->write_param.bucket, context->key(), aborted.error().to_string());
  }
}

}  // namespace

// Acts when the operation was dropped before it disarmed the guard. A destructor cannot wait, so
// the abort goes to a detached task that takes over the context.
UploadAbandonGuard::~UploadAbandonGuard() {
  if (!context_) return;
  // Recorded ahead of the early returns, so the stream is marked dropped even with no upload to
  // abort or no runtime to abort it on.
  mark_dropped(*context_, operation_);
  const std::string upload_id = context_->upload_id();
  if (upload_id.empty() || !context_->client) return;
  const std::shared_ptr<platform::Runtime>& runtime = context_->client->runtime;
  if (!runtime || runtime->is_shut_down()) return;
  YORV_WARN(common::get_common_log(), kModule,
            "[random_read_write_stream] {} was dropped, abort multipart upload {} in background, "
            "bucket {}, key {}",
            operation_, upload_id, context_->write_param.bucket, context_->key());
  runtime->spawn(abort_upload_in_background(std::move(context_))).detach();
}

asio::awaitable<yorv_sdk::Result<void>> RandomWriteStream::async_abort() {
  WriteContext& context = *write_context;
  // Set before waiting for the lock, while another operation may still hold it; the restorer is
  // made once the lock is held.
  context.yielding = true;
  auto locked = co_await context.operation_lock.write();
  YieldingRestorer restorer(context);
  co_return co_await do_async_abort("invoke async_abort", false);
}

// Marks an Opened stream aborted and tells whether its upload is to be left alone: true for a
// Closed or Detached stream, false for one that has failed or has just been aborted here.
bool RandomWriteStream::fast_abort(std::string reason) {
  WriteContext& context = *write_context;
  for (;;) {
    auto current = context.load_status();
    switch (current->kind()) {
      case WriteStreamStatus::Kind::Closed:
      case WriteStreamStatus::Kind::Detached:
        return true;
      case WriteStreamStatus::Kind::Aborted:
      case WriteStreamStatus::Kind::Invalid:
        return false;
      case WriteStreamStatus::Kind::Opened:
        // Only over the Opened status it saw: a reason recorded meanwhile
        // (an Invalid from a refused condition, say) is kept.
        if (context.change_status(current, WriteStreamStatus::aborted(reason))) return false;
        // Leaves the switch, not the loop: the status changed after it was read, so it is read
        // again.
        break;
    }
  }
}

asio::awaitable<yorv_sdk::Result<void>> RandomWriteStream::do_async_abort(std::string reason,
                                                                          bool in_background) {
  WriteContext& context = *write_context;
  // Even when the abort itself is skipped, the parts below are still recycled.
  const bool skip = fast_abort(std::move(reason));
  // Dropped before the upload is aborted, the abort still has it aborted.
  UploadAbandonGuard abandoned(skip ? nullptr : write_context, "async_abort");
  PartStreams parts = part_write_streams();
  if (in_background) {
    PartStreams settled;
    for (auto& part : parts) {
      // Read anew for each part, so that a part of a stream found open keeps its data.
      if (context.load_status()->kind() == WriteStreamStatus::Kind::Opened) {
        YORV_DEBUG(common::get_common_log(), kModule,
                   "[random_read_write_stream] do background recycle encounter opened status, "
                   "skip this time");
        continue;
      }
      settled.push_back(std::move(part));
    }
    parts = std::move(settled);
  }
  co_await recycle_all(std::move(parts), true);
  const bool owes_abort = !context.upload_id().empty() && !skip;
  if (owes_abort && in_background) {
    context.client->runtime->spawn(abort_upload_in_background(write_context)).detach();
  } else if (owes_abort) {
    if (auto permit = co_await context.get_permit()) {
      if (auto aborted = co_await context.abort_multipart_upload(); !aborted) {
        YORV_ERROR(common::get_common_log(), kModule,
                   "[random_read_write_stream] try to abort multipart upload failed, bucket {}, "
                   "key {}, error {}",
                   context.write_param.bucket, context.key(), aborted.error().to_string());
      }
    }
  }
  // Reached after a refused abort as well, so the guard stands in for a dropped coroutine, not for
  // a failed request.
  abandoned.disarm();
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::random_write_stream
