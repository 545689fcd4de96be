#pragma once
// The local data of one part of a random-write stream: its written and
// zero ranges and the storage that holds its bytes, either one pooled
// buffer or one private part file (0600 in 0700 folders, opened without
// following links) reached through a file slot.
//
// The slot of a part (an optional PartInnerData) sits behind an
// asynchronous read-write lock; every holder of that lock lets it go and
// then wakes all waiters of the part's notify, so that a fill waiting to
// try the exclusive side looks again. A fill only tries the exclusive side;
// uploads hold the shared side; recycling waits for the exclusive side.
//
// Storage is given back by release_inner_data (buffer to its pool, quota
// bytes back, part file removed). Storage destroyed without that release (a
// cancelled operation, a dropped part) still gives its quota back and
// removes its part file, so neither quota nor files leak.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/sync/notify.h"
#include "platform/sync/rw_lock.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"
#include "yorvnativeclient_core/common/model_results.h"
#include "yorvnativeclient_core/disk/file_slot.h"
#include "yorvnativeclient_core/disk/store.h"
#include "yorvnativeclient_core/random_write/part_ranges.h"
#include "yorvnativeclient_core/random_write/write_context.h"

namespace yorvnativeclient_core::random_write_stream {

// The pool of read handles on a part file; nothing takes handles from it
// yet, but it is closed before the file is removed.
class DiskReadPool {
 public:
  static constexpr std::uint64_t kMaxHandles = 2;

  DiskReadPool(std::string file_path, std::shared_ptr<file_slot::SlotMap> file_slots);
  // Drops every handle; open_count becomes 0.
  void close();

  std::uint64_t open_count() const;
  std::uint64_t max_handles() const;
  std::size_t handle_count() const;

  const std::string file_path;
  const std::shared_ptr<file_slot::SlotMap> file_slots;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<file_slot::FileSlot>> handles_;
  std::uint64_t open_count_ = 0;
  std::uint64_t max_handles_ = kMaxHandles;
};

struct MemoryStorage {
  common::PoolBuffer buffer;  // byte i is the part's byte i
  common::BufferPool buffer_pool;
};

class FileStorage {
 public:
  FileStorage(std::string file_path, std::shared_ptr<file_slot::FileSlot> file_slot,
              std::shared_ptr<file_slot::SlotMap> file_slots,
              std::shared_ptr<QuotaLimiter> temp_file_quota);
  // The duty to give back moves with the storage.
  FileStorage(FileStorage&& other) noexcept;
  FileStorage& operator=(FileStorage&&) noexcept;
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;
  // Unreleased: the read pool and slot are closed, the reserved bytes go
  // back and the file is removed in the background.
  ~FileStorage();

  const std::string& file_path() const noexcept { return file_.path(); }
  // Closes the pool and the slot and gives the quota back; the path is
  // handed over for the caller to remove.
  std::string release_all();

  std::unique_ptr<DiskReadPool> read_pool;
  std::shared_ptr<file_slot::FileSlot> file_slot;
  // Bytes of the temp-file quota this storage holds.
  std::int64_t reserved_bytes = 0;

 private:
  void give_back() noexcept;

  std::shared_ptr<QuotaLimiter> temp_file_quota_;
  store::TempFile file_;
};

class InnerData {
 public:
  explicit InnerData(MemoryStorage memory) : value(std::move(memory)) {}
  explicit InnerData(FileStorage file) : value(std::move(file)) {}

  bool is_memory() const noexcept { return std::holds_alternative<MemoryStorage>(value); }
  MemoryStorage* memory() noexcept { return std::get_if<MemoryStorage>(&value); }
  FileStorage* file() noexcept { return std::get_if<FileStorage>(&value); }
  const MemoryStorage* memory() const noexcept { return std::get_if<MemoryStorage>(&value); }
  const FileStorage* file() const noexcept { return std::get_if<FileStorage>(&value); }

  // Writes `data` at part offset `offset`. A file first reserves
  // `new_bytes` (the bytes of the run the part did not hold) in the
  // temp-file quota and gives way with YieldForGC when that is refused;
  // a buffer grows as needed and never fails. Yields the length of data.
  asio::awaitable<InternalResult<std::uint64_t>> write(
      std::span<const std::uint8_t> data, std::int64_t offset, std::uint64_t new_bytes,
      const std::shared_ptr<WriteContext>& context);
  // The same for `count` zero bytes, in one reservation and large writes.
  asio::awaitable<InternalResult<std::uint64_t>> write_zeros(
      std::int64_t offset, std::int64_t count, std::uint64_t new_bytes,
      const std::shared_ptr<WriteContext>& context);

  std::variant<MemoryStorage, FileStorage> value;

 private:
  struct Run;
  asio::awaitable<InternalResult<std::uint64_t>> write_file(
      FileStorage& file, const Run& run, std::uint64_t new_bytes,
      const std::shared_ptr<WriteContext>& context);
};

struct PartInnerData {
  RangeList local_ranges;
  RangeList zero_ranges;
  std::optional<InnerData> storage;

  // Success when the ranges reach expected_size (gaps below it are not
  // looked for); else a client error, logged.
  yorv_sdk::Result<void> ensure_size(std::int64_t expected_size,
                                     const WriteContext& context) const;
};

// What one part upload returns.
struct PartUploadResult {
  std::string key;
  std::string etag;
  std::int64_t part_size = 0;  // the context's part size, not the length sent
  std::uint64_t crc64 = 0;
};

class PartData {
 public:
  struct State {
    platform::Notify notify;
    platform::AsyncRwLock inner_data;
    std::optional<PartInnerData> slot;  // guarded by inner_data
  };

  // A new notify and an empty slot.
  PartData() : state_(std::make_unique<State>()) {}
  PartData(PartData&&) noexcept = default;
  PartData& operator=(PartData&&) noexcept = default;

  platform::Notify& notify() const noexcept { return state_->notify; }
  platform::AsyncRwLock& inner_data() const noexcept { return state_->inner_data; }
  // Read or change only while holding inner_data.
  std::optional<PartInnerData>& slot() const noexcept { return state_->slot; }

  // A pooled buffer when one buffer holds a whole part and the buffer
  // quota grants it at once (within half of a limited quota), else a new
  // part file under the context's temporary folder.
  static asio::awaitable<yorv_sdk::Result<InnerData>> make_inner_data(
      const std::shared_ptr<WriteContext>& context, std::int64_t object_range_start,
      std::int64_t part_number);
  // Buffer back to the pool; or quota bytes back and the file removed (a
  // failed removal is counted and logged). Never fails.
  static asio::awaitable<void> release_inner_data(InnerData inner,
                                                  const std::shared_ptr<WriteContext>& context);
  // Empties the slot under the exclusive side and releases its storage.
  asio::awaitable<void> recycle(const std::shared_ptr<WriteContext>& context) const;

  // Makes [0, length) complete in local storage: reads what the stored
  // object holds, fills zeros past its end, once per part.
  asio::awaitable<InternalResult<void>> prepare_for_flush(
      const std::shared_ptr<WriteContext>& context, const std::optional<ObjectInfo>& object_info,
      std::int64_t object_range_start, std::int64_t part_number, std::int64_t length) const;
  // With materialize_zero off, zero bytes are only recorded in zero_ranges.
  asio::awaitable<InternalResult<void>> prepare_part(
      const std::shared_ptr<WriteContext>& context, const std::optional<ObjectInfo>& object_info,
      std::int64_t object_range_start, std::int64_t part_number, std::int64_t length,
      bool materialize_zero) const;

  // Sends the part's first `length` bytes (at least 1) as the whole object.
  asio::awaitable<InternalResult<std::pair<std::string, PutResult>>> put_object(
      const std::shared_ptr<WriteContext>& context, std::int64_t length,
      const std::string& if_match, bool forbid_overwrite) const;
  // Sends them as one part of the multipart upload.
  asio::awaitable<InternalResult<PartUploadResult>> upload_part(
      const std::shared_ptr<WriteContext>& context, const std::string& upload_id,
      std::int64_t part_number, std::int64_t length) const;

 private:
  std::unique_ptr<State> state_;
};

// Lets go of a held side of a part's lock, then wakes every waiter of its
// notify; also when the holder is abandoned.
template <class Guard>
class PartLockHolder {
 public:
  PartLockHolder(Guard guard, platform::Notify& notify)
      : guard_(std::move(guard)), notify_(notify) {}
  PartLockHolder(const PartLockHolder&) = delete;
  PartLockHolder& operator=(const PartLockHolder&) = delete;
  ~PartLockHolder() {
    guard_.unlock();
    notify_.notify_waiters();
  }

 private:
  Guard guard_;
  platform::Notify& notify_;
};

// Wakes every waiter of a notify when it goes: put around a wait for a
// part's lock, so that an abandoned wait still wakes the others.
class WakeOnExit {
 public:
  explicit WakeOnExit(platform::Notify& notify) : notify_(notify) {}
  WakeOnExit(const WakeOnExit&) = delete;
  WakeOnExit& operator=(const WakeOnExit&) = delete;
  ~WakeOnExit() { notify_.notify_waiters(); }

 private:
  platform::Notify& notify_;
};

}  // namespace yorvnativeclient_core::random_write_stream
