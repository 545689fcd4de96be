// One read served on the calling thread from bytes that have arrived: the
// same steps as ObjectFetcher::read, each taken only when it needs no wait.
// Whatever would wait (the lock held by another call, the object not known
// yet, a seek, bytes not queued yet, a task whose job is still ending, an
// error to report) leaves the stream as it was and answers nothing: the
// caller then runs the read on the runtime.
#include <algorithm>

#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient_core::read_stream {

std::optional<yorv_sdk::Result<std::optional<BytesResult>>> ObjectFetcher::try_read_now(
    std::int64_t offset, std::int64_t length, bool read_once, bool queued) {
  using ReadResult = yorv_sdk::Result<std::optional<BytesResult>>;
  offset = std::min(offset, kFarthestReadOffset);
  if (closed_.load()) return std::nullopt;
  std::optional<platform::AsyncMutex::Guard> guard = try_lock();
  if (!guard) return std::nullopt;
  FetchContext& context = fetch_context_;
  // A failed pass's error, or its resume from a verified boundary, is the
  // read that waits' to handle.
  if (context.pass_error || context.resume_offset) return std::nullopt;
  // A failed lookup latches the size as unknown (-1): its error is
  // reported by the read that waits.
  const std::optional<std::int64_t> known = object_info_->try_get_size();
  if (!known || *known < 0) return std::nullopt;
  const std::int64_t size = *known;
  const std::int64_t remaining = size < offset ? 0 : std::min(size - offset, length);
  if (remaining == 0) {
    // The end of a pass: a mismatch is reported by the read that waits.
    const std::optional<EtagSize> info = object_info_->try_get();
    if (!info || info->err) return std::nullopt;
    const std::optional<bool> matches = crc64_matches_now(context, size, info->crc64);
    if (!matches || !*matches) return std::nullopt;
    return ReadResult(std::nullopt);
  }
  if (offset != context.read_offset || !context.current_task) return std::nullopt;
  // The read that ends a checked pass reports a mismatch with its reset:
  // it is left to the read that waits.
  if ((context.check_crc || (offset == 0 && context.enable_crc)) && offset + remaining >= size) {
    return std::nullopt;
  }
  // The steps below change only what the read that waits would change the
  // same way, should this one stop short of serving.
  context.max_read_length = std::min(std::max(context.max_read_length, length), kMaxReadLength);
  begin_read(context, offset, remaining);
  // Counted before the prefetch decision, as the read that waits counts it;
  // taken back when this read is left to that one.
  ++context.sequential_reads;
  const auto left_to_wait = [&context] {
    --context.sequential_reads;
    return std::nullopt;
  };
  if (!try_trigger_fetch_tasks(context) || !context.current_task) return left_to_wait();
  // A read that needs more than the current task holds now waits for it.
  if (!read_once && context.current_task->readable_now() < remaining) return left_to_wait();
  std::optional<Chunk> first = context.current_task->try_read(remaining, offset);
  if (!first) return left_to_wait();
  const auto first_size = static_cast<std::int64_t>(take_into_window(context, *first));
  BytesResult result = BytesResult::new_with_chunk(std::move(*first), first_size);
  // The bytes are queued (readable_now said so), in order and before any
  // failure the task may have queued after them: every piece is there.
  // A read_once read takes what is queued, when its caller asked for that.
  if (!read_once) {
    take_queued(context, result, remaining);
  } else if (queued) {
    take_queued(context, result, std::min(remaining, context.max_read_length));
  }
  context.last_read_offset = offset;
  return ReadResult(std::move(result));
}

}  // namespace yorvnativeclient_core::read_stream
