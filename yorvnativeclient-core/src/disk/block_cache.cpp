/*
 * Stores blocks of objects as files under one folder, with an in-memory index in least recently
 * used order that drives eviction against a size limit. A store writes a temporary file, evicts
 * old blocks, renames the file into place and then indexes it; a read opens the file, checks
 * header and data, and removes a file that fails. A block's path picks its shard, whose async lock
 * orders reads against renames and removals and whose in-flight map lets readers wait for a
 * running store. File work runs on the blocking pool, and neither mutex is held across a
 * suspension.
 */
#include "yorvnativeclient_core/disk/block_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/folder_removal.h"
#include "platform/codec/crc.h"
#include "platform/codec/digest.h"
#include "platform/codec/encoding.h"
#include "platform/log/log.h"
#include "platform/runtime/detached_blocking.h"
#include "platform/runtime/runtime.h"
#include "platform/text/ids.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::cache {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::cache";
// Upper bound for one write call: 600000 bytes go out as 262144, 262144 and 75712 when no write
// falls short.
constexpr std::size_t kWritePiece = 262144;

// Takes the number as an argument because errno belongs to one thread: work on the blocking pool
// hands its error back as a value.
std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// A descriptor closed when it goes.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative one from a failed open is accepted, and the
  // destructor then skips the close.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes early so that the caller sees the result, which the destructor drops. The descriptor is
  // forgotten even when close fails: its number may already belong to another file, and a second
  // close would hit that one.
  int release_close() noexcept {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Fills the whole buffer or fails with errno set, going on after short reads and interrupted
// calls.
bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, out, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file sets no errno, so a file shorter than expected is reported as EIO instead of a
      // stale number.
      if (got == 0) errno = EIO;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Advances by what write accepted, which can be less than the piece offered. After a failure part
// of the data may already be in the file, so the caller has to discard it.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t piece = std::min(size, kWritePiece);
    const ssize_t put = ::write(fd, data, piece);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// One block file read back: its header bytes and data, bounded before
// anything is allocated (a damaged length must not size an allocation).
struct FileRead {
  // Steers do_get_block: OpenFailed leads to a wait, an error or a miss, while ReadFailed and
  // Invalid get the file removed. Read means just that the sizes fit; header and checksums are
  // still to be checked.
  enum class Kind { OpenFailed, ReadFailed, Invalid, Read } kind = Kind::Read;
  std::string error;
  // Kept as a number so that the caller can tell an absent file (ENOENT, ENOTDIR) from an open
  // that failed for another reason.
  int open_error = 0;
  std::array<std::uint8_t, kHeaderLength> header{};
  platform::Bytes data;
};

FileRead read_block_file(const std::string& path, std::int64_t block_size) {
  FileRead out;
  // Non-blocking: a FIFO standing at the path must not hold the open (and
  // with it the shard's lock) until some writer comes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    out.kind = FileRead::Kind::OpenFailed;
    out.open_error = errno;
    out.error = os_error(errno);
    return out;
  }
  struct stat info {};
  std::uint8_t length_bytes[8];
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // is read, even if another is renamed over the path meanwhile.
  if (::fstat(fd.get(), &info) != 0) {
    out.kind = FileRead::Kind::ReadFailed;
    out.error = os_error(errno);
    return out;
  }
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    // Only a regular file is a block file; whatever else stands there
    // goes, so that the next store can put one in its place. (A folder
    // fails its read below.)
    out.kind = FileRead::Kind::Invalid;
    out.error = "not a regular file";
    return out;
  }
  if (!read_exact(fd.get(), length_bytes, 8)) {
    out.kind = FileRead::Kind::ReadFailed;
    out.error = os_error(errno);
    return out;
  }
  std::uint64_t length = 0;
  // The length is stored most significant byte first: 0, 0, 0, 0, 0, 0, 1, 2 reads as 258.
  for (std::uint8_t byte : length_bytes) length = (length << 8) | byte;
  if (length != kHeaderLength) {
    out.kind = FileRead::Kind::Invalid;
    out.error = "invalid input";
    return out;
  }
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  // The lower bound comes first because the subtraction is unsigned: a file shorter than the
  // overhead would wrap round to a huge data size.
  if (file_size < kBlockFileOverhead ||
      file_size - kBlockFileOverhead > static_cast<std::uint64_t>(block_size)) {
    out.kind = FileRead::Kind::Invalid;
    out.error = "data len mismatch";
    return out;
  }
  if (!read_exact(fd.get(), out.header.data(), kHeaderLength)) {
    out.kind = FileRead::Kind::ReadFailed;
    out.error = os_error(errno);
    return out;
  }
  platform::BytesMut data(static_cast<std::size_t>(file_size - kBlockFileOverhead));
  data.resize(data.capacity());
  // A block without data is valid and has nothing left to read after its header.
  if (data.size() > 0 && !read_exact(fd.get(), data.data(), data.size())) {
    out.kind = FileRead::Kind::ReadFailed;
    out.error = os_error(errno);
    return out;
  }
  out.data = std::move(data).freeze();
  return out;
}

// Creates `path` and its missing parents, each 0700.
bool make_folders(const std::string& path, std::string& error) {
  // Starting at 1 skips the leading slash. For "/a/b" the first slash found is at 2, which makes
  // "/a"; the search from 3 finds none, so "/a/b" is made and the loop ends.
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string prefix = path.substr(0, end);
    // EEXIST is accepted since the upper folders are usually there already, and another store may
    // make the same folder at the same moment.
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      error = os_error(errno);
      return false;
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return true;
}

// Removes a file; a file already gone counts as removed.
int remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

// Expects a path with a slash in it, as get_path builds them; without one the whole path would
// come back.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Removes an evicted block's file, and its object's folder once that is
// empty: the folders of objects read once must not pile up past the cache's
// size limit. A store into that folder makes it again.
int evict_file(const std::string& path) {
  const int error = remove_file(path);
  // rmdir refuses a folder that still holds other blocks, so its result is ignored. The two-digit
  // folder above stays.
  if (error == 0) ::rmdir(parent_of(path).c_str());
  return error;
}

// Looks at the entry itself without following a link. A failed lstat of whatever cause counts as
// absent.
bool file_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Removes the temporary file of a store that ended without renaming it,
// also when the store was abandoned: on the blocking pool when there is one.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (path_.empty()) return;
    if (auto runtime = platform::Runtime::current_shared()) {
      asio::post(runtime->blocking_executor(),
                 [path = std::move(path_)] { ::unlink(path.c_str()); });
    } else {
      ::unlink(path_.c_str());
    }
  }
  // Called once the rename has succeeded and the temporary name is gone; the empty path tells the
  // destructor to do nothing.
  void dismiss() noexcept { path_.clear(); }

 private:
  std::string path_;
};

// Runs `f` when it goes, however the scope ends: a cancel included.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  // The call runs inside a destructor, so an exception leaving `f_` would end the process.
  // Whatever `f_` captures by reference must be declared before this object.
  ~OnExit() { f_(); }

 private:
  F f_;
};

// Appends the size as eight bytes, most significant first, then the text: "ab" becomes seven zero
// bytes, a 2, and "ab".
void put_length_prefixed(std::string& out, std::string_view text) {
  std::uint64_t size = text.size();
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  out.append(text);
}

}  // namespace

// Ends a store's in-flight registration however the store ends, cancelled
// included: readers of the block wait on it.
class DiskBlockCache::InFlight {
 public:
  InFlight(Shard& shard, std::string path, std::shared_ptr<platform::Notify> notify)
      : shard_(&shard), path_(std::move(path)), notify_(std::move(notify)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    {
      // The entry goes before the waiters are woken. A woken reader looks the path up again, and
      // if it still found this notify it would wait for a wake-up that has already happened.
      std::lock_guard lock(shard_->in_flight_mutex);
      shard_->in_flight.erase(path_);
    }
    notify_->notify_waiters();
  }

 private:
  // Not owned: the cache, and its shards with it, must outlive a running store.
  Shard* shard_;
  std::string path_;
  std::shared_ptr<platform::Notify> notify_;
};

// The block size is clamped, so callers must work out block starts from the clamped value. A size
// limit of zero or less means no limit. The folder is not scanned here: files already in it can be
// read but are not counted.
DiskBlockCache::DiskBlockCache(std::string folder, std::int64_t block_size,
                               std::int64_t time_to_live, std::int64_t size_limit,
                               std::shared_ptr<metrics::MClient> metrics_client)
    : folder_(std::move(folder)),
      block_size_(std::clamp(block_size, kMinBlockSize, kMaxBlockSize)),
      time_to_live_(time_to_live),
      capacity_(size_limit > 0 ? size_limit : std::numeric_limits<std::int64_t>::max()),
      metrics_client_(std::move(metrics_client)) {}

// Hashes bucket, key, etag and object time into a folder name, so an object that changes its etag
// or time gets a new folder and its former blocks are not found under the new key.
std::string DiskBlockCache::get_path(const CacheKey& key, std::uint64_t block_index) const {
  // Length prefixes keep (bucket "ab", key "c") apart from (bucket "a",
  // key "bc"): distinct objects never share a folder.
  std::string text;
  // 24 bytes for the three length prefixes and 24 for the time text. This is a reservation and not
  // a limit.
  text.reserve(key.bucket.size() + key.key.size() + key.etag.size() + 48);
  put_length_prefixed(text, key.bucket);
  put_length_prefixed(text, key.key);
  put_length_prefixed(text, key.etag);
  text.append(format_block_time(key.object_time));
  const std::string hash = platform::hex_lower(platform::sha256(text));
  // The 64 hex digits split into a folder of 2 and one of 62 inside it; the blocks of one object
  // lie side by side there, named by index.
  return fmt::format("{}/{}/{}/{}", folder_, hash.substr(0, 2), hash.substr(2), block_index);
}

// Depends on nothing but the path, so readers, stores and removals of one block meet at the same
// lock and in-flight map. Unrelated blocks may share a shard.
std::size_t DiskBlockCache::shard_of(const std::string& path) const noexcept {
  return platform::crc32(0, path) % kShards;
}

// Returns a shared copy taken under the mutex, so the notify stays usable after its store has
// ended and erased the entry. Null means no store of this path is registered.
std::shared_ptr<platform::Notify> DiskBlockCache::in_flight_of(Shard& shard,
                                                               const std::string& path) {
  std::lock_guard lock(shard.in_flight_mutex);
  auto found = shard.in_flight.find(path);
  return found == shard.in_flight.end() ? nullptr : found->second;
}

// Adds one to a counter tagged with the bucket. The key is held by reference across the
// suspension, so the caller has to keep it alive until this finishes.
asio::awaitable<void> DiskBlockCache::count(std::string_view name, const CacheKey& key) {
  if (metrics_client_->discards()) co_return;
  const std::array<metrics::Tag, 1> tags{{{"bucket", key.bucket}}};
  co_await metrics_client_->emit_counter(name, 1, tags);
}

// Puts the block at the most recently used end, replacing an older entry. `total_size_` stays the
// sum of the sizes in `lru_`: storing 300 bytes over a block of 500 first takes off 500, then adds
// 300.
void DiskBlockCache::insert(const std::string& path, std::int64_t size) {
  std::lock_guard lock(index_mutex_);
  auto found = index_.find(path);
  if (found != index_.end()) {
    total_size_ -= found->second->second;
    lru_.erase(found->second);
    index_.erase(found);
  }
  lru_.emplace_back(path, size);
  index_.emplace(path, std::prev(lru_.end()));
  total_size_ += size;
}

// Drops the index entry and its share of the total without touching the file; an unknown path is
// ignored.
void DiskBlockCache::forget(const std::string& path) {
  std::lock_guard lock(index_mutex_);
  auto found = index_.find(path);
  if (found == index_.end()) return;
  total_size_ -= found->second->second;
  lru_.erase(found->second);
  index_.erase(found);
}

void DiskBlockCache::touch(const std::string& path) {
  std::lock_guard lock(index_mutex_);
  auto found = index_.find(path);
  if (found == index_.end()) return;
  // splice relinks the node without copying it, so the iterator held in `index_` stays valid.
  lru_.splice(lru_.end(), lru_, found->second);
}

asio::awaitable<std::uint64_t> DiskBlockCache::get_size() const {
  std::lock_guard lock(index_mutex_);
  // The total is signed; a negative one would turn into a huge number in the cast.
  co_return static_cast<std::uint64_t>(std::max<std::int64_t>(total_size_, 0));
}

std::size_t DiskBlockCache::indexed_blocks() const {
  std::lock_guard lock(index_mutex_);
  return index_.size();
}

// Wraps do_get_block to count the outcome; the result itself passes through unchanged.
asio::awaitable<yorv_sdk::Result<Block>> DiskBlockCache::get_block(const CacheKey& key,
                                                                   std::uint64_t block_index,
                                                                   std::uint64_t block_start) {
  yorv_sdk::Result<Block> outcome = co_await do_get_block(key, block_index, block_start);
  if (!metrics_client_->discards()) {
    std::string_view result = "hit";
    if (!outcome) {
      const std::string& message = outcome.error().message();
      // The outcome is told by the message text. Rewording "path not found" in do_get_block or
      // "cache expired" in the header check would turn those results into "error" here.
      result = message == "path not found"  ? "miss"
               : message == "cache expired" ? "invalid"
                                             : "error";
    }
    const std::array<metrics::Tag, 2> tags{{{"bucket", key.bucket}, {"result", result}}};
    co_await metrics_client_->emit_counter("yorvclient.cache.request.count", 1, tags);
  }
  co_return outcome;
}

// Looks again from the top when a store of the block was under way or has finished since the
// failed open. Otherwise it ends with a checked block, a miss, or an error.
asio::awaitable<yorv_sdk::Result<Block>> DiskBlockCache::do_get_block(const CacheKey& key,
                                                                      std::uint64_t block_index,
                                                                      std::uint64_t block_start) {
  // If the block size is 1048576, block 3 has to start at 3145728; another start is refused before
  // a file is touched.
  if (block_start != block_index * static_cast<std::uint64_t>(block_size_)) {
    co_return std::unexpected(common::new_yorv_error("invalid block start"));
  }
  const std::string path = get_path(key, block_index);
  Shard& shard = shards_[shard_of(path)];
  while (true) {
    FileRead read;
    {
      // Readers share the lock, while a rename or eviction in this shard waits until the read is
      // done. The scope ends before the code below asks for the write lock, which would otherwise
      // wait for this very guard.
      platform::AsyncRwLock::ReadGuard guard = co_await shard.rw_lock.read();
      auto work = [path, block_size = block_size_] { return read_block_file(path, block_size); };
      read = co_await platform::spawn_blocking(std::move(work));
    }
    if (read.kind == FileRead::Kind::OpenFailed) {
      // Counted for a plain miss too, and again on each further round in which the open fails.
      co_await count("yorvclient.open.file.failed", key);
      if (auto notify = in_flight_of(shard, path)) {
        // A store of this block is under way: wait for it, then look again.
        // Only while it is still the same store: one that ended before the
        // wait began has woken its waiters already, and no other would.
        auto stored = notify->notified();
        if (in_flight_of(shard, path) == notify) co_await stored.wait();
        continue;
      }
      if (read.open_error != ENOENT && read.open_error != ENOTDIR) {
        // The file may well be there (descriptors ran out, say): it keeps
        // its place in the index, and with it its share of the size limit.
        co_return std::unexpected(common::new_yorv_error_with_string(std::move(read.error)));
      }
      // A store may have put the file in place since the open: stores rename
      // under the shard's write lock, so a look under it tells.
      bool stored_since = false;
      {
        platform::AsyncRwLock::WriteGuard guard = co_await shard.rw_lock.write();
        auto look = [path] { return file_exists(path); };
        stored_since = co_await platform::spawn_blocking(std::move(look));
        if (!stored_since) forget(path);
      }
      if (stored_since) continue;
      co_return std::unexpected(common::new_yorv_error("path not found"));
    }
    // Starts with the read's own error. A file that was read but fails its checks has this
    // replaced in one of the branches below.
    yorv_sdk::Result<Block> outcome = std::unexpected(common::new_yorv_error(read.error));
    if (read.kind == FileRead::Kind::ReadFailed) {
      co_await count("yorvclient.read.file.failed", key);
    } else if (read.kind == FileRead::Kind::Read) {
      auto decoded = deserialize_header(read.header);
      if (!decoded) {
        outcome = std::unexpected(std::move(decoded.error()));
      } else {
        auto valid = validate_checksum_and_expire_at(*decoded, block_index, block_start,
                                                     key.bucket, key.key, key.etag,
                                                     key.object_time, read.data.span());
        if (valid) {
          // Only a block that passed its checks moves to the recently used end. One that the index
          // does not list, say from an earlier process, stays unlisted.
          touch(path);
          Block block;
          block.header = std::move(decoded->header);
          // The file holds just checksums of the three names, so the texts are filled in from the
          // key that has matched them.
          block.header->bucket = key.bucket;
          block.header->key = key.key;
          block.header->etag = key.etag;
          block.data = std::move(read.data);
          co_return block;
        }
        outcome = std::unexpected(std::move(valid.error()));
      }
    }
    // An unusable file goes, so that the next store can replace it.
    int removal = 0;
    {
      platform::AsyncRwLock::WriteGuard guard = co_await shard.rw_lock.write();
      auto work = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
      removal = co_await platform::spawn_blocking(std::move(work));
    }
    if (removal != 0) {
      co_await count("yorvclient.delete.file.failed", key);
      YORV_ERROR(common::get_common_log(), kModule,
                 "[cache] try to remove path {} failed, bucket {}, key {}, {}", path, key.bucket,
                 key.key, os_error(removal));
    }
    forget(path);
    co_return outcome;
  }
}

// Stores one block and returns its header, or an empty optional when another store of the same
// block is already running; that one goes on and this data is dropped.
asio::awaitable<yorv_sdk::Result<std::optional<BlockHeader>>> DiskBlockCache::put_block(
    const CacheKey& key, std::uint64_t block_index, std::uint64_t block_start,
    platform::Bytes data) {
  using PutResult = yorv_sdk::Result<std::optional<BlockHeader>>;
  if (block_start != block_index * static_cast<std::uint64_t>(block_size_)) {
    co_return std::unexpected(common::new_yorv_error("invalid block start"));
  }
  // Shorter data is allowed, as the last block of an object needs.
  if (data.size() > static_cast<std::uint64_t>(block_size_)) {
    co_return std::unexpected(common::new_yorv_error("invalid block content"));
  }
  const std::string path = get_path(key, block_index);
  {
    // The first value is 0 to go on, 1 for a folder standing at the path and 2 for folders that
    // could not be made, with the text in the second. An existing file is no obstacle: the rename
    // replaces it.
    auto prepare = [path]() -> std::pair<int, std::string> {
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0) return {S_ISDIR(info.st_mode) ? 1 : 0, {}};
      std::string error;
      if (!make_folders(parent_of(path), error)) return {2, error};
      return {0, {}};
    };
    auto prepared = co_await platform::spawn_blocking(std::move(prepare));
    if (prepared.first == 1) {
      co_return std::unexpected(common::new_yorv_error(fmt::format("[{}] is a directory", path)));
    }
    if (prepared.first == 2) {
      co_await count("yorvclient.create.file.failed", key);
      co_return std::unexpected(common::new_yorv_error_with_string(std::move(prepared.second)));
    }
  }
  Shard& shard = shards_[shard_of(path)];
  auto notify = std::make_shared<platform::Notify>();
  {
    std::lock_guard lock(shard.in_flight_mutex);
    // Looking up and registering are one step under the mutex, so of two stores racing for a path
    // exactly one gets in.
    if (!shard.in_flight.emplace(path, notify).second) co_return PutResult(std::nullopt);
  }
  // Built with no suspension after the entry was added, so a cancel cannot leave the entry behind.
  // It lives until write_block has renamed and indexed the block, and then wakes the readers.
  InFlight registered(shard, path, std::move(notify));
  auto written = co_await write_block(key, path, block_index, block_start, std::move(data));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return PutResult(std::move(*written));
}

asio::awaitable<yorv_sdk::Result<BlockHeader>> DiskBlockCache::write_block(
    const CacheKey& key, const std::string& path, std::uint64_t block_index,
    std::uint64_t block_start, platform::Bytes data) {
  // The temporary file lies inside the cache folder because rename does not work across file
  // systems. Readers see the former file or the complete new one, not a half-written block.
  const std::string temp_path = fmt::format("{}/{}.temp", folder_, platform::uuid_v7());
  auto open = [temp_path] {
    // A fresh name: whatever already stands there (a planted link or
    // file) is refused, never followed or truncated.
    const int fd =
        ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return std::make_pair(fd, fd < 0 ? errno : 0);
  };
  auto opened = co_await platform::spawn_blocking(std::move(open));
  if (opened.first < 0) {
    co_await count("yorvclient.create.file.failed", key);
    co_return std::unexpected(common::new_yorv_error_with_string(os_error(opened.second)));
  }
  // Shared with the write work below, so the descriptor stays open as long as either side still
  // uses it.
  auto file = std::make_shared<Fd>(opened.first);
  TempFileGuard temp(temp_path);

  // Runs with no shard lock held: an evicted path may fall into this block's own shard, whose
  // write lock try_evict takes. A failed eviction fails the store, and the guard removes the
  // temporary file.
  auto evicted = co_await try_evict(key);
  if (!evicted) co_return std::unexpected(std::move(evicted.error()));

  BlockHeader header =
      BlockHeader::make(block_index, block_start, key.bucket, key.key, key.etag, key.object_time,
                        platform::crc32(0, data.span()), time_to_live_, data.size());
  const auto encoded = header.serialize();
  // Lays the file out as read_block_file expects it: eight length bytes, the header, then the
  // data. The length is set in the last byte alone, which holds as long as kHeaderLength fits into
  // one byte.
  auto write = [file, encoded, data] {
    std::uint8_t length[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(kHeaderLength)};
    if (!write_all(file->get(), length, sizeof(length)) ||
        !write_all(file->get(), encoded.data(), encoded.size()) ||
        !write_all(file->get(), data.data(), data.size())) {
      // A write that returns 0 need not set errno; a 0 returned from here would be taken for
      // success.
      return errno == 0 ? EIO : errno;
    }
    // Some file systems report a failed write only at close, so the result counts before the file
    // is renamed into place.
    return file->release_close() == 0 ? 0 : errno;
  };
  const int write_error = co_await platform::spawn_blocking(std::move(write));
  if (write_error != 0) {
    co_await count("yorvclient.write.file.failed", key);
    co_return std::unexpected(common::new_yorv_error_with_string(os_error(write_error)));
  }
  int rename_error = 0;
  {
    Shard& shard = shards_[shard_of(path)];
    platform::AsyncRwLock::WriteGuard guard = co_await shard.rw_lock.write();
    auto rename = [temp_path, path] {
      if (::rename(temp_path.c_str(), path.c_str()) == 0) return 0;
      // An eviction took the object's folder away since it was made.
      std::string ignored;
      if (errno != ENOENT || !make_folders(parent_of(path), ignored)) return errno;
      // Tried just once more; if the folder has vanished again, the store fails.
      return ::rename(temp_path.c_str(), path.c_str()) == 0 ? 0 : errno;
    };
    rename_error = co_await platform::spawn_blocking(std::move(rename));
  }
  if (rename_error != 0) {
    co_await count("yorvclient.rename.file.failed", key);
    YORV_ERROR(common::get_common_log(), kModule,
               "[cache] try to rename temp_path {} to path {} failed, bucket {}, key {}, error {}",
               temp_path, path, key.bucket, key.key, os_error(rename_error));
    co_return std::unexpected(common::new_yorv_error_with_string(os_error(rename_error)));
  }
  temp.dismiss();
  // Counts the data bytes alone, without the length and header in front of them.
  insert(path, static_cast<std::int64_t>(header.data_len));
  co_return header;
}

// Takes the oldest entries out of the index first, then deletes their files one at a time under
// each one's shard lock. The block being stored is not counted yet, so the total can pass the
// limit until a later store evicts.
asio::awaitable<yorv_sdk::Result<void>> DiskBlockCache::try_evict(const CacheKey& key) {
  std::vector<std::pair<std::string, std::int64_t>> candidates;
  {
    std::lock_guard lock(index_mutex_);
    // With a limit of 100, a total of 110 and oldest blocks of 8 and 5, the total falls to 102 and
    // then 97, where it stops.
    while (total_size_ > capacity_ && !lru_.empty()) {
      candidates.push_back(std::move(lru_.front()));
      // Looks the path up in the candidate, because the string in the list node has just been
      // moved from.
      index_.erase(candidates.back().first);
      lru_.pop_front();
      total_size_ -= candidates.back().second;
    }
  }
  // Candidates from the first whose file was not removed on go back at the
  // least recently used end, in order, however this ends: a store cancelled
  // on the way must not leave files on disk that the index forgot.
  std::size_t kept_from = 0;
  OnExit keep([&] {
    if (kept_from == candidates.size()) return;
    std::lock_guard lock(index_mutex_);
    // Goes backwards since each entry is put at the front. If A was removed and B failed out of A,
    // B, C, then C goes in first and B before it, giving B, C and the rest.
    for (std::size_t i = candidates.size(); i-- > kept_from;) {
      auto& [path, size] = candidates[i];
      auto found = index_.find(path);
      // The block may have been stored and indexed again meanwhile; its entry is taken out first
      // so that its size is not counted twice.
      if (found != index_.end()) {
        total_size_ -= found->second->second;
        lru_.erase(found->second);
        index_.erase(found);
      }
      lru_.emplace_front(path, size);
      index_.emplace(path, lru_.begin());
      total_size_ += size;
    }
  });
  yorv_sdk::Result<void> result;
  while (kept_from < candidates.size()) {
    const std::string& path = candidates[kept_from].first;
    Shard& shard = shards_[shard_of(path)];
    platform::AsyncRwLock::WriteGuard guard = co_await shard.rw_lock.write();
    // A file someone else removed is as good as evicted.
    auto removal = [path] { return evict_file(path); };
    const int error = co_await platform::spawn_blocking(std::move(removal));
    if (error == 0) {
      // Advances only once the file is gone, so a cancel during the removal puts this entry back
      // as well.
      ++kept_from;
      continue;
    }
    co_await count("yorvclient.delete.file.failed", key);
    YORV_ERROR(common::get_common_log(), kModule, "[cache] try to remove path {} failed, {}", path,
               os_error(error));
    result = std::unexpected(common::new_yorv_error_with_string(
        fmt::format("try to remove cache path failed: {}", os_error(error))));
    break;
  }
  co_return result;
}

// Removes a block that the index lists and does nothing for others. A failure is counted and
// logged but not returned, and the block then stays in the index.
asio::awaitable<void> DiskBlockCache::remove_block(const CacheKey& key,
                                                  std::uint64_t block_index) {
  const std::string path = get_path(key, block_index);
  bool indexed = false;
  {
    std::lock_guard lock(index_mutex_);
    indexed = index_.contains(path);
  }
  if (!indexed) co_return;
  Shard& shard = shards_[shard_of(path)];
  int error = 0;
  {
    platform::AsyncRwLock::WriteGuard guard = co_await shard.rw_lock.write();
    auto removal = [path] { return evict_file(path); };
    error = co_await platform::spawn_blocking(std::move(removal));
    // Forgotten under the lock: a store renaming a fresh block into place
    // waits for it and is indexed after.
    if (error == 0) forget(path);
  }
  if (error != 0) {
    co_await count("yorvclient.delete.file.failed", key);
    YORV_ERROR(common::get_common_log(), kModule,
               "[cache] try to remove path {} failed, bucket {}, key {}, {}", path, key.bucket,
               key.key, os_error(error));
  }
}

// Deletes the whole cache folder on the blocking pool and passes on the message of a failed
// removal.
asio::awaitable<yorv_sdk::Result<void>> DiskBlockCache::clean_cache() const {
  if (folder_.empty()) co_return yorv_sdk::Result<void>();
  // A copy: a caller that stops waiting leaves the removal running.
  auto removal = [folder = folder_] { return common::remove_folder_tree(folder); };
  auto removed = co_await platform::spawn_blocking_detached(std::move(removal));
  if (!removed) co_return std::unexpected(common::new_yorv_error(removed.error().message));
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::cache
