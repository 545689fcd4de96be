// One read of a stream: the sequential-or-seek decision, seeking (skip ahead
// or read back from the window), taking chunks from the current task, and
// the CRC-64 check at the end of a pass.
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/disk/block_cache.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::read_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::read_stream";

// Empties the window unless dismissed: a backward seek abandoned after the
// window gave its bytes back must not leave a window that ends before the
// read offset.
class WindowGuard {
 public:
  explicit WindowGuard(ChunkList& window) : window_(&window) {}
  WindowGuard(const WindowGuard&) = delete;
  WindowGuard& operator=(const WindowGuard&) = delete;
  ~WindowGuard() {
    if (window_ != nullptr) window_->drain();
  }
  void dismiss() noexcept { window_ = nullptr; }

 private:
  ChunkList* window_;
};

}  // namespace

BytesResult BytesResult::new_with_chunk(Chunk chunk, std::int64_t size) {
  BytesResult result;
  result.chunks_.push_back(std::move(chunk));
  result.total_ = size;
  return result;
}

bool BytesResult::concat(Chunk chunk, std::int64_t size) {
  if (!chunk.has_data()) return false;
  chunks_.push_back(std::move(chunk));
  total_ += size;
  return true;
}

std::optional<platform::Bytes> BytesResult::take() {
  if (chunks_.empty()) return std::nullopt;
  if (chunks_.size() == 1) {
    Chunk chunk = std::move(chunks_.front());
    chunks_.clear();
    return chunk.take_data();
  }
  platform::BytesMut joined(static_cast<std::size_t>(std::max<std::int64_t>(total_, 0)));
  for (const Chunk& chunk : chunks_) {
    if (chunk.has_data()) joined.append(chunk.bytes().span());
  }
  return std::move(joined).freeze();
}

std::size_t BytesResult::copy_to(std::span<std::uint8_t> out) const {
  std::size_t copied = 0;
  for (const Chunk& chunk : chunks_) {
    if (!chunk.has_data()) continue;
    const platform::Bytes bytes = chunk.bytes();
    const std::size_t size = std::min(bytes.size(), out.size() - copied);
    std::memcpy(out.data() + copied, bytes.data(), size);
    copied += size;
  }
  return copied;
}

std::optional<platform::Bytes> BytesResult::one_run() const {
  if (chunks_.empty() || !chunks_.front().has_data()) return std::nullopt;
  const platform::Bytes first = chunks_.front().bytes();
  const std::uint8_t* end = first.data() + first.size();
  for (std::size_t i = 1; i < chunks_.size(); ++i) {
    if (!chunks_[i].has_data()) return std::nullopt;
    const platform::Bytes next = chunks_[i].bytes();
    if (next.owner() != first.owner() || next.data() != end) return std::nullopt;
    end += next.size();
  }
  const auto size = static_cast<std::size_t>(end - first.data());
  return platform::Bytes::from_owner(first.owner(), {first.data(), size}, first.storage_capacity());
}

platform::Bytes BytesResult::last_bytes() const {
  if (chunks_.empty() || !chunks_.back().has_data()) return {};
  return chunks_.back().bytes();
}

asio::awaitable<yorv_sdk::Result<SeekOutcome>> ObjectFetcher::try_seek(FetchContext& context,
                                                                       std::int64_t offset) {
  if (context.read_offset > offset) {
    const std::int64_t distance = context.read_offset - offset;
    std::optional<std::vector<Chunk>> chunks = context.window.read_back(distance);
    if (!chunks || chunks->empty()) co_return SeekOutcome{};
    WindowGuard guard(context.window);
    if (context.current_task) {
      FetchTask interrupted = std::move(*context.current_task);
      context.current_task.reset();
      const auto counts = co_await interrupted.task_size->remaining_and_total();
      if (counts.first > 0) {
        interrupted.unmark_current();
        context.push_task(std::move(interrupted), true);
      } else {
        co_await interrupted.drain();
      }
    }
    FetchTask replay = co_await new_fetch_task_by_chunks(context, offset, std::move(*chunks));
    make_current(context, std::move(replay));
    context.read_offset = offset;
    guard.dismiss();
    co_return SeekOutcome{true, distance < kWindowCapacity};
  }

  if (!context.current_task) co_return SeekOutcome{};
  std::optional<FetchTask> candidate(std::move(*context.current_task));
  context.current_task.reset();
  const std::int64_t current_end = co_await candidate->end_offset();
  if (offset >= current_end) {
    context.read_offset = current_end;
    co_await candidate->drain();
    candidate.reset();
    while (!candidate) {
      std::optional<FetchTask> next = context.pop_task();
      if (!next) {
        context.window.drain();
        co_return SeekOutcome{};
      }
      const std::int64_t end = co_await next->end_offset();
      if (end > offset) {
        context.window.drain();
        candidate = std::move(next);
      } else {
        context.read_offset = end;
        co_await next->drain();
      }
    }
  }
  if (!(offset < candidate->available_offset() + max_seek_skip_)) {
    co_await candidate->drain();
    co_return SeekOutcome{};
  }
  candidate->mark_current(buffer_pool_);
  std::int64_t to_skip = offset - context.read_offset;
  while (to_skip > 0) {
    std::optional<Chunk> chunk = co_await candidate->read(to_skip);
    if (!chunk) {
      co_await candidate->drain();
      co_return SeekOutcome{};
    }
    if (chunk->is_error()) {
      yorv_sdk::YorvError error = std::move(*chunk->take_error());
      chunk->release();
      co_await candidate->drain();
      co_return std::unexpected(std::move(error));
    }
    const auto size = static_cast<std::int64_t>(chunk->size());
    to_skip -= size;
    context.read_offset += size;
    if (context.with_sliding_window) context.window.push(std::move(*chunk));
  }
  context.current_task = std::move(candidate);
  co_return SeekOutcome{true, true};
}

std::optional<bool> ObjectFetcher::crc64_matches_now(FetchContext& context, std::int64_t size,
                                                     std::uint64_t expected) {
  if (context.current_task) {
    const auto counts = context.current_task->task_size->try_get();
    if (!counts) return std::nullopt;
    if (counts->first != 0) return true;
    fold_crc64(context, *context.current_task, counts->second);
  }
  // Judged once the reader has every byte of the pass: tasks ahead may
  // have been started to the end while some are still to be read.
  if (context.read_offset < size || context.next_offset < size || !context.check_crc) return true;
  if (context.crc64_damaged) return false;
  const std::uint64_t actual = context.running_crc64;
  if (expected != 0) return actual == expected;
  if (size == 0) return actual == 0;
  if (actual != 0) {
    YORV_WARN(common::get_common_log(), kModule,
              "[read_stream] encounter crc64 is zero, actual {}, bucket {} with key {}", actual,
              object_info_->bucket(), object_info_->key());
  }
  return true;
}

asio::awaitable<yorv_sdk::Result<void>> ObjectFetcher::check_crc64(FetchContext& context,
                                                                   std::int64_t size,
                                                                   std::uint64_t expected,
                                                                   std::int64_t offset) {
  // The current task's counts are known once its size is.
  if (context.current_task && !context.current_task->task_size->try_get()) {
    (void)co_await context.current_task->task_size->remaining_and_total();
  }
  if (expected == 0) {
    // Taken from an answer while this read ran.
    if (std::optional<EtagSize> latched = object_info_->try_get()) expected = latched->crc64;
  }
  if (crc64_matches_now(context, size, expected).value_or(true)) co_return yorv_sdk::Result<void>();
  const std::uint64_t actual = context.running_crc64;

  YORV_ERROR(common::get_common_log(), kModule,
             "[read_stream] mismatched crc64, expected {}, actual {}, bucket {}, key {}", expected,
             actual, object_info_->bucket(), object_info_->key());
  {
    const std::array<metrics::Tag, 1> tags{{{"bucket", object_info_->bucket()}}};
    co_await metrics_client_->emit_counter("yorvclient.read.mismatch.crc", 1, tags);
  }
  // The pass is over: every later read fails with this error until a read
  // at offset 0 begins a new pass, verified on its own bytes against a
  // CRC-64 taken afresh when an answer gave this one.
  (void)offset;
  co_await reset(context, 0);
  context.check_crc = false;
  context.running_crc64 = 0;
  context.crc64_damaged = false;
  context.crc64_recheck.reset();
  object_info_->forget_crc64(expected);
  yorv_sdk::YorvError error = common::new_yorv_error_with_string(
      fmt::format("[read_stream] mismatched crc64, expected {}, actual {}, bucket {} with key {}",
                  expected, actual, object_info_->bucket(), object_info_->key()));
  context.pass_error = error;
  // The next pass must not take the damaged bytes from the cache again.
  co_await forget_cached_blocks(size);
  co_return std::unexpected(std::move(error));
}

asio::awaitable<void> ObjectFetcher::forget_cached_blocks(std::int64_t size) {
  if (!disk_cache_ || size <= 0) co_return;
  // The key its fetches stored the blocks under.
  const std::string etag = object_info_->try_get_etag().value_or(std::string());
  if (etag.empty()) co_return;
  const cache::CacheKey key =
      cache::CacheKey::make(object_info_->bucket(), object_info_->key(), etag);
  const std::int64_t block_size = disk_cache_->block_size();
  const auto blocks = static_cast<std::uint64_t>(size / block_size + (size % block_size != 0));
  for (std::uint64_t n = 1; n <= blocks; ++n) co_await disk_cache_->remove_block(key, n);
}

asio::awaitable<yorv_sdk::Result<void>> ObjectFetcher::skip_to(FetchContext& context,
                                                               std::int64_t offset) {
  while (context.read_offset < offset) {
    co_await do_trigger_fetch_tasks(context, std::nullopt);
    std::optional<Chunk> chunk;
    if (context.current_task) chunk = co_await context.current_task->read(offset - context.read_offset);
    if (!chunk) co_return std::unexpected(common::new_yorv_error("read chunk error, get none"));
    if (chunk->is_error()) {
      yorv_sdk::YorvError error = std::move(*chunk->take_error());
      co_return std::unexpected(std::move(error));
    }
    if (chunk->offset() != context.read_offset) {
      const std::int64_t expected_offset = context.read_offset;
      const std::int64_t actual_offset = chunk->offset();
      chunk->release();
      co_return std::unexpected(common::new_yorv_error_with_string(
          fmt::format("[read_stream] mismatch startOffset, expected {}, actual {}",
                      expected_offset, actual_offset)));
    }
    context.read_offset += static_cast<std::int64_t>(chunk->size());
    if (context.with_sliding_window) {
      context.window.push(std::move(*chunk));
    } else {
      chunk->release();
    }
  }
  co_return yorv_sdk::Result<void>();
}

void ObjectFetcher::begin_read(FetchContext& context, std::int64_t offset,
                               std::int64_t remaining) const {
  if (offset == 0 && remaining == kInitialReadLength && context.window.empty() &&
      context.tasks.empty() && !fixed_part_size_) {
    context.next_part_size = first_part_size_ + kInitialReadLength;
  }
  if (offset == 0 && context.enable_crc) {
    context.check_crc = true;
    context.running_crc64 = 0;
    context.crc64_end = 0;
    context.crc64_marks.clear();
    context.crc64_recheck.reset();
    context.crc64_damaged = false;
    context.resume_offset.reset();
  }
  // Only the task that holds the offset, and later ones, can be gone back to.
  while (context.crc64_marks.size() >= 2 && context.crc64_marks[1].start <= offset) {
    context.crc64_marks.pop_front();
  }
}

asio::awaitable<yorv_sdk::Result<std::optional<BytesResult>>> ObjectFetcher::read(
    std::int64_t offset, std::int64_t length, bool read_once, bool queued) {
  using ReadResult = yorv_sdk::Result<std::optional<BytesResult>>;
  offset = std::min(offset, kFarthestReadOffset);
  if (closed_.load()) {
    co_return std::unexpected(common::new_yorv_error("read on closed object fetcher"));
  }
  platform::AsyncMutex::Guard guard = co_await fetch_context_lock_.lock();
  FetchContext& context = fetch_context_;
  context.max_read_length = std::min(std::max(context.max_read_length, length), kMaxReadLength);
  // A read cancelled while it held the current task away (in a reset's or
  // a seek's drain) leaves the tasks ahead queued with nothing before them:
  // they do not continue from the read offset, and a read there would take
  // their bytes for its own. They go, as that reset would have let them.
  if (!context.current_task && !context.tasks.empty() &&
      context.tasks.front().read_position() != context.read_offset) {
    co_await reset_after_failure(context, context.read_offset);
  }

  // A read asked again where the last one began, the stream having moved
  // on: the bytes of the last read may never have reached its caller (it
  // was cancelled after it took them, or its result was dropped), so this
  // one goes back as after a failure instead of seeking, which would leave
  // the rest of a verified pass unchecked.
  const bool asked_again = context.check_crc && context.last_read_offset == offset &&
                           context.read_offset != offset && context.resume_offset != offset;
  // (Not where a failed read left its pass to be resumed, nor a read asked
  // again: that read's offset is reached from the last verified task
  // boundary; nor after a mismatch, which fails every read but one at 0.)
  // A read cancelled in a reset took the tasks away before it moved the
  // offsets: fetches that no longer continue from the read offset start
  // again too, or the next read would find nothing left to start and end
  // the object early.
  const bool moved = offset != context.read_offset || context.next_offset != context.read_offset;
  if (!context.current_task && context.tasks.empty() && moved && offset >= 0 &&
      context.resume_offset != offset && !asked_again && !context.pass_error) {
    // Nothing fetched or running: the stream starts where this read does,
    // so that a reader of a footer or of samples pays for no bytes before
    // them.
    co_await reset(context, offset);
    context.check_crc = false;
  }
  // Nothing else would ever set the latch of a stream opened without etag
  // and size whose first fetch was not started: start it here.
  if (!object_info_->is_set() && !context.current_task && context.tasks.empty()) {
    std::optional<FetchTask> first = start_first_fetch_task(context, std::nullopt);
    if (first) make_current(context, std::move(*first));
  }
  // Latched before the first read but one: taken without a wait's frame.
  std::optional<EtagSize> latched = object_info_->try_get();
  if (!latched) latched = co_await object_info_->wait();
  EtagSize info = std::move(*latched);
  if (info.err) co_return std::unexpected(std::move(*info.err));
  if (info.size < 0) {
    // The lookup was stopped before the object was known: the stream was
    // closed while this read waited. That is no end of the object.
    co_return std::unexpected(common::new_yorv_error("read on closed object fetcher"));
  }
  const std::int64_t size = info.size;
  const std::uint64_t expected = info.crc64;
  if (context.pass_error) {
    if (offset != 0) co_return std::unexpected(*context.pass_error);
    context.pass_error.reset();
  }

  std::int64_t remaining = size < offset ? 0 : std::min(size - offset, length);
  if (remaining == 0) {
    auto checked = co_await check_crc64(context, size, expected, offset);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return ReadResult(std::nullopt);
  }
  context.last_read_offset = offset;
  if (asked_again) co_await reset_after_failure(context, offset);
  begin_read(context, offset, remaining);
  if (std::optional<std::int64_t> resume_at = std::exchange(context.resume_offset, std::nullopt);
      resume_at && *resume_at == offset && context.check_crc && context.read_offset < offset) {
    auto skipped = co_await skip_to(context, offset);
    if (!skipped) {
      YORV_ERROR(common::get_common_log(), kModule,
                 "[read_stream] read chunk error, bucket {}, key {}, {}", object_info_->bucket(),
                 object_info_->key(), skipped.error().to_string());
      co_await reset_after_failure(context, offset);
      co_return std::unexpected(std::move(skipped.error()));
    }
  }
  if (offset == context.read_offset) {
    ++context.sequential_reads;
  } else {
    context.check_crc = false;
    auto seek = co_await try_seek(context, offset);
    if (!seek) {
      YORV_ERROR(common::get_common_log(), kModule,
                 "[read_stream] try seek to start {} failed, bucket {}, key {}, {}", offset,
                 object_info_->bucket(), object_info_->key(), seek.error().to_string());
      co_await reset(context, offset);
      co_return std::unexpected(std::move(seek.error()));
    }
    if (!seek->served) {
      co_await reset(context, offset);
      context.sequential_reads = 0;
      // Back at the object's first byte with every fetch started afresh:
      // this pass is read from the service like any first pass, so it is
      // checked like one (a reader of a footer that then reads the whole
      // object must not take a damaged byte unchecked).
      if (offset == 0) context.check_crc = context.enable_crc;
    } else if (seek->counts_as_sequential) {
      ++context.sequential_reads;
    }
  }

  std::optional<BytesResult> result;
  while (remaining > 0) {
    // The next task is started (or taken from those ahead) only when this
    // read needs its bytes: a read that ends a task starts nothing.
    co_await do_trigger_fetch_tasks(context, std::nullopt);
    if (!context.current_task) {
      // Bytes owed before the object's end and no task to give them: the
      // pipeline is out of step with the reader, not at the object's end.
      yorv_sdk::YorvError error = common::new_yorv_error_with_string(fmt::format(
          "[read_stream] no fetch left at {} before the end {}", context.read_offset, size));
      YORV_ERROR(common::get_common_log(), kModule, "{}, bucket {}, key {}", error.message(),
                 object_info_->bucket(), object_info_->key());
      co_await reset_after_failure(context, offset);
      co_return std::unexpected(std::move(error));
    }
    std::optional<Chunk> chunk = co_await context.current_task->read(remaining);
    if (!chunk) {
      co_await reset_after_failure(context, offset);
      YORV_ERROR(common::get_common_log(), kModule,
                 "[read_stream] read chunk error, get none, bucket {}, key {}",
                 object_info_->bucket(), object_info_->key());
      co_return std::unexpected(common::new_yorv_error("read chunk error, get none"));
    }
    if (chunk->is_error()) {
      co_await reset_after_failure(context, offset);
      yorv_sdk::YorvError error = std::move(*chunk->take_error());
      YORV_ERROR(common::get_common_log(), kModule,
                 "[read_stream] read chunk error, bucket {}, key {}, {}", object_info_->bucket(),
                 object_info_->key(), error.to_string());
      co_return std::unexpected(std::move(error));
    }
    if (chunk->offset() != context.read_offset) {
      const std::int64_t expected_offset = context.read_offset;
      const std::int64_t actual_offset = chunk->offset();
      YORV_ERROR(common::get_common_log(), kModule,
                 "[read_stream] mismatch startOffset, expected {}, actual {}, bucket {}, key {}",
                 expected_offset, actual_offset, object_info_->bucket(), object_info_->key());
      chunk->release();
      // The pipeline no longer fits the reader: start again from the offset
      // asked, as every other failed read does.
      co_await reset_after_failure(context, offset);
      co_return std::unexpected(common::new_yorv_error_with_string(
          fmt::format("[read_stream] mismatch startOffset, expected {}, actual {}",
                      expected_offset, actual_offset)));
    }
    const auto chunk_size = static_cast<std::int64_t>(take_into_window(context, *chunk));
    if (read_once || (!result && chunk_size == remaining)) {
      BytesResult once = BytesResult::new_with_chunk(std::move(*chunk), chunk_size);
      if (read_once && queued) {
        take_queued(context, once, std::min(remaining, context.max_read_length));
      }
      // The read that hands out the object's last byte checks the pass,
      // whatever its size: a reader that stops at the size sees a mismatch.
      if (context.read_offset >= size) {
        auto checked = co_await check_crc64(context, size, expected, offset);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
      }
      co_return ReadResult(std::move(once));
    }
    if (!result) result.emplace();
    result->concat(std::move(*chunk), chunk_size);
    remaining -= chunk_size;
  }
  auto checked = co_await check_crc64(context, size, expected, offset);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return ReadResult(std::move(result));
}

std::uint64_t ObjectFetcher::take_into_window(FetchContext& context, Chunk& chunk) const {
  if (context.with_sliding_window) {
    if (std::optional<Chunk> copy = chunk.try_clone()) {
      context.window.push(std::move(*copy));
    } else {
      context.window.drain();
    }
  }
  const std::uint64_t size = chunk.size();
  context.read_offset += static_cast<std::int64_t>(size);
  return size;
}

void ObjectFetcher::take_queued(FetchContext& context, BytesResult& result,
                                std::int64_t limit) const {
  if (!context.current_task) return;
  while (result.total() < limit) {
    std::optional<Chunk> chunk =
        context.current_task->try_read(limit - result.total(), context.read_offset);
    if (!chunk) return;
    const auto size = static_cast<std::int64_t>(take_into_window(context, *chunk));
    result.concat(std::move(*chunk), size);
  }
}

}  // namespace yorvnativeclient_core::read_stream
