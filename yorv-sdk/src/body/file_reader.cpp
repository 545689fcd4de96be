/*
 * Opens a file as a request body and hands it out in chunks, in one of two modes chosen at
 * opening. open_reader checks the offset, seeks and derives the expected byte count from the
 * file's size, then moves the file into a mode object to which next() and length() forward. Each
 * mode counts what it hands out, so a file that ends early becomes an error instead of a short
 * body. An open file means there may be more to read; the modes close it at the end or after an
 * error.
 */
#include "yorv_sdk/body/file_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/file/read_file.h"

namespace yorv_sdk {

namespace {

platform::Error io_error(std::string message) {
  return platform::Error{platform::Errc::io, std::move(message), 0};
}

// A read of the platform's file: its failures stay I/O errors, a failed
// read task among them.
asio::awaitable<platform::Result<platform::Bytes>> read_chunk(platform::ReadFile& file,
                                                              std::size_t length, bool full) {
  platform::Result<platform::Bytes> chunk;
  if (full) {
    chunk = co_await file.read_full(length);
  } else {
    chunk = co_await file.read_some(length);
  }
  // Only errors with another code are rebuilt, and they keep just their message; an io error
  // passes through whole.
  if (!chunk && chunk.error().code != platform::Errc::io) {
    co_return std::unexpected(io_error(std::move(chunk.error().message)));
  }
  co_return chunk;
}

}  // namespace

// Holds what both modes share. A subclass must add each chunk it hands out to consumed_bytes_,
// since the check for a premature end compares nothing but the two counts.
class FileReader::Mode {
 public:
  Mode(platform::ReadFile file, std::optional<std::uint64_t> expected_bytes)
      : file_(std::move(file)), expected_bytes_(expected_bytes) {}
  // Needed because FileReader destroys its mode through a pointer to this base.
  virtual ~Mode() = default;
  virtual asio::awaitable<ChunkResult> next() = 0;
  std::optional<std::uint64_t> expected_bytes() const noexcept { return expected_bytes_; }

 protected:
  // False when the file reported no size, so such a file may end anywhere without an error.
  bool short_of_expected() const noexcept {
    return expected_bytes_ && consumed_bytes_ < *expected_bytes_;
  }
  // Dereferences expected_bytes_ unchecked, so it may be called only after short_of_expected()
  // returned true.
  platform::Error premature_end() const {
    return io_error(
        fmt::format("premature end, expected {}, actual {}", *expected_bytes_, consumed_bytes_));
  }

  platform::ReadFile file_;  // closed at the end or after an error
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
    if (!file_.is_open()) co_return std::optional<platform::Bytes>{};
    std::size_t length = FileReader::kChunkSize;
    if (expected_bytes_) {
      // Also taken on the first call when 0 bytes are expected. Bytes added to the file after it
      // was opened are not read.
      if (consumed_bytes_ >= *expected_bytes_) {
        file_.close();
        co_return std::optional<platform::Bytes>{};
      }
      // The minimum is taken in 64 bits and is at most kChunkSize, so narrowing it loses nothing.
      // With 10 bytes left the read asks for 10.
      length = static_cast<std::size_t>(
          std::min<std::uint64_t>(length, *expected_bytes_ - consumed_bytes_));
    }
    auto chunk = co_await read_chunk(file_, length, true);
    if (!chunk) {
      file_.close();
      co_return std::unexpected(std::move(chunk.error()));
    }
    // The length asked for is above zero here, so an empty chunk is taken as the end of the file.
    if (chunk->empty()) {
      file_.close();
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
    if (file_.is_open()) {
      // Each read gets a fresh buffer with the full room: file reads fill
      // it, so no room is left to reuse except after the last one.
      auto chunk = co_await read_chunk(file_, FileReader::kChunkSize, false);
      if (!chunk) {
        file_.close();
        co_return std::unexpected(std::move(chunk.error()));
      }
      if (!chunk->empty()) {
        consumed_bytes_ += chunk->size();
        co_return std::optional<platform::Bytes>(std::move(*chunk));
      }
      file_.close();
    }
    // Reached on calls after a read error too: with bytes still outstanding they answer a
    // premature end.
    if (short_of_expected()) co_return std::unexpected(premature_end());
    co_return std::optional<platform::Bytes>{};
  }
};

asio::awaitable<Result<OpenedFileReader>> open_reader(std::string path,
                                                      std::optional<std::int64_t> offset,
                                                      bool blocking_mode) {
  auto opened = co_await platform::ReadFile::open(std::move(path));
  if (!opened) {
    if (opened.error().code != platform::Errc::io) {
      co_return client_error("open file task join error",
                             GenericError::default_error(std::move(opened.error().message)));
    }
    co_return client_error("open file error", GenericError::io(std::move(opened.error().message)));
  }
  // Read before the file is moved into a mode. It is also returned to the caller, as the size of
  // the whole file whatever the offset.
  const std::optional<std::uint64_t> size = opened->size();
  if (offset) {
    // Has to come before the casts below, which would turn -1 into a huge offset.
    if (*offset < 0) co_return client_error("invalid offset for file stream");
    // An offset equal to the size passes and gives a body of 0 bytes. Without a known size the
    // offset goes to seek unchecked.
    if (size && *size < static_cast<std::uint64_t>(*offset)) {
      co_return client_error("offset exceeds file size");
    }
    if (*offset > 0) {
      auto seeked = co_await opened->seek(static_cast<std::uint64_t>(*offset));
      if (!seeked) {
        co_return client_error("seek file error",
                               GenericError::io(std::move(seeked.error().message)));
      }
    }
  }
  std::optional<std::uint64_t> expected;
  const std::uint64_t start = offset ? static_cast<std::uint64_t>(*offset) : 0;
  // Cannot wrap, as an offset beyond the size was refused above. A size of 1000 with offset 300
  // gives 700.
  if (size) expected = *size - start;
  std::unique_ptr<FileReader::Mode> mode;
  if (blocking_mode) {
    mode = std::make_unique<BlockingStdFileReader>(std::move(*opened), expected);
  } else {
    mode = std::make_unique<AsyncStreamFileReader>(std::move(*opened), expected);
  }
  co_return OpenedFileReader{std::make_shared<FileReader>(std::move(mode)), size};
}

}  // namespace

FileReader::FileReader(std::unique_ptr<Mode> mode) : mode_(std::move(mode)) {}

// Defined here, where Mode is a complete type, as unique_ptr needs it to be for deletion.
FileReader::~FileReader() = default;

asio::awaitable<Result<OpenedFileReader>> FileReader::new_with_mode(std::string path,
                                                                    bool blocking_mode) {
  // The coroutine starts only when awaited, after this call has returned, so open_reader takes its
  // path by value.
  return open_reader(std::move(path), std::nullopt, blocking_mode);
}

asio::awaitable<Result<OpenedFileReader>> FileReader::new_with_offset_and_mode(std::string path,
                                                                               std::int64_t offset,
                                                                               bool blocking_mode) {
  return open_reader(std::move(path), offset, blocking_mode);
}

asio::awaitable<ChunkResult> FileReader::next() {
  // The awaitable belongs to the mode, so this reader must stay alive until it has finished.
  return mode_->next();
}

std::optional<std::uint64_t> FileReader::length() const {
  // Counted from the start offset and fixed at opening; it does not shrink as chunks are read.
  return mode_->expected_bytes();
}

}  // namespace yorv_sdk
