#pragma once
// The whole state of one write stream: the uploader behind the writer lock,
// the closed flag, the shared upload state and the stream's counters.
// Write, flush, close and abort take the writer lock for their whole run;
// the closed flag is tested before it, and again once write, flush and
// abort hold it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/async_mutex.h"
#include "platform/sync/once_latch.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/common/meta_parameters.h"
#include "yorvnativeclient_core/common/sse_type.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/write/checkpoint_channel.h"
#include "yorvnativeclient_core/write/object_uploader.h"
#include "yorvnativeclient_core/write/resumable_upload.h"
#include "yorvnativeclient_core/write/write_parameters.h"

namespace yorvnativeclient_core::write_stream {

// What a write stream is opened with.
struct WriterInputs {
  WriteParameters write_parameters;
  std::string bucket;
  std::string key;
  std::optional<MetaParameters> meta;
  // The existing object an append continues.
  std::optional<EtagSize> etag_size;
  std::optional<std::string> temp_file_folder;
  std::optional<resumable_upload::CheckpointInfo> checkpoint_info;
  // Encryption with which the existing object is read.
  std::optional<SSEType> sse;
  std::shared_ptr<yorv_client::YorvClient> client;
  std::shared_ptr<platform::Runtime> runtime;
  std::shared_ptr<common::TokenAcquirer> shared_part_acquirer;
  // The client's pool; this stand-in caches a single small buffer.
  common::BufferPool buffer_pool{4096, 4096, QuotaLimiter::create(0)};
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::shared_ptr<metrics::MClient> metrics;
  std::int64_t part_size = 8388608;
  std::int64_t part_task_limit = 3;
  bool enable_crc = true;
  // Publish checkpoints on a channel whose receiver the writer keeps.
  bool checkpoint = false;
};

class ObjectWriter {
 public:
  static asio::awaitable<yorv_sdk::Result<std::unique_ptr<ObjectWriter>>> create(
      WriterInputs inputs);

  ObjectWriter(std::unique_ptr<ObjectUploader> uploader,
               std::optional<CheckpointReceiver> checkpoint_receiver);
  // A writer dropped without close stops its tasks, gives back everything
  // its pipeline holds and aborts its multipart upload, in the background.
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Accepts `data` at `offset`, which must be the next offset; the count
  // accepted (all of it) or an error. The bytes are copied before it
  // returns.
  asio::awaitable<yorv_sdk::Result<std::int64_t>> write_offset(std::span<const std::uint8_t> data,
                                                               std::int64_t offset);
  // write_offset at the current offset, once every write asked before
  // this one has run or been dropped: writes take their bytes in the
  // order they were asked for, also when a caller gave up on one.
  asio::awaitable<yorv_sdk::Result<std::int64_t>> write(std::span<const std::uint8_t> data);
  // write of an immutable buffer, kept as the parts' bytes where that pays
  // instead of being copied (see WriteData): it is held, and its length
  // counted in the buffer quota, until the parts it fills are sent or
  // given back. The last reference may be dropped on any thread.
  asio::awaitable<yorv_sdk::Result<std::int64_t>> write_kept(platform::Bytes data);
  // false: reports a closed or failed stream; true: commits what was
  // written so far and goes on at the same offset.
  asio::awaitable<yorv_sdk::Result<void>> flush(bool flush_to_remote);
  // The close: commits the object. A second or concurrent close waits for
  // the first one's outcome and returns it; an abandoned close counts as
  // failed.
  asio::awaitable<yorv_sdk::Result<void>> release();
  asio::awaitable<yorv_sdk::Result<void>> abort();

  bool is_closed() const noexcept { return closed_->load(); }
  std::int64_t offset() const noexcept { return published_offset_.load(); }
  const std::string& stream_id() const noexcept { return stream_id_; }
  std::int32_t request_count() const noexcept { return context_->request_count(); }
  std::uint64_t request_cost() const noexcept { return context_->request_cost(); }
  const std::shared_ptr<UploadContext>& upload_context() const noexcept { return context_; }
  // The checkpoints, when the stream publishes them.
  std::optional<CheckpointReceiver> checkpoint_receiver() const;

 private:
  // The end of a write's turn; one that ends before the turn ahead of it
  // (its write cancelled while it waited) hands itself on to that one.
  struct TurnEnd {
    platform::OnceLatch done;
    std::mutex mutex;
    bool ended = false;
    std::shared_ptr<TurnEnd> after;  // ends when this one does
    static void end(std::shared_ptr<TurnEnd> turn);
  };
  // A write's place in line: it waits for `before`, and ends `mine` when
  // its coroutine ends, whether it ran or not, but never before `before`.
  struct Turn {
    std::shared_ptr<TurnEnd> before;
    std::shared_ptr<TurnEnd> mine;
    Turn(std::shared_ptr<TurnEnd> before, std::shared_ptr<TurnEnd> mine)
        : before(std::move(before)), mine(std::move(mine)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn();
  };
  Turn take_turn();
  asio::awaitable<yorv_sdk::Result<std::int64_t>> write_in_turn(Turn turn, WriteData data);
  asio::awaitable<yorv_sdk::Result<std::int64_t>> write_at(WriteData data, std::int64_t offset);

  struct CloseOutcome {
    platform::OnceLatch done;
    std::optional<yorv_sdk::Result<void>> result;
  };
  class CloseGuard;

  platform::AsyncMutex writer_lock_;
  std::mutex turn_mutex_;
  std::shared_ptr<TurnEnd> last_turn_;
  std::unique_ptr<ObjectUploader> uploader_;
  std::shared_ptr<UploadContext> context_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<CloseOutcome> close_outcome_;
  std::string stream_id_;
  std::optional<CheckpointReceiver> checkpoint_receiver_;
  std::atomic<std::int64_t> published_offset_;
};

}  // namespace yorvnativeclient_core::write_stream
