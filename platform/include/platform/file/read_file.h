#pragma once
// A local file opened for reading, for bodies streamed from disk.
//
// Every call on the file system (open, metadata, seek, read) runs on the
// blocking pool of the runtime the caller runs on, never on a worker
// thread. The descriptor is closed with its last holder: the ReadFile, or a
// read still running on the pool after the ReadFile went away, which then
// finishes its read and closes the file itself.
//
// Failures: Errc::io with the system's text and its errno as native code;
// Errc::task_failed when the blocking task itself failed (it threw).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/runtime/async.h"

namespace platform {

class ReadFile {
 public:
  ReadFile() = default;

  // Opens `path` read-only and reads its size from its metadata.
  static asio::awaitable<Result<ReadFile>> open(std::string path);

  bool is_open() const noexcept { return file_ != nullptr; }
  // The file's size at opening; absent when its metadata could not be read
  // or it is not a regular file (a pipe or a device has no size).
  std::optional<std::uint64_t> size() const noexcept { return size_; }

  // Moves the read position to `offset` bytes from the start.
  asio::awaitable<Result<void>> seek(std::uint64_t offset);
  // One read of at most `length` bytes into a fresh buffer: as much as the
  // system delivers, empty at the end of the file.
  asio::awaitable<Result<Bytes>> read_some(std::size_t length);
  // Reads until `length` bytes are in or the file ends; shorter only at the
  // end of the file, empty there.
  asio::awaitable<Result<Bytes>> read_full(std::size_t length);
  // Drops this holder's share of the descriptor.
  void close() noexcept { file_.reset(); }

  struct Descriptor;

 private:
  std::shared_ptr<Descriptor> file_;
  std::optional<std::uint64_t> size_;
};

// The size of the file at `path`, from its metadata; "Invalid argument"
// for anything but a regular file.
asio::awaitable<Result<std::uint64_t>> file_size(std::string path);

}  // namespace platform
