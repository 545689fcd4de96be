#pragma once
// The staging store of one write stream: filled parts wait here between the
// stream's dispatch task (push) and its execute task (pull). Without a
// folder a part keeps its own buffers; with one, its bytes go to a private
// temporary file (0600 in 0700 folders) within the client's temp-file
// quota, and its buffers go back to the pool at once. A copy part only
// names a range and holds nothing.
//
// Items are numbered and placed in push order. Every item ends in
// release(), which gives back its buffers, its quota bytes and its file;
// an item dropped instead still frees its quota bytes and removes its file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/sync/channel.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"
#include "yorvnativeclient_core/budget/quota_reservation.h"
#include "yorvnativeclient_core/disk/part.h"
#include "yorvnativeclient_core/metrics/sink.h"

namespace yorvnativeclient_core::store {

// A staged temporary file, removed exactly once: by remove(), or when the
// last owner drops it.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const noexcept { return path_; }
  // Removes the file on the blocking pool; a failure is logged.
  asio::awaitable<void> remove();
  // Gives the path up without removing the file: the caller removes it.
  std::string disown() noexcept { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

struct MemoryContent {
  std::vector<common::PoolBuffer> buffers;
  common::BufferPool pool;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
};

struct FileContent {
  TempFile file;
  std::int64_t size = 0;
  // The file's size in the temp-file quota.
  QuotaReservation reservation;
  std::optional<std::uint64_t> crc64;
};

using StoreItemContent = std::variant<CopyPartContext, MemoryContent, FileContent>;

class StoreItem {
 public:
  std::int64_t part_number = 0;
  std::int64_t start_offset = 0;
  std::int64_t end_offset = 0;  // one past the last byte
  std::optional<StoreItemContent> content;

  std::int64_t size() const noexcept { return end_offset - start_offset; }
  // Takes the content out for a request; put it back with set_content.
  std::optional<StoreItemContent> take_content() { return std::exchange(content, std::nullopt); }
  void set_content(std::optional<StoreItemContent> value) { content = std::move(value); }
  // Buffers to the pool, quota bytes back, file removed. A second call does
  // nothing.
  asio::awaitable<void> release();
};

class Store {
 public:
  // Items of a store without folder: ceil(104857600 / part_size), at least 1.
  static std::size_t memory_capacity(std::int64_t part_size) noexcept;
  static constexpr std::size_t kFolderCapacity = 10000;

  // With a folder, creates "{folder}/write_stream" (private) first. Errors
  // are client errors with the file-system error's text.
  static asio::awaitable<yorv_sdk::Result<std::shared_ptr<Store>>> create(
      std::optional<std::string> folder, std::shared_ptr<QuotaLimiter> quota,
      std::shared_ptr<metrics::MClient> metrics, std::int64_t part_size,
      std::int64_t first_part_number, std::int64_t first_offset);

  Store(std::optional<std::string> folder, std::shared_ptr<QuotaLimiter> quota,
        std::shared_ptr<metrics::MClient> metrics, std::int64_t part_size,
        std::int64_t first_part_number, std::int64_t first_offset);

  // Stages the part; false when it was not staged, in which case the part
  // and everything made of it have been given back (and the cause logged,
  // unless the store was closed). `abort` ends a wait for temp-file quota.
  asio::awaitable<bool> push(Part part, std::string_view bucket, std::string_view key,
                             const ExtraNotifications* abort);
  // The next item in push order; nothing once closed and drained.
  asio::awaitable<std::optional<StoreItem>> pull();
  // Once: later pushes fail, pulls drain what is staged.
  void close();

  bool is_closed() const noexcept { return closed_.load(); }
  std::int64_t next_part_number() const noexcept { return next_part_number_.load(); }
  std::int64_t next_offset() const noexcept { return next_offset_.load(); }
  std::size_t capacity() const noexcept { return capacity_; }
  const std::optional<std::string>& folder() const noexcept { return folder_; }

 private:
  struct Refused {
    Part part;
    yorv_sdk::YorvError error;
  };
  asio::awaitable<std::variant<StoreItem, Refused>> new_store_item(
      Part part, std::int64_t size, std::string_view bucket, std::string_view key,
      const ExtraNotifications* abort);
  asio::awaitable<void> count_failure(std::string_view name, std::string_view bucket);

  std::optional<std::string> folder_;
  std::shared_ptr<QuotaLimiter> quota_;
  std::shared_ptr<metrics::MClient> metrics_;
  std::int64_t part_size_;
  std::size_t capacity_;
  platform::Sender<StoreItem> sender_;
  platform::Receiver<StoreItem> receiver_;
  std::atomic<std::int64_t> next_part_number_;
  std::atomic<std::int64_t> next_offset_;
  std::atomic<bool> closed_{false};
};

}  // namespace yorvnativeclient_core::store
