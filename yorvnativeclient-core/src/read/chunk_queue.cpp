/*
 * Passes chunks from a producer to a reader through a channel, limited either by queued bytes or
 * by number of chunks, and keeps recent chunks for reading backwards. In byte mode the channel is
 * unbounded and push waits on queued_bytes_ instead; receiving a chunk frees its bytes and wakes
 * waiting pushes. ChunkList is separate from the queue: it drops its oldest chunks to stay within
 * capacity_, and read_back takes bytes off its newest end.
 */
#include "yorvnativeclient_core/read/chunk_queue.h"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace yorvnativeclient_core::read_stream {

using namespace asio::experimental::awaitable_operators;

std::shared_ptr<ChunkQueue> ChunkQueue::with_byte_limit(std::shared_ptr<AbortSignal> abort,
                                                        std::int64_t max_bytes) {
  return std::make_shared<ChunkQueue>(platform::kUnboundedChannel, max_bytes, std::move(abort));
}

std::shared_ptr<ChunkQueue> ChunkQueue::with_capacity(std::size_t capacity,
                                                      std::shared_ptr<AbortSignal> abort) {
  // A capacity of 0 is raised to 1. Without a byte limit, the channel's own capacity is what holds
  // a push back.
  return std::make_shared<ChunkQueue>(capacity == 0 ? 1 : capacity, std::nullopt,
                                      std::move(abort));
}

ChunkQueue::ChunkQueue(std::size_t capacity, std::optional<std::int64_t> max_bytes,
                       std::shared_ptr<AbortSignal> abort)
    : max_bytes_(max_bytes), abort_(std::move(abort)) {
  auto [sender, receiver] = platform::make_channel<Chunk>(capacity);
  sender_ = std::move(sender);
  receiver_ = std::move(receiver);
}

ChunkQueue::Admission ChunkQueue::try_admit(std::int64_t size) {
  std::lock_guard lock(bytes_mutex_);
  // An empty queue admits a chunk of whatever size, or one above the limit could never pass. With
  // a limit of 10, a chunk of 15 enters an empty queue, and then 1 more has to wait; with 6
  // queued, 4 fits and 5 does not.
  if (queued_bytes_ == 0) {
    queued_bytes_ = size;
    return Admission::Admitted;
  }
  if (queued_bytes_ + size > *max_bytes_) return Admission::NoRoom;
  queued_bytes_ += size;
  return Admission::Admitted;
}

void ChunkQueue::unadmit(std::int64_t size) { release_bytes(size); }

asio::awaitable<ChunkQueue::PushOutcome> ChunkQueue::push(Chunk chunk) {
  // Taken before the chunk is moved into the channel, since the same figure is needed afterwards
  // to count it or to undo the admission.
  const auto size = static_cast<std::int64_t>(chunk.size());
  if (max_bytes_) {
    while (try_admit(size) == Admission::NoRoom) {
      // Register for both wake-ups, then look again: a release, an abort or
      // a close between the look and the wait still ends the wait.
      auto space = space_notify_.notified();
      auto aborted = abort_->notify.notified();
      if (abort_->is_raised() || is_closed()) {
        co_return PushOutcome{std::optional<Chunk>(std::move(chunk)), false};
      }
      // Success here has already counted the bytes, so the loop is left directly; going back to
      // its condition would admit them a second time.
      if (try_admit(size) == Admission::Admitted) break;
      auto first = co_await (space.wait() || aborted.wait());
      if (first.index() == 1) co_return PushOutcome{std::optional<Chunk>(std::move(chunk)), false};
    }
  }
  auto sent = co_await sender_.send(std::move(chunk));
  if (!sent) {
    // The send failed after the bytes were admitted, so they are taken off again and the chunk
    // goes back to the caller.
    if (max_bytes_) unadmit(size);
    co_return PushOutcome{std::optional<Chunk>(std::move(sent.error())), false};
  }
  pushed_.fetch_add(1, std::memory_order_relaxed);
  // Counted once in: a receiver may take it first, and the count then dips
  // below the truth for a moment, never above it.
  ready_bytes_.fetch_add(size);
  co_return PushOutcome{std::nullopt, true};
}

asio::awaitable<std::optional<Chunk>> ChunkQueue::receive() {
  if (std::optional<Chunk> chunk = try_receive()) co_return chunk;
  std::optional<Chunk> chunk = co_await receiver_.receive();
  if (chunk) received(*chunk);
  co_return chunk;
}

std::optional<Chunk> ChunkQueue::try_receive() {
  std::optional<Chunk> chunk = receiver_.try_receive();
  if (chunk) received(*chunk);
  return chunk;
}

void ChunkQueue::received(const Chunk& chunk) {
  const auto size = static_cast<std::int64_t>(chunk.size());
  ready_bytes_.fetch_sub(size);
  release_bytes(size);
}

// Unlike try_receive, this leaves the chunk counted in queued_bytes_. The room opens up for pushes
// only when release_bytes is called with its size.
std::optional<Chunk> ChunkQueue::try_take() {
  std::optional<Chunk> chunk = receiver_.try_receive();
  if (chunk) ready_bytes_.fetch_sub(static_cast<std::int64_t>(chunk->size()));
  return chunk;
}

void ChunkQueue::release_bytes(std::int64_t bytes) {
  if (!max_bytes_) return;
  {
    std::lock_guard lock(bytes_mutex_);
    queued_bytes_ -= bytes;
  }
  // Wakes the waiters after the mutex is released, since each of them takes it again in try_admit.
  space_notify_.notify_waiters();
}

void ChunkQueue::close() {
  sender_.close();
  // A push waiting for room must see the close.
  space_notify_.notify_waiters();
}

bool ChunkQueue::is_closed() const { return sender_.is_closed(); }

std::int64_t ChunkQueue::queued_bytes() const {
  std::lock_guard lock(bytes_mutex_);
  return queued_bytes_;
}

std::int64_t ChunkQueue::ready_bytes() const noexcept {
  // Hides the brief dip: if a receiver subtracts 5 before push adds its 5, the raw count is -5 for
  // a moment.
  return std::max<std::int64_t>(ready_bytes_.load(), 0);
}

void ChunkList::push(Chunk chunk) {
  const auto size = static_cast<std::int64_t>(chunk.size());
  if (size == 0) return;
  // A chunk too big to keep also empties the list. read_back counts back from the newest byte, so
  // older chunks kept without this one would answer with the wrong bytes.
  if (size > capacity_) {
    drain();
    chunk.release();
    return;
  }
  // With capacity 10 and chunks of 3 and 5, pushing 4 finds 2 free, drops the 3 and ends at 9. The
  // size is subtracted before release, which sets it to 0.
  while (capacity_ - total_ < size && !chunks_.empty()) {
    total_ -= static_cast<std::int64_t>(chunks_.front().size());
    chunks_.front().release();
    chunks_.pop_front();
  }
  total_ += size;
  chunks_.push_back(std::move(chunk));
}

// Does not check capacity_; read_back uses it to return part of a chunk it has just taken out.
void ChunkList::push_last(Chunk chunk) {
  total_ += static_cast<std::int64_t>(chunk.size());
  chunks_.push_back(std::move(chunk));
}

std::optional<Chunk> ChunkList::poll_last() {
  if (chunks_.empty()) return std::nullopt;
  Chunk chunk = std::move(chunks_.back());
  chunks_.pop_back();
  total_ -= static_cast<std::int64_t>(chunk.size());
  return std::optional<Chunk>(std::move(chunk));
}

void ChunkList::drain() {
  while (!chunks_.empty()) {
    chunks_.front().release();
    chunks_.pop_front();
  }
  total_ = 0;
}

// Removes the last distance bytes and returns them in their original order, or leaves the list
// untouched if it holds fewer. A distance of 0 gives an empty vector.
std::optional<std::vector<Chunk>> ChunkList::read_back(std::int64_t distance) {
  if (total_ < distance) return std::nullopt;
  std::deque<Chunk> taken;
  std::int64_t remaining = distance;
  while (remaining > 0) {
    std::optional<Chunk> chunk = poll_last();
    if (!chunk) break;
    const auto size = static_cast<std::int64_t>(chunk->size());
    if (size > remaining) {
      // The split returns the front part, which goes back on the list, while chunk keeps the tail.
      // With chunks of 4 and 6 and a distance of 8, the 6 is taken whole, the 4 is cut in two, and
      // 2 bytes stay behind.
      std::optional<Chunk> earlier = chunk->split(static_cast<std::uint64_t>(size - remaining));
      if (earlier) push_last(std::move(*earlier));
    }
    remaining -= static_cast<std::int64_t>(chunk->size());
    taken.push_front(std::move(*chunk));
  }
  std::vector<Chunk> result;
  result.reserve(taken.size());
  for (Chunk& chunk : taken) result.push_back(std::move(chunk));
  return result;
}

}  // namespace yorvnativeclient_core::read_stream
