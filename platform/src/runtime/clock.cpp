/*
 * Provides a process-wide Clock backed by monotonic time and timer sleeps.
 */
#include "platform/runtime/clock.h"

namespace platform {
namespace {

class MonotonicClock final : public Clock {
 public:
  MonotonicTime now() override { return monotonic_now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    // Qualified, since a plain sleep would call this member again without end.
    co_await platform::sleep(duration);
  }
};

}  // namespace

std::shared_ptr<Clock> monotonic_clock() {
  // Never freed, so it stays usable during static destruction.
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<MonotonicClock>());
  return *clock;
}

}  // namespace platform
