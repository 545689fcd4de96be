#pragma once
// The registry of a client's random-write streams.
//
// Seam: random-write streams, their creation and their registry come with
// their own subsystem. Until then the registry holds no stream, and its
// close does what closing an empty registry does: it marks itself closed
// once, stops its token and, when asked, removes its temporary folder.
#include <atomic>
#include <optional>
#include <string>

#include "platform/runtime/async.h"
#include "platform/runtime/cancellation.h"

namespace yorvnativeclient_core::random_write_stream {

class RandomWriteStreamContext {
 public:
  explicit RandomWriteStreamContext(std::optional<std::string> temp_file_folder = std::nullopt);

  RandomWriteStreamContext(const RandomWriteStreamContext&) = delete;
  RandomWriteStreamContext& operator=(const RandomWriteStreamContext&) = delete;

  // Closes every registered stream and waits for them; runs once, later
  // calls complete at once. Never fails: failures are logged.
  asio::awaitable<void> async_close(bool clean_temp_file_folder);

  bool is_closed() const noexcept { return closed_.load(); }
  const platform::CancellationToken& token() const noexcept { return token_; }

 private:
  std::atomic<bool> closed_{false};
  platform::CancellationToken token_;
  std::optional<std::string> temp_file_folder_;
};

}  // namespace yorvnativeclient_core::random_write_stream
