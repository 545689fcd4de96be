#include "platform/http/receive_donations.h"

#include <utility>

#include "platform/runtime/per_process.h"

namespace platform::http {

ReceiveDonations::ReceiveDonations(std::size_t buffer_bytes, std::size_t max_held)
    : buffer_bytes_(buffer_bytes), max_held_(max_held) {
  held_.reserve(max_held);
}

bool ReceiveDonations::lend(std::shared_ptr<const void> owner, std::uint8_t* data) {
  if (!owner || data == nullptr) return false;
  std::lock_guard lock(mutex_);
  if (held_.size() >= max_held_) return false;
  held_.push_back(Lease{std::move(owner), data});
  return true;
}

std::optional<ReceiveDonations::Lease> ReceiveDonations::take() {
  std::lock_guard lock(mutex_);
  if (held_.empty()) return std::nullopt;
  Lease lease = std::move(held_.back());
  held_.pop_back();
  ++taken_;
  return lease;
}

std::size_t ReceiveDonations::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::uint64_t ReceiveDonations::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void ReceiveDonations::clear() {
  std::vector<Lease> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(held_);
  }
  // The owners are let go of outside the lock: their release may do work.
}

std::shared_ptr<ReceiveDonations> shared_receive_donations() {
  // Never destroyed: lent owners may be let go of while the process exits.
  // A forked child gets a box of its own: a thread of the parent may have
  // held this one's lock at the fork.
  static PerProcess<std::shared_ptr<ReceiveDonations>> box(
      [] { return std::make_shared<ReceiveDonations>(1 << 20, 64); });
  return box.get();
}

}  // namespace platform::http
