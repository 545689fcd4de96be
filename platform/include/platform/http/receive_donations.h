#pragma once
// Receive buffers lent to HTTP clients by a caller that wants response
// bodies to land in memory of its own.
//
// A caller that hands the bytes it reads to its users in buffers of its own
// (a language binding's immutable byte strings) can lend such buffers ahead
// of time: a transfer that still expects at least buffer_bytes() of body
// fills a lent buffer instead of one of its client's, so that a reader who
// takes the whole buffer can hand it on without copying it. A lent buffer
// is filled once and never reused: its owner is let go of when the last
// chunk viewing it is dropped (or when the box is). The box holds at most
// `max_held` buffers waiting to be filled; whoever lends lets go of them
// (clear) when nothing will read soon. Any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::http {

class ReceiveDonations {
 public:
  struct Lease {
    std::shared_ptr<const void> owner;
    std::uint8_t* data = nullptr;
  };

  ReceiveDonations(std::size_t buffer_bytes, std::size_t max_held);
  ReceiveDonations(const ReceiveDonations&) = delete;
  ReceiveDonations& operator=(const ReceiveDonations&) = delete;

  std::size_t buffer_bytes() const noexcept { return buffer_bytes_; }
  std::size_t max_held() const noexcept { return max_held_; }
  // Lends `data` (buffer_bytes() long, kept alive by `owner`); false, and
  // nothing kept, when the box is full.
  bool lend(std::shared_ptr<const void> owner, std::uint8_t* data);
  // A lent buffer, if any waits.
  std::optional<Lease> take();
  // Buffers waiting to be filled.
  std::size_t held() const;
  // Lent buffers that transfers took.
  std::uint64_t taken() const;
  // Lets go of every waiting buffer.
  void clear();

 private:
  const std::size_t buffer_bytes_;
  const std::size_t max_held_;
  mutable std::mutex mutex_;
  std::vector<Lease> held_;
  std::uint64_t taken_ = 0;
};

// The process's box, which every client takes lent buffers from unless its
// options name another: 1 MiB buffers (a read stream's longest read), at
// most 64 waiting. A forked child has a box of its own.
std::shared_ptr<ReceiveDonations> shared_receive_donations();

}  // namespace platform::http
