/*
 * Queues finished parts between the task that produces them and those that pull them for sending.
 * push turns a Part into a StoreItem with its part number and byte range, then sends it into a
 * bounded channel; pull receives from the other end. With a folder, the part's bytes are first
 * written to a temporary file under the write quota and its buffers go back to the pool; without
 * one, the item carries the buffers themselves. Copy parts pass through without data. Whoever
 * pulls an item ends up owning its buffers or file, and release gives them up.
 */
#include "yorvnativeclient_core/disk/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/text/ids.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/common/local_paths.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::store {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::store";
// Staged files are user data: readable by the owner only.
constexpr mode_t kPrivateFileMode = 0600;
// Largest piece handed to one write call.
constexpr std::size_t kWritePiece = 262144;

std::string error_text(int error) { return std::strerror(error); }

// Removes `path`, off the runtime's worker threads when there is one.
void remove_in_background(std::string path) {
  const std::shared_ptr<platform::Runtime> runtime = platform::Runtime::current_shared();
  // Unlinks in place where blocking does no harm to a worker thread, or where no running runtime
  // could take the task.
  if (runtime == nullptr || !platform::Runtime::on_worker_thread() || runtime->is_shut_down()) {
    ::unlink(path.c_str());
    return;
  }
  asio::post(runtime->blocking_executor(), [path = std::move(path)] { ::unlink(path.c_str()); });
}

// What writing a part's file came to, with the pieces handed back. A file
// whose write failed is removed here, before the caller next awaits: a
// cancel there must not leave it behind.
struct FileWrite {
  // Returned even on failure, because the caller gives the buffers back to the pool in either
  // case.
  std::vector<PartPiece> pieces;
  // False means the open itself failed, so there is no file of ours to remove.
  bool created = false;
  std::optional<std::string> error;
  int removal_error = 0;  // errno of that removal, 0 when it went
};

// Blocks, so it runs through spawn_blocking. Pieces are written in list order, which makes the
// file the part's bytes from start to end.
FileWrite write_file(const std::string& path, std::vector<PartPiece> pieces) {
  FileWrite outcome{std::move(pieces), false, std::nullopt};
  // The name is fresh: whatever already stands there (a planted link or
  // file) is refused, never followed, truncated or removed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kPrivateFileMode);
  if (fd < 0) {
    outcome.error = error_text(errno);
    return outcome;
  }
  outcome.created = true;
  for (const auto& piece : outcome.pieces) {
    const std::uint8_t* data = piece.span().data();
    std::size_t left = piece.size();
    while (left > 0 && !outcome.error) {
      const ssize_t written = ::write(fd, data, std::min(left, kWritePiece));
      // Interrupted before any byte was written: the same range is tried again.
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        outcome.error = written == 0 ? std::string("failed to write whole buffer")
                                     : error_text(errno);
        break;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    if (outcome.error) break;
  }
  // close can report a write error that surfaced late, so its failure fails the file as well,
  // unless an earlier error is already recorded.
  if (::close(fd) != 0 && !outcome.error) outcome.error = error_text(errno);
  if (outcome.error && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    outcome.removal_error = errno;
  }
  return outcome;
}

}  // namespace

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file owned so far would be left on disk if its path were just overwritten.
    if (!path_.empty()) remove_in_background(std::move(path_));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) remove_in_background(std::move(path_));
}

asio::awaitable<void> TempFile::remove() {
  // Clearing path_ first passes the removal to this call, so the destructor does not try it again.
  std::string path = std::exchange(path_, {});
  if (path.empty()) co_return;
  auto unlink = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
  const int error = co_await platform::spawn_blocking(std::move(unlink));
  // A file that is already gone counts as removed. Other failures are only logged, and the caller
  // learns nothing of them.
  if (error != 0 && error != ENOENT) {
    YORV_ERROR(common::get_common_log(), kModule, "[store] try to remove temp file {} failed, {}",
               path, error_text(error));
  }
}

asio::awaitable<void> StoreItem::release() {
  auto taken = take_content();
  if (!taken) co_return;
  // Content of a copy part matches neither branch, as it holds no buffers, quota or file.
  if (auto* memory = std::get_if<MemoryContent>(&*taken)) {
    for (auto& piece : memory->pieces) give_back(memory->pool, std::move(piece));
    memory->pieces.clear();
  } else if (auto* file = std::get_if<FileContent>(&*taken)) {
    file->reservation.release();
    co_await file->file.remove();
  }
}

std::size_t Store::memory_capacity(std::int64_t part_size) noexcept {
  constexpr std::int64_t kMemoryBound = 104857600;
  if (part_size < 1) part_size = 1;
  // Parts that together reach about 100 MiB, rounded up: a part size of 8388608 gives 12 and a
  // remainder, so 13 items. Dividing first avoids the overflow that adding part_size - 1 could
  // cause for a huge part size.
  const std::int64_t items = kMemoryBound / part_size + (kMemoryBound % part_size != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max<std::int64_t>(1, items));
}

Store::Store(std::optional<std::string> folder, std::shared_ptr<QuotaLimiter> quota,
             std::shared_ptr<metrics::MClient> metrics, std::int64_t part_size,
             std::int64_t first_part_number, std::int64_t first_offset)
    : folder_(std::move(folder)),
      quota_(std::move(quota)),
      metrics_(std::move(metrics)),
      part_size_(part_size),
      capacity_(folder_ ? kFolderCapacity : memory_capacity(part_size)),
      next_part_number_(first_part_number),
      next_offset_(first_offset) {
  auto [sender, receiver] = platform::make_channel<StoreItem>(capacity_);
  sender_ = std::move(sender);
  receiver_ = std::move(receiver);
}

asio::awaitable<yorv_sdk::Result<std::shared_ptr<Store>>> Store::create(
    std::optional<std::string> folder, std::shared_ptr<QuotaLimiter> quota,
    std::shared_ptr<metrics::MClient> metrics, std::int64_t part_size,
    std::int64_t first_part_number, std::int64_t first_offset) {
  std::optional<std::string> staging;
  if (folder) {
    // The store gets this subfolder as its folder_, not the folder passed in. Without a folder,
    // staging stays empty and parts are held in memory.
    std::string path = fmt::format("{}/write_stream", *folder);
    auto make = [path] { return common::create_private_folders(path); };
    auto made = co_await platform::spawn_blocking(std::move(make));
    if (!made) co_return std::unexpected(common::new_yorv_error(made.error().message));
    staging = std::move(path);
  }
  co_return std::make_shared<Store>(std::move(staging), std::move(quota), std::move(metrics),
                                    part_size, first_part_number, first_offset);
}

asio::awaitable<void> Store::count_failure(std::string_view name, std::string_view bucket) {
  if (!metrics_ || metrics_->discards()) co_return;
  const metrics::Tag tags[] = {{"bucket", bucket}};
  co_await metrics_->emit_counter(name, 1, tags);
}

// Needs a part with one of its two contexts set, which push ensures by checking size() first. On
// refusal the part travels back inside Refused, so that push can release what it still holds.
asio::awaitable<std::variant<StoreItem, Store::Refused>> Store::new_store_item(
    Part part, std::int64_t size, std::string_view bucket, std::string_view key,
    const ExtraNotifications* abort) {
  StoreItem item;
  // The counters are only read here; push advances them once the item is made.
  item.part_number = next_part_number_.load();
  item.start_offset = next_offset_.load();
  // The end is exclusive: a start of 100 and a size of 50 give 150, where the next item begins.
  item.end_offset = item.start_offset + size;
  if (part.copy_part_context) {
    item.content.emplace(std::move(*part.copy_part_context));
    co_return item;
  }
  auto& context = *part.upload_part_context;
  const std::optional<std::uint64_t> crc64 = part.crc64();
  if (!folder_) {
    item.content.emplace(
        MemoryContent{std::move(context.pieces), std::move(context.pool), context.size, crc64});
    co_return item;
  }

  auto directory = co_await common::get_base_path(*folder_, std::string(bucket), std::string(key));
  if (!directory) co_return Refused{std::move(part), std::move(directory.error())};
  // The quota comes first: a refused wait leaves no file behind.
  const auto bytes = static_cast<std::uint64_t>(size);
  std::optional<ExtraNotifications> extra;
  if (abort != nullptr) extra = *abort;
  if (!co_await quota_->must_reserve(bytes, std::move(extra))) {
    co_return Refused{std::move(part), common::new_yorv_error("allocate write quota is aborted")};
  }
  QuotaReservation reservation(quota_, bytes);
  // The uuid makes the name fresh for each attempt, which the exclusive create in write_file
  // depends on.
  std::string path = fmt::format("{}/{}_{}_{}.temp", *directory, item.part_number,
                                 item.start_offset, platform::uuid_v7());
  auto write = [path, pieces = std::move(context.pieces)]() mutable {
    return write_file(path, std::move(pieces));
  };
  // The pieces move into the blocking task and come back in the result, so the part's own list is
  // empty from here on.
  FileWrite written = co_await platform::spawn_blocking(std::move(write));
  // The bytes are on disk (or not): either way the pieces go back now.
  for (auto& piece : written.pieces) give_back(context.pool, std::move(piece));
  if (!written.created) {
    co_await count_failure("yorvclient.create.file.failed", bucket);
    co_return Refused{std::move(part), common::new_yorv_error(*written.error)};
  }
  if (written.error) {
    co_await count_failure("yorvclient.write.file.failed", bucket);
    reservation.release();
    if (written.removal_error != 0) {
      co_await count_failure("yorvclient.delete.file.failed", bucket);
      YORV_ERROR(common::get_common_log(), kModule,
                 "[store] try to remove file_path {} failed, bucket {}, key {}, error {}", path,
                 bucket, key, error_text(written.removal_error));
    }
    // Its buffers have gone back already; with the context gone, the release in push does nothing.
    part.upload_part_context.reset();
    co_return Refused{std::move(part), common::new_yorv_error(*written.error)};
  }
  // From here the TempFile owns the path, and dropping the item removes the file.
  TempFile file(std::move(path));
  item.content.emplace(FileContent{std::move(file), size, std::move(reservation), crc64});
  co_return item;
}

// Consumes the part whatever happens: on false its buffers, quota or file have been given up here.
// The reason for a failure goes to the log, not to the caller.
asio::awaitable<bool> Store::push(Part part, std::string_view bucket, std::string_view key,
                                  const ExtraNotifications* abort) {
  if (closed_.load()) {
    part.release();
    co_return false;
  }
  auto log_failure = [&](const yorv_sdk::YorvError& error) {
    YORV_ERROR(common::get_common_log(), kModule,
               "[write_stream] push part to store failed, bucket {}, key {}, {}", bucket, key,
               error.to_string());
  };
  // Read before the part is moved away, because the counters need it afterwards.
  auto size = part.size();
  if (!size) {
    log_failure(size.error());
    part.release();
    co_return false;
  }
  auto made = co_await new_store_item(std::move(part), *size, bucket, key, abort);
  if (auto* refused = std::get_if<Refused>(&made)) {
    log_failure(refused->error);
    refused->part.release();
    co_return false;
  }
  // Counted before the send (only the dispatch task pushes), so that a
  // task holding the item never sees counters that lag behind it.
  next_offset_.fetch_add(*size);
  next_part_number_.fetch_add(1);
  auto sent = co_await sender_.send(std::move(std::get<StoreItem>(made)));
  if (!sent) {
    // The item never reached a reader, so its number and range are taken back and the next push
    // would use them again.
    next_part_number_.fetch_sub(1);
    next_offset_.fetch_sub(*size);
    log_failure(common::new_yorv_error("sending into a closed channel"));
    // A failed send returns the item, which may own a file that has to be removed.
    co_await sent.error().release();
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::optional<StoreItem>> Store::pull() {
  co_return co_await receiver_.receive();
}

void Store::close() {
  bool expected = false;
  // Only the call that flips the flag closes the channel; later calls return at once.
  if (!closed_.compare_exchange_strong(expected, true)) return;
  sender_.close();
}

}  // namespace yorvnativeclient_core::store
