#pragma once
// The part pipeline of one write stream. The writer's calls (under its
// writer lock) cut caller bytes into parts and push them into the
// dispatcher; the dispatch task stages them in the store; the execute task
// appends each staged item (append mode) or starts one part upload task per
// item (multipart mode). Flush to the service and close drain the pipeline;
// a flush then rebuilds it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/disk/part.h"
#include "yorvnativeclient_core/disk/store.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/write/dispatcher.h"
#include "yorvnativeclient_core/write/resumable_upload.h"
#include "yorvnativeclient_core/write/upload_context.h"

namespace yorvnativeclient_core::write_stream {

// The existing object a stream continues: etag, size and CRC-64.
struct EtagSize {
  std::string etag;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
};

// The bytes of one write: a view of them, and, when they are an immutable
// buffer that may be kept, the buffer itself. Pieces of a kept buffer of
// at least kKeptPieceMinimum bytes become parts' pieces as they are (no
// copy); shorter ones cost less to copy than to keep.
struct WriteData {
  std::span<const std::uint8_t> view;
  std::optional<platform::Bytes> kept;
};
inline constexpr std::int64_t kKeptPieceMinimum = 65536;

// Parts per object: a stream accepts at most part size × 10000 bytes.
inline constexpr std::int64_t kMaxParts = 10000;
// Existing content shorter than a part is read back whole, and checked
// against its CRC-64, up to this length; longer, it is copied by the
// service, as are whole parts; a remainder after them up to this length
// goes with the last one's copy, a longer one is a copy of its own.
inline constexpr std::int64_t kLongestReadBack = 4194303;
// The largest part the service copies in one request.
inline constexpr std::int64_t kLargestCopyPart = std::int64_t{5} << 30;

class ObjectUploader {
 public:
  struct Inputs {
    std::optional<EtagSize> etag_size;
    std::optional<std::string> temp_file_folder;
    std::optional<resumable_upload::CheckpointInfo> checkpoint_info;
    std::shared_ptr<yorv_client::YorvClient> client;
    std::shared_ptr<metrics::MClient> metrics;
    std::shared_ptr<platform::Runtime> runtime;
    std::shared_ptr<const WriteParam> write_param;
    std::shared_ptr<common::TokenAcquirer> shared_part_acquirer;
    common::BufferPool buffer_pool;
    std::shared_ptr<QuotaLimiter> temp_file_quota;
    std::shared_ptr<std::atomic<std::int32_t>> request_count;
    std::shared_ptr<std::atomic<std::uint64_t>> request_cost;
    std::shared_ptr<platform::Notify> abort_notify;
    std::int64_t part_size = 0;
    std::int64_t part_task_limit = 0;
    std::optional<CheckpointSender> checkpoint_sender;
    bool enable_crc = true;
  };

  // Builds the pipeline and starts its two tasks.
  static asio::awaitable<yorv_sdk::Result<std::unique_ptr<ObjectUploader>>> create(Inputs inputs);
  // (need_combine, use_append) for an existing object of `size` bytes.
  static asio::awaitable<yorv_sdk::Result<std::pair<bool, bool>>> check_object_appendable(
      const yorv_client::YorvClient& client, const WriteParam& param, std::int64_t size);

  explicit ObjectUploader(Inputs& inputs);
  ~ObjectUploader();
  ObjectUploader(const ObjectUploader&) = delete;
  ObjectUploader& operator=(const ObjectUploader&) = delete;

  // Caller bytes into parts: the whole of `data`, or an error.
  asio::awaitable<yorv_sdk::Result<std::int64_t>> write(WriteData data);
  asio::awaitable<yorv_sdk::Result<std::int64_t>> write(std::span<const std::uint8_t> data) {
    return write(WriteData{data, std::nullopt});
  }
  // Pushes the partly filled current part.
  asio::awaitable<yorv_sdk::Result<void>> flush_current();

  void init_dispatcher();
  asio::awaitable<yorv_sdk::Result<void>> init_store();
  void dispatch();
  void execute();
  // Closes the dispatcher, waits for the dispatch task, closes the store,
  // waits for the execute task (and so for every part task).
  asio::awaitable<void> close_dispatch_and_store();

  bool is_created() const { return upload_context->object_info().created; }
  std::shared_ptr<const std::string> check_aborted() const {
    return upload_context->check_aborted();
  }
  bool is_use_append() const { return upload_context->is_use_append(); }

  asio::awaitable<yorv_sdk::Result<void>> flush(bool flush_to_remote);
  asio::awaitable<yorv_sdk::Result<void>> write_to_remote();
  // The close of the pipeline: commit, drain, release; the first error.
  asio::awaitable<yorv_sdk::Result<void>> release();
  // Reuse of the existing content ahead of the first new byte.
  asio::awaitable<yorv_sdk::Result<void>> do_combine();
  asio::awaitable<yorv_sdk::Result<void>> combine_last(std::string bucket, std::string key,
                                                       std::string etag,
                                                       std::optional<SSEType> sse,
                                                       std::int64_t first, std::int64_t last);
  // For a writer dropped without close: stops the tasks, gives back what
  // the pipeline holds and aborts the multipart upload, in a task of its
  // own on the client's runtime.
  static void abandon(std::unique_ptr<ObjectUploader> uploader);

  // Members (the writer reaches them under its lock).
  std::shared_ptr<UploadContext> upload_context;
  std::shared_ptr<metrics::MClient> metrics;
  std::shared_ptr<platform::Runtime> runtime;
  std::optional<store::Part> current_part;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<common::TokenAcquirer> part_acquirer;
  std::shared_ptr<common::TokenAcquirer> shared_part_acquirer;
  common::BufferPool buffer_pool;
  std::optional<platform::JoinHandle<void>> dispatch_task;
  std::optional<platform::JoinHandle<void>> execute_task;
  std::shared_ptr<MultipartUploadContext> multipart_upload_context;
  std::optional<std::string> temp_file_folder;
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::int64_t next_write_offset = 0;
  std::int64_t part_size = 0;
  // The most bytes the object may reach: part size × 10000, less what the
  // parts of copied existing content leave unfilled.
  std::int64_t max_size = 0;
  std::uint64_t part_task_limit = 3;
  bool need_combine = false;

 private:
  static asio::awaitable<void> run_dispatch_task(std::shared_ptr<Dispatcher> dispatcher,
                                                 std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<UploadContext> upload_context);
  static asio::awaitable<void> run_execute_task(
      std::shared_ptr<platform::Runtime> runtime, std::shared_ptr<Dispatcher> dispatcher,
      std::shared_ptr<store::Store> store, std::shared_ptr<UploadContext> upload_context,
      std::shared_ptr<common::TokenAcquirer> part_acquirer,
      std::shared_ptr<common::TokenAcquirer> shared_part_acquirer,
      std::shared_ptr<MultipartUploadContext> multipart_upload_context);
  // Gives back what a drained pipeline still holds.
  asio::awaitable<void> drain_leftovers();
  store::Part new_part() const;
  asio::awaitable<yorv_sdk::Result<void>> push_copy_part(std::int64_t first, std::int64_t last);
};

}  // namespace yorvnativeclient_core::write_stream
