#pragma once
// Bytes counted in a QuotaLimiter, owned: released exactly once and for
// exactly the amount reserved, either explicitly or when the reservation is
// destroyed. Moving it moves the duty to release.
#include <cstdint>
#include <memory>

#include "yorvnativeclient_core/budget/quota_limiter.h"

namespace yorvnativeclient_core {

class QuotaReservation {
 public:
  // Holds nothing.
  QuotaReservation() = default;
  // Takes over `size` bytes the caller has already reserved in `quota`.
  QuotaReservation(std::shared_ptr<QuotaLimiter> quota, std::uint64_t size) noexcept;

  QuotaReservation(QuotaReservation&& other) noexcept;
  QuotaReservation& operator=(QuotaReservation&& other) noexcept;
  QuotaReservation(const QuotaReservation&) = delete;
  QuotaReservation& operator=(const QuotaReservation&) = delete;
  ~QuotaReservation() { release(); }

  std::uint64_t size() const noexcept { return size_; }
  bool holds() const noexcept { return quota_ != nullptr; }

  // Gives the bytes back now; later calls do nothing.
  void release() noexcept;

 private:
  std::shared_ptr<QuotaLimiter> quota_;
  std::uint64_t size_ = 0;
};

}  // namespace yorvnativeclient_core
