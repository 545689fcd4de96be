/*
 * Holds reserved bytes as a move-only style handle, so that one owner gives them back to the
 * limiter.
 */
#include "yorvnativeclient_core/budget/quota_reservation.h"

#include <utility>

namespace yorvnativeclient_core {

QuotaReservation::QuotaReservation(std::shared_ptr<QuotaLimiter> quota, std::uint64_t size) noexcept
    : quota_(std::move(quota)), size_(size) {}

QuotaReservation::QuotaReservation(QuotaReservation&& other) noexcept
    : quota_(std::move(other.quota_)), size_(std::exchange(other.size_, 0)) {}

QuotaReservation& QuotaReservation::operator=(QuotaReservation&& other) noexcept {
  if (this != &other) {
    release();
    quota_ = std::move(other.quota_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void QuotaReservation::release() noexcept {
  // Moving quota_ out leaves it null, so a second release, or one on a moved-from object, gives
  // nothing back.
  if (auto quota = std::move(quota_)) quota->release(size_);
  size_ = 0;
}

}  // namespace yorvnativeclient_core
