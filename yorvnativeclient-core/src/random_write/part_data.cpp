// Where a part's local bytes live: made (a pooled buffer or a part file),
// measured before an upload, released and recycled.
#include "yorvnativeclient_core/random_write/part_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/text/ids.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/common/local_paths.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {

constexpr std::string_view kModule = "yorvnativeclient_core::random_write_stream";
// Part files hold user data: readable by the owner only.
constexpr mode_t kPartFileMode = 0600;

// A part file just opened on the blocking pool. Should the opener have
// been abandoned meanwhile, dropping this closes and removes the file, so
// that no empty part file is left behind.
class OpenedPartFile {
 public:
  // A failed open comes in as a negative fd with its errno; a good one has error 0.
  OpenedPartFile(std::string path, int fd, int error)
      : path_(std::move(path)), fd_(fd), error_(error) {}
  // The source is left with -1, so its destructor does nothing and the file is closed and removed
  // at most once, however often the result is moved on its way to the awaiting coroutine.
  OpenedPartFile(OpenedPartFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}
  OpenedPartFile& operator=(OpenedPartFile&&) = delete;
  OpenedPartFile(const OpenedPartFile&) = delete;
  OpenedPartFile& operator=(const OpenedPartFile&) = delete;
  ~OpenedPartFile() {
    // Negative after a failed open, a move or take_fd: in each case there is nothing here to clean
    // up.
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  int error() const noexcept { return error_; }
  // From here on the caller must close the descriptor and see to the file's removal.
  int take_fd() noexcept { return std::exchange(fd_, -1); }

 private:
  std::string path_;
  int fd_;
  int error_;
};

OpenedPartFile open_part_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so user data
  // cannot land in a file elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        kPartFileMode);
  return OpenedPartFile(path, fd, fd < 0 ? errno : 0);
}

}  // namespace

DiskReadPool::DiskReadPool(std::string path, std::shared_ptr<file_slot::SlotMap> slots)
    : file_path(std::move(path)), file_slots(std::move(slots)) {
  handles_.reserve(kMaxHandles);
}

// Can be repeated: a second call finds an empty list. max_handles_ keeps its value.
void DiskReadPool::close() {
  std::lock_guard lock(mutex_);
  // Dropped in list order; a slot whose last holder this was closes here.
  for (auto& handle : handles_) handle.reset();
  handles_.clear();
  open_count_ = 0;
}

std::uint64_t DiskReadPool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_count_;
}

std::uint64_t DiskReadPool::max_handles() const {
  std::lock_guard lock(mutex_);
  return max_handles_;
}

std::size_t DiskReadPool::handle_count() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

// The path is copied for the pool and then moved into file_. Members are initialised in the order
// the class declares them, not the order written here, so read_pool has to stay declared before
// file_, or the pool would get an emptied path.
FileStorage::FileStorage(std::string path, std::shared_ptr<file_slot::FileSlot> slot,
                         std::shared_ptr<file_slot::SlotMap> slots,
                         std::shared_ptr<QuotaLimiter> temp_file_quota)
    : read_pool(std::make_unique<DiskReadPool>(path, std::move(slots))),
      file_slot(std::move(slot)),
      temp_file_quota_(std::move(temp_file_quota)),
      file_(std::move(path)) {}

// Zeroing the source's reserved_bytes keeps the same reservation from being released twice, once
// by each object's destructor.
FileStorage::FileStorage(FileStorage&& other) noexcept
    : read_pool(std::move(other.read_pool)),
      file_slot(std::move(other.file_slot)),
      reserved_bytes(std::exchange(other.reserved_bytes, 0)),
      temp_file_quota_(std::move(other.temp_file_quota_)),
      file_(std::move(other.file_)) {}

FileStorage& FileStorage::operator=(FileStorage&& other) noexcept {
  if (this == &other) return *this;
  // What this object holds goes back first: overwriting reserved_bytes would leave the old amount
  // counted in the quota for good. The self-assignment test above keeps this from dropping the
  // very state being assigned.
  give_back();
  read_pool = std::move(other.read_pool);
  file_slot = std::move(other.file_slot);
  reserved_bytes = std::exchange(other.reserved_bytes, 0);
  temp_file_quota_ = std::move(other.temp_file_quota_);
  file_ = std::move(other.file_);
  return *this;
}

FileStorage::~FileStorage() {
  // The file itself goes with file_, after its descriptors are closed here.
  give_back();
}

// Runs again in the destructor after release_all or a move; the null pointers and the zeroed count
// then make it a no-op.
void FileStorage::give_back() noexcept {
  if (read_pool) read_pool->close();
  file_slot.reset();
  if (reserved_bytes > 0 && temp_file_quota_) {
    temp_file_quota_->release(static_cast<std::uint64_t>(reserved_bytes));
  }
  reserved_bytes = 0;
}

// Gives up the file as well as the handles and quota: the caller gets the path and must unlink it,
// as release_inner_data does.
std::string FileStorage::release_all() {
  give_back();
  return file_.disown();
}

// Compares only the furthest end and does not look for gaps: local ranges [0, 4) and [8, 10) pass
// for a size of 10. Closing gaps is the job of prepare_part, which has to run before the upload.
// With no ranges the end is 0, so any positive size fails.
yorv_sdk::Result<void> PartInnerData::ensure_size(std::int64_t expected_size,
                                                  const WriteContext& context) const {
  std::int64_t max_end = 0;
  for (const Range& range : local_ranges) max_end = std::max(max_end, range.end);
  for (const Range& range : zero_ranges) max_end = std::max(max_end, range.end);
  if (max_end >= expected_size) return {};
  std::string message = fmt::format(
      "part inner data max covered end {} is less than expected size {}, bucket {}, key {}",
      max_end, expected_size, context.write_param.bucket, context.key());
  YORV_ERROR(common::get_common_log(), kModule, "[part_data] {}", message);
  return std::unexpected(common::new_yorv_error_with_string(std::move(message)));
}

asio::awaitable<yorv_sdk::Result<InnerData>> PartData::make_inner_data(
    const std::shared_ptr<WriteContext>& context, std::int64_t object_range_start,
    std::int64_t part_number) {
  // The choice goes by the configured part size, not by the bytes at hand. A part too large for
  // one pool buffer goes to disk, and so does one that fits while the pool has no buffer to give.
  if (context->part_size <= context->buffer_pool.buffer_size()) {
    // Never a primary reservation: a part's buffer may take only half of a
    // limited quota, and it never waits for room.
    auto primary = std::make_shared<std::atomic<bool>>(false);
    if (auto buffer = context->buffer_pool.try_allocate_with_primary(std::move(primary))) {
      co_return InnerData(MemoryStorage{std::move(*buffer), context->buffer_pool});
    }
  }
  const std::string key = context->key();
  auto directory =
      co_await common::get_base_path(context->temp_file_folder, context->write_param.bucket, key);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  // The UUID keeps names apart when the same part is made again while its earlier file is still
  // there. Part 3 starting at 16777216 gives "3_16777216_<uuid>.temp".
  std::string path = fmt::format("{}/{}_{}_{}.temp", *directory, part_number, object_range_start,
                                 platform::uuid_v7());
  // Captures a copy of the path, since the task may still run after this coroutine has been
  // dropped.
  auto open = [path] { return open_part_file(path); };
  auto opening = platform::spawn_blocking(std::move(open));
  OpenedPartFile opened = co_await std::move(opening);
  if (opened.error() != 0) {
    auto error = common::new_yorv_error(std::strerror(opened.error()));
    co_await context->count_file_failure("yorvclient.create.file.failed");
    co_return std::unexpected(std::move(error));
  }
  // Taking the descriptor ends the cleanup duty of `opened`; the FileStorage built below takes
  // over the file.
  auto slot = file_slot::FileSlot::new_writer(path, context->file_slots, opened.take_fd());
  slot->touch_lru();
  co_return InnerData(
      FileStorage(std::move(path), std::move(slot), context->file_slots, context->temp_file_quota));
}

// Ends the storage's life: a buffer goes back to its pool, a file is closed and unlinked. A failed
// unlink is counted and logged but not returned, so callers carry on as if it had worked.
asio::awaitable<void> PartData::release_inner_data(InnerData inner,
                                                   const std::shared_ptr<WriteContext>& context) {
  if (auto* memory = inner.memory()) {
    memory->buffer_pool.deallocate(std::move(memory->buffer));
    co_return;
  }
  // Handles and quota are given back before the unlink, so they are free even when the removal
  // fails.
  std::string path = inner.file()->release_all();
  // errno belongs to the thread, so it is read on the worker and carried back as the result.
  auto remove = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
  auto removing = platform::spawn_blocking(std::move(remove));
  const int error = co_await std::move(removing);
  if (error == 0) co_return;
  co_await context->count_file_failure("yorvclient.delete.file.failed");
  YORV_ERROR(common::get_common_log(), kModule,
             "[part_data] try to remove file_path {} failed, bucket {}, key {}, {}", path,
             context->write_param.bucket, context->key(), std::strerror(error));
}

// Waits for the exclusive side, where prepare_part only tries it, so readers such as a running
// upload finish first. An empty slot is left as it is.
asio::awaitable<void> PartData::recycle(const std::shared_ptr<WriteContext>& context) const {
  // Declared before the guard and so destroyed after it: waiters are woken once the lock is free,
  // also when this is left early.
  WakeOnExit wake(notify());
  auto guard = co_await inner_data().write();
  std::optional<PartInnerData> inner = std::exchange(slot(), std::nullopt);
  if (inner && inner->storage) {
    InnerData storage = std::move(*inner->storage);
    inner->storage.reset();
    co_await release_inner_data(std::move(storage), context);
  }
  inner.reset();
  guard.unlock();
}

}  // namespace yorvnativeclient_core::random_write_stream
