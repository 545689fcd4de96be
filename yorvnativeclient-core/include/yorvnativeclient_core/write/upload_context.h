#pragma once
// The state of the upload of one object, shared by a write stream's
// writer, its uploader and all its background tasks: why (and whether) the
// upload was abandoned, which multipart upload is open, what the service
// holds of the object, the parts it accepted, and where checkpoints go.
//
// Abandoning is decided by one value: the abort reason, recorded once (the
// first reason wins). Every component tests it before each step; requests
// in flight race the abort signal and are dropped when it fires.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/async_mutex.h"
#include "platform/sync/notify.h"
#include "platform/sync/rw_lock.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/common/meta_parameters.h"
#include "yorvnativeclient_core/common/sse_type.h"
#include "yorvnativeclient_core/disk/store.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/write/checkpoint_channel.h"
#include "yorvnativeclient_core/write/dispatcher.h"
#include "yorvnativeclient_core/write/resumable_upload.h"
#include "yorvnativeclient_core/write/write_parameters.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}

namespace yorvnativeclient_core::write_stream {

// What one stream writes; built once, shared, never changed.
struct WriteParam {
  WriteParameters write_parameters;
  std::string bucket;
  std::string key;
  std::optional<MetaParameters> meta;
  // Encryption with which the existing object is read (head, read-back,
  // part-copy source).
  std::optional<SSEType> sse;
};

// What the service holds of the object: created by the writer's opening or
// by this stream; 0 and empty stand for unknown.
struct ObjectInfo {
  bool created = false;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  std::string etag;
};

// The parts of the current multipart upload that the service accepted.
class MultipartUploadMeta {
 public:
  explicit MultipartUploadMeta(std::optional<resumable_upload::UploadedParts> parts);

  void add_object_part(std::int64_t part_number, resumable_upload::UploadedPart part);
  // A part the service copied from the object the stream continues: the
  // service does not tell its CRC-64.
  void mark_copied(std::int64_t part_number) { copied_.insert(part_number); }
  // Takes out the numbers of the copied parts.
  std::set<std::int64_t> take_copied() { return std::exchange(copied_, {}); }
  // Takes the parts out, sorted by part number, with their total size.
  std::pair<std::vector<resumable_upload::UploadedPart>, std::int64_t> get_sorted_object_parts();
  // Parts 1, 2, 3... up to the first missing one; nothing without part 1.
  std::optional<resumable_upload::UploadedParts> get_sequential_object_parts() const;
  const std::optional<resumable_upload::UploadedParts>& object_parts() const noexcept {
    return object_parts_;
  }
  std::size_t capacity_hint() const noexcept { return capacity_hint_; }

 private:
  std::optional<resumable_upload::UploadedParts> object_parts_;
  std::set<std::int64_t> copied_;
  std::size_t capacity_hint_;
};

// The multipart creation gate: part 1's task waits for the kick-off (1:
// multipart, 2: closing), later parts' tasks for the end of the creation
// step. Both bytes are set once.
class MultipartUploadContext {
 public:
  static constexpr std::int8_t kMultipart = 1;
  static constexpr std::int8_t kClosing = 2;

  void kick_off(std::int8_t kind);
  void mark_finished();
  std::int8_t kind() const noexcept { return kick_off_.load(); }
  bool is_finished() const noexcept { return finished_.load() != 0; }
  // The kind once kicked off; 0 when `abort` fired first.
  asio::awaitable<std::int8_t> wait_kicked_off(const platform::Notify& abort) const;
  // True once finished; false when `abort` fired first.
  asio::awaitable<bool> wait_finished(const platform::Notify& abort) const;

 private:
  platform::Notify kick_off_notify_;
  platform::Notify finished_notify_;
  std::atomic<std::int8_t> kick_off_{0};
  std::atomic<std::uint8_t> finished_{0};
};

// Read access to the checkpoint sender; absent once the channel is closed.
struct CheckpointGuard {
  platform::AsyncRwLock::ReadGuard lock;
  std::optional<CheckpointSender>* sender = nullptr;
};

class UploadContext : public std::enable_shared_from_this<UploadContext> {
 public:
  struct Options {
    bool created = false;
    bool use_append = false;
    std::int64_t size = 0;
    std::string etag;
    std::uint64_t crc64 = 0;
    std::shared_ptr<const WriteParam> write_param;
    bool part_checksum = true;  // parts keep a running CRC-64
    bool enable_crc = true;     // completion compares the object's CRC-64
    std::shared_ptr<metrics::MClient> metrics;
    std::shared_ptr<yorv_client::YorvClient> client;
    std::shared_ptr<std::atomic<std::int32_t>> request_count;
    std::shared_ptr<std::atomic<std::uint64_t>> request_cost;
    std::optional<std::string> upload_id;
    std::optional<resumable_upload::UploadedParts> uploaded_parts;
    std::shared_ptr<platform::Notify> abort_notify;
    std::optional<CheckpointSender> checkpoint_sender;
  };

  explicit UploadContext(Options options);
  static std::shared_ptr<UploadContext> create(Options options);

  // Readers; none waits.
  bool enable_crc() const noexcept { return enable_crc_.load(); }
  void disable_crc() noexcept { enable_crc_.store(false); }
  bool part_checksum() const noexcept { return part_checksum_; }
  bool is_aborted() const noexcept { return aborted_->load(std::memory_order_acquire); }
  // The reason; empty while the upload is live.
  std::shared_ptr<const std::string> check_aborted() const;
  bool is_use_append() const noexcept { return use_append_.load() == 1; }
  void set_use_append();
  std::shared_ptr<const std::string> upload_id() const;
  void set_upload_id(std::string upload_id);
  // After a commit of this stream.
  void set_object_info(bool created, std::int64_t size, std::uint64_t crc64, std::string etag);
  ObjectInfo object_info() const;
  // The parameters of a commit (a put, an append, a multipart creation or
  // completion): the caller's until this stream commits; from then on,
  // conditional on the object it committed instead, which the caller's
  // forbid-overwrite or if-match would refuse to replace.
  WriteParameters commit_parameters() const;
  std::string etag() const { return object_info().etag; }
  std::int64_t size() const { return object_info().size; }
  const WriteParam& write_param() const noexcept { return *write_param_; }
  const std::shared_ptr<const WriteParam>& shared_write_param() const noexcept {
    return write_param_;
  }
  const std::shared_ptr<yorv_client::YorvClient>& client() const noexcept { return client_; }
  const std::shared_ptr<metrics::MClient>& metrics() const noexcept { return metrics_; }
  const std::shared_ptr<platform::Notify>& abort_notify() const noexcept { return abort_notify_; }
  const platform::CancellationToken& abort_token() const noexcept { return abort_token_; }
  // The abort notification with its give-up test, for quota waits.
  const ExtraNotifications* abort_notifications() const noexcept { return &abort_extra_; }
  std::int32_t request_count() const noexcept { return request_count_->load(); }
  std::uint64_t request_cost() const noexcept { return request_cost_->load(); }
  // Adds one finished request that started at `start`.
  void count_request(std::chrono::steady_clock::time_point start) noexcept;

  // Checkpoints.
  asio::awaitable<std::optional<CheckpointGuard>> get_checkpoint_sender();
  static void send_if_changed(CheckpointGuard& guard, resumable_upload::UploadedInfo info);

  // The part registry, under its lock.
  platform::AsyncMutex& multipart_lock() noexcept { return meta_lock_; }
  MultipartUploadMeta& multipart_meta() noexcept { return meta_; }

  // Ending an upload. cancel records the first reason only; that call wakes
  // every waiter, publishes the error checkpoint and aborts the open
  // multipart upload on the service. Empty reasons become "user cancel".
  asio::awaitable<void> cancel(std::string reason);
  // The same, also telling the caller when the service refused to abort
  // the open multipart upload (other than with a 404: it is gone already).
  // Nothing to report when another reason was recorded first.
  asio::awaitable<yorv_sdk::Result<void>> abort(std::string reason);
  // Records `reason` now, without waiting (the first reason wins); true for
  // the call that recorded it. The caller finishes the cancel with
  // finish_cancel, or leaves the rest to nobody (as a dropped stream
  // records "dropped by user").
  bool record_reason(std::string reason);
  // The rest of a cancel after record_reason won: log, publish, abort the
  // multipart upload on the service; that abort's refusal, if any.
  asio::awaitable<yorv_sdk::Result<void>> finish_cancel(std::string reason);
  // For a step abandoned by its caller, which cannot wait any more: records
  // `reason` now and finishes the cancel in a task of its own on `runtime`
  // (only records it when the runtime is gone).
  void cancel_detached(const std::shared_ptr<platform::Runtime>& runtime, std::string reason);
  // Aborts the open multipart upload on the service, once per context
  // however many parties ask; a 404 is logged at INFO and is no refusal.
  asio::awaitable<yorv_sdk::Result<void>> abort_remote_upload();
  // Closes the checkpoint channel.
  asio::awaitable<void> close();

  // Completion of the open multipart upload (nothing to do without one).
  asio::awaitable<yorv_sdk::Result<void>> complete_multipart_upload(
      std::shared_ptr<metrics::MClient> metrics);
  asio::awaitable<void> emit_crc_mismatch_metric();
  // The object with no content.
  asio::awaitable<yorv_sdk::Result<void>> put_empty_object();

  // Part uploads (multipart mode): waits for a part-task permit and starts
  // the part's task; no handle when the upload was aborted first (the item
  // is released).
  asio::awaitable<std::optional<platform::JoinHandle<void>>> async_upload(
      store::StoreItem item, std::shared_ptr<platform::Runtime> runtime,
      std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<store::Store> store,
      std::shared_ptr<common::TokenAcquirer> part_acquirer,
      std::shared_ptr<common::TokenAcquirer> shared_part_acquirer,
      std::shared_ptr<MultipartUploadContext> gate);
  // Appends (append mode), one at a time.
  asio::awaitable<void> sync_upload(store::StoreItem item,
                                    std::shared_ptr<common::TokenAcquirer> part_acquirer,
                                    std::shared_ptr<common::TokenAcquirer> shared_part_acquirer);

 private:
  using Permit = common::TokenAcquirer::OwnedPermit;
  asio::awaitable<std::optional<Permit>> acquire_permit(
      const std::shared_ptr<common::TokenAcquirer>& own,
      const std::shared_ptr<common::TokenAcquirer>& shared);
  static asio::awaitable<void> run_async_upload_task(std::shared_ptr<UploadContext> context,
                                                     std::shared_ptr<Dispatcher> dispatcher,
                                                     std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<MultipartUploadContext> gate,
                                                     store::StoreItem item, Permit permit);
  asio::awaitable<void> single_put(store::StoreItem item);
  asio::awaitable<void> create_and_upload(store::StoreItem item, MultipartUploadContext& gate);
  asio::awaitable<void> upload_part(store::StoreItem item);
  // The CRC-64 of the object the sorted parts make: `folded` from the
  // parts' own, unless some were `copied` from the continued object.
  std::uint64_t made_object_crc64(const std::vector<resumable_upload::UploadedPart>& parts,
                                  const std::set<std::int64_t>& copied,
                                  std::uint64_t folded) const;
  // Whether an answer whose CRC-64 (`answered`) differs from the bytes
  // sent (`expected`) was wrong itself, by a look at the object (made
  // again while it agrees with neither): done with the object's etag and
  // CRC-64 when it holds the bytes sent; not done when it holds what the
  // answer told; unknown, and why, when the look cannot tell.
  asio::awaitable<yorv_client::Finding<PutResult>> committed_object(std::int64_t total_size,
                                                                   std::uint64_t expected,
                                                                   std::uint64_t answered);
  // Logs at ERROR, then cancels with the message.
  asio::awaitable<void> fail(std::string message);

  std::shared_ptr<const std::string> initial_empty_reason_;
  std::atomic<std::shared_ptr<const std::string>> abort_reason_;
  std::shared_ptr<std::atomic<bool>> aborted_;
  std::shared_ptr<platform::Notify> abort_notify_;
  platform::CancellationToken abort_token_;
  ExtraNotifications abort_extra_;
  std::atomic<std::shared_ptr<const ObjectInfo>> object_info_;
  std::atomic<bool> committed_{false};
  std::atomic<std::shared_ptr<const std::string>> upload_id_;
  std::atomic<bool> remote_abort_claimed_{false};
  platform::AsyncMutex meta_lock_;
  MultipartUploadMeta meta_;
  std::shared_ptr<const WriteParam> write_param_;
  std::atomic<bool> enable_crc_;
  std::shared_ptr<metrics::MClient> metrics_;
  std::shared_ptr<yorv_client::YorvClient> client_;
  std::shared_ptr<std::atomic<std::int32_t>> request_count_;
  std::shared_ptr<std::atomic<std::uint64_t>> request_cost_;
  bool checkpoints_enabled_;
  platform::AsyncRwLock checkpoint_lock_;
  std::optional<CheckpointSender> checkpoint_sender_;
  bool part_checksum_;
  std::atomic<std::uint8_t> use_append_;
};

// Cancels the upload when the step it guards is abandoned (its coroutine
// destroyed at a wait, as when its caller is cancelled) before done():
// "[write_stream] STEP in bucket B with key K was abandoned". A step that
// leaves the stream's state half changed when it stops midway must never
// let a later close commit that state.
class AbandonGuard {
 public:
  AbandonGuard(std::shared_ptr<UploadContext> context, std::shared_ptr<platform::Runtime> runtime,
               const char* step)
      : context_(std::move(context)), runtime_(std::move(runtime)), step_(step) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard();
  void done() noexcept { step_ = nullptr; }

 private:
  std::shared_ptr<UploadContext> context_;
  std::shared_ptr<platform::Runtime> runtime_;
  const char* step_;
};

}  // namespace yorvnativeclient_core::write_stream
