// The reader's side of one fetch task: reading its chunks cut to length,
// its end offset, marking it current and stopping it.
#include "yorvnativeclient_core/read/fetch_task.h"

#include <utility>

namespace yorvnativeclient_core::read_stream {

// Only one of the two objects may owe the borrowed prefetch slot, so slot_held_ is swapped to
// false in the source; were it copied, give_back_slot would run its decrement for both.
FetchTask::FetchTask(FetchTask&& other) noexcept
    : task_size(std::move(other.task_size)),
      stream_borrowed(std::move(other.stream_borrowed)),
      shared_prefetch(std::move(other.shared_prefetch)),
      object_info(std::move(other.object_info)),
      delivered(std::move(other.delivered)),
      chunk_queue(std::move(other.chunk_queue)),
      task_wakeup(std::move(other.task_wakeup)),
      leftover(std::move(other.leftover)),
      crc64_cell(std::move(other.crc64_cell)),
      crc64_partial(std::move(other.crc64_partial)),
      join_handle(std::move(other.join_handle)),
      client(std::move(other.client)),
      current(std::move(other.current)),
      start_offset(other.start_offset),
      chunk_size(other.chunk_size),
      borrowed(other.borrowed),
      slot_held_(std::exchange(other.slot_held_, false)) {
  // Moving from a std::optional leaves it engaged around a moved-from handle. The reset lets drain
  // and try_drain see that the source has no job to join.
  other.join_handle.reset();
}

FetchTask& FetchTask::operator=(FetchTask&& other) noexcept {
  if (this == &other) return *this;
  // The old queue, leftover and slot must be let go before their pointers are overwritten, or the
  // slot's count could no longer be given back. The old job is told to stop but not joined here.
  stop_now();
  task_size = std::move(other.task_size);
  stream_borrowed = std::move(other.stream_borrowed);
  shared_prefetch = std::move(other.shared_prefetch);
  object_info = std::move(other.object_info);
  delivered = std::move(other.delivered);
  chunk_queue = std::move(other.chunk_queue);
  task_wakeup = std::move(other.task_wakeup);
  leftover = std::move(other.leftover);
  crc64_cell = std::move(other.crc64_cell);
  crc64_partial = std::move(other.crc64_partial);
  join_handle = std::move(other.join_handle);
  other.join_handle.reset();
  client = std::move(other.client);
  current = std::move(other.current);
  start_offset = other.start_offset;
  chunk_size = other.chunk_size;
  borrowed = other.borrowed;
  slot_held_ = std::exchange(other.slot_held_, false);
  return *this;
}

namespace {

// The head of `chunk` that a read of `length` takes; the rest goes to
// `leftover`. Nothing for a chunk that holds no data.
std::optional<Chunk> cut(Chunk chunk, std::int64_t length, ChunkHolder& leftover) {
  // A chunk of exactly `length` bytes passes whole. With 10 bytes and a length of 4, the head has
  // 4 and 6 go to `leftover`, which the callers have just emptied.
  if (static_cast<std::int64_t>(chunk.size()) <= length) return chunk;
  std::optional<Chunk> head = chunk.split(static_cast<std::uint64_t>(length));
  if (chunk.size() > 0) leftover.set(std::move(chunk));
  return head;
}

}  // namespace

// Takes the leftover before the queue, since its bytes come first in the object. One call gives at
// most one chunk, so it may return fewer bytes than `length`.
asio::awaitable<std::optional<Chunk>> FetchTask::read(std::int64_t length) {
  std::optional<Chunk> chunk = leftover.take();
  if (!chunk) chunk = co_await chunk_queue->receive();
  if (!chunk) co_return std::nullopt;
  std::optional<Chunk> head = cut(std::move(*chunk), length, leftover);
  if (!head) co_return std::nullopt;
  const auto taken = static_cast<std::int64_t>(head->size());
  // Data can arrive before the task's total is known; the count then waits for it, so that the
  // bytes taken are never left out of `remaining`.
  if (!task_size->try_add_remaining(-taken)) co_await task_size->add_remaining(-taken);
  co_return head;
}

// The read that never waits: nothing means the caller has to use another way, and no data is lost
// by asking. The size must be known first, because the count at the end is not retried.
std::optional<Chunk> FetchTask::try_read(std::int64_t length, std::int64_t at) {
  if (!task_size->try_get()) return std::nullopt;
  std::optional<Chunk> chunk = leftover.take();
  if (!chunk) chunk = chunk_queue->try_receive();
  if (!chunk) return std::nullopt;
  // An error, an empty chunk or one at another offset is put back as the leftover, so the next
  // read meets it before anything in the queue.
  if (chunk->is_error() || chunk->offset() != at || chunk->size() == 0) {
    leftover.set(std::move(*chunk));
    return std::nullopt;
  }
  std::optional<Chunk> head = cut(std::move(*chunk), length, leftover);
  if (head) task_size->try_add_remaining(-static_cast<std::int64_t>(head->size()));
  return head;
}

std::int64_t FetchTask::readable_now() const {
  std::int64_t held = 0;
  if (const Chunk* tail = leftover.peek()) held = static_cast<std::int64_t>(tail->size());
  // Only chunks already in the queue: one admitted but still on its way in
  // would make a read that must fill its length stop short.
  return held + chunk_queue->ready_bytes();
}

// Ends the reader's side without waiting for the job. It can run again on the same task: the queue
// is then empty and the slot flag is down. Discarded bytes are not taken off `remaining`, so
// read_position still tells what was really read.
void FetchTask::stop_now() {
  // The queue pointer is null in a task that was moved from.
  if (chunk_queue) {
    chunk_queue->close();
    if (task_wakeup) task_wakeup->notify_waiters();
    std::int64_t taken = 0;
    while (std::optional<Chunk> chunk = chunk_queue->try_take()) {
      taken += static_cast<std::int64_t>(chunk->size());
      chunk->release();
    }
    // The discarded bytes are returned to the queue in one sum: chunks of 4 and 6 bytes give
    // release_bytes(10).
    chunk_queue->release_bytes(taken);
  }
  leftover.take();
  give_back_slot();
}

// Stops first and joins second, because nobody takes from the queue while this waits for the job
// to end.
asio::awaitable<void> FetchTask::drain() {
  stop_now();
  if (join_handle) {
    // The handle leaves the field before the wait, so a second drain finds nothing to join.
    platform::JoinHandle<void> handle = std::move(*join_handle);
    join_handle.reset();
    // The job's outcome is not examined: a cancelled job is as good as ended.
    (void)co_await handle.join();
  }
}

// Returns false with the task untouched while its job still runs, so the caller can go on to await
// drain instead. A task without a job, such as one built from chunks, passes at once.
bool FetchTask::try_drain() {
  if (join_handle && !join_handle->is_finished()) return false;
  stop_now();
  join_handle.reset();
  return true;
}

// The offset just past the task's last byte: a start of 100 and a total of 50 give 150. It uses
// the total, not the remainder, so reading does not move it.
asio::awaitable<std::int64_t> FetchTask::end_offset() {
  const std::int64_t total = co_await task_size->total();
  co_return start_offset + total;
}

std::int64_t FetchTask::available_offset() const noexcept {
  return start_offset + delivered->load();
}

// Start plus what reads have taken: 100 + 50 - 20 = 130 with 20 of 50 bytes remaining. Nothing
// until the total is known.
std::optional<std::int64_t> FetchTask::read_position() const {
  const auto counts = task_size->try_get();
  if (!counts) return std::nullopt;
  return start_offset + counts->second - counts->first;
}

void FetchTask::mark_current(const common::BufferPool& pool) {
  bool expected = false;
  // Only the call that turns the flag from false to true wakes the quota's waiters. The flag is
  // shared with the job through async_fetch.
  if (current->compare_exchange_strong(expected, true)) {
    pool.quota()->secondary_notify().notify_waiters();
  }
}

void FetchTask::unmark_current() noexcept { current->store(false); }

// The caller has already taken the slot from the shared prefetch context; this adds it to the
// stream's own count, which can_steal_shared_task compares with its limit. Call it once per task,
// as two calls would add two but give back one.
void FetchTask::mark_borrowed() {
  borrowed = true;
  slot_held_ = true;
  stream_borrowed->fetch_add(1);
}

// Clearing the flag first makes repeated stops give the slot back once. Both counts go down
// together, while `borrowed` stays true.
void FetchTask::give_back_slot() noexcept {
  if (!slot_held_) return;
  slot_held_ = false;
  stream_borrowed->fetch_sub(1);
  shared_prefetch->release_shared_prefetch_task();
}

}  // namespace yorvnativeclient_core::read_stream
