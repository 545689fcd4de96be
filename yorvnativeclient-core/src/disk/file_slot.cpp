/*
 * Keeps files open for writing while limiting how many descriptors stay open between uses. A
 * FileSlot pairs a path with a descriptor and the offset that descriptor has reached; a SlotMap
 * orders slots by last use and hands back the oldest when a new key finds it full. A writer takes
 * the guard from lock_state, then calls ensure_open, seek_if_needed and write or write_zeros in
 * that order. touch_lru records the use and closes the slot pushed out, which reopens by path at
 * its next ensure_open.
 */
#include "yorvnativeclient_core/disk/file_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::file_slot {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::file_slot";
constexpr std::size_t kWritePiece = 262144;

std::atomic<SlotKey> g_next_slot_id{1};

}  // namespace

// Reads the counter without claiming the id, so a new_writer call on another thread may take it
// right after.
SlotKey next_slot_id() noexcept { return g_next_slot_id.load(); }

// A capacity of 0 becomes 1, because put drops the front entry of a full map and an empty list has
// no front.
SlotMap::SlotMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::shared_ptr<SlotMap> SlotMap::create(std::size_t capacity) {
  return std::make_shared<SlotMap>(capacity);
}

// The front of order_ is the next slot to go, the back the one used last. With capacity 2 and keys
// 1, 2, putting 1 again gives 2, 1, and putting 3 then returns the slot of 2.
std::optional<std::weak_ptr<FileSlotCloser>> SlotMap::put(SlotKey key,
                                                         std::weak_ptr<FileSlotCloser> slot) {
  std::lock_guard lock(mutex_);
  if (auto found = index_.find(key); found != index_.end()) {
    found->second->second = std::move(slot);
    // Relinking the node keeps the iterator stored in index_ valid.
    order_.splice(order_.end(), order_, found->second);
    return std::nullopt;
  }
  std::optional<std::weak_ptr<FileSlotCloser>> pushed_out;
  if (order_.size() >= capacity_) {
    pushed_out = std::move(order_.front().second);
    // The key is read from the front node, so this has to come before pop_front destroys it.
    index_.erase(order_.front().first);
    order_.pop_front();
  }
  order_.emplace_back(key, std::move(slot));
  index_.emplace(key, std::prev(order_.end()));
  return pushed_out;
}

void SlotMap::remove(SlotKey key) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return;
  order_.erase(found->second);
  index_.erase(found);
}

bool SlotMap::contains(SlotKey key) const {
  std::lock_guard lock(mutex_);
  return index_.contains(key);
}

std::size_t SlotMap::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

FileSlot::FileSlot(std::string path, std::shared_ptr<SlotMap> lru, SlotKey id, int fd)
    : path_(std::move(path)), lru_(std::move(lru)), id_(id) {
  state_.fd = fd;
  state_.position = fd >= 0 ? 0 : -1;
}

std::shared_ptr<FileSlot> FileSlot::new_writer(std::string path, std::shared_ptr<SlotMap> lru,
                                               int fd) {
  const SlotKey id = g_next_slot_id.fetch_add(1);
  return std::make_shared<FileSlot>(std::move(path), std::move(lru), id, fd);
}

// No eviction can be running here: touch_lru holds a shared_ptr to its victim, and an expired
// weak_ptr no longer locks. The descriptor is therefore closed without taking lock_.
FileSlot::~FileSlot() {
  if (lru_) lru_->remove(id_);
  if (state_.fd >= 0) ::close(state_.fd);
}

void FileSlot::touch_lru() {
  std::weak_ptr<FileSlotCloser> self = std::static_pointer_cast<FileSlotCloser>(shared_from_this());
  auto pushed_out = lru_->put(id_, std::move(self));
  if (!pushed_out) return;
  // put has let go of the map's mutex by now, so closing the victim does not hold up other users
  // of the map.
  if (auto victim = pushed_out->lock()) (void)victim->try_evict();
}

// Never waits: a slot in use keeps its descriptor and the call returns false.
bool FileSlot::try_evict() {
  auto lock = lock_.try_lock();
  if (!lock) return false;
  if (state_.fd >= 0) ::close(state_.fd);
  state_.fd = -1;
  state_.position = -1;
  return true;
}

asio::awaitable<FileSlot::Guard> FileSlot::lock_state() {
  auto lock = co_await lock_.lock();
  // The guard points into this slot, so the slot must outlive it; while it is held, try_evict
  // fails.
  co_return Guard(std::move(lock), &state_);
}

asio::awaitable<yorv_sdk::Result<void>> FileSlot::ensure_open(Guard& guard) {
  FileSlotState& state = guard.state();
  if (state.is_open()) co_return yorv_sdk::Result<void>();
  auto reopen = [path = path_] {
    // Without O_CREAT and O_TRUNC the file must already exist and keeps the bytes written before
    // the eviction.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    // errno belongs to the thread that made the call, so it travels back with the result.
    return fd >= 0 ? std::pair(fd, 0) : std::pair(-1, errno);
  };
  const auto [fd, error] = co_await platform::spawn_blocking(std::move(reopen));
  if (fd < 0) {
    YORV_ERROR(kModule, kModule, "[file_slot] reopen file failed, path={}, err={}", path_,
               std::strerror(error));
    co_return std::unexpected(common::new_yorv_error(std::strerror(error)));
  }
  state.fd = fd;
  // A fresh descriptor starts at 0 wherever the old one stood, so the caller must seek before it
  // writes on.
  state.position = 0;
  co_return yorv_sdk::Result<void>();
}

asio::awaitable<yorv_sdk::Result<void>> FileSlot::seek_if_needed(Guard& guard,
                                                                 std::int64_t offset) {
  FileSlotState& state = guard.state();
  if (offset == state.position) co_return yorv_sdk::Result<void>();
  if (!state.is_open()) {
    co_return std::unexpected(
        common::new_yorv_error("file slot is not opened before seek, path=" + path_));
  }
  const int fd = state.fd;
  auto seek = [fd, offset] { return ::lseek(fd, offset, SEEK_SET) < 0 ? errno : 0; };
  const int error = co_await platform::spawn_blocking(std::move(seek));
  if (error != 0) {
    YORV_ERROR(kModule, kModule, "[file_slot] seek failed, path={}, target={}, err={}", path_,
               offset, std::strerror(error));
    // The offset counts as unknown after a failed seek, which makes the next call seek again.
    state.position = -1;
    co_return std::unexpected(common::new_yorv_error(std::strerror(error)));
  }
  state.position = offset;
  co_return yorv_sdk::Result<void>();
}

// The bytes are not copied, so they must stay valid until the awaited write ends.
asio::awaitable<yorv_sdk::Result<void>> FileSlot::write(Guard& guard,
                                                        std::span<const std::uint8_t> data) {
  // Named, not made inside the co_await: GCC 12 destroys such temporaries
  // twice.
  std::function<std::span<const std::uint8_t>(std::size_t, std::size_t)> piece_at =
      [data](std::size_t done, std::size_t count) { return data.subspan(done, count); };
  co_return co_await write_pieces(guard, static_cast<std::int64_t>(data.size()),
                                  std::move(piece_at));
}

asio::awaitable<yorv_sdk::Result<void>> FileSlot::write_zeros(Guard& guard, std::int64_t count) {
  // Zero-initialised and never written: its pages are the kernel's shared
  // zero page until read.
  static const std::uint8_t zeros[kWritePiece] = {};
  std::function<std::span<const std::uint8_t>(std::size_t, std::size_t)> piece_at =
      [](std::size_t, std::size_t piece) { return std::span<const std::uint8_t>(zeros, piece); };
  co_return co_await write_pieces(guard, count, std::move(piece_at));
}

asio::awaitable<yorv_sdk::Result<void>> FileSlot::write_pieces(
    Guard& guard, std::int64_t count,
    std::function<std::span<const std::uint8_t>(std::size_t, std::size_t)> piece_at) {
  FileSlotState& state = guard.state();
  if (!state.is_open()) {
    co_return std::unexpected(common::new_yorv_error("file slot is not opened, path=" + path_));
  }
  const int fd = state.fd;
  const auto total = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  // Runs on a blocking thread and asks piece_at for each piece by offset and length. A short write
  // only advances done, so 600000 bytes go out as 262144, 262144 and 75712 when no write falls
  // short.
  auto write_all = [fd, total, piece_at = std::move(piece_at)] {
    std::size_t done = 0;
    while (done < total) {
      const auto piece = piece_at(done, std::min(total - done, kWritePiece));
      const ssize_t written = ::write(fd, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno; EIO takes its place and ends the loop.
      if (written <= 0) return std::pair(done, written == 0 ? EIO : errno);
      done += static_cast<std::size_t>(written);
    }
    return std::pair(done, 0);
  };
  const auto [done, error] = co_await platform::spawn_blocking(std::move(write_all));
  // Bytes written before a failure count too, since the descriptor has moved past them.
  if (state.position >= 0) state.position += static_cast<std::int64_t>(done);
  if (error != 0) co_return std::unexpected(common::new_yorv_error(std::strerror(error)));
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::file_slot
