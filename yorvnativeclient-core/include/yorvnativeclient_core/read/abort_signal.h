#pragma once
// The stop signal of one read stream, shared by the stream and everything
// it started: its fetch jobs, their chunk queues and their waits for memory.
// Raised once; whoever raises it wakes every waiter, after the flag is set,
// so a waiter that registers first and then tests the flag never misses it.
#include <atomic>
#include <memory>

#include "platform/sync/notify.h"

namespace yorvnativeclient_core::read_stream {

struct AbortSignal {
  std::atomic<bool> aborted{false};
  platform::Notify notify;

  // True for the one caller that changed the flag (and woke the waiters).
  bool raise() noexcept {
    bool expected = false;
    if (!aborted.compare_exchange_strong(expected, true)) return false;
    notify.notify_waiters();
    return true;
  }
  bool is_raised() const noexcept { return aborted.load(); }
};

// The notifier of `signal` as a handle that keeps the signal alive.
inline std::shared_ptr<platform::Notify> notify_of(const std::shared_ptr<AbortSignal>& signal) {
  return std::shared_ptr<platform::Notify>(signal, &signal->notify);
}

}  // namespace yorvnativeclient_core::read_stream
