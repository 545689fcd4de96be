#pragma once
// A local file as a request body, from its start or from an offset, in
// chunks of at most 8192 bytes. Every file call runs on the runtime's
// blocking pool, never on a worker thread; a read still running when the
// reader goes away finishes there and the file is closed after it.
//
// Two reading modes, chosen by the client's `blocking_file_read`:
// - bounded (on): never reads past the size the file had at opening;
// - streaming (off): reads to the end of the file as it is when read.
// Both fail, after the data that was there, with "premature end, expected
// {}, actual {}" when the file turns out shorter than at opening.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/bytes.h"
#include "platform/runtime/async.h"
#include "qorvel_yorv_sdk/request/error.h"
#include "qorvel_yorv_sdk/request/http_request.h"

namespace qorvel_yorv_sdk {

class FileReader final : public BodyReader {
 public:
  struct File;

  static constexpr std::size_t kChunkSize = 8192;

  // Fails with "open file error" (IoError cause), or "open file task join
  // error" (DefaultError cause) when the blocking pool could not run it.
  static asio::awaitable<Result<std::shared_ptr<FileReader>>> open(std::string path,
                                                                   bool blocking_mode);
  // As open, positioned at `offset`; also "invalid offset for file stream"
  // (below 0) and "offset exceeds file size" (beyond a known size). An
  // offset equal to the size leaves an empty body.
  static asio::awaitable<Result<std::shared_ptr<FileReader>>> open_at(std::string path,
                                                                      std::int64_t offset,
                                                                      bool blocking_mode);

  FileReader(std::shared_ptr<File> file, std::uint64_t position,
             std::optional<std::uint64_t> expected, bool blocking_mode);
  ~FileReader() override;

  asio::awaitable<ChunkResult> next() override;
  // The bytes from the offset to the end of the file at opening, when the
  // size could be read.
  std::optional<std::uint64_t> length() const override { return expected_; }
  // A file part is sent from an offset and cut at its declared length.
  bool ends_at_declared_length() const override { return true; }

  // The file's size at opening, when it could be read.
  std::optional<std::uint64_t> file_size() const noexcept { return file_size_; }

 private:
  std::shared_ptr<File> file_;
  std::uint64_t position_;
  std::optional<std::uint64_t> expected_;
  std::optional<std::uint64_t> file_size_;
  bool blocking_mode_;
  std::uint64_t read_bytes_ = 0;
  platform::Bytes pending_;  // read ahead, handed out in chunks
  bool done_ = false;
};

}  // namespace qorvel_yorv_sdk
