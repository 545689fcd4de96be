#pragma once
// A local file as a request body, read from its start or from an offset.
//
// Two ways of reading, chosen by the client's file read mode:
// - stream (mode off): one read per chunk, as much as that read delivers
//   (at most 65536 bytes), to the end of the file;
// - blocking (mode on): chunks of exactly 65536 bytes but the last, never
//   past the bytes the file had beyond the offset when it was opened.
// Every file call (open, metadata, seek, read) runs on the runtime's
// blocking pool, never on a worker thread. A read still running when the
// reader goes away finishes on the pool and closes the file itself.
//
// A file that turns out shorter than it was at opening fails, after the
// data that was there, with "premature end, expected {}, actual {}"; a
// failed read fails with the system's text. Both are platform::Errc::io.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/async.h"
#include "yorv_sdk/body/body.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/body/reader.h"

namespace yorv_sdk {

class FileReader;

// What opening a file body gives: the reader, and the file's size as its
// metadata reported it at opening (the whole file, whatever the offset),
// absent when the metadata could not be read.
struct OpenedFileReader {
  std::shared_ptr<FileReader> reader;
  std::optional<std::uint64_t> file_size;
};

class FileReader final : public BodyReader {
 public:
  // The implementation of one way of reading.
  class Mode;

  // Opens `path` for reading from its start. `blocking_mode` is the
  // client's file read mode. Fails with "open file error" (cause: the
  // system's text) or "open file task join error".
  static asio::awaitable<Result<OpenedFileReader>> new_with_mode(std::string path,
                                                                 bool blocking_mode);
  // As above, positioned `offset` bytes into the file. An offset equal to
  // the size leaves nothing to read. Also fails with "invalid offset for
  // file stream" (offset below 0), "offset exceeds file size" (beyond a
  // known size) or "seek file error".
  static asio::awaitable<Result<OpenedFileReader>> new_with_offset_and_mode(std::string path,
                                                                            std::int64_t offset,
                                                                            bool blocking_mode);

  explicit FileReader(std::unique_ptr<Mode> mode);
  ~FileReader() override;

  asio::awaitable<ChunkResult> next() override;
  // The bytes beyond the offset when the file was opened, when its size
  // was known.
  std::optional<std::uint64_t> length() const override;

  // Chunk size of both ways of reading.
  static constexpr std::size_t kChunkSize = 65536;

 private:
  std::unique_ptr<Mode> mode_;
};

}  // namespace yorv_sdk
