#pragma once
// File slots: handles on local files whose descriptors may be closed behind
// the owner's back and reopened on the next use, so that many files can be
// kept without a descriptor each. The slots of one owner share a
// least-recently-used map of bounded size; touching a slot when the map is
// full tells the least recently used other slot to close its file (a busy
// slot keeps it).
//
// A write goes: lock_state, ensure_open, touch_lru, seek_if_needed, write
// through the guard, release the guard.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "platform/runtime/async.h"
#include "platform/sync/async_mutex.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient_core::file_slot {

using SlotKey = std::uint64_t;

class FileSlotCloser {
 public:
  virtual ~FileSlotCloser() = default;
  // Closes the file unless the slot is busy; true when it closed it.
  virtual bool try_evict() = 0;
};

// The shared least-recently-used map of open slots. Its mutex is held for
// one map operation only, never across a wait or an eviction.
class SlotMap {
 public:
  explicit SlotMap(std::size_t capacity);
  static std::shared_ptr<SlotMap> create(std::size_t capacity);

  // Puts the entry at the most recently used end; the entry pushed out by a
  // full map, if it belongs to another slot.
  std::optional<std::weak_ptr<FileSlotCloser>> put(SlotKey key, std::weak_ptr<FileSlotCloser> slot);
  void remove(SlotKey key);
  bool contains(SlotKey key) const;
  std::size_t size() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  using Entry = std::pair<SlotKey, std::weak_ptr<FileSlotCloser>>;
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::list<Entry> order_;  // least recently used first
  std::unordered_map<SlotKey, std::list<Entry>::iterator> index_;
};

// The open file of a slot and the offset it is known to be at; -1: unknown.
struct FileSlotState {
  int fd = -1;
  std::int64_t position = 0;
  bool is_open() const noexcept { return fd >= 0; }
};

class FileSlot final : public FileSlotCloser, public std::enable_shared_from_this<FileSlot> {
 public:
  class Guard;

  // A writer slot over a freshly created, empty file at offset 0 (fd, which
  // the slot takes over), or over no open file (fd -1).
  static std::shared_ptr<FileSlot> new_writer(std::string path, std::shared_ptr<SlotMap> lru,
                                              int fd);
  ~FileSlot() override;

  SlotKey id() const noexcept { return id_; }
  const std::string& path() const noexcept { return path_; }

  void touch_lru();
  bool try_evict() override;
  asio::awaitable<Guard> lock_state();
  // Reopens the file for writing (never creating it, never through a
  // symbolic link) when it was closed.
  asio::awaitable<yorv_sdk::Result<void>> ensure_open(Guard& guard);
  asio::awaitable<yorv_sdk::Result<void>> seek_if_needed(Guard& guard, std::int64_t offset);
  // Writes all of `data` at the current position (blocking pool) and
  // advances it.
  asio::awaitable<yorv_sdk::Result<void>> write(Guard& guard, std::span<const std::uint8_t> data);
  // Writes `count` zero bytes the same way, in large pieces of one shared
  // zero buffer.
  asio::awaitable<yorv_sdk::Result<void>> write_zeros(Guard& guard, std::int64_t count);

  FileSlot(std::string path, std::shared_ptr<SlotMap> lru, SlotKey id, int fd);

 private:
  // Writes `count` bytes, piece_at(done, n) giving the next n of them.
  asio::awaitable<yorv_sdk::Result<void>> write_pieces(
      Guard& guard, std::int64_t count,
      std::function<std::span<const std::uint8_t>(std::size_t, std::size_t)> piece_at);

  std::string path_;
  std::shared_ptr<SlotMap> lru_;
  SlotKey id_;
  platform::AsyncMutex lock_;
  FileSlotState state_;
};

// Holds the slot's lock; the state is reached through it.
class FileSlot::Guard {
 public:
  Guard(platform::AsyncMutex::Guard lock, FileSlotState* state)
      : lock_(std::move(lock)), state_(state) {}
  FileSlotState& state() noexcept { return *state_; }
  void unlock() noexcept { lock_.unlock(); }

 private:
  platform::AsyncMutex::Guard lock_;
  FileSlotState* state_;
};

// The id the next slot gets (process-wide, from 1).
SlotKey next_slot_id() noexcept;

}  // namespace yorvnativeclient_core::file_slot
