/*
 * Streams a file as chunks, doing the open and the reads on the blocking pool so that the
 * coroutine's thread is not held up. Opening validates the path and offset and notes the size of a
 * regular file. After that next() reads ahead in larger blocks, keeps the block in `pending_` and
 * hands out slices of it. Once `done_` is set the descriptor is released and further calls report
 * the end.
 */
#include "qorvel_yorv_sdk/body/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/runtime/runtime.h"
#include "qorvel_yorv_sdk/body/reader.h"

namespace qorvel_yorv_sdk {

// The open descriptor, shared with a read that may outlive the reader.
struct FileReader::File {
  // Stays -1 until an open succeeds, and the destructor then has nothing to close.
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Bytes read per trip to the blocking pool, handed out in 8192-byte chunks.
constexpr std::size_t kReadAhead = 64 * 1024;

std::string system_text(int error) { return std::strerror(error); }

// `size` is set for regular files only; for a pipe or device there is no length to check the
// stream against.
struct Opened {
  std::shared_ptr<FileReader::File> file;
  std::optional<std::uint64_t> size;
};

// On the blocking pool.
Result<Opened> open_blocking(const std::string& path, std::optional<std::int64_t> offset) {
  // The system would stop at a NUL and open another file.
  if (path.find('\0') != std::string::npos) {
    return client_error("open file error", GenericError::io(system_text(EINVAL)));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return client_error("open file error", GenericError::io(system_text(errno)));
  Opened opened;
  // From here the File owns the descriptor, so the early returns below close it.
  opened.file = std::make_shared<FileReader::File>();
  opened.file->fd = fd;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    opened.size = static_cast<std::uint64_t>(status.st_size);
  }
  if (offset) {
    if (*offset < 0) return client_error("invalid offset for file stream");
    // An offset equal to the size is allowed and gives an empty stream.
    if (opened.size && static_cast<std::uint64_t>(*offset) > *opened.size) {
      return client_error("offset exceeds file size");
    }
  }
  return opened;
}

asio::awaitable<Result<std::shared_ptr<FileReader>>> open_file(std::string path,
                                                               std::optional<std::int64_t> offset,
                                                               bool blocking_mode) {
  // Refused before a trip to the pool is spent on it.
  if (offset && *offset < 0) co_return client_error("invalid offset for file stream");
  Result<Opened> opened = client_error("open file task join error",
                                       GenericError::default_error("task did not run"));
  try {
    auto task = [path = std::move(path), offset] { return open_blocking(path, offset); };
    opened = co_await platform::spawn_blocking(std::move(task));
  } catch (const boost::system::system_error&) {
    throw;  // a cancelled caller unwinds
  } catch (const std::exception& failure) {
    co_return client_error("open file task join error",
                           GenericError::default_error(failure.what()));
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::uint64_t start = offset ? static_cast<std::uint64_t>(*offset) : 0;
  std::optional<std::uint64_t> expected;
  // Cannot wrap, since open_blocking refused offsets beyond the size. A 100-byte file opened at 40
  // expects 60 bytes.
  if (opened->size) expected = *opened->size - start;
  auto reader = std::make_shared<FileReader>(std::move(opened->file), start, expected,
                                             blocking_mode);
  co_return reader;
}

// `error` carries errno back from the pool thread as a value, where 0 means the read went through.
struct ReadOutcome {
  platform::Bytes bytes;
  int error = 0;
};

// On the blocking pool: up to `want` bytes at `position`; `fill` keeps
// reading until the request is full or the file ends.
ReadOutcome read_blocking(const std::shared_ptr<FileReader::File>& file, std::uint64_t position,
                          std::size_t want, bool fill) {
  platform::BytesMut buffer(want);
  buffer.resize(want);
  std::size_t got = 0;
  while (got < want) {
    // pread takes an explicit position and leaves the descriptor's own offset untouched, so the
    // reader alone tracks where it is.
    const ssize_t n = ::pread(file->fd, buffer.data() + got, want - got,
                              static_cast<off_t>(position + got));
    if (n < 0) {
      // A signal interrupted the call before any data arrived; the same range is asked for again.
      if (errno == EINTR) continue;
      // An error in the middle of a filling read discards the bytes already gathered in this
      // request.
      return {platform::Bytes(), errno};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (!fill) break;
  }
  // Trims the unfilled tail; an empty result therefore means the end of the file.
  buffer.resize(got);
  return {std::move(buffer).freeze(), 0};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<FileReader>>> FileReader::open(std::string path,
                                                                      bool blocking_mode) {
  return open_file(std::move(path), std::nullopt, blocking_mode);
}

asio::awaitable<Result<std::shared_ptr<FileReader>>> FileReader::open_at(std::string path,
                                                                         std::int64_t offset,
                                                                         bool blocking_mode) {
  return open_file(std::move(path), offset, blocking_mode);
}

FileReader::FileReader(std::shared_ptr<File> file, std::uint64_t position,
                       std::optional<std::uint64_t> expected, bool blocking_mode)
    : file_(std::move(file)),
      position_(position),
      expected_(expected),
      blocking_mode_(blocking_mode) {
  // `expected_` counts from the start position, so adding the position gives back the size seen at
  // opening.
  if (expected_) file_size_ = *expected_ + position_;
}

FileReader::~FileReader() = default;

// Serves buffered bytes first and goes to the pool only when `pending_` is empty. An empty
// optional marks the end of the stream.
asio::awaitable<ChunkResult> FileReader::next() {
  if (!pending_.empty()) {
    platform::Bytes chunk = pending_.split_to(std::min(kChunkSize, pending_.size()));
    co_return std::optional<platform::Bytes>(std::move(chunk));
  }
  if (done_) co_return std::optional<platform::Bytes>();
  std::size_t want = kReadAhead;
  // In blocking mode a known size also caps the reading: bytes appended after the open are not
  // requested. In the other mode reading goes on until pread reports the end.
  if (blocking_mode_ && expected_) {
    const std::uint64_t left = *expected_ > read_bytes_ ? *expected_ - read_bytes_ : 0;
    if (left == 0) {
      done_ = true;
      file_.reset();
      co_return std::optional<platform::Bytes>();
    }
    // With 100000 bytes expected, the first request is for 65536 and the second for the remaining
    // 34464.
    want = static_cast<std::size_t>(std::min<std::uint64_t>(left, want));
  }
  // The task holds its own reference to the File, so the descriptor stays open for a running read
  // even if the reader is destroyed meanwhile.
  auto task = [file = file_, position = position_, want, fill = blocking_mode_] {
    return read_blocking(file, position, want, fill);
  };
  ReadOutcome outcome;
  try {
    outcome = co_await platform::spawn_blocking(std::move(task));
  } catch (const boost::system::system_error&) {
    // Position and state are untouched at this point, as they change only after a completed read.
    throw;
  } catch (const std::exception& failure) {
    done_ = true;
    file_.reset();
    co_return platform::make_error(platform::Errc::io, failure.what());
  }
  if (outcome.error != 0) {
    done_ = true;
    file_.reset();
    co_return platform::make_error(platform::Errc::io, system_text(outcome.error));
  }
  if (outcome.bytes.empty()) {
    done_ = true;
    file_.reset();
    // The file ended before the size noted at opening, for example because it was truncated;
    // reporting a normal end would pass a short body off as complete.
    if (expected_ && read_bytes_ < *expected_) {
      co_return std::unexpected(premature_end(*expected_, read_bytes_));
    }
    co_return std::optional<platform::Bytes>();
  }
  // Advances by what was really read, which may be less than `want`.
  position_ += outcome.bytes.size();
  read_bytes_ += outcome.bytes.size();
  pending_ = std::move(outcome.bytes);
  platform::Bytes chunk = pending_.split_to(std::min(kChunkSize, pending_.size()));
  co_return std::optional<platform::Bytes>(std::move(chunk));
}

}  // namespace qorvel_yorv_sdk
