#include "yorv_sdk/body/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/runtime/runtime.h"

namespace yorv_sdk {

namespace {

platform::Error io_error(std::string message) {
  return platform::Error{platform::Errc::io, std::move(message), 0};
}

std::string system_text(int error) {
  return std::strerror(error);
}

// An open descriptor, closed with its last holder: the reader, or a read
// task on the blocking pool that outlives it.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd_); }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

using SharedFile = std::shared_ptr<OpenFile>;

struct OpenedFile {
  SharedFile file;
  std::optional<std::uint64_t> size;
};

// Blocking: opens `path` read-only, reads its size and, with an offset,
// checks it and seeks there. On failure the file is closed.
Result<OpenedFile> open_blocking(const std::string& path, std::optional<std::int64_t> offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return client_error("open file error", GenericError::io(system_text(errno)));
  OpenedFile opened{std::make_shared<OpenFile>(fd), std::nullopt};
  struct stat status {};
  if (::fstat(fd, &status) == 0) opened.size = static_cast<std::uint64_t>(status.st_size);
  if (!offset) return opened;
  if (*offset < 0) return client_error("invalid offset for file stream");
  if (opened.size && *opened.size < static_cast<std::uint64_t>(*offset)) {
    return client_error("offset exceeds file size");
  }
  if (*offset > 0 && ::lseek(fd, static_cast<off_t>(*offset), SEEK_SET) < 0) {
    return client_error("seek file error", GenericError::io(system_text(errno)));
  }
  return opened;
}

// Blocking: one read() into `into`, repeated when a signal interrupts it.
platform::Result<std::size_t> read_once(int fd, std::uint8_t* into, std::size_t length) {
  for (;;) {
    const ssize_t n = ::read(fd, into, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return platform::make_error(platform::Errc::io, system_text(errno), errno);
  }
}

// Blocking: reads until `length` bytes are in or the file ends.
platform::Result<platform::Bytes> read_full(int fd, std::size_t length) {
  platform::BytesMut buffer(length);
  buffer.resize(length);
  std::size_t filled = 0;
  while (filled < length) {
    auto n = read_once(fd, buffer.data() + filled, length - filled);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  buffer.resize(filled);
  return std::move(buffer).freeze();
}

// Blocking: one read of at most `length` bytes.
platform::Result<platform::Bytes> read_some(int fd, std::size_t length) {
  platform::BytesMut buffer(length);
  buffer.resize(length);
  auto n = read_once(fd, buffer.data(), length);
  if (!n) return std::unexpected(std::move(n.error()));
  buffer.resize(*n);
  return std::move(buffer).freeze();
}

// Runs `task` on the blocking pool. A task that throws did not complete
// normally: its failure comes back as text. (Cancellation of the awaiting
// task still unwinds it: only the task's own failures are caught.)
template <class Task>
asio::awaitable<std::expected<std::invoke_result_t<Task&>, std::string>> run_blocking(Task task) {
  using Outcome = std::expected<std::invoke_result_t<Task&>, std::string>;
  // Named, not a temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  auto guarded = [task = std::move(task)]() mutable -> Outcome {
    try {
      return task();
    } catch (const std::exception& failure) {
      return std::unexpected(std::string(failure.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  };
  Outcome outcome = co_await platform::spawn_blocking(std::move(guarded));
  co_return outcome;
}

// Runs one read on the blocking pool. The task holds its own share of the
// file, so a reader dropped meanwhile leaves the closing to it.
template <class Read>
asio::awaitable<platform::Result<platform::Bytes>> read_on_pool(SharedFile file, std::size_t length,
                                                                Read read) {
  auto task = [file = std::move(file), length, read]() { return read(file->fd(), length); };
  auto outcome = co_await run_blocking(std::move(task));
  if (!outcome) co_return std::unexpected(io_error(std::move(outcome.error())));
  co_return std::move(*outcome);
}

}  // namespace

class FileReader::Mode {
 public:
  Mode(SharedFile file, std::optional<std::uint64_t> expected_bytes)
      : file_(std::move(file)), expected_bytes_(expected_bytes) {}
  virtual ~Mode() = default;
  virtual asio::awaitable<ChunkResult> next() = 0;
  std::optional<std::uint64_t> expected_bytes() const noexcept { return expected_bytes_; }

 protected:
  bool short_of_expected() const noexcept {
    return expected_bytes_ && consumed_bytes_ < *expected_bytes_;
  }
  platform::Error premature_end() const {
    return io_error(
        fmt::format("premature end, expected {}, actual {}", *expected_bytes_, consumed_bytes_));
  }

  SharedFile file_;  // null once the file is closed
  const std::optional<std::uint64_t> expected_bytes_;
  std::uint64_t consumed_bytes_ = 0;
};

namespace {

// Full chunks, never past the expected bytes; done after the end or an
// error, answering the end from then on.
class BlockingStdFileReader final : public FileReader::Mode {
 public:
  using Mode::Mode;

  asio::awaitable<ChunkResult> next() override {
    if (!file_) co_return std::optional<platform::Bytes>{};
    std::size_t length = FileReader::kChunkSize;
    if (expected_bytes_) {
      if (consumed_bytes_ >= *expected_bytes_) {
        file_.reset();
        co_return std::optional<platform::Bytes>{};
      }
      length = static_cast<std::size_t>(
          std::min<std::uint64_t>(length, *expected_bytes_ - consumed_bytes_));
    }
    auto chunk = co_await read_on_pool(file_, length, read_full);
    if (!chunk) {
      file_.reset();
      co_return std::unexpected(std::move(chunk.error()));
    }
    if (chunk->empty()) {
      file_.reset();
      if (short_of_expected()) co_return std::unexpected(premature_end());
      co_return std::optional<platform::Bytes>{};
    }
    consumed_bytes_ += chunk->size();
    co_return std::optional<platform::Bytes>(std::move(*chunk));
  }
};

// One read per chunk, to the end of the file; the expected bytes serve only
// the premature-end check, which repeats on every later call.
class AsyncStreamFileReader final : public FileReader::Mode {
 public:
  using Mode::Mode;

  asio::awaitable<ChunkResult> next() override {
    if (file_) {
      // Each read gets a fresh buffer with the full room: file reads fill
      // it, so no room is left to reuse except after the last one.
      auto chunk = co_await read_on_pool(file_, FileReader::kChunkSize, read_some);
      if (!chunk) {
        file_.reset();
        co_return std::unexpected(std::move(chunk.error()));
      }
      if (!chunk->empty()) {
        consumed_bytes_ += chunk->size();
        co_return std::optional<platform::Bytes>(std::move(*chunk));
      }
      file_.reset();
    }
    if (short_of_expected()) co_return std::unexpected(premature_end());
    co_return std::optional<platform::Bytes>{};
  }
};

asio::awaitable<Result<OpenedFileReader>> open_reader(std::string path,
                                                      std::optional<std::int64_t> offset,
                                                      bool blocking_mode) {
  auto task = [path = std::move(path), offset]() { return open_blocking(path, offset); };
  auto opened = co_await run_blocking(std::move(task));
  if (!opened) {
    co_return client_error("open file task join error",
                           GenericError::default_error(std::move(opened.error())));
  }
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  std::optional<std::uint64_t> expected;
  const std::uint64_t start = offset ? static_cast<std::uint64_t>(*offset) : 0;
  if ((*opened)->size) expected = *(*opened)->size - start;
  std::unique_ptr<FileReader::Mode> mode;
  if (blocking_mode) {
    mode = std::make_unique<BlockingStdFileReader>(std::move((*opened)->file), expected);
  } else {
    mode = std::make_unique<AsyncStreamFileReader>(std::move((*opened)->file), expected);
  }
  co_return OpenedFileReader{std::make_shared<FileReader>(std::move(mode)), (*opened)->size};
}

}  // namespace

FileReader::FileReader(std::unique_ptr<Mode> mode) : mode_(std::move(mode)) {}

FileReader::~FileReader() = default;

asio::awaitable<Result<OpenedFileReader>> FileReader::new_with_mode(std::string path,
                                                                    bool blocking_mode) {
  return open_reader(std::move(path), std::nullopt, blocking_mode);
}

asio::awaitable<Result<OpenedFileReader>> FileReader::new_with_offset_and_mode(std::string path,
                                                                               std::int64_t offset,
                                                                               bool blocking_mode) {
  return open_reader(std::move(path), offset, blocking_mode);
}

asio::awaitable<ChunkResult> FileReader::next() {
  return mode_->next();
}

std::optional<std::uint64_t> FileReader::length() const {
  return mode_->expected_bytes();
}

}  // namespace yorv_sdk
