#pragma once
// The bounded queue of parts between a write stream's writer and its
// dispatch task: about 100 MiB of parts (ceil(104857600 / part size)
// parts, at least 1). A writer whose parts are not taken away waits in
// push. Closing is final: pushes are refused, pulls drain what is queued.
#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/runtime/async.h"
#include "platform/sync/channel.h"
#include "yorvnativeclient_core/disk/part.h"

namespace yorvnativeclient_core::write_stream {

class Dispatcher {
 public:
  struct PushResult {
    bool queued = false;
    // The part handed back when it was refused.
    std::optional<store::Part> part;
  };

  static std::size_t capacity_for(std::int64_t part_size) noexcept;

  explicit Dispatcher(std::size_t capacity);

  // Waits for room; refused at once (or when closed while waiting) with
  // the part handed back.
  asio::awaitable<PushResult> push(store::Part part);
  // The oldest part; nothing once closed and drained.
  asio::awaitable<std::optional<store::Part>> pull();
  void close();

  // Parts queued since the dispatcher was made.
  std::uint64_t pushed() const noexcept { return pushed_.load(); }
  std::size_t capacity() const noexcept { return capacity_; }
  // Pushes parked waiting for room now; for diagnostics and tests.
  std::size_t waiting_pushes() const { return sender_.waiting_senders(); }
  bool is_closed() const noexcept { return closed_.load(); }

 private:
  platform::Sender<store::Part> sender_;
  platform::Receiver<store::Part> receiver_;
  std::size_t capacity_;
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace yorvnativeclient_core::write_stream
