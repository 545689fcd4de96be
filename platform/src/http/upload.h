#pragma once
// The request body as curl's read callback sees it.
//
// An in-memory body is handed out directly. A streaming body is pulled from
// its source by a task of the runtime that keeps up to two chunks ready;
// when curl asks while nothing is ready, the read callback pauses the
// upload and the task wakes the transfer as soon as a chunk arrives.
// Chunks are copied straight from the source's buffers into curl's (the
// one copy curl's API needs); a source that watches what is sent sees each
// slice right after that copy.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/sync/notify.h"
#include "platform/runtime/runtime.h"

namespace platform::http::detail {

class UploadFeed : public std::enable_shared_from_this<UploadFeed> {
 public:
  static std::shared_ptr<UploadFeed> of_bytes(Bytes data);
  static std::shared_ptr<UploadFeed> of_source(std::shared_ptr<BodySource> source,
                                               std::optional<std::uint64_t> length);
  UploadFeed(const UploadFeed&) = delete;
  UploadFeed& operator=(const UploadFeed&) = delete;

  std::optional<std::uint64_t> length() const noexcept { return length_; }

  // Starts pulling a streaming source on worker `worker` (the transfer's).
  // `wake` is called (on the pulling task) when a chunk arrives after
  // read() paused the upload.
  void start(Runtime& runtime, std::size_t worker, std::function<void()> wake);
  // Stops pulling; the source is dropped once the pulling task ends.
  void stop();

  // On the multi's strand, from curl's callbacks: bytes copied, 0 at the
  // end, CURL_READFUNC_PAUSE or CURL_READFUNC_ABORT (see failure()).
  std::size_t read(char* buffer, std::size_t size);
  // Starts the body over, which only an in-memory body can.
  bool rewind();
  bool send_paused() const;
  const std::optional<Error>& failure() const noexcept { return failure_; }

 private:
  UploadFeed() = default;
  static asio::awaitable<void> pull(std::shared_ptr<UploadFeed> self);
  std::size_t fail(Error error);

  std::shared_ptr<BodySource> source_;
  bool source_watches_ = false;
  std::optional<std::uint64_t> length_;
  Bytes whole_;  // an in-memory body, kept for rewinds

  // Strand only.
  Bytes current_;
  std::uint64_t sent_ = 0;
  std::optional<Error> failure_;

  mutable std::mutex mutex_;
  std::deque<Bytes> ready_;
  bool ended_ = false;
  std::optional<Error> source_error_;
  bool paused_ = false;
  bool stopped_ = false;
  std::function<void()> wake_;
  JoinHandle<void> puller_;
  Notify room_;
};

}  // namespace platform::http::detail
