#pragma once
// The registry of a client's random-write streams, closed by the client's
// close: every stream of the abort registry is aborted, then every stream
// of the commit registry is committed (flushed, then invalidated), then
// the registry's background tasks are awaited and, when asked, its
// temporary folder removed.
//
// A commit that fails is logged and reported: the close yields an error
// naming every stream whose bytes were not committed. Every other failure
// (an abort, the folder removal) is only logged.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient_core::random_write_stream {

class RandomReadWriteStream {
 public:
  virtual ~RandomReadWriteStream() = default;
  // Throws the stream away: its local data released, its multipart upload
  // aborted. Failures are logged by the stream.
  virtual asio::awaitable<yorv_sdk::Result<void>> async_abort() = 0;
};

class RandomReadWriteStreamInner : public RandomReadWriteStream {
 public:
  // Marks an open stream aborted; true when its multipart upload must be
  // left alone.
  virtual bool fast_abort(std::string reason) = 0;
  // Commits the stream's bytes, then invalidates it and releases its local
  // data; an error when the bytes were not committed.
  virtual asio::awaitable<yorv_sdk::Result<void>> async_close_and_invalid() = 0;
  virtual std::string bucket() const = 0;
  virtual std::string key() const = 0;
};

class RandomWriteStreamContext {
 public:
  using Stream = std::shared_ptr<RandomReadWriteStreamInner>;
  // The texts of an entry are the registrar's; the close drops them.
  struct AbortEntry {
    std::string tag;
    Stream stream;
  };
  static constexpr std::size_t kBackgroundSlots = 2;

  explicit RandomWriteStreamContext(std::optional<std::string> temp_file_folder = std::nullopt);

  RandomWriteStreamContext(const RandomWriteStreamContext&) = delete;
  RandomWriteStreamContext& operator=(const RandomWriteStreamContext&) = delete;

  // Registration; refused (false) once the close has begun.
  bool add_commit_stream(std::string key, Stream stream);
  bool add_abort_stream(std::string key, std::string tag, Stream stream);
  // Puts a background task into a slot; refused (false) once closed or
  // when the slot is taken.
  bool set_background_task(std::size_t slot, platform::JoinHandle<void> task);

  // Runs once: later calls return success at once, without waiting. The
  // error names the streams whose commit failed.
  asio::awaitable<yorv_sdk::Result<void>> async_close(bool clean_temp_file_folder);

  bool is_closed() const noexcept { return closed_.load(); }
  const platform::CancellationToken& token() const noexcept { return token_; }
  const std::optional<std::string>& temp_file_folder() const noexcept { return temp_file_folder_; }

 private:
  std::atomic<bool> closed_{false};
  platform::CancellationToken token_;
  std::optional<std::string> temp_file_folder_;

  mutable std::shared_mutex commit_lock_;
  std::unordered_map<std::string, Stream> commit_streams_;
  mutable std::shared_mutex abort_lock_;
  std::unordered_map<std::string, AbortEntry> abort_streams_;
  std::mutex background_lock_[kBackgroundSlots];
  std::optional<platform::JoinHandle<void>> background_tasks_[kBackgroundSlots];
};

}  // namespace yorvnativeclient_core::random_write_stream
