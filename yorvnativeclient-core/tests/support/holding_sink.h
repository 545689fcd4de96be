#pragma once
// A metrics sink for tests that parks every task reporting one counter, so
// a test can act (cancel it, race it) while the task sits in that emit.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sync/notify.h"
#include "yorvnativeclient_core/metrics/sink.h"

namespace yorvnativeclient_core::testing {

// Holds each task that reports `counter` there, until released.
class HoldingSink final : public metrics::MClient {
 public:
  explicit HoldingSink(std::string counter) : counter_(std::move(counter)) {}
  asio::awaitable<void> emit_counter(std::string_view name, std::uint64_t, metrics::Tags) override {
    if (name != counter_) co_return;
    auto released = gate_.notified();
    held_ = true;
    co_await released.wait();
  }
  asio::awaitable<void> emit_timer(std::string_view, std::int64_t, metrics::Tags) override {
    co_return;
  }
  asio::awaitable<void> emit_store(std::string_view, std::string_view, metrics::Tags) override {
    co_return;
  }
  bool held() const { return held_; }
  void release() { gate_.notify_waiters(); }

 private:
  std::string counter_;
  platform::Notify gate_;
  std::atomic<bool> held_{false};
};

}  // namespace yorvnativeclient_core::testing
