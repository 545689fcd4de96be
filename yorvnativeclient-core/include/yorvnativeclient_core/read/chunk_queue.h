#pragma once
// The hand-over of chunks from one fetch job to its reader, and the reader's
// window of recently read chunks. Neither copies chunk data; a chunk that a
// container discards is released at once.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/sync/channel.h"
#include "platform/sync/notify.h"
#include "yorvnativeclient_core/read/abort_signal.h"
#include "yorvnativeclient_core/read/chunk.h"

namespace yorvnativeclient_core::read_stream {

// Bytes a fetch task may queue ahead of its reader.
inline constexpr std::int64_t kTaskQueueByteLimit = 20971520;

// Chunks in object order from one producer to one reader. A fetch task's
// queue is limited by queued bytes (an empty queue admits any chunk); a
// replay queue by a number of chunks. Closing is final: pushes then hand
// their chunk back, the reader still receives what was queued.
class ChunkQueue {
 public:
  struct PushOutcome {
    std::optional<Chunk> handed_back;  // present when not pushed
    bool pushed = false;
  };

  static std::shared_ptr<ChunkQueue> with_byte_limit(std::shared_ptr<AbortSignal> abort,
                                                     std::int64_t max_bytes = kTaskQueueByteLimit);
  // At least one place.
  static std::shared_ptr<ChunkQueue> with_capacity(std::size_t capacity,
                                                   std::shared_ptr<AbortSignal> abort);

  ChunkQueue(std::size_t capacity, std::optional<std::int64_t> max_bytes,
             std::shared_ptr<AbortSignal> abort);
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // Waits for room (a byte-limited queue: until the chunk fits or the queue
  // is empty). The stream's abort, and a close, end the wait with the chunk
  // handed back; the wait registers for both before it looks, so neither is
  // missed.
  asio::awaitable<PushOutcome> push(Chunk chunk);
  // The next chunk in push order; nothing once closed and empty.
  asio::awaitable<std::optional<Chunk>> receive();
  // The next chunk if one is queued now, settled as receive settles it.
  std::optional<Chunk> try_receive();
  // A chunk queued now, without settling the queued bytes (the caller does,
  // with release_bytes); for emptying a closed queue.
  std::optional<Chunk> try_take();
  void release_bytes(std::int64_t bytes);
  void close();
  bool is_closed() const;
  // Bytes admitted: a chunk counts from before it is in the queue, which
  // bounds what a job may push.
  std::int64_t queued_bytes() const;
  // Bytes of the chunks in the queue now, all of which try_receive can take
  // (for one receiver; it may count fewer while a push ends, never more).
  std::int64_t ready_bytes() const noexcept;
  std::int64_t max_bytes() const noexcept { return max_bytes_.value_or(0); }
  std::uint64_t pushed_count() const noexcept { return pushed_.load(); }
  // Pushes parked waiting for room now; for diagnostics and tests.
  std::size_t waiting_pushes() const { return space_notify_.waiter_count(); }
  // Receives parked waiting for a chunk now; for diagnostics and tests.
  std::size_t waiting_receives() const { return receiver_.waiting_receivers(); }

 private:
  // A chunk taken by a receive: out of the ready count, its bytes released.
  void received(const Chunk& chunk);
  // Admits `size` bytes now, or says why not.
  enum class Admission { Admitted, NoRoom };
  Admission try_admit(std::int64_t size);
  void unadmit(std::int64_t size);

  platform::Sender<Chunk> sender_;
  platform::Receiver<Chunk> receiver_;
  std::optional<std::int64_t> max_bytes_;
  mutable std::mutex bytes_mutex_;
  std::int64_t queued_bytes_ = 0;
  platform::Notify space_notify_;
  std::shared_ptr<AbortSignal> abort_;
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<std::int64_t> ready_bytes_{0};
};

// A byte-bounded list of chunks, oldest first: the read stream's window of
// the bytes it returned last. Used under the stream's lock only.
class ChunkList {
 public:
  explicit ChunkList(std::int64_t capacity) : capacity_(capacity) {}
  ChunkList(ChunkList&&) = default;
  ChunkList& operator=(ChunkList&&) = default;
  ~ChunkList() { drain(); }

  // Appends a data chunk, evicting the oldest ones until it fits; a chunk
  // larger than the capacity empties the list and is released instead.
  // Chunks of size 0 (errors, released, empty) are dropped.
  void push(Chunk chunk);
  // Appends without eviction.
  void push_last(Chunk chunk);
  std::optional<Chunk> poll_last();
  void drain();
  // Takes the newest `distance` bytes out as chunks in ascending order,
  // splitting the oldest of them; nothing when the list holds fewer bytes.
  std::optional<std::vector<Chunk>> read_back(std::int64_t distance);

  std::int64_t total() const noexcept { return total_; }
  std::int64_t capacity() const noexcept { return capacity_; }
  std::size_t count() const noexcept { return chunks_.size(); }
  bool empty() const noexcept { return chunks_.empty(); }

 private:
  std::deque<Chunk> chunks_;
  std::int64_t capacity_;
  std::int64_t total_ = 0;
};

}  // namespace yorvnativeclient_core::read_stream
