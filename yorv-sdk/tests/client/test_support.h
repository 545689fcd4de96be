#pragma once
// Fakes for the tests of the client set-up: a runtime whose sleeps wait for
// the test, a scripted system lookup, a settable clock and a scripted
// credentials provider.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/sync/channel.h"
#include "platform/http/resolver.h"
#include "platform/sync/once_latch.h"
#include "platform/runtime/runtime.h"
#include "platform/text/time.h"
#include "yorv_sdk/client/async_runtime.h"
#include "yorv_sdk/client/credentials.h"

namespace yorv_sdk::testing {

inline std::shared_ptr<platform::Runtime> make_test_runtime() {
  platform::RuntimeOptions options;
  options.worker_threads = 4;
  options.blocking_threads = 2;
  auto runtime = platform::Runtime::create(options);
  EXPECT_TRUE(runtime.has_value());
  return *runtime;
}

// Waits up to 30 s for `condition` (changes made by tasks on the runtime);
// a deadlock guard, not a speed check.
inline bool wait_until(std::mutex& mutex, std::condition_variable& changed,
                       const std::function<bool()>& condition) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::seconds(30), condition);
}

// Waits up to 30 s for the task to end; false when it did not (a deadlock
// guard, not a speed check).
template <class T>
bool finishes(const platform::JoinHandle<T>& handle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!handle.is_finished()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Spawns on a real runtime, but every sleep waits until the test lets one
// sleep of that duration through with tick(); it records every sleep asked
// for. Shutdown channels and cancellation still end a waiting sleep.
class GatedRuntime : public AsyncRuntime {
 public:
  explicit GatedRuntime(std::shared_ptr<platform::Runtime> runtime)
      : runtime_(std::move(runtime)) {}

  platform::JoinHandle<void> spawn(asio::awaitable<void> task) override {
    std::lock_guard lock(mutex_);
    ++spawned_;
    return runtime_->spawn(std::move(task));
  }

  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    platform::Receiver<std::monostate> gate = gate_for(duration).second;
    {
      std::lock_guard lock(mutex_);
      ++sleeps_[duration];
    }
    changed_.notify_all();
    co_await gate.receive();
  }

  std::shared_ptr<platform::Runtime> platform_runtime() override { return runtime_; }

  // Ends one sleep of `duration` (now, or the next one to start).
  void tick(std::chrono::nanoseconds duration) {
    auto sender = gate_for(duration).first;
    (void)sender.try_send(std::monostate{});
  }

  // Waits until `count` sleeps of `duration` have started.
  bool wait_for_sleeps(std::chrono::nanoseconds duration, int count) {
    return wait_until(mutex_, changed_, [&] { return sleeps_[duration] >= count; });
  }

  int sleeps(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    return sleeps_[duration];
  }
  int spawned() {
    std::lock_guard lock(mutex_);
    return spawned_;
  }

 private:
  using Gate = std::pair<platform::Sender<std::monostate>, platform::Receiver<std::monostate>>;

  Gate gate_for(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(duration);
    if (it == gates_.end()) {
      it = gates_.emplace(duration, platform::make_unbounded_channel<std::monostate>()).first;
    }
    return it->second;
  }

  std::shared_ptr<platform::Runtime> runtime_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::chrono::nanoseconds, Gate> gates_;
  std::map<std::chrono::nanoseconds, int> sleeps_;
  int spawned_ = 0;
};

// A system lookup answering from a script; a host can be held until the
// test releases it.
class FakeLookup : public platform::http::Resolver {
 public:
  using Answer = platform::Result<std::vector<asio::ip::address>>;

  void answer(const std::string& host, Answer result) {
    std::lock_guard lock(mutex_);
    answers_[host] = std::move(result);
  }
  // The next lookups of `host` wait until release(host).
  void hold(const std::string& host) {
    std::lock_guard lock(mutex_);
    holds_[host] = std::make_shared<platform::OnceLatch>();
  }
  void release(const std::string& host) {
    std::shared_ptr<platform::OnceLatch> latch;
    {
      std::lock_guard lock(mutex_);
      latch = holds_[host];
      holds_.erase(host);
    }
    if (latch) latch->set();
  }

  asio::awaitable<Answer> resolve(std::string host) override {
    std::shared_ptr<platform::OnceLatch> latch;
    {
      std::lock_guard lock(mutex_);
      ++calls_[host];
      auto it = holds_.find(host);
      if (it != holds_.end()) latch = it->second;
    }
    changed_.notify_all();
    if (latch) co_await latch->wait();
    std::lock_guard lock(mutex_);
    auto it = answers_.find(host);
    if (it == answers_.end()) {
      co_return platform::make_error(platform::Errc::io, "unknown host " + host);
    }
    co_return it->second;
  }

  int calls(const std::string& host) {
    std::lock_guard lock(mutex_);
    return calls_[host];
  }
  bool wait_for_calls(const std::string& host, int count) {
    return wait_until(mutex_, changed_, [&] { return calls_[host] >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::shared_ptr<platform::OnceLatch>> holds_;
  std::map<std::string, int> calls_;
};

// A UTC clock that moves only when the test moves it.
class FakeClock {
 public:
  explicit FakeClock(platform::SystemTime start) : now_(start.time_since_epoch().count()) {}
  platform::SystemTime now() const {
    return platform::SystemTime(std::chrono::nanoseconds(now_.load()));
  }
  void set(platform::SystemTime t) { now_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds by) { now_.fetch_add(by.count()); }
  std::function<platform::SystemTime()> function() const {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> now_;
};

// A provider answering from a script, counting the questions.
class FakeProvider : public CredentialsProvider {
 public:
  void answer(platform::Result<CommonCredentials> next) {
    std::lock_guard lock(mutex_);
    next_ = std::move(next);
  }
  asio::awaitable<platform::Result<CommonCredentials>> credentials(std::int64_t expires) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    last_expires_ = expires;
    co_return next_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::int64_t last_expires() {
    std::lock_guard lock(mutex_);
    return last_expires_;
  }

 private:
  std::mutex mutex_;
  platform::Result<CommonCredentials> next_ = CommonCredentials("ak", "sk", "");
  int calls_ = 0;
  std::int64_t last_expires_ = 0;
};

inline asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

}  // namespace yorv_sdk::testing
