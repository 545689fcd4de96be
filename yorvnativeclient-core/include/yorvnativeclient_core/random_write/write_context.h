#pragma once
// The context shared by a random-write stream and every one of its parts:
// the object's bucket, key and write options, the part size and length, the
// stream status, the open multipart upload, the object as last committed,
// the budgets and local facilities the parts draw on, and the request
// figures of the stream.
//
// Values that several tasks read and replace (status, key, upload id,
// object info) are shared snapshots swapped atomically: readers never
// block, writers replace the whole value. A status only gets worse: once
// Aborted or Invalid, the marks keep the first reason.
//
// Creating streams and writing user bytes into them are not part of this
// library's surface; a context is built from WriteContextInputs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/async.h"
#include "platform/sync/async_mutex.h"
#include "platform/sync/notify.h"
#include "platform/sync/rw_lock.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/common/meta_parameters.h"
#include "yorvnativeclient_core/common/model_results.h"
#include "yorvnativeclient_core/common/sse_type.h"
#include "yorvnativeclient_core/disk/file_slot.h"
#include "yorvnativeclient_core/random_write/part_ranges.h"
#include "yorvnativeclient_core/write/write_parameters.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}

namespace yorvnativeclient_core::random_write_stream {

using UtcTime = std::chrono::system_clock::time_point;

// The payload of Closed and Detached.
struct StatusMark {
  std::string text;
  std::int64_t number = 0;
  UtcTime time{};
  friend bool operator==(const StatusMark&, const StatusMark&) = default;
};

class WriteStreamStatus {
 public:
  enum class Kind : std::uint8_t { Opened, Closed, Detached, Aborted, Invalid };

  static WriteStreamStatus opened() { return WriteStreamStatus(Kind::Opened, {}, {}); }
  static WriteStreamStatus closed(StatusMark mark) {
    return WriteStreamStatus(Kind::Closed, std::move(mark), {});
  }
  static WriteStreamStatus detached(StatusMark mark) {
    return WriteStreamStatus(Kind::Detached, std::move(mark), {});
  }
  static WriteStreamStatus aborted(std::string reason) {
    return WriteStreamStatus(Kind::Aborted, {}, std::move(reason));
  }
  static WriteStreamStatus invalid(std::string reason) {
    return WriteStreamStatus(Kind::Invalid, {}, std::move(reason));
  }

  Kind kind() const noexcept { return kind_; }
  // Accepts operations (Opened or Closed).
  bool is_working() const noexcept { return kind_ == Kind::Opened || kind_ == Kind::Closed; }
  // Aborted or Invalid: final for the marks.
  bool is_failed() const noexcept { return kind_ == Kind::Aborted || kind_ == Kind::Invalid; }
  const StatusMark& mark() const noexcept { return mark_; }
  const std::string& reason() const noexcept { return reason_; }

  friend bool operator==(const WriteStreamStatus&, const WriteStreamStatus&) = default;

 private:
  WriteStreamStatus(Kind kind, StatusMark mark, std::string reason)
      : kind_(kind), mark_(std::move(mark)), reason_(std::move(reason)) {}
  Kind kind_;
  StatusMark mark_;
  std::string reason_;
};

// The operation gave way instead of waiting for local disk quota; not a
// failure of the storage.
struct YieldForGC {
  friend bool operator==(YieldForGC, YieldForGC) = default;
};

class InternalYorvError {
 public:
  InternalYorvError(yorv_sdk::YorvError error) : value_(std::move(error)) {}
  InternalYorvError(YieldForGC marker) : value_(marker) {}

  bool is_yield() const noexcept { return std::holds_alternative<YieldForGC>(value_); }
  const yorv_sdk::YorvError* storage() const noexcept {
    return std::get_if<yorv_sdk::YorvError>(&value_);
  }
  // "YieldForGC", or the storage error's display text.
  std::string to_string() const;
  // The storage error, or a client error "YieldForGC".
  yorv_sdk::YorvError to_yorv_error() const;

  friend bool operator==(const InternalYorvError&, const InternalYorvError&) = default;

 private:
  std::variant<yorv_sdk::YorvError, YieldForGC> value_;
};

template <class T>
using InternalResult = std::expected<T, InternalYorvError>;

// The error of a broken invariant: reported by the operation that found it.
yorv_sdk::YorvError broken_invariant(std::string_view what);

// The object's write options.
struct WriteParam {
  std::string bucket;
  std::optional<std::string> content_type;
  std::optional<std::string> storage_class;
  std::optional<SSEType> sse;         // of the written object
  std::optional<SSEType> source_sse;  // of the stored object, for reads and copies
  std::optional<MetaParameters> meta;
};

using StatusHook = std::function<void(std::string_view bucket, std::string_view key,
                                      std::int64_t hook_tag, std::string_view stream_id)>;

// What a context starts with. Absent budgets and facilities come from the
// client: its buffer pool, temp-file quota and shared part budget, a stream
// budget of its max_upload_part_tasks, and a registry of 64 open files.
struct WriteContextInputs {
  std::shared_ptr<yorv_client::YorvClient> client;
  std::string bucket;
  std::string key;
  std::int64_t part_size = 0;  // above 0
  std::int64_t length = 0;     // 0 or more
  std::optional<ObjectInfo> object_info;
  std::string upload_id;  // a multipart upload resumed; empty: none
  std::optional<std::string> content_type;
  std::optional<std::string> storage_class;
  std::optional<SSEType> sse;
  std::optional<SSEType> source_sse;
  std::optional<MetaParameters> meta;
  std::string temp_file_folder;
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::optional<common::BufferPool> buffer_pool;
  std::shared_ptr<common::TokenAcquirer> part_acquirer;
  std::shared_ptr<common::TokenAcquirer> shared_part_acquirer;
  std::shared_ptr<file_slot::SlotMap> file_slots;
  // 1: commits are conditional on the object as last committed.
  std::uint8_t write_policy = 0;
  std::int64_t quota_wait_seconds = 0;
  std::int64_t hook_tag = 0;
  StatusHook status_hook;
  std::string stream_id;  // empty: a new UUID
};

class WriteContext : public std::enable_shared_from_this<WriteContext> {
 public:
  // A context whose status is Opened and whose dirty flag is down. Fails
  // with a client error when part_size is not above 0 or length is
  // negative.
  static yorv_sdk::Result<std::shared_ptr<WriteContext>> create(WriteContextInputs inputs);

  explicit WriteContext(WriteContextInputs inputs, common::BufferPool buffer_pool);
  WriteContext(const WriteContext&) = delete;
  WriteContext& operator=(const WriteContext&) = delete;

  // Snapshots.
  std::shared_ptr<const WriteStreamStatus> load_status() const { return status_.load(); }
  void store_status(WriteStreamStatus status);
  std::string key() const { return *key_.load(); }
  void store_key(std::string key);
  std::string upload_id() const { return *upload_id_.load(); }
  void store_upload_id(std::string upload_id);
  std::shared_ptr<const std::optional<ObjectInfo>> load_object_info() const {
    return object_info_.load();
  }
  void store_object_info(std::optional<ObjectInfo> info);

  // One permit of the stream's budget, or of the client's when that is
  // free first. Fails only when a budget was closed (a broken invariant).
  asio::awaitable<yorv_sdk::Result<common::TokenAcquirer::OwnedPermit>> get_permit();
  // Replaces the status by `status` only when it still equals `expected`:
  // one compare-and-swap, no retry.
  bool change_status(const std::shared_ptr<const WriteStreamStatus>& expected,
                     WriteStreamStatus status);
  // Opened or Closed become Aborted (Invalid) with `reason`, once, and the
  // hook runs; Detached stays (true); Aborted and Invalid keep the first
  // reason (false).
  bool mark_aborted(std::string reason);
  bool mark_invalid(std::string reason);
  // Success while Opened or Closed; else the refusal.
  yorv_sdk::Result<void> check_status_valid() const;
  // (forbid_overwrite, if_match) of the commits of one flush.
  std::pair<bool, std::string> check_write_policy() const;
  WriteParameters build_write_parameters(bool forbid_overwrite, const std::string& if_match) const;

  // Storage requests for the whole object. Each logs its own failure.
  asio::awaitable<yorv_sdk::Result<void>> create_multipart_upload(bool forbid_overwrite,
                                                                  std::string if_match);
  asio::awaitable<yorv_sdk::Result<std::pair<std::string, CompleteUploadResult>>>
  complete_multipart_upload(
      std::vector<uni_client::CompletedPart> parts, bool forbid_overwrite, std::string if_match);
  asio::awaitable<yorv_sdk::Result<void>> abort_multipart_upload();
  asio::awaitable<yorv_sdk::Result<std::pair<std::string, UploadPartCopyResult>>>
  upload_part_copy(std::string source_if_match, std::string upload_id, std::string source_key,
                   std::int64_t length, std::int64_t part_number, std::int64_t start);
  // `if_match` guards the destination, `source_if_match` the source.
  asio::awaitable<yorv_sdk::Result<std::pair<std::string, CopyResult>>> copy_object(
      std::string if_match, std::string source_key, std::string source_if_match);
  asio::awaitable<yorv_sdk::Result<std::pair<std::string, PutResult>>> put_empty_object(
      bool forbid_overwrite, std::string if_match);

  // Counts a part-file failure on the client's metrics sink.
  asio::awaitable<void> count_file_failure(std::string_view name) const;

  const StatusHook status_hook;
  const std::shared_ptr<yorv_client::YorvClient> client;
  const WriteParam write_param;
  const std::string temp_file_folder;
  const std::shared_ptr<QuotaLimiter> temp_file_quota;
  const common::BufferPool buffer_pool;
  const std::shared_ptr<common::TokenAcquirer> part_acquirer;
  const std::shared_ptr<common::TokenAcquirer> shared_part_acquirer;
  const std::string stream_id;
  const std::shared_ptr<platform::Notify> quota_notify;
  const std::shared_ptr<file_slot::SlotMap> file_slots;

  const std::int64_t hook_tag;
  const std::int64_t part_size;
  // The object's logical length; the write path raises it.
  std::atomic<std::int64_t> length;
  platform::AsyncMutex create_lock;
  platform::AsyncRwLock operation_lock;
  std::atomic<std::uint64_t> request_cost{0};  // milliseconds
  std::atomic<std::int32_t> request_count{0};
  const std::uint8_t write_policy;
  std::atomic<bool> yielding{false};
  // Bytes were written that no close-time flush has committed yet.
  std::atomic<bool> dirty{false};
  const std::int64_t quota_wait_seconds;

 private:
  bool mark(std::string reason, WriteStreamStatus::Kind kind);

  std::atomic<std::shared_ptr<const WriteStreamStatus>> status_;
  std::atomic<std::shared_ptr<const std::string>> key_;
  std::atomic<std::shared_ptr<const std::string>> upload_id_;
  std::atomic<std::shared_ptr<const std::optional<ObjectInfo>>> object_info_;
};

// Marks the context aborted because `operation` was dropped: cancelled at a
// suspension point or ended by an exception.
void mark_dropped(WriteContext& context, std::string_view operation);

// Marks the context aborted when destroyed armed: the guarded operation was
// cancelled at a suspension point or ended by an exception.
class CancelSafetyGuard {
 public:
  CancelSafetyGuard(std::shared_ptr<WriteContext> context, std::string_view operation)
      : context_(std::move(context)), operation_(operation) {}
  CancelSafetyGuard(const CancelSafetyGuard&) = delete;
  CancelSafetyGuard& operator=(const CancelSafetyGuard&) = delete;
  ~CancelSafetyGuard();

  void disarm() noexcept { disarmed_ = true; }

 private:
  std::shared_ptr<WriteContext> context_;
  std::string_view operation_;
  bool disarmed_ = false;
};

// Raises the context's yielding flag and lowers it when destroyed.
class YieldingRestorer {
 public:
  explicit YieldingRestorer(WriteContext& context) : context_(context) { context_.yielding = true; }
  YieldingRestorer(const YieldingRestorer&) = delete;
  YieldingRestorer& operator=(const YieldingRestorer&) = delete;
  ~YieldingRestorer() { context_.yielding = false; }

 private:
  WriteContext& context_;
};

}  // namespace yorvnativeclient_core::random_write_stream
