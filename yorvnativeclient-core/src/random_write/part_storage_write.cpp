// Writing bytes into a part's local storage: in place in a buffer, or
// through the part file's slot after reserving the new bytes in the
// temp-file quota (giving way instead of waiting when it is short).
#include <algorithm>
#include <cstring>

#include "platform/log/log.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/random_write/part_data.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {

constexpr std::string_view kModule = "yorvnativeclient_core::random_write_stream";

// Makes room for [offset, offset + count) in the buffer; bytes added in
// front of the run are zeros.
std::uint8_t* buffer_run(MemoryStorage& memory, std::int64_t offset, std::int64_t count) {
  platform::BytesMut& bytes = memory.buffer.bytes;
  const auto end = static_cast<std::size_t>(offset + count);
  const std::size_t old_size = bytes.size();
  // The buffer only grows. Writing 4 bytes at offset 8 into a buffer of 2 resizes it to 12, clears
  // bytes 2 to 11 and returns the address of byte 8.
  if (old_size < end) {
    bytes.resize(end);
    std::memset(bytes.data() + old_size, 0, end - old_size);
  }
  return bytes.data() + offset;
}

}  // namespace

// Either caller bytes or a count of zeros.
struct InnerData::Run {
  std::int64_t offset = 0;
  std::int64_t count = 0;
  std::span<const std::uint8_t> data;  // empty for zeros
  // Needed besides `data`, because an empty span may also be a caller's write of no bytes.
  bool zeros = false;
};

// `new_bytes` is how many of these bytes the local ranges do not hold yet. It matters only for a
// file, where it is charged to the quota; too high a figure would charge bytes twice. The ranges
// are not touched here: the caller records them after success.
asio::awaitable<InternalResult<std::uint64_t>> InnerData::write(
    std::span<const std::uint8_t> data, std::int64_t offset, std::uint64_t new_bytes,
    const std::shared_ptr<WriteContext>& context) {
  const auto count = static_cast<std::int64_t>(data.size());
  if (auto* memory = this->memory()) {
    std::uint8_t* at = buffer_run(*memory, offset, count);
    // An empty span may have a null pointer, which memcpy must not be given even for a size of 0.
    if (!data.empty()) std::memcpy(at, data.data(), data.size());
    co_return data.size();
  }
  const Run run{offset, count, data, false};
  co_return co_await write_file(*file(), run, new_bytes, context);
}

asio::awaitable<InternalResult<std::uint64_t>> InnerData::write_zeros(
    std::int64_t offset, std::int64_t count, std::uint64_t new_bytes,
    const std::shared_ptr<WriteContext>& context) {
  if (auto* memory = this->memory()) {
    std::uint8_t* at = buffer_run(*memory, offset, count);
    // buffer_run clears only what it adds, so older bytes in the run are overwritten here.
    std::memset(at, 0, static_cast<std::size_t>(count));
    co_return static_cast<std::uint64_t>(count);
  }
  const Run run{offset, count, {}, true};
  co_return co_await write_file(*file(), run, new_bytes, context);
}

// Reserves quota first and takes the slot's lock afterwards, so a wait for room does not hold up
// others using the slot. Then come opening, seeking and writing under that one lock.
asio::awaitable<InternalResult<std::uint64_t>> InnerData::write_file(
    FileStorage& file, const Run& run, std::uint64_t new_bytes,
    const std::shared_ptr<WriteContext>& context) {
  // Rewriting bytes the file already holds takes no further space and skips the quota.
  if (new_bytes != 0) {
    // The test holds the context weakly, so it does not keep the stream's state alive; once the
    // context is gone it answers false.
    std::weak_ptr<WriteContext> weak = context;
    auto yield_test = [weak] {
      auto held = weak.lock();
      return held && held->yielding.load();
    };
    const bool granted = co_await context->temp_file_quota->must_reserve_with_notify_yieldable(
        new_bytes, context->quota_notify, context->quota_wait_seconds, std::move(yield_test));
    // Nothing has been written or added to reserved_bytes yet, so the caller can keep its storage
    // and try again later.
    if (!granted) co_return std::unexpected(YieldForGC{});
    // Recorded before the write is tried: should a step below fail, give_back still returns this
    // amount when the storage is released.
    file.reserved_bytes += static_cast<std::int64_t>(new_bytes);
  }

  const std::string& bucket = context->write_param.bucket;
  // Held until the return, so that no other user of the lock can move the file position between
  // the seek and the write.
  auto guard = co_await file.file_slot->lock_state();
  if (auto opened = co_await file.file_slot->ensure_open(guard); !opened) {
    co_await context->count_file_failure("yorvclient.write.file.failed");
    co_return std::unexpected(std::move(opened.error()));
  }
  file.file_slot->touch_lru();
  if (auto sought = co_await file.file_slot->seek_if_needed(guard, run.offset); !sought) {
    co_await context->count_file_failure("yorvclient.write.file.failed");
    YORV_ERROR(common::get_common_log(), kModule,
               "[inner_data] try to seek file_path {} to {} for write failed, bucket {}, key {}, "
               "{}",
               file.file_path(), run.offset, bucket, context->key(), sought.error().to_string());
    co_return std::unexpected(std::move(sought.error()));
  }
  auto& state = guard.state();
  if (!state.is_open()) {
    co_await context->count_file_failure("yorvclient.write.file.failed");
    YORV_ERROR(common::get_common_log(), kModule,
               "[inner_data] try to get file handle to write failed, file_path {}, bucket {}, "
               "key {}",
               file.file_path(), bucket, context->key());
    state.position = -1;
    co_return std::unexpected(common::new_yorv_error("try to get file handle to write failed"));
  }
  // A write(2) is in the file once it returns: there is nothing to flush
  // afterwards, and a failure is reported by the write itself.
  yorv_sdk::Result<void> written;
  if (run.zeros) {
    written = co_await file.file_slot->write_zeros(guard, run.count);
  } else {
    written = co_await file.file_slot->write(guard, run.data);
  }
  if (!written) {
    co_await context->count_file_failure("yorvclient.write.file.failed");
    YORV_ERROR(common::get_common_log(), kModule,
               "[inner_data] try to write file_path {} failed, bucket {}, key {}, {}",
               file.file_path(), bucket, context->key(), written.error().message());
    // A failed write may have moved the descriptor by part of the run. -1 can equal no valid
    // offset, so the old position is not taken as still true.
    state.position = -1;
    co_return std::unexpected(common::new_yorv_error(written.error().message()));
  }
  // The full run length, including bytes that were already held, not `new_bytes`.
  co_return static_cast<std::uint64_t>(run.count);
}

}  // namespace yorvnativeclient_core::random_write_stream
