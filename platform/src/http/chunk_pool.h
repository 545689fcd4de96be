#pragma once
// Receive buffers of one size, reused from transfer to transfer.
//
// Response body chunks are slices of these buffers. A fresh allocation per
// chunk costs page faults on every chunk (the allocator hands large freed
// blocks back to the kernel), so a buffer goes back to the pool once the
// transfer that filled it and every Bytes viewing it have let go. The pool
// keeps at most `max_idle` buffers and frees the others; a buffer let go
// after the pool is gone is simply freed.
//
// A pool may also hand out buffers lent by its client's caller (see
// ReceiveDonations): those are filled once and never come back to it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/receive_donations.h"

namespace platform::http::detail {

class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  // A buffer of `size` bytes; `owner` is what Bytes slices of it share.
  // A lent one (see ReceiveDonations) is filled whole or not at all reused.
  struct Lease {
    std::shared_ptr<const void> owner;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool lent = false;
  };

  static std::shared_ptr<ChunkPool> create(std::size_t buffer_bytes, std::size_t max_idle,
                                           std::shared_ptr<ReceiveDonations> donations = nullptr);
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  std::size_t buffer_bytes() const noexcept { return buffer_bytes_; }
  // A lent buffer when `body_left` (the bytes the response still declares,
  // 0 when unknown) fills one and lent buffers are at most `lent_limit`
  // bytes; else an idle buffer, or a new one when none is idle. Any thread.
  Lease acquire(std::uint64_t body_left = 0, std::size_t lent_limit = 0);
  ReceiveBufferStats stats() const;

 private:
  struct Release;
  ChunkPool(std::size_t buffer_bytes, std::size_t max_idle,
            std::shared_ptr<ReceiveDonations> donations);
  void give_back(std::uint8_t* buffer);

  const std::size_t buffer_bytes_;
  const std::size_t max_idle_;
  const std::shared_ptr<ReceiveDonations> donations_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;
  std::uint64_t allocated_ = 0;
  std::uint64_t reused_ = 0;
};

}  // namespace platform::http::detail
